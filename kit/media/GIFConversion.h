#pragma once

#include <QString>

#include <expected>
#include <functional>
#include <stop_token>

namespace KestruneKit {

struct GIFSummary {
    QString url;
    int frames = 0;
    qint64 durationCentiseconds = 0;
    qint64 bytes = 0;
    int width = 0;
    int height = 0;
    friend bool operator==(const GIFSummary&, const GIFSummary&) = default;
};

struct GIFConversionError {
    enum class Kind { writer, reader, noFrames, rateRefused, cancelled };
    Kind kind = Kind::reader;
    QString text;
    friend bool operator==(const GIFConversionError&, const GIFConversionError&) = default;
};

// Turns a recorded movie into an animated GIF that loops forever. A palette pass decodes an even
// sample of at most 61 of the frames the GIF shows and chooses one palette; the writing pass
// decodes every shown frame, writes only the rectangle that changed (unchanged pixels
// transparent) and merges unchanged frames into longer delays. Nothing is left at the output
// after a failure or a cancel; a file already there is never touched.
class GIFConversion {
public:
    GIFConversion(QString movie, QString output, int framesPerSecond, double scale);

    // Blocking; call it on a worker thread. Progress runs from 0 to 1 and never goes down; a stop
    // request ends the work within one frame.
    std::expected<GIFSummary, GIFConversionError> run(const std::function<void(double)>& progress,
                                                      std::stop_token stop = {}) const;

    // The shortest text that reads back as the same number, whole numbers with ".0".
    static QString secondsText(double seconds);

private:
    QString m_movie;
    QString m_output;
    int m_framesPerSecond;
    double m_scale;
};

} // namespace KestruneKit
