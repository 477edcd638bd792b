#pragma once

#include "platform/ocr/TextRecognizer.h"

#include <QStringList>

#include <memory>

namespace KestrunePlatform {

// Tesseract 5 with its LSTM engine and automatic page segmentation (a single line and the key
// alphabet for `recognizeKeyLine`). The older engine's word lists are not loaded; the LSTM engine
// loads its model's own word lists whatever those settings say, and they weigh in on every reading,
// the key line's too. It reads the languages of the user's locale whose models are installed, then
// English (see `recognitionLanguages`); the first recognition in the process logs them once. The
// engine is loaded on the first recognition and reused for the recogniser's later ones; nothing of
// it stays once the recogniser ends.
class TesseractTextRecognizer final : public TextRecognizer {
public:
    // Tesseract's names of the languages to read, most wanted first: those of LANGUAGE (a
    // colon-separated list) and then LANG, as found in `environment`, whose models are in
    // `dataFolder`, followed by English. Models are files "<name>.traineddata".
    static QStringList recognitionLanguages(const QStringList& environment, const QString& dataFolder);

    TesseractTextRecognizer();
    ~TesseractTextRecognizer() override;
    TesseractTextRecognizer(const TesseractTextRecognizer&) = delete;
    TesseractTextRecognizer& operator=(const TesseractTextRecognizer&) = delete;

    std::expected<std::vector<TextObservation>, TextRecognitionError> recognize(const QImage& image) override;
    // A single-line page layout with the key characters as the whitelist, for this one reading.
    std::expected<std::optional<RecognizedText>, TextRecognitionError> recognizeKeyLine(const QImage& image) override;

private:
    std::optional<TextRecognitionError> load();
    std::expected<std::vector<TextObservation>, TextRecognitionError> read(const QImage& image);

    struct Engine;
    std::unique_ptr<Engine> m_engine;
};

} // namespace KestrunePlatform
