#pragma once

#include <QPointF>
#include <QRectF>

namespace KestruneKit::RectMath {

// Qt compares points and rectangles fuzzily; the models need exact comparisons.

// Equal when both coordinates are exactly equal.
inline bool exactlyEqual(QPointF a, QPointF b)
{
    return a.x() == b.x() && a.y() == b.y();
}

// A rectangle with negative width or height turned into the same area with positive extents.
inline QRectF standardized(const QRectF& rect)
{
    double x = rect.x();
    double y = rect.y();
    double width = rect.width();
    double height = rect.height();
    if (width < 0) {
        x += width;
        width = -width;
    }
    if (height < 0) {
        y += height;
        height = -height;
    }
    return {x, y, width, height};
}

// Equal when the standardized rectangles have exactly the same origin and size.
inline bool exactlyEqual(const QRectF& a, const QRectF& b)
{
    const QRectF sa = standardized(a);
    const QRectF sb = standardized(b);
    return sa.x() == sb.x() && sa.y() == sb.y() && sa.width() == sb.width() && sa.height() == sb.height();
}

// The smallest rectangle of whole-number edges holding the standardized rectangle: origin
// rounded down, far edges rounded up. Stays in doubles, so huge values never overflow.
QRectF integral(const QRectF& rect);

// The rectangle grown by `amount` on every side (standardized first).
inline QRectF grownBy(const QRectF& rect, double amount)
{
    const QRectF s = standardized(rect);
    return {s.x() - amount, s.y() - amount, s.width() + 2 * amount, s.height() + 2 * amount};
}

// Whether the point lies in the rectangle (standardized), edges included.
inline bool containsInclusive(const QRectF& rect, QPointF p)
{
    const QRectF s = standardized(rect);
    return p.x() >= s.x() && p.x() <= s.x() + s.width() && p.y() >= s.y() && p.y() <= s.y() + s.height();
}

// Whether the point lies in the rectangle (standardized) the way a pixel grid counts it: the
// left and top edges in, the right and bottom edges out, so a point on the line between two
// neighbouring rectangles belongs to exactly one of them.
inline bool containsHalfOpen(const QRectF& rect, QPointF p)
{
    const QRectF s = standardized(rect);
    return p.x() >= s.x() && p.x() < s.x() + s.width() && p.y() >= s.y() && p.y() < s.y() + s.height();
}

// Distance from p to the segment from a to b; a segment of zero length is the point a.
double distanceToSegment(QPointF p, QPointF a, QPointF b);

} // namespace KestruneKit::RectMath
