/*
 * Plane geometry in floating point: growing a rectangle to whole coordinates and measuring from a
 * point to a segment.
 */
#include "kit/core/RectMath.h"

#include <cmath>

namespace KestruneKit::RectMath {

QRectF integral(const QRectF& rect)
{
    const QRectF s = standardized(rect);
    const double left = std::floor(s.x());
    const double top = std::floor(s.y());
    // Rounds the edge and not the width: x = 1.2 with width 2 ends at 3.2, so the result runs from
    // 1 to 4.
    const double right = std::ceil(s.x() + s.width());
    const double bottom = std::ceil(s.y() + s.height());
    return {left, top, right - left, bottom - top};
}

double distanceToSegment(QPointF p, QPointF a, QPointF b)
{
    const double dx = b.x() - a.x();
    const double dy = b.y() - a.y();
    const double lengthSquared = dx * dx + dy * dy;
    if (lengthSquared > 0) {
        double s = ((p.x() - a.x()) * dx + (p.y() - a.y()) * dy) / lengthSquared;
        // Beyond either end, the nearest point is that end.
        s = s < 0 ? 0 : (s > 1 ? 1 : s);
        return std::hypot(p.x() - (a.x() + s * dx), p.y() - (a.y() + s * dy));
    }
    // Both ends coincide, and dividing by the length would fail.
    return std::hypot(p.x() - a.x(), p.y() - a.y());
}

} // namespace KestruneKit::RectMath
