// The scroll-bar probe's rules: samples from bar geometry, the extremity and column rules, the
// asking budget, and the thumb derived from a bar's value range.
#include "app/scrolling/ScrollBarAccess.h"
#include "app/scrolling/ScrollBarPositionProbe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace Kestrune;
using KestruneKit::ScrollBarPlace;
using KestruneKit::ScrollTravelExtremity;
namespace Probe = ScrollBarPositionProbe;

namespace {
constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();
constexpr double infinity = std::numeric_limits<double>::infinity();
} // namespace

TEST(ScrollBarSampleTest, FiveHundredPointBar)
{
    struct Case {
        double bar;
        double thumb;
        double offset;
        std::optional<double> value;
        // Compared only when a value is expected. Rows with none leave the loop before it, so the
        // extremity written there has no effect.
        ScrollTravelExtremity extremity;
    };
    const auto none = std::nullopt;
    // The value is the offset over the travel, and the travel is bar minus thumb: 500 - 100 = 400,
    // so an offset of 200 gives 0.5. The tolerance at each end is 4 points here; an offset up to 4
    // outside the travel is clamped to 0 or 1, and one further out gives no sample.
    const Case cases[] = {
        {500, 100, 200, 0.5, ScrollTravelExtremity::interior},
        {500, 100, 396, 0.99, ScrollTravelExtremity::end},   // tolerance 4, 4 remaining
        {500, 100, 395, 395.0 / 400, ScrollTravelExtremity::interior},
        {500, 100, 3, 3.0 / 400, ScrollTravelExtremity::start},
        {500, 100, 4, 0.01, ScrollTravelExtremity::start},
        {500, 100, 5, 5.0 / 400, ScrollTravelExtremity::interior},
        {500, 100, 0, 0.0, ScrollTravelExtremity::start},
        {500, 100, 400, 1.0, ScrollTravelExtremity::end},
        {500, 100, -4, 0.0, ScrollTravelExtremity::start},   // within 1 % of the travel beyond the top
        {500, 100, -4.5, none, ScrollTravelExtremity::start},
        {500, 100, 404, 1.0, ScrollTravelExtremity::end},
        {500, 100, 404.5, none, ScrollTravelExtremity::end},
        {500, 32, 100, none, ScrollTravelExtremity::interior}, // a thumb of 32 points says nothing
        {500, 33, 100, 100.0 / 467, ScrollTravelExtremity::interior},
        {500, 500, 1, 0.0, ScrollTravelExtremity::noTravel}, // the thumb fills the bar
        {500, 500, -1, 0.0, ScrollTravelExtremity::noTravel},
        {500, 500, 1.5, none, ScrollTravelExtremity::noTravel},
        {500, 501, 0, none, ScrollTravelExtremity::noTravel},
        {500, 0, 0, none, ScrollTravelExtremity::noTravel},
        {0, 0, 0, none, ScrollTravelExtremity::noTravel},
        {notANumber, 100, 0, none, ScrollTravelExtremity::noTravel},
        {500, infinity, 0, none, ScrollTravelExtremity::noTravel},
        {500, 100, notANumber, none, ScrollTravelExtremity::noTravel},
    };
    for (const Case& c : cases) {
        const auto s = Probe::sample(c.bar, c.thumb, c.offset, std::nullopt);
        // A fatal check, so the dereferences below are reached only when expected value and sample
        // are both present or the row has been skipped.
        ASSERT_EQ(s.has_value(), c.value.has_value()) << c.bar << " " << c.thumb << " " << c.offset;
        if (!s) {
            continue;
        }
        EXPECT_DOUBLE_EQ(s->value, *c.value) << c.offset;
        // The share of the document on screen is read off the thumb: 100 of 500 points is 0.2.
        EXPECT_DOUBLE_EQ(s->visibleProportion, c.thumb / c.bar);
        EXPECT_EQ(s->extremity, c.extremity) << c.offset;
        // Geometry alone says nothing about where the bar stands or which reader measured it.
        // Without columns the place is unknown, and the source stays unattributed.
        EXPECT_EQ(s->barPlace, ScrollBarPlace::unknown());
        EXPECT_EQ(s->source, KestruneKit::ScrollSampleSource::unattributed());
        EXPECT_FALSE(s->viewportPoints);
    }
    // The columns are passed through as given, and do not influence the position.
    const auto placed = Probe::sample(500, 100, 200, Probe::Columns{0.9, 1});
    ASSERT_TRUE(placed);
    EXPECT_EQ(placed->barPlace, ScrollBarPlace::columns(0.9, 1));
}

TEST(ScrollBarSampleTest, ExtremityToleranceByTravel)
{
    struct Case {
        double travel;
        double offset;
        ScrollTravelExtremity extremity;
    };
    // The tolerance is 1 % of the travel but at least 4 points, so a travel of 100 gets 4 and not
    // 1. Below a travel of 8 two zones of 4 would overlap, so each is limited to less than half:
    // with 6, an offset of 2.9 is the start, 3.1 the end and 3 neither.
    const Case cases[] = {
        {0, 0, ScrollTravelExtremity::noTravel},
        {-1, 0, ScrollTravelExtremity::noTravel},
        {1000, 10, ScrollTravelExtremity::start}, // 1 % of 1 000
        {1000, 10.5, ScrollTravelExtremity::interior},
        {1000, 990, ScrollTravelExtremity::end},
        {1000, 989.5, ScrollTravelExtremity::interior},
        {100, 4, ScrollTravelExtremity::start}, // 4 points between 8 and 400
        {100, 96, ScrollTravelExtremity::end},
        {6, 3, ScrollTravelExtremity::interior}, // half the travel below 8: neither side wins the middle
        {6, 2.9, ScrollTravelExtremity::start},
        {6, 3.1, ScrollTravelExtremity::end},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Probe::extremity(c.travel, c.offset), c.extremity) << c.travel << " " << c.offset;
    }
}

TEST(ScrollBarSampleTest, ColumnFraction)
{
    // The window starts at x = 100 so that forgetting to subtract its left edge would show: (1085
    // - 100) / 1000 = 0.985.
    const QRectF window(100, 0, 1000, 800);
    EXPECT_EQ(Probe::columnFraction(1085, 15, window), (Probe::Columns{0.985, 1.0}));
    EXPECT_EQ(Probe::columnFraction(1095, 15, window), (Probe::Columns{0.995, 1.0})); // clamped at the right
    // The column spans 50 to 150 and is cut to the part inside the window, 100 to 150, which is 0
    // to 0.05 of the width.
    EXPECT_EQ(Probe::columnFraction(50, 100, window), (Probe::Columns{0.0, 0.05}));
    EXPECT_FALSE(Probe::columnFraction(1100, 15, window)); // wholly outside: empty
    EXPECT_FALSE(Probe::columnFraction(500, 0, window));
    EXPECT_FALSE(Probe::columnFraction(notANumber, 15, window));
    EXPECT_FALSE(Probe::columnFraction(500, infinity, window));
    EXPECT_FALSE(Probe::columnFraction(500, 15, QRectF(0, 0, 0, 800)));
}

TEST(AskingBudgetTest, ThreeInARowSpend)
{
    Probe::AskingBudget budget;
    budget.record(true);
    budget.record(true);
    EXPECT_FALSE(budget.isSpent);
    budget.record(true);
    EXPECT_TRUE(budget.isSpent);
    EXPECT_EQ(budget.consecutiveIncomplete, 3);
    // A finished reading ends the run of unfinished ones, but neither lowers the total nor gives
    // the budget back.
    budget.record(false);
    EXPECT_TRUE(budget.isSpent); // stays spent
    EXPECT_EQ(budget.consecutiveIncomplete, 0);
    EXPECT_EQ(budget.totalIncomplete, 3);
}

TEST(AskingBudgetTest, AlternatingSpendsAtTheEleventhReading)
{
    Probe::AskingBudget budget;
    int readings = 0;
    // The cap of 100 ends the loop should the budget never be spent; the count checked below would
    // then be wrong and fail the test.
    while (!budget.isSpent && readings < 100) {
        // Readings 3, 6 and 9 finish, so no three unfinished ones are in a row and only the total
        // can spend the budget. The unfinished ones are 1, 2, 4, 5, 7, 8, 10 and 11, which puts
        // the eighth at the eleventh reading.
        budget.record(readings % 3 != 2); // unfinished, unfinished, finished, ...
        ++readings;
    }
    EXPECT_EQ(readings, 11);
    EXPECT_EQ(budget.totalIncomplete, 8);
}

TEST(AskingBudgetTest, SettledReadingsSpendOnlyByTheTotal)
{
    Probe::AskingBudget budget;
    for (int i = 0; i < 7; ++i) {
        // With the second argument true, an unfinished reading adds to the total without
        // lengthening the run, so three in a row no longer stop the asking and eight are needed.
        budget.record(true, true);
        EXPECT_EQ(budget.consecutiveIncomplete, 0);
    }
    EXPECT_FALSE(budget.isSpent);
    budget.record(true, true);
    EXPECT_TRUE(budget.isSpent);
    EXPECT_EQ(budget.totalIncomplete, 8);
}

TEST(DerivedThumbTest, ThumbFromValueRangeAndViewport)
{
    // A 800-point bar over a document of 5 000 points shown 800 at a time.
    const QRectF bar(985, 100, 15, 800);
    struct Case {
        double viewport;
        KestrunePlatform::AccessibleValue value;
        std::optional<double> thumb;
        double offset;
    };
    const auto none = std::nullopt;
    // The document is the value range plus the viewport, 4 200 + 800 = 5 000. The thumb is 800 / 5
    // 000 of the 800-point bar, 128, which leaves a travel of 672; a value of 2 100 is half the
    // range, hence an offset of 336.
    const Case cases[] = {
        {800, {0, 4200, 0}, 128, 0},
        {800, {0, 4200, 4200}, 128, 672},
        {800, {0, 4200, 2100}, 128, 336},
        {800, {100, 4300, 2200}, 128, 336}, // the range need not start at 0
        {800, {0, 0, 0}, 800, 0},           // nothing to scroll: the thumb fills the bar
        {800, {0, -1, 0}, none, 0},
        {0, {0, 4200, 0}, none, 0},
        {800, {0, notANumber, 0}, none, 0},
        {800, {0, 4200, infinity}, none, 0},
        {800, {-1e308, 1e308, 0}, none, 0}, // the range is not finite
        {notANumber, {0, 4200, 0}, none, 0},
    };
    for (const Case& c : cases) {
        const auto g = ScrollBarAccess::derivedThumb(bar, c.viewport, c.value);
        ASSERT_EQ(g.has_value(), c.thumb.has_value()) << c.viewport << " " << c.value.maximum;
        if (!g) {
            continue;
        }
        // The bar's own position passes through unchanged and the thumb's offset counts from the
        // bar's top, so a value at the minimum gives 0 and not 100.
        EXPECT_DOUBLE_EQ(g->barY, 100);
        EXPECT_DOUBLE_EQ(g->barHeight, 800);
        EXPECT_DOUBLE_EQ(g->thumbHeight, *c.thumb);
        EXPECT_DOUBLE_EQ(g->thumbOffset, c.offset);
    }
}
