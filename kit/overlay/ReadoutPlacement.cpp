/*
 * Tries three spots for the plate in turn and then clamps the chosen one into the bounds.
 */
#include "kit/overlay/ReadoutPlacement.h"

#include <algorithm>

namespace KestruneKit::ReadoutPlacement {

namespace {
constexpr double gap = 8;
}

QPointF origin(QSizeF plateSize, const QRectF& selection, const QRectF& bounds)
{
    const double w = plateSize.width();
    const double h = plateSize.height();
    const QRectF s = selection.normalized();
    const QRectF b = bounds.normalized();

    double x = 0;
    double y = 0;
    // With bounds from 0 and a plate 20 high, a selection top of 30 leaves y at 2 and fits; a top
    // of 25 would give -3.
    if (s.top() - gap - h >= b.top()) {
        x = s.right() - w;
        y = s.top() - gap - h;
    } else if (s.bottom() + gap + h <= b.bottom()) {
        x = s.right() - w;
        y = s.bottom() + gap;
    } else {
        x = s.right() - gap - w;
        y = s.top() + gap;
    }
    // For a plate 120 wide in bounds 0 to 100, min gives -20 and max brings it back to 0.
    x = std::max(std::min(x, b.right() - w), b.left());
    y = std::max(std::min(y, b.bottom() - h), b.top());
    return QPointF(x, y);
}

} // namespace KestruneKit::ReadoutPlacement
