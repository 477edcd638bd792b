#include "kit/image/CornerTickGeometry.h"

#include <gtest/gtest.h>

namespace KestruneKit {

namespace {
using Rects = std::array<QRectF, 8>;
}

TEST(CornerTickGeometryTest, TicksHugTheGrownRectangle)
{
    const Rects expected{
        QRectF(97, 97, 14, 2),   QRectF(97, 97, 2, 14),   // (minX, minY)
        QRectF(289, 97, 14, 2),  QRectF(301, 97, 2, 14),  // (maxX, minY)
        QRectF(97, 151, 14, 2),  QRectF(97, 139, 2, 14),  // (minX, maxY)
        QRectF(289, 151, 14, 2), QRectF(301, 139, 2, 14), // (maxX, maxY)
    };
    EXPECT_EQ(CornerTickGeometry::rects(QRectF(100, 100, 200, 50), 14, 2, 1), expected);
    // A rectangle stored with a negative size marks the same area.
    EXPECT_EQ(CornerTickGeometry::rects(QRectF(300, 150, -200, -50), 14, 2, 1), expected);
}

TEST(CornerTickGeometryTest, DegenerateInputs)
{
    // A point still gets four ticks, around it grown by the outset.
    EXPECT_EQ(CornerTickGeometry::rects(QRectF(10, 10, 0, 0), 14, 2, 1),
              (Rects{QRectF(7, 7, 14, 2), QRectF(7, 7, 2, 14), QRectF(-1, 7, 14, 2), QRectF(11, 7, 2, 14),
                     QRectF(7, 11, 14, 2), QRectF(7, -1, 2, 14), QRectF(-1, 11, 14, 2), QRectF(11, -1, 2, 14)}));
    // Arms shorter than they are thick are stubs; nothing is clamped.
    const Rects stubs = CornerTickGeometry::rects(QRectF(0, 0, 10, 10), 1, 3, 0);
    EXPECT_EQ(stubs[0], QRectF(-3, -3, 1, 3));
    EXPECT_EQ(stubs[1], QRectF(-3, -3, 3, 1));
    EXPECT_EQ(stubs[6], QRectF(12, 10, 1, 3));
    EXPECT_EQ(stubs[7], QRectF(10, 12, 3, 1));
}

TEST(CornerTickGeometryTest, PathHoldsTheRectanglesInOrder)
{
    const QRectF around(100, 100, 200, 50);
    const Rects rects = CornerTickGeometry::rects(around, 14, 2, 1);
    const QPainterPath path = CornerTickGeometry::path(around, 14, 2, 1);
    const QList<QPolygonF> polygons = path.toSubpathPolygons();
    ASSERT_EQ(polygons.size(), 8);
    for (std::size_t i = 0; i < rects.size(); ++i) {
        SCOPED_TRACE(i);
        const QPolygonF& polygon = polygons[qsizetype(i)];
        EXPECT_TRUE(polygon.isClosed());
        EXPECT_EQ(polygon.boundingRect(), rects[i]);
    }
    EXPECT_TRUE(path.contains(QPointF(98, 98))); // where the arms overlap
    EXPECT_TRUE(path.contains(QPointF(105, 98)));
    EXPECT_FALSE(path.contains(QPointF(150, 125)));
}

} // namespace KestruneKit
