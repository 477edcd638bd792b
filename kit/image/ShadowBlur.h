#pragma once

#include <QImage>
#include <QPainterPath>
#include <QRect>

#include <array>
#include <cstdint>

namespace KestruneKit {

// Soft shadows for drawings that have none of their own: a shape's coverage, blurred. A Gaussian
// is approached by three box blurs per axis (running sums: the cost does not grow with the
// radius). A wide blur is worked out on a mask reduced by a whole factor (at least two mask
// pixels per standard deviation remain, so the reduction cannot be seen) and brought back to full
// size by bilinear interpolation, which keeps a 12000-pixel canvas fast. Pure; any thread.
namespace ShadowBlur {

// Box widths whose three passes approximate a Gaussian of standard deviation sigma.
std::array<int, 3> boxesForGaussian(double sigma);

// Blurs an 8-bit plane in place, zero beyond its edges.
void blurPlane(std::uint8_t* plane, int width, int height, qsizetype stride, double sigma);

// The blurred coverage of the shape (moved down by the offset) over the region, at full size, as
// an alpha mask whose pixel (0, 0) is the region's top left. A null image when no mask can be made.
QImage blurredMask(const QPainterPath& content, double offset, const QRect& region, double sigma);

} // namespace ShadowBlur
} // namespace KestruneKit
