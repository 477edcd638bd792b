#include "kit/overlay/SelectionGeometry.h"

#include "OverlayPrinters.h"

#include <gtest/gtest.h>

namespace KestruneKit {

namespace {

using Handle = SelectionGeometry::Handle;

// A geometry with the given whole-point rectangle, anchored at its origin.
SelectionGeometry geometry(double x, double y, double w, double h)
{
    SelectionGeometry g(QPointF(x, y));
    g.drag(QPointF(x + w, y + h));
    return g;
}

const QRectF hundred(0, 0, 100, 100);

} // namespace

TEST(SelectionGeometryTest, InitRoundsTheOriginAndKeepsTheAnchor)
{
    const SelectionGeometry a(QPointF(10.5, 3.2));
    EXPECT_PRED2(sameRect, a.rect(), QRectF(11, 3, 0, 0));
    EXPECT_EQ(a.anchor(), QPointF(10.5, 3.2));

    const SelectionGeometry b(QPointF(-2.5, 0));
    EXPECT_PRED2(sameRect, b.rect(), QRectF(-3, 0, 0, 0));
}

TEST(SelectionGeometryTest, DragSpansAnchorAndPointInEitherDirection)
{
    struct Case {
        QPointF anchor;
        QPointF to;
        QRectF expected;
    };
    const Case cases[] = {
        {{10.4, 10.4}, {20.6, 5.5}, {10, 6, 11, 4}},
        {{10.4, 10.4}, {10.4, 10.4}, {10, 10, 0, 0}}, // back onto the anchor
        {{50, 50}, {20, 80}, {20, 50, 30, 30}},      // across the anchor flips
        {{-0.5, -0.5}, {0.5, 0.5}, {-1, -1, 2, 2}},  // halves away from zero on both sides
    };
    for (const auto& c : cases) {
        SelectionGeometry g(c.anchor);
        g.drag(c.to);
        EXPECT_PRED2(sameRect, g.rect(), c.expected) << "to " << c.to.x() << "," << c.to.y();
        EXPECT_EQ(g.anchor(), c.anchor);
    }
}

TEST(SelectionGeometryTest, LimitsComeFromWholePointsInsideTheBounds)
{
    EXPECT_EQ(SelectionGeometry::Limits::of(QRectF(0.5, 0.5, 99.2, 99.2)), (SelectionGeometry::Limits{1, 1, 99, 99}));
    // A sliver thinner than a point: the max limit is raised to the min limit.
    EXPECT_EQ(SelectionGeometry::Limits::of(QRectF(10.2, 0, 0.5, 10)), (SelectionGeometry::Limits{11, 0, 11, 10}));
    // Negative sizes are read in standard form.
    EXPECT_EQ(SelectionGeometry::Limits::of(QRectF(100, 100, -100, -100)), (SelectionGeometry::Limits{0, 0, 100, 100}));
}

TEST(SelectionGeometryTest, MoveKeepsTheSizeInsideTheBounds)
{
    struct Case {
        SelectionGeometry start;
        QPointF by;
        QRectF within;
        QRectF expected;
    };
    const Case cases[] = {
        {geometry(40, 0, 50, 50), {20, 0}, hundred, {50, 0, 50, 50}},
        {geometry(10, 10, 20, 20), {-30, 2.5}, hundred, {0, 13, 20, 20}},
        {geometry(0, 0, 150, 20), {30, 0}, hundred, {0, 0, 150, 20}}, // larger than bounds: low limit wins
        {geometry(0, 0, 150, 20), {-30, 0}, hundred, {0, 0, 150, 20}},
        {geometry(5, 5, 10, 10), {0.4, -0.5}, QRectF(0.5, 0.5, 99.2, 99.2), {5, 5, 10, 10}},
    };
    for (const auto& c : cases) {
        SelectionGeometry g = c.start;
        g.move(c.by, c.within);
        EXPECT_PRED2(sameRect, g.rect(), c.expected) << "by " << c.by.x() << "," << c.by.y();
        EXPECT_EQ(g.anchor(), c.start.anchor());
    }
}

TEST(SelectionGeometryTest, NudgeMovesOrResizes)
{
    struct Case {
        SelectionGeometry start;
        double dx;
        double dy;
        bool command;
        QRectF expected;
    };
    const Case cases[] = {
        {geometry(10, 10, 10, 10), -10, 0, false, {0, 10, 10, 10}},
        {geometry(10, 10, 10, 10), 10, 0, true, {10, 10, 20, 10}},
        {geometry(10, 10, 1, 1), -1, 0, true, {10, 10, 1, 1}},   // never below 1 wide
        {geometry(10, 10, 5, 5), -20, -20, true, {10, 10, 1, 1}},
        {geometry(90, 10, 10, 5), 1, 0, true, {90, 10, 10, 5}}, // max edge at the limit: unchanged
        {geometry(80, 10, 10, 5), 50, 0, true, {80, 10, 20, 5}}, // grows only up to the limit
        {geometry(100, 50, 0, 0), 1, 1, true, {99, 50, 1, 1}},   // at the limit: pulled back inside
    };
    for (const auto& c : cases) {
        SelectionGeometry g = c.start;
        g.nudge(c.dx, c.dy, c.command, hundred);
        EXPECT_PRED2(sameRect, g.rect(), c.expected) << "from " << c.start.rect();
        EXPECT_EQ(g.anchor(), c.start.anchor());
    }
}

TEST(SelectionGeometryTest, ResizeMovesOneHandleWithinTheLimits)
{
    const SelectionGeometry start = geometry(20, 20, 40, 30); // minX 20, minY 20, maxX 60, maxY 50
    struct Case {
        Handle handle;
        QPointF to;
        QRectF expected;
    };
    const Case cases[] = {
        {Handle::topLeft, {10, 5}, {10, 5, 50, 45}},
        {Handle::top, {999, 10}, {20, 10, 40, 40}},
        {Handle::topRight, {70, 10}, {20, 10, 50, 40}},
        {Handle::right, {80.4, 0}, {20, 20, 60, 30}},
        {Handle::bottomRight, {70, 60}, {20, 20, 50, 40}},
        {Handle::bottom, {0, 70.5}, {20, 20, 40, 51}},
        {Handle::bottomLeft, {10, 60}, {10, 20, 50, 40}},
        {Handle::left, {10, 999}, {10, 20, 50, 30}},
        {Handle::left, {80, 0}, {60, 20, 20, 30}},       // past the opposite edge: flips
        {Handle::right, {20, 0}, {20, 20, 0, 30}},       // no minimum size
        {Handle::bottomRight, {500, -500}, {20, 0, 80, 20}}, // held to the bounds, then flipped
        {Handle::inside, {0, 0}, {20, 20, 40, 30}},
        {Handle::outside, {0, 0}, {20, 20, 40, 30}},
    };
    for (const auto& c : cases) {
        SelectionGeometry g = start;
        g.resize(c.handle, c.to, hundred);
        EXPECT_PRED2(sameRect, g.rect(), c.expected) << "handle " << static_cast<int>(c.handle);
        EXPECT_EQ(g.anchor(), start.anchor());
    }
}

TEST(SelectionGeometryTest, HandleHitTesting)
{
    const SelectionGeometry g = geometry(10, 10, 20, 20); // corners at 10 and 30
    struct Case {
        QPointF at;
        double tolerance;
        Handle expected;
    };
    const Case cases[] = {
        {{13, 13}, 3, Handle::topLeft},   // exactly t away on both axes
        {{30, 10}, 3, Handle::topRight},
        {{30, 30}, 3, Handle::bottomRight},
        {{8, 31}, 3, Handle::bottomLeft},
        {{20, 8}, 3, Handle::top},
        {{20, 33}, 3, Handle::bottom},
        {{27, 20}, 3, Handle::right},
        {{10, 20}, 3, Handle::left},
        {{20, 7}, 3, Handle::top},        // exactly t beyond the edge
        {{4, 10}, 3, Handle::outside},    // 2t beyond the edge's end is no edge
        {{20, 20}, 3, Handle::inside},
        {{30, 20}, 0, Handle::right},     // on the maxX edge is the edge, not inside
        {{10, 10}, 0, Handle::topLeft},
        {{29.9, 29.9}, 0, Handle::inside},
        {{30.1, 20}, 0, Handle::outside},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(g.handle(c.at, c.tolerance), c.expected) << "at " << c.at.x() << "," << c.at.y();
    }
}

TEST(SelectionGeometryTest, SmallSelectionsPreferEarlierCorners)
{
    const SelectionGeometry point(QPointF(5, 5));
    EXPECT_EQ(point.handle(QPointF(5, 5), 4), Handle::topLeft);
    EXPECT_EQ(point.handle(QPointF(5, 5), 0), Handle::topLeft);

    const SelectionGeometry tiny = geometry(0, 0, 2, 2);
    EXPECT_EQ(tiny.handle(QPointF(2, 2), 4), Handle::topLeft);
}

TEST(SelectionGeometryTest, EqualityIsExact)
{
    const SelectionGeometry a(QPointF(1.0, 2.0));
    EXPECT_EQ(a, SelectionGeometry(QPointF(1.0, 2.0)));
    // Same rounded rectangle, different anchor.
    EXPECT_NE(a, SelectionGeometry(QPointF(1.0000000001, 2.0)));
    EXPECT_EQ(SelectionGeometry::allHandles.front(), Handle::topLeft);
    EXPECT_EQ(SelectionGeometry::allHandles.back(), Handle::outside);
}

} // namespace KestruneKit
