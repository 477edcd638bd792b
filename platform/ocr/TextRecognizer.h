#pragma once

#include <QImage>
#include <QRectF>
#include <QString>

#include <expected>
#include <functional>
#include <optional>
#include <vector>

namespace KestrunePlatform {

// The best reading of one line of text. Boxes are normalised to the recognised image (0 to 1)
// with the origin at its bottom-left corner.
struct RecognizedText {
    // One piece of the string (UTF-16 offsets) and where it was seen. A word gap is a piece of
    // zero width centred in the gap, so it has a place but covers no ink.
    struct Glyph {
        qsizetype start = 0;
        qsizetype length = 0;
        QRectF box;
    };

    QString string;
    float confidence = 0; // 0 to 1
    std::vector<Glyph> glyphs;

    // The box of the UTF-16 range start ..< start + length: the union of the glyphs it touches.
    // None for an empty range, a range outside the string, or one that touches no glyph.
    std::optional<QRectF> boundingBox(qsizetype start, qsizetype length) const;
};

// One line found in an image: its box and, when the recogniser has one, its best reading.
struct TextObservation {
    QRectF boundingBox;
    std::optional<RecognizedText> topCandidate;
};

struct TextRecognitionError {
    QString message;
};

// Recognises the lines of text in one image. One recogniser serves one caller (one thread) at a
// time; make one per operation.
class TextRecognizer {
public:
    virtual ~TextRecognizer();
    virtual std::expected<std::vector<TextObservation>, TextRecognitionError> recognize(const QImage& image) = 0;

    // Reads an image that holds one line of text as a line that may hold a key: only the
    // characters of base64, its URL-safe form and "._-/+=" may come out (spaces between words
    // still come through). None when nothing was read.
    virtual std::expected<std::optional<RecognizedText>, TextRecognitionError> recognizeKeyLine(const QImage& image) = 0;

    // Asked now and then during a recognition: once it says true the recognition ends early, with
    // an error. None (the default) lets every recognition run to its end.
    void setStopCheck(std::function<bool()> stop) { m_stop = std::move(stop); }

protected:
    bool stopRequested() const { return m_stop && m_stop(); }

private:
    std::function<bool()> m_stop;
};

} // namespace KestrunePlatform
