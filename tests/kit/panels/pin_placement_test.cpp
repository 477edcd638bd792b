/*
 * Checks the geometry of a pinned image: where its frame first appears, how dragging edges resizes
 * it, and what scale a frame represents. The edge set and the shadow margin are tested first
 * because the placement cases take them as inputs. The larger tests run tables of named cases
 * through expectRect, and unusable sizes or edges must give a defined rectangle instead of
 * spreading NaN or infinity.
 */
#include "kit/panels/PinPlacement.h"

#include <gtest/gtest.h>

#include <limits>
#include <ostream>

inline void PrintTo(const QRectF& r, std::ostream* out)
{
    *out << "(" << r.x() << ", " << r.y() << ", " << r.width() << ", " << r.height() << ")";
}

namespace KestruneKit {

namespace {

using Margin = WindowShadowFrame::Margin;

const QRectF screen(0, 0, 1440, 900);
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// Compares each component to within a few units in the last place, as scaled frames are rarely
// exact in binary. A failure is reported at a line in here, so table loops need SCOPED_TRACE to
// tell which case broke.
void expectRect(const QRectF& actual, const QRectF& expected)
{
    EXPECT_DOUBLE_EQ(actual.x(), expected.x());
    EXPECT_DOUBLE_EQ(actual.y(), expected.y());
    EXPECT_DOUBLE_EQ(actual.width(), expected.width());
    EXPECT_DOUBLE_EQ(actual.height(), expected.height());
}

} // namespace

TEST(PinResizeEdgeTest, BehavesAsASetOfEdges)
{
    EXPECT_EQ(PinResizeEdge::left.rawValue, 1);
    EXPECT_EQ(PinResizeEdge::right.rawValue, 2);
    EXPECT_EQ(PinResizeEdge::bottom.rawValue, 4);
    EXPECT_EQ(PinResizeEdge::top.rawValue, 8);

    // Each edge is its own bit, so right and top combine to 2 + 8 = 10.
    PinResizeEdge corner{PinResizeEdge::right, PinResizeEdge::top};
    EXPECT_EQ(corner.rawValue, 10);
    EXPECT_EQ(corner, PinResizeEdge::right | PinResizeEdge::top);
    EXPECT_TRUE(corner.contains(PinResizeEdge::top));
    EXPECT_FALSE(corner.contains(PinResizeEdge::left));
    // A union is contained only if all its edges are: left | top is 9, and 10 & 9 leaves just 8.
    EXPECT_FALSE(corner.contains(PinResizeEdge::left | PinResizeEdge::top));
    corner.insert(PinResizeEdge::left);
    corner.remove(PinResizeEdge::top);
    EXPECT_EQ(corner, (PinResizeEdge{PinResizeEdge::left, PinResizeEdge::right}));
    EXPECT_EQ((corner & PinResizeEdge::right), PinResizeEdge::right);
    EXPECT_TRUE(PinResizeEdge{}.isEmpty());
    EXPECT_TRUE((PinResizeEdge::left & PinResizeEdge::right).isEmpty());
}

TEST(WindowShadowMarginTest, FitsOnlyUsableMargins)
{
    struct Case {
        Margin margin;
        QSizeF size;
        bool fits;
    };
    // Margins are listed top, left, bottom, right. Opposite margins must sum to strictly less than
    // the image side, so 200 + 200 fails for a width of 400, while 100 + 199 passes for a height
    // of 300.
    const Case cases[] = {
        {{10, 20, 30, 20}, {400, 300}, true},
        {Margin::zero(), {1, 1}, true},
        {{-1, 0, 0, 0}, {400, 300}, false},
        {{nan, 0, 0, 0}, {400, 300}, false},
        {{0, inf, 0, 0}, {400, 300}, false},
        {{0, 200, 0, 200}, {400, 300}, false}, // as wide as the image leaves no window
        {{0, 250, 0, 200}, {400, 300}, false},
        {{100, 0, 199, 0}, {400, 300}, true},
        {{0, 0, 0, 0}, {nan, 300}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.margin.fits(c.size), c.fits)
            << c.margin.top << " " << c.margin.left << " " << c.margin.bottom << " " << c.margin.right;
    }
}

TEST(PinPlacementTest, InitialFrame)
{
    const Margin shadow{10, 20, 30, 20};
    struct Case {
        const char* name;
        QSizeF image;
        std::optional<QRectF> anchor;
        // Shadow around the window inside the image, in unscaled image units; it shrinks along
        // with the image.
        Margin margin;
        QRectF visible;
        // Largest share of the visible area that the image may take on either axis; it only ever
        // shrinks the image here, as a fraction of 2 still leaves it at 100 %.
        double fraction;
        QRectF expected;
    };
    // The large image gets the scale 0.9 * 1440 / 3000 = 0.432, hence 1296 x 432, centred at x =
    // (1440 - 1296) / 2 = 72. With a right shadow of 20, x may reach 1440 - 400 + 20 = 1060. When
    // scaling by 0.648, the window's left edge stays at 100 + 50 = 150, so the frame starts at 150
    // - 0.648 * 50 = 117.6. Unusable sizes collapse to an empty rectangle at the centre of the
    // visible area.
    const Case cases[] = {
        {"anchored at 100 %", {400, 300}, QRectF(100, 100, 400, 300), Margin::zero(), screen, 0.9,
         {100, 100, 400, 300}},
        {"large and centred", {3000, 1000}, std::nullopt, Margin::zero(), screen, 0.9, {72, 234, 1296, 432}},
        {"centred on another screen", {400, 300}, std::nullopt, Margin::zero(), {1440, -200, 1920, 1080}, 0.9,
         {2200, 190, 400, 300}},
        // The window's own right edge (not its shadow) ends at the screen's edge.
        {"kept on screen up to the window", {400, 300}, QRectF(1200, 100, 400, 300), shadow, screen, 0.9,
         {1060, 100, 400, 300}},
        {"shadow may hang over the top-left", {400, 300}, QRectF(-50, -50, 400, 300), shadow, screen, 0.9,
         {-20, -10, 400, 300}},
        {"a margin that does not fit is ignored", {400, 300}, QRectF(1200, 100, 400, 300), Margin{-1, 0, 0, 0},
         screen, 0.9, {1040, 100, 400, 300}},
        {"scaled: the window stays where it was", {2000, 1000}, QRectF(100, 50, 2000, 1000), Margin{40, 50, 60, 50},
         screen, 0.9, {100 + 0.352 * 50, 50 + 0.352 * 40, 1296, 648}},
        {"bounds that cross keep the top-left visible", {2000, 1000}, std::nullopt, Margin::zero(), screen, 2,
         {0, 0, 2000, 1000}},
        {"no width", {0, 100}, std::nullopt, Margin::zero(), screen, 0.9, {720, 450, 0, 0}},
        {"not a number", {nan, 100}, QRectF(1, 1, 1, 1), Margin::zero(), screen, 0.9, {720, 450, 0, 0}},
        {"infinite", {100, inf}, std::nullopt, Margin::zero(), screen, 0.9, {720, 450, 0, 0}},
        {"no visible area", {400, 300}, std::nullopt, Margin::zero(), {10, 20, 0, 100}, 0.9, {10, 70, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectRect(PinPlacement::initialFrame(c.image, c.anchor, c.margin, c.visible, c.fraction), c.expected);
    }
}

TEST(PinPlacementTest, ResizeKeepsTheAspectRatio)
{
    const QRectF pin(100, 100, 200, 100); // natural 200 x 100 at 100 %
    const QSizeF natural(200, 100);
    const QSizeF roomy(2000, 2000);
    struct Case {
        const char* name;
        QRectF frame;
        PinResizeEdge edges;
        QPointF by;
        QSizeF natural;
        // Lower bound for the shorter side of the frame, not for both sides separately.
        double minimumSide;
        QSizeF maximum;
        QRectF expected;
    };
    // An edge drag fixes the opposite edge and centres the other axis: dragging left by 20 gives
    // 180 x 90 at y = 150 - 45 = 105. At a corner the axis with the larger relative change sets
    // the scale: {2, 30} changes the width by 1 % and the height by 30 %, so the result is 260 x
    // 130. The minimum of 48 on a 96 x 480 pin means a scale of 0.5, hence 48 x 240. Limits apply
    // in order, with the maximum last, so {50, 50} gives 50 x 25 despite the minimum.
    const Case cases[] = {
        {"1.025 snaps to 100 %", pin, PinResizeEdge::right, {5, 0}, natural, 48, roomy, {100, 100, 200, 100}},
        // 100 x 1.035 lands a hair below 103.5 in binary arithmetic.
        {"1.035 does not", pin, PinResizeEdge::right, {7, 0}, natural, 48, roomy, {100, 98.5, 207, 103}},
        {"the left edge moves, the right stays", pin, PinResizeEdge::left, {20, 0}, natural, 48, roomy,
         {120, 105, 180, 90}},
        {"top grows from the min-y edge, x centred", pin, PinResizeEdge::top, {0, 50}, natural, 48, roomy,
         {50, 100, 300, 150}},
        {"bottom keeps the max-y edge", pin, PinResizeEdge::bottom, {0, 50}, natural, 48, roomy,
         {150, 150, 100, 50}},
        {"a mostly vertical corner drag follows the height", pin, PinResizeEdge::right | PinResizeEdge::top,
         {2, 30}, natural, 48, roomy, {100, 100, 260, 130}},
        {"a tie at a corner goes to the width", pin, PinResizeEdge::right | PinResizeEdge::top, {10, -5}, natural,
         48, roomy, {100, 100, 210, 105}},
        {"a bottom-left corner keeps the top-right corner", pin, PinResizeEdge::left | PinResizeEdge::bottom,
         {-100, 0}, natural, 48, roomy, {0, 50, 300, 150}},
        {"the shorter side stays at the minimum", {0, 0, 96, 480}, PinResizeEdge::right, {-90, 0}, {96, 480}, 48,
         roomy, {0, 120, 48, 240}},
        {"held to the maximum size", pin, PinResizeEdge::right, {500, 0}, natural, 48, {300, 300},
         {100, 75, 300, 150}},
        {"a maximum below the minimum wins", pin, PinResizeEdge::right, {0, 0}, natural, 48, {50, 50},
         {100, 137.5, 50, 25}},
        {"no edges", pin, PinResizeEdge{}, {50, 50}, natural, 48, roomy, pin},
        {"no known edges", pin, PinResizeEdge(16), {50, 50}, natural, 48, roomy, pin},
        {"no natural size", pin, PinResizeEdge::right, {50, 0}, {0, 100}, 48, roomy, pin},
        {"no frame", {100, 100, 0, 100}, PinResizeEdge::right, {50, 0}, natural, 48, roomy, {100, 100, 0, 100}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectRect(PinPlacement::resize(c.frame, c.edges, c.by, c.natural, c.minimumSide, c.maximum), c.expected);
    }
}

TEST(PinPlacementTest, Scale)
{
    // Only the width counts: 300 / 200 = 1.5, whatever the height.
    EXPECT_DOUBLE_EQ(PinPlacement::scale(QRectF(0, 0, 300, 10), 200), 1.5);
    // A natural width that is zero, negative or NaN cannot be divided by meaningfully, so the
    // scale falls back to 100 %.
    EXPECT_DOUBLE_EQ(PinPlacement::scale(QRectF(0, 0, 300, 10), 0), 1);
    EXPECT_DOUBLE_EQ(PinPlacement::scale(QRectF(0, 0, 300, 10), -5), 1);
    EXPECT_DOUBLE_EQ(PinPlacement::scale(QRectF(0, 0, 300, 10), nan), 1);
}

} // namespace KestruneKit
