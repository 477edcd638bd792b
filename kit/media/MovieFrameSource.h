#pragma once

#include "platform/media/MovieReader.h"

#include <QColorSpace>
#include <QColorTransform>
#include <QString>

#include <expected>
#include <memory>
#include <optional>
#include <vector>

namespace KestruneKit {

// One reading of a movie's first video track: the times of all its samples (a timing pass that
// decodes nothing), then its pictures one at a time, scaled to the target size and converted to
// sRGB, as 8-bit BGRA rows.
class MovieFrameSource {
public:
    struct Frame {
        double time = 0;
        const uchar* bgra = nullptr; // valid until the next call
        qsizetype stride = 0;
    };

    struct Failure {
        enum class Kind { unreadable, noVideoTrack };
        Kind kind = Kind::unreadable;
        QString text;
        friend bool operator==(const Failure&, const Failure&) = default;
    };

    static std::expected<std::unique_ptr<MovieFrameSource>, Failure> open(const QString& movie, int width, int height);

    // The next picture; none at the end of the track.
    std::expected<std::optional<Frame>, Failure> nextFrame();
    // Moves past the next picture without scaling or converting it; its time, none at the end.
    std::expected<std::optional<double>, Failure> skipFrame();

    double duration() const { return m_duration; }
    const std::vector<double>& sampleTimes() const { return m_sampleTimes; }
    bool assumedColorSpace() const { return m_assumedColorSpace; }
    int width() const { return m_width; }
    int height() const { return m_height; }

    // Whether pictures with these colour tags are sRGB already (none), or their colour space;
    // `assumed` tells that the tags gave none and the pixels are taken as sRGB.
    struct SourceColorSpace {
        std::optional<QColorSpace> space;
        bool assumed = true;
    };
    static SourceColorSpace sourceColorSpace(const std::optional<QString>& primaries, const std::optional<QString>& transfer);

private:
    MovieFrameSource() = default;
    std::expected<std::optional<double>, Failure> advance(bool convert);

    std::unique_ptr<KestrunePlatform::MovieReader> m_reader;
    double m_duration = 0;
    std::vector<double> m_sampleTimes;
    bool m_assumedColorSpace = true;
    int m_width = 0;
    int m_height = 0;
    std::optional<QColorTransform> m_converter;
    std::vector<uchar> m_converted;
    bool m_ended = false;
};

namespace GIFTargetSize {

inline constexpr int maxWidth = 1280;

// The GIF's pixel size for a movie's pixel size and the capture scale (below 1 or not finite
// counts as 1), at most 1,280 pixels wide.
std::pair<int, int> size(int width, int height, double scale);

} // namespace GIFTargetSize
} // namespace KestruneKit
