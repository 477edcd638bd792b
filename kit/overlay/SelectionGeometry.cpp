/*
 * Keeps a selection as a rectangle on whole points together with the anchor its drag started from.
 * drag spans from the anchor to a new point, while move, nudge and resize work on the current
 * rectangle and leave the anchor alone. Those three derive whole-point limits from the bounds they
 * are given; drag takes none, so its caller has to clamp the point first.
 */
#include "kit/overlay/SelectionGeometry.h"

#include "kit/core/Rounding.h"

#include <algorithm>
#include <cmath>

namespace KestruneKit {

namespace {

// The rectangle spanned by two points: on each axis the rounded smaller coordinate is the origin
// and the rounded larger one minus it the size, so the size is never negative.
QRectF spanned(QPointF a, QPointF b)
{
    // Rounds the two ends and not the size, so both edges land on whole points: 1.4 to 3.6 becomes
    // 1 to 4, a width of 3.
    const double x0 = roundHalfAwayFromZero(std::min(a.x(), b.x()));
    const double x1 = roundHalfAwayFromZero(std::max(a.x(), b.x()));
    const double y0 = roundHalfAwayFromZero(std::min(a.y(), b.y()));
    const double y1 = roundHalfAwayFromZero(std::max(a.y(), b.y()));
    return QRectF(x0, y0, x1 - x0, y1 - y0);
}

// Plain comparisons, because QRectF's own equality accepts nearly equal values.
bool exactlyEqual(const QRectF& a, const QRectF& b)
{
    return a.x() == b.x() && a.y() == b.y() && a.width() == b.width() && a.height() == b.height();
}

// One axis of a command nudge: the size changes by the step, never below 1 and never growing past
// the high limit; the origin only moves back when it already sat within a point of that limit.
void resizeAxis(double& origin, double& size, double step, double low, double high)
{
    double newSize = roundHalfAwayFromZero(size + step);
    // Cuts growth at the limit: origin 95, size 4 and step 10 with a limit of 100 give size 5. The
    // minimum of 1 is applied afterwards and so wins when no room is left.
    newSize = std::min(newSize, high - origin);
    newSize = std::max(newSize, 1.0);
    // True only when the minimum of 1 overshoots: an origin of 100 at a limit of 100 moves to 99.
    if (origin + newSize > high) {
        origin = std::max(high - newSize, low);
    }
    size = newSize;
}

} // namespace

// Rounds inwards, so bounds of 0.5 to 100.7 give 1 to 100. Bounds holding no whole point, such as
// 0.2 to 0.8, would give 1 to 0; raising the maximum to the minimum keeps the range in order.
SelectionGeometry::Limits SelectionGeometry::Limits::of(const QRectF& bounds)
{
    const QRectF b = bounds.normalized();
    Limits limits;
    limits.minX = std::ceil(b.left());
    limits.minY = std::ceil(b.top());
    limits.maxX = std::max(std::floor(b.right()), limits.minX);
    limits.maxY = std::max(std::floor(b.bottom()), limits.minY);
    return limits;
}

QPointF SelectionGeometry::Limits::clamp(QPointF point) const
{
    return QPointF(std::min(std::max(point.x(), minX), maxX), std::min(std::max(point.y(), minY), maxY));
}

// The rectangle gets the rounded point but the anchor keeps the exact one, and each drag rounds
// afresh from it.
SelectionGeometry::SelectionGeometry(QPointF at)
    : m_rect(roundHalfAwayFromZero(at.x()), roundHalfAwayFromZero(at.y()), 0, 0)
    , m_anchor(at)
{
}

void SelectionGeometry::drag(QPointF to)
{
    m_rect = spanned(m_anchor, to);
}

void SelectionGeometry::move(QPointF by, const QRectF& within)
{
    const Limits limits = Limits::of(within);
    const QRectF r = m_rect.normalized();
    // Keeps the size and stops at the limits: with limits 0 to 100, a 30 wide selection at 65
    // moved by 10 lands at 70, not 75. The minimum is applied last, so a selection larger than the
    // limits sits at the low edge.
    const double x = std::max(std::min(roundHalfAwayFromZero(r.left() + by.x()), limits.maxX - r.width()), limits.minX);
    const double y = std::max(std::min(roundHalfAwayFromZero(r.top() + by.y()), limits.maxY - r.height()), limits.minY);
    m_rect = QRectF(x, y, r.width(), r.height());
}

void SelectionGeometry::nudge(double dx, double dy, bool command, const QRectF& within)
{
    if (!command) {
        move(QPointF(dx, dy), within);
        return;
    }
    const Limits limits = Limits::of(within);
    const QRectF r = m_rect.normalized();
    double x = r.left();
    double y = r.top();
    double width = r.width();
    double height = r.height();
    // A positive step grows the right or bottom edge and a negative one shrinks it; the origin
    // stays put except at the high limit.
    resizeAxis(x, width, dx, limits.minX, limits.maxX);
    resizeAxis(y, height, dy, limits.minY, limits.maxY);
    m_rect = QRectF(x, y, width, height);
}

void SelectionGeometry::resize(Handle handle, QPointF to, const QRectF& within)
{
    // Only the dragged point is clamped. The edges that the handle doesn't move keep their places,
    // even outside the limits.
    const QPointF p = Limits::of(within).clamp(to);
    const QRectF r = m_rect.normalized();
    const double minX = r.left();
    const double minY = r.top();
    const double maxX = r.right();
    const double maxY = r.bottom();
    switch (handle) {
    case Handle::topLeft:
        // spanned sorts its two points, so a handle may cross the opposite edge: a left edge
        // pulled to 70 on a selection from 10 to 50 gives 50 to 70. The same holds for the other
        // handles.
        m_rect = spanned(p, QPointF(maxX, maxY));
        break;
    case Handle::top:
        m_rect = spanned(QPointF(minX, p.y()), QPointF(maxX, maxY));
        break;
    case Handle::topRight:
        m_rect = spanned(QPointF(minX, p.y()), QPointF(p.x(), maxY));
        break;
    case Handle::right:
        m_rect = spanned(QPointF(minX, minY), QPointF(p.x(), maxY));
        break;
    case Handle::bottomRight:
        m_rect = spanned(QPointF(minX, minY), p);
        break;
    case Handle::bottom:
        m_rect = spanned(QPointF(minX, minY), QPointF(maxX, p.y()));
        break;
    case Handle::bottomLeft:
        m_rect = spanned(QPointF(p.x(), minY), QPointF(maxX, p.y()));
        break;
    case Handle::left:
        m_rect = spanned(QPointF(p.x(), minY), QPointF(maxX, maxY));
        break;
    // Neither names an edge, so the rectangle stays as it is.
    case Handle::inside:
    case Handle::outside:
        break;
    }
}

SelectionGeometry::Handle SelectionGeometry::handle(QPointF at, double tolerance) const
{
    const QRectF r = m_rect.normalized();
    const double minX = r.left();
    const double minY = r.top();
    const double maxX = r.right();
    const double maxY = r.bottom();
    const double t = tolerance;
    const double px = at.x();
    const double py = at.y();

    const std::array<std::pair<Handle, QPointF>, 4> corners{{
        {Handle::topLeft, QPointF(minX, minY)},
        {Handle::topRight, QPointF(maxX, minY)},
        {Handle::bottomRight, QPointF(maxX, maxY)},
        {Handle::bottomLeft, QPointF(minX, maxY)},
    }};
    // Corners go before edges because a point near a corner is near two edges as well. On a
    // selection smaller than the tolerance several corners match and the first listed wins: for a
    // 1 by 1 one with tolerance 4, that is often topLeft.
    for (const auto& [corner, point] : corners) {
        if (std::abs(px - point.x()) <= t && std::abs(py - point.y()) <= t) {
            return corner;
        }
    }

    const bool inHorizontalSpan = minX - t <= px && px <= maxX + t;
    const bool inVerticalSpan = minY - t <= py && py <= maxY + t;
    if (inHorizontalSpan && std::abs(py - minY) <= t) {
        return Handle::top;
    }
    if (inVerticalSpan && std::abs(px - maxX) <= t) {
        return Handle::right;
    }
    if (inHorizontalSpan && std::abs(py - maxY) <= t) {
        return Handle::bottom;
    }
    if (inVerticalSpan && std::abs(px - minX) <= t) {
        return Handle::left;
    }
    // The right and bottom edges are left out, so a selection of zero width or height contains no
    // point.
    const bool contains = minX <= px && px < maxX && minY <= py && py < maxY;
    return contains ? Handle::inside : Handle::outside;
}

bool operator==(const SelectionGeometry& a, const SelectionGeometry& b)
{
    // The anchor counts too, since equal rectangles with different anchors would part at the next
    // drag.
    return exactlyEqual(a.m_rect, b.m_rect) && a.m_anchor.x() == b.m_anchor.x() && a.m_anchor.y() == b.m_anchor.y();
}

} // namespace KestruneKit
