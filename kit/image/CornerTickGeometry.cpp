#include "kit/image/CornerTickGeometry.h"

#include <QPointF>

#include <algorithm>
#include <cmath>

namespace KestruneKit::CornerTickGeometry {

namespace {

// The rectangle spanned by two corners, with its smaller x and y as origin.
QRectF spanned(QPointF a, QPointF b)
{
    return QRectF(std::min(a.x(), b.x()), std::min(a.y(), b.y()), std::abs(b.x() - a.x()),
                  std::abs(b.y() - a.y()));
}

} // namespace

std::array<QRectF, 8> rects(const QRectF& around, double armLength, double thickness, double outset)
{
    const QRectF grown = around.normalized().adjusted(-outset, -outset, outset, outset);
    struct Corner {
        QPointF point;
        double sx;
        double sy;
    };
    const Corner corners[] = {
        {grown.topLeft(), +1, +1},
        {grown.topRight(), -1, +1},
        {grown.bottomLeft(), +1, -1},
        {grown.bottomRight(), -1, -1},
    };
    std::array<QRectF, 8> result;
    std::size_t i = 0;
    for (const Corner& corner : corners) {
        const QPointF outer = corner.point - QPointF(thickness * corner.sx, thickness * corner.sy);
        result[i++] = spanned(outer, outer + QPointF(armLength * corner.sx, thickness * corner.sy));
        result[i++] = spanned(outer, outer + QPointF(thickness * corner.sx, armLength * corner.sy));
    }
    return result;
}

QPainterPath path(const QRectF& around, double armLength, double thickness, double outset)
{
    QPainterPath result;
    // Filled by winding, the square where a tick's two arms overlap is solid rather than a hole.
    result.setFillRule(Qt::WindingFill);
    for (const QRectF& rect : rects(around, armLength, thickness, outset)) {
        result.addRect(rect);
    }
    return result;
}

} // namespace KestruneKit::CornerTickGeometry
