/*
 * Compares two elements field by field; the frame's numbers are compared one by one because
 * QRectF's own == tolerates small differences.
 */
#include "kit/overlay/ElementNode.h"

namespace KestruneKit {

bool operator==(const ElementNode& a, const ElementNode& b)
{
    if (a.id != b.id || a.role != b.role || a.frame.has_value() != b.frame.has_value()) {
        return false;
    }
    if (!a.frame) {
        return true;
    }
    const QRectF& f = *a.frame;
    const QRectF& g = *b.frame;
    return f.x() == g.x() && f.y() == g.y() && f.width() == g.width() && f.height() == g.height();
}

} // namespace KestruneKit
