#pragma once

#include <QImage>
#include <QSize>
#include <QtGlobal>

#include <optional>

namespace KestruneKit {

// Rescales captured images: to one pixel per point, or to an exact pixel size.
namespace CaptureScaler {

struct PixelSize {
    qint64 width = 0;
    qint64 height = 0;
    friend bool operator==(const PixelSize&, const PixelSize&) = default;
};

// The size at one pixel per point: never below 1 x 1, never above the image's own size; a
// scale below 1 or not finite never enlarges.
PixelSize downscaledSize(qint64 width, qint64 height, double scale);

// The image reduced to one pixel per point; the very same image when the size does not change;
// none when rescaling is refused.
std::optional<QImage> downscaled(const QImage& image, double scale);

// A new image of exactly that size with high-quality resampling; none when the size is not
// positive or the image is not 8 bits per component in 32-bit RGB pixels. Premultiplied colour
// never exceeds alpha in the result.
std::optional<QImage> scaled(const QImage& image, qint64 width, qint64 height);

// What QImage::scaled gives with smooth resampling, without the whole-size premultiplied copy
// Qt makes first of an image with a straight alpha channel when every pixel is opaque (a PNG
// with alpha, as most are): opaque pixels read the same premultiplied, so they are read in place.
// Null when the image could not be scaled.
QImage smoothlyScaled(const QImage& image, int width, int height);

// The image reduced to that size (no side larger than the image's) with smooth resampling, a
// band of rows at a time, so that beside the result at most one band is ever converted or copied
// (a deep-colour or straight-alpha picture is otherwise copied whole first). Each band covers the
// source rows of its result rows exactly, so the result matches smoothlyScaled's but for rounding.
// Null when the image could not be reduced.
QImage reducedInBands(const QImage& image, int width, int height);

} // namespace CaptureScaler
} // namespace KestruneKit
