/*
 * Reads a movie picture by picture as BGRA pixels at a fixed size, converted to sRGB where the
 * movie's tags call for it. open prepares the sample times, the duration and the colour transform
 * before it starts decoding. nextFrame and skipFrame then move through the same sequence by way of
 * advance, which remembers the end for both. GIFTargetSize separately works out output dimensions.
 */
#include "kit/media/MovieFrameSource.h"

#include "kit/core/Rounding.h"

#include <QImage>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace KestruneKit {
namespace {

MovieFrameSource::Failure unreadable(const QString& text)
{
    return {MovieFrameSource::Failure::Kind::unreadable, text};
}

} // namespace

// An empty space means the pixels are used unconverted. The flag tells the two reasons apart:
// false when the tags already say sRGB, true when they are absent or not handled here and sRGB is
// assumed.
MovieFrameSource::SourceColorSpace MovieFrameSource::sourceColorSpace(const std::optional<QString>& primaries,
                                                                      const std::optional<QString>& transfer)
{
    if (!primaries) {
        return {std::nullopt, true};
    }
    // A missing transfer compares unequal to any string, so known primaries without a curve end at
    // the assumed case.
    const bool srgbCurve = transfer == QStringLiteral("IEC_sRGB");
    if (srgbCurve && *primaries == QStringLiteral("ITU_R_709_2")) {
        return {std::nullopt, false};
    }
    if (srgbCurve && *primaries == QStringLiteral("P3_D65")) {
        return {QColorSpace(QColorSpace::DisplayP3), false};
    }
    // Other tags: a colour space only where Qt can describe the primaries and the curve.
    std::optional<QColorSpace::Primaries> qtPrimaries;
    if (*primaries == QStringLiteral("ITU_R_709_2")) {
        qtPrimaries = QColorSpace::Primaries::SRgb;
    } else if (*primaries == QStringLiteral("P3_D65")) {
        qtPrimaries = QColorSpace::Primaries::DciP3D65;
    }
    if (qtPrimaries && transfer == QStringLiteral("linear")) {
        return {QColorSpace(*qtPrimaries, QColorSpace::TransferFunction::Linear), false};
    }
    return {std::nullopt, true};
}

std::expected<std::unique_ptr<MovieFrameSource>, MovieFrameSource::Failure>
MovieFrameSource::open(const QString& movie, int width, int height)
{
    if (width <= 0 || height <= 0) {
        return std::unexpected(unreadable(QStringLiteral("a target of %1x%2").arg(width).arg(height)));
    }
    auto reader = KestrunePlatform::MovieReader::open(movie);
    if (!reader) {
        if (reader.error().noVideoTrack) {
            return std::unexpected(Failure{Failure::Kind::noVideoTrack, {}});
        }
        return std::unexpected(unreadable(reader.error().text));
    }
    // From here on, an early return destroys the partly prepared source.
    std::unique_ptr<MovieFrameSource> source(new MovieFrameSource);
    source->m_reader = std::move(*reader);
    source->m_width = width;
    source->m_height = height;

    auto times = source->m_reader->sampleTimes();
    if (!times) {
        return std::unexpected(unreadable(times.error()));
    }
    // NaN has no place in an ordering, so it must go before the sort; an infinite time would
    // otherwise become the last one and spoil the duration.
    std::erase_if(*times, [](double t) { return !std::isfinite(t); });
    std::ranges::sort(*times);
    source->m_sampleTimes = std::move(*times);

    const auto& properties = source->m_reader->properties();
    const double last = source->m_sampleTimes.empty() ? 0 : source->m_sampleTimes.back();
    // The duration is not allowed to end before the last sample: a stated 2.0 with a last sample
    // at 2.5 gives 2.5. A stated value that is not finite is ignored.
    source->m_duration = std::isfinite(properties.duration) ? std::max(properties.duration, last) : last;

    const SourceColorSpace colorSpace = sourceColorSpace(properties.colorPrimaries, properties.transferFunction);
    source->m_assumedColorSpace = colorSpace.assumed;
    if (colorSpace.space) {
        source->m_converter = colorSpace.space->transformationToColorSpace(QColorSpace(QColorSpace::SRgb));
        // Sized once for tightly packed rows of 4 bytes per pixel and reused for the converted
        // pictures.
        source->m_converted.resize(static_cast<std::size_t>(width) * 4 * static_cast<std::size_t>(height));
    }
    if (auto started = source->m_reader->startDecoding(width, height); !started) {
        return std::unexpected(unreadable(started.error()));
    }
    return source;
}

// Yields a time, an empty value at the end, or a failure. The end and a failure both set m_ended,
// so a failure is reported once and later calls return the empty value without asking the reader
// again.
std::expected<std::optional<double>, MovieFrameSource::Failure> MovieFrameSource::advance(bool convert)
{
    if (m_ended) {
        return std::nullopt;
    }
    auto time = m_reader->nextPicture(convert);
    if (!time) {
        m_ended = true;
        return std::unexpected(unreadable(time.error()));
    }
    if (!*time) {
        m_ended = true;
    }
    return *time;
}

std::expected<std::optional<MovieFrameSource::Frame>, MovieFrameSource::Failure> MovieFrameSource::nextFrame()
{
    auto time = advance(true);
    if (!time) {
        return std::unexpected(time.error());
    }
    if (!*time) {
        return std::nullopt;
    }
    const uchar* pixels = m_reader->bgra();
    qsizetype stride = m_reader->stride();
    if (m_converter) {
        // BGRA in memory is Qt's ARGB32 on little-endian machines.
        const qsizetype rowBytes = static_cast<qsizetype>(m_width) * 4;
        // The image wraps m_converted without copying it, so the transform's result can be read
        // from that buffer afterwards. Copying row by row drops any padding in the reader's stride
        // and leaves the reader's own pixels unchanged. The next converted frame overwrites this
        // one.
        QImage image(m_converted.data(), m_width, m_height, rowBytes, QImage::Format_RGB32);
        for (int y = 0; y < m_height; ++y) {
            std::memcpy(image.scanLine(y), pixels + y * stride, static_cast<std::size_t>(rowBytes));
        }
        image.applyColorTransform(*m_converter);
        pixels = m_converted.data();
        stride = rowBytes;
    }
    return Frame{**time, pixels, stride};
}

std::expected<std::optional<double>, MovieFrameSource::Failure> MovieFrameSource::skipFrame()
{
    return advance(false);
}

// A scale below 1 or not finite counts as 1, so the size is not enlarged beyond the 1-pixel
// minimum.
std::pair<int, int> GIFTargetSize::size(int width, int height, double scale)
{
    const double s = std::isfinite(scale) && scale >= 1 ? scale : 1;
    double w = std::max(width, 1) / s;
    double h = std::max(height, 1) / s;
    // The height shrinks by the same factor as the width, and must do so before w is overwritten.
    // Rounding waits until the end to keep the proportions close; a height of 1 at scale 4 would
    // round to 0 and is raised to 1.
    if (w > maxWidth) {
        h = h * maxWidth / w;
        w = maxWidth;
    }
    return {std::max(1, static_cast<int>(roundHalfAwayFromZero(w))), std::max(1, static_cast<int>(roundHalfAwayFromZero(h)))};
}

} // namespace KestruneKit
