#pragma once

#include <QString>

#include <expected>
#include <memory>
#include <optional>
#include <vector>

namespace KestrunePlatform {

// Reads the first video track of a movie file: its properties, the presentation times of its
// samples (a pass over the stored packets that decodes nothing), and its pictures decoded one at
// a time, scaled to a chosen size as 8-bit BGRA rows. Colour tags use the names of
// PixelBuffer's attachments ("ITU_R_709_2", "P3_D65", "IEC_sRGB").
class MovieReader {
public:
    struct Failure {
        bool noVideoTrack = false;
        QString text;
    };

    struct Properties {
        int width = 0;
        int height = 0;
        double duration = 0; // NaN when the movie does not say
        std::optional<QString> colorPrimaries;
        std::optional<QString> transferFunction;
    };

    virtual ~MovieReader() = default;

    static std::expected<std::unique_ptr<MovieReader>, Failure> open(const QString& path);

    virtual const Properties& properties() const = 0;

    // The presentation time in seconds of every video sample, in file order; NaN for a sample
    // without one.
    virtual std::expected<std::vector<double>, QString> sampleTimes() = 0;

    // Prepares decoding to pictures of width x height.
    virtual std::expected<void, QString> startDecoding(int width, int height) = 0;

    // Decodes the next picture and returns its time; none at the end of the track. With `convert`
    // the picture is scaled into BGRA rows (`bgra`, `stride`) valid until the next call; without
    // it the picture is only decoded (a later picture may need it) and dropped.
    virtual std::expected<std::optional<double>, QString> nextPicture(bool convert) = 0;
    // Moves the decoding (once started) to the key picture at or before `seconds` and drops, as
    // it decodes, every picture that starts earlier: the next picture is the first at or after
    // `seconds`.
    virtual std::expected<void, QString> seek(double seconds) = 0;

    virtual const unsigned char* bgra() const = 0;
    virtual std::ptrdiff_t stride() const = 0;
};

} // namespace KestrunePlatform
