/*
 * Checks how a film subject becomes a plan with a pixel size, a frame and a scale, or no plan at
 * all. Two tables feed parameterised tests: regions are matched to a display and grown outward to
 * whole pixels, while whole displays and windows have their size cut toward zero. Empty,
 * non-finite and oversized input gives nullopt in both. The last tests cover the log text and
 * equality, which the table comparisons themselves rely on.
 */
#include "app/recording/RecordingPlan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using Kestrune::RecordingPlan;

namespace {

using Entry = RecordingPlan::DisplayEntry;
constexpr double inf = std::numeric_limits<double>::infinity();
// Not constexpr like its neighbour, because std::nan is not a constant expression before C++23.
const double nan = std::nan("");

struct RegionCase {
    const char* name;
    QRectF region;
    QList<Entry> displays;
    std::optional<RecordingPlan> expected;
};

// The displays touch at x = 1000 and differ in scale, so a wrong match shows up in the pixel size
// as well as in the index.
const QList<Entry> twoDisplays = {{0, QRectF(0, 0, 1000, 800), 2.0}, {1, QRectF(1000, 0, 1000, 800), 1.0}};

class RegionPlans : public testing::TestWithParam<RegionCase> {};

TEST_P(RegionPlans, BuildsThePlanOrNone)
{
    const RegionCase& c = GetParam();
    EXPECT_EQ(RecordingPlan::forRegion(c.region, c.displays), c.expected) << c.name;
}

// Pixel sizes come from the scaled edges, the lower one floored and the upper one raised. In the
// first row y runs from 5 to 8 points, so pixels 10 to 16 make 6. In the second, 1 to 1.4 points
// is 2 to 2.8 pixels, which grows to 2 to 3 and gives 1. The plan's rectangles keep the unrounded
// points; only the pixel counts are whole. The last row asks for 9000 * 2 = 18000 pixels and is
// refused.
INSTANTIATE_TEST_SUITE_P(
    Table, RegionPlans,
    testing::Values(
        RegionCase{"fractional points grow outward: 10.25..20.25 at 2x covers pixels 20..41",
                   QRectF(10.25, 5, 10, 3), twoDisplays,
                   RecordingPlan{RecordingPlan::Region{0, QRectF(10.25, 5, 10, 3)}, 21, 6, QRectF(10.25, 5, 10, 3), 2.0}},
        RegionCase{"0.4 x 0.4 points on a whole pixel at 2x is one pixel", QRectF(1, 1, 0.4, 0.4), twoDisplays,
                   RecordingPlan{RecordingPlan::Region{0, QRectF(1, 1, 0.4, 0.4)}, 1, 1, QRectF(1, 1, 0.4, 0.4), 2.0}},
        RegionCase{"right edge on the display's right edge is contained", QRectF(900, 100, 100, 50), twoDisplays,
                   RecordingPlan{RecordingPlan::Region{0, QRectF(900, 100, 100, 50)}, 200, 100, QRectF(900, 100, 100, 50), 2.0}},
        RegionCase{"on the second display: local to its origin, its scale", QRectF(1100, 10, 50, 20), twoDisplays,
                   RecordingPlan{RecordingPlan::Region{1, QRectF(100, 10, 50, 20)}, 50, 20, QRectF(1100, 10, 50, 20), 1.0}},
        RegionCase{"one point into the neighbour is in no display", QRectF(900, 100, 101, 50), twoDisplays, std::nullopt},
        RegionCase{"partly off every display", QRectF(-5, 0, 20, 20), twoDisplays, std::nullopt},
        RegionCase{"no displays", QRectF(0, 0, 10, 10), {}, std::nullopt},
        RegionCase{"first display in the list wins",
                   QRectF(10, 10, 10, 10), QList<Entry>{{7, QRectF(0, 0, 100, 100), 1.0}, {3, QRectF(0, 0, 500, 500), 2.0}},
                   RecordingPlan{RecordingPlan::Region{7, QRectF(10, 10, 10, 10)}, 10, 10, QRectF(10, 10, 10, 10), 1.0}},
        RegionCase{"an empty region is nothing to film", QRectF(10, 10, 0, 10), twoDisplays, std::nullopt},
        RegionCase{"a non-finite region", QRectF(nan, 10, 10, 10), twoDisplays, std::nullopt},
        RegionCase{"a non-finite scale", QRectF(10, 10, 10, 10), QList<Entry>{{0, QRectF(0, 0, 100, 100), inf}}, std::nullopt},
        RegionCase{"wider than the writer takes", QRectF(0, 0, 9000, 10), QList<Entry>{{0, QRectF(0, 0, 10000, 100), 2.0}},
                   std::nullopt}));

struct WholeCase {
    const char* name;
    QRectF frame;
    double scale;
    // Nullopt means that neither a display nor a window of this size gets a plan.
    std::optional<std::pair<int, int>> pixels;
};

class WholePlans : public testing::TestWithParam<WholeCase> {};

TEST_P(WholePlans, CutTowardZero)
{
    const WholeCase& c = GetParam();
    const auto display = RecordingPlan::forDisplay(2, c.frame, c.scale);
    // The same frame and scale go through both builders, since they must agree on everything but
    // the subject.
    const auto window = RecordingPlan::forWindow(0x1c00007, c.frame, c.scale);
    if (!c.pixels) {
        EXPECT_FALSE(display) << c.name;
        EXPECT_FALSE(window) << c.name;
        return;
    }
    // Stops the test here, because the lines below dereference both values.
    ASSERT_TRUE(display && window) << c.name;
    EXPECT_EQ(*display, (RecordingPlan{RecordingPlan::Display{2}, c.pixels->first, c.pixels->second, c.frame, c.scale}));
    EXPECT_EQ(*window,
              (RecordingPlan{RecordingPlan::Window{0x1c00007}, c.pixels->first, c.pixels->second, c.frame, c.scale}));
}

// Only width and height are scaled and cut: 100.6 * 2 = 201.2 gives 201, wherever the origin lies.
// Growing outward from 0.7 would have given 203 - 1 = 202. A side of 0.8 pixels is cut to 0 and
// refused. The 1e300 row needs its range check before the conversion, as turning such a double
// into an int is undefined.
INSTANTIATE_TEST_SUITE_P(
    Table, WholePlans,
    testing::Values(WholeCase{"whole display", QRectF(1920, 0, 1920, 1080), 1.0, std::pair{1920, 1080}},
                    WholeCase{"fractional origin is not floored", QRectF(0.7, 0.7, 100.6, 50.2), 2.0, std::pair{201, 100}},
                    WholeCase{"0.4 points at 2x is cut to none", QRectF(0, 0, 0.4, 10), 2.0, std::nullopt},
                    WholeCase{"just below a whole number is cut down", QRectF(0, 0, 10.4999, 10), 2.0, std::pair{20, 20}},
                    WholeCase{"infinite width", QRectF(0, 0, inf, 10), 1.0, std::nullopt},
                    WholeCase{"NaN scale", QRectF(0, 0, 10, 10), nan, std::nullopt},
                    WholeCase{"beyond the writer's limit", QRectF(0, 0, 20000, 10), 1.0, std::nullopt},
                    WholeCase{"far beyond the integer range", QRectF(0, 0, 1e300, 10), 1.0, std::nullopt}));

TEST(RecordingPlanText, DescribesTheSubjectInPlainDecimal)
{
    EXPECT_EQ(RecordingPlan::logText(RecordingPlan::Display{1}), QStringLiteral("display 1"));
    EXPECT_EQ(RecordingPlan::logText(RecordingPlan::Window{4242}), QStringLiteral("window 4242"));
    const auto plan = RecordingPlan::forRegion(QRectF(1100.5, 10, 50.25, 20), twoDisplays);
    ASSERT_TRUE(plan);
    // The source rectangle relative to its display, not the global frame.
    EXPECT_EQ(RecordingPlan::logText(plan->subject), QStringLiteral("region {{100.5, 10}, {50.25, 20}} on display 1"));
    // 1e7 must be written out in digits, where a default number format could switch to an
    // exponent.
    EXPECT_EQ(RecordingPlan::logText(RecordingPlan::Region{0, QRectF(0.1, 1e7, 3, 4)}),
              QStringLiteral("region {{0.1, 10000000}, {3, 4}} on display 0"));
}

TEST(RecordingPlanEquality, SameInputSamePlanAndSubjectsCompareByCaseAndPayload)
{
    EXPECT_EQ(RecordingPlan::forRegion(QRectF(3, 4, 5, 6), twoDisplays), RecordingPlan::forRegion(QRectF(3, 4, 5, 6), twoDisplays));
    // Both hold the number 1, so only the kind of subject tells them apart.
    EXPECT_NE(RecordingPlan::Subject(RecordingPlan::Display{1}), RecordingPlan::Subject(RecordingPlan::Region{1, {}}));
    EXPECT_NE(RecordingPlan::Subject(RecordingPlan::Window{1}), RecordingPlan::Subject(RecordingPlan::Window{2}));
}

} // namespace
