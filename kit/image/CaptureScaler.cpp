/*
 * Resamples images along two paths. One works out a reduced size from a scale factor and resamples
 * to it in a 32-bit premultiplied or opaque format, refusing other pixel layouts. The other keeps
 * memory low: it cuts the source into bands of rows, scales each through a view of the image's own
 * bytes, and copies the parts into one result. Views borrow the pixels and carry no colour space,
 * resolution or text, so the source must outlive them and such details are set again on the
 * result.
 */
#include "kit/image/CaptureScaler.h"

#include "kit/core/Rounding.h"

#include <QColorSpace>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace KestruneKit::CaptureScaler {
namespace {

// 8-bit RGB with 32 bits per pixel: the only layouts the scaler takes.
bool isEightBitRGB32(QImage::Format format)
{
    switch (format) {
    case QImage::Format_RGB32:
    case QImage::Format_ARGB32:
    case QImage::Format_ARGB32_Premultiplied:
    case QImage::Format_RGBX8888:
    case QImage::Format_RGBA8888:
    case QImage::Format_RGBA8888_Premultiplied:
        return true;
    default:
        return false;
    }
}

// The format whose pixels read the same as the image's while every pixel is opaque, for the
// straight-alpha formats smooth scaling would first convert.
std::optional<QImage::Format> premultipliedTwin(QImage::Format format)
{
    switch (format) {
    case QImage::Format_ARGB32:
        return QImage::Format_ARGB32_Premultiplied;
    case QImage::Format_RGBA8888:
        return QImage::Format_RGBA8888_Premultiplied;
    default:
        return std::nullopt;
    }
}

// Expects one of the two formats premultipliedTwin accepts; other layouts would be misread. It
// stops at the first pixel that is not fully opaque.
bool everyPixelOpaque(const QImage& image)
{
    const bool argb = image.format() == QImage::Format_ARGB32;
    for (int y = 0; y < image.height(); ++y) {
        const uchar* line = image.constScanLine(y);
        if (argb) {
            const auto* pixels = reinterpret_cast<const QRgb*>(line);
            if (!std::all_of(pixels, pixels + image.width(), [](QRgb p) { return qAlpha(p) == 255; })) {
                return false;
            }
        } else {
            // In RGBA8888 the bytes lie in the order red, green, blue, alpha on every platform, so
            // alpha is each fourth byte, starting at offset 3.
            for (int x = 3; x < image.width() * 4; x += 4) {
                if (line[x] != 255) {
                    return false;
                }
            }
        }
    }
    return true;
}

} // namespace

QImage smoothlyScaled(const QImage& image, int width, int height)
{
    const std::optional<QImage::Format> twin = premultipliedTwin(image.format());
    // One translucent pixel is enough to rule out the view, because its straight colour values
    // would be wrong when read as premultiplied.
    if (!twin || width <= 0 || height <= 0 || !everyPixelOpaque(image)) {
        return image.scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }
    // A view of the same bytes; it lives only while the image does.
    const QImage view(image.constBits(), image.width(), image.height(), image.bytesPerLine(), *twin);
    QImage result = view.scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    // When the size does not change, Qt hands back a shallow copy, here one that still points at
    // the borrowed bytes and could outlive them. Scaling the image itself shares its data with
    // proper ownership instead.
    if (result.isNull() || result.size() == image.size()) {
        return image.scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }
    // Qt gives the scaled image in the image's own format.
    result.convertTo(image.format());
    result.setColorSpace(image.colorSpace());
    result.setDevicePixelRatio(image.devicePixelRatio());
    result.setDotsPerMeterX(image.dotsPerMeterX());
    result.setDotsPerMeterY(image.dotsPerMeterY());
    for (const QString& key : image.textKeys()) {
        result.setText(key, image.text(key));
    }
    return result;
}

QImage reducedInBands(const QImage& image, int width, int height)
{
    // Enlarging is refused. Since neither side grows, each result row has at least one source row,
    // and no band below comes out empty.
    if (image.isNull() || width <= 0 || height <= 0 || width > image.width() || height > image.height()) {
        return {};
    }
    // About 32 MiB of source rows a band, and at least one result row.
    constexpr qint64 bandBytes = qint64(32) << 20;
    const qint64 rowsPerResultRow = std::max<qint64>(1, image.height() / height);
    // A source of 8000 rows at 40000 bytes each, reduced to 2000 rows, uses 4 source rows per
    // result row. That is 160000 bytes, so a band holds 209 result rows, made from 836 source
    // rows.
    const qint64 resultRowsPerBand =
        std::clamp<qint64>(bandBytes / std::max<qint64>(1, qint64(image.bytesPerLine()) * rowsPerResultRow), 1, height);
    QImage result;
    for (qint64 first = 0; first < height; first += resultRowsPerBand) {
        const qint64 last = std::min<qint64>(height, first + resultRowsPerBand);
        // The source rows whose area the result rows [first, last) cover.
        const qint64 top = first * image.height() / height;
        // The same formula gives the next band's top, so bands meet without a gap or overlap. With
        // 10 source rows, 4 result rows and one result row per band, the bands are 0-2, 2-5, 5-7
        // and 7-10, ends excluded.
        const qint64 bottom = last * image.height() / height;
        // A view of the band's rows, read in place.
        const QImage band(image.constScanLine(int(top)), image.width(), int(bottom - top), image.bytesPerLine(),
                          image.format());
        // The part may still refer to the image's bytes when the band needs no scaling, which is
        // fine because its rows are copied out below.
        QImage part = smoothlyScaled(band, width, int(last - first));
        if (part.isNull() || part.width() != width || part.height() != last - first) {
            return {};
        }
        if (result.isNull()) {
            // Allocated only once the first part is there, because Qt may return a different
            // format from the one it was given.
            result = QImage(width, height, part.format());
            if (result.isNull()) {
                return {};
            }
        } else if (part.format() != result.format()) {
            // One band read in place (all opaque), another converted first.
            part.convertTo(result.format());
        }
        // The strides can differ, as an unscaled part keeps the image's own, so the shorter one
        // bounds each row's copy.
        const auto lineBytes = std::size_t(part.bytesPerLine());
        for (int y = 0; y < part.height(); ++y) {
            std::memcpy(result.scanLine(int(first) + y), part.constScanLine(y),
                        std::min(lineBytes, std::size_t(result.bytesPerLine())));
        }
    }
    result.setColorSpace(image.colorSpace());
    result.setDevicePixelRatio(image.devicePixelRatio());
    result.setDotsPerMeterX(image.dotsPerMeterX());
    result.setDotsPerMeterY(image.dotsPerMeterY());
    return result;
}

PixelSize downscaledSize(qint64 width, qint64 height, double scale)
{
    const qint64 w = std::max<qint64>(width, 1);
    const qint64 h = std::max<qint64>(height, 1);
    // An infinite, NaN or below-one scale counts as 1 and leaves the size as it is.
    const double s = std::isfinite(scale) && scale >= 1.0 ? scale : 1.0;
    const auto w1 = static_cast<qint64>(roundHalfAwayFromZero(static_cast<double>(w) / s));
    const auto h1 = static_cast<qint64>(roundHalfAwayFromZero(static_cast<double>(h) / s));
    // A side never rounds away to nothing: 1 pixel at scale 3 rounds to 0 and is raised to 1.
    // Halves round up, so 1801 at scale 2 gives 901.
    return {std::min(std::max<qint64>(w1, 1), w), std::min(std::max<qint64>(h1, 1), h)};
}

std::optional<QImage> downscaled(const QImage& image, double scale)
{
    const PixelSize size = downscaledSize(image.width(), image.height(), scale);
    // This comes before the format check in scaled, so an unsupported layout is still returned
    // when no resizing is needed. A null image measures 0 x 0 against a computed 1 x 1, so it goes
    // on to scaled and is refused there.
    if (size.width == image.width() && size.height == image.height()) {
        return image;
    }
    return scaled(image, size.width, size.height);
}

std::optional<QImage> scaled(const QImage& image, qint64 width, qint64 height)
{
    // The range check must precede the casts to int below, which would otherwise change an
    // oversized value.
    if (width <= 0 || height <= 0 || width > std::numeric_limits<int>::max()
        || height > std::numeric_limits<int>::max() || image.isNull() || !isEightBitRGB32(image.format())) {
        return std::nullopt;
    }
    // Tells whether the format has an alpha channel, not whether a pixel is translucent. An image
    // with alpha comes back premultiplied, even if it came in straight.
    const bool alpha = image.hasAlphaChannel();
    // Work premultiplied when there is alpha, so resampling never bleeds hidden colour.
    const QImage source = image.convertToFormat(alpha ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
    QImage result = source.scaled(static_cast<int>(width), static_cast<int>(height), Qt::IgnoreAspectRatio,
                                  Qt::SmoothTransformation);
    if (result.isNull() || result.width() != width || result.height() != height) {
        return std::nullopt;
    }
    if (alpha) {
        // The loop below reads pixels as QRgb with premultiplied colour, so the format has to
        // match first.
        if (result.format() != QImage::Format_ARGB32_Premultiplied) {
            result = result.convertToFormat(QImage::Format_ARGB32_Premultiplied);
        }
        // A resampling filter can overshoot; premultiplied colour must never exceed alpha.
        for (int y = 0; y < result.height(); ++y) {
            auto* line = reinterpret_cast<QRgb*>(result.scanLine(y));
            for (int x = 0; x < result.width(); ++x) {
                const QRgb p = line[x];
                const int a = qAlpha(p);
                // With alpha 100, a red of 103 is lowered to 100 while a green of 80 stays.
                line[x] = qRgba(std::min(qRed(p), a), std::min(qGreen(p), a), std::min(qBlue(p), a), a);
            }
        }
    }
    // Resampling does not convert colours, so the values still belong to the source's colour
    // space.
    if (image.colorSpace().isValid()) {
        result.setColorSpace(image.colorSpace());
    }
    return result;
}

} // namespace KestruneKit::CaptureScaler
