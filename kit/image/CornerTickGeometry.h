#pragma once

#include <QPainterPath>
#include <QRectF>

#include <array>

namespace KestruneKit {

// The corner ticks that mark a selected rectangle: at each corner, just outside the rectangle
// grown by `outset`, an L of two bars `armLength` long and `thickness` thick. The same in either
// direction of y.
namespace CornerTickGeometry {

// Corner by corner, (minX, minY), (maxX, minY), (minX, maxY), (maxX, maxY): the bar along x, then
// the bar along y. Every rectangle has a non-negative size.
std::array<QRectF, 8> rects(const QRectF& around, double armLength, double thickness, double outset);

// Those rectangles in the same order, each one closed subpath, filled by winding so that the
// overlapping arms of a tick fill solid.
QPainterPath path(const QRectF& around, double armLength, double thickness, double outset);

} // namespace CornerTickGeometry
} // namespace KestruneKit
