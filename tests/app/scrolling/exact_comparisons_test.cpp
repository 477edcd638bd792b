// Exact signs and the geometry comparisons built on them, with cases where rounded arithmetic
// would give the wrong answer.
#include "app/scrolling/ExactComparisons.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace Kestrune;

namespace {
constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();
constexpr double infinity = std::numeric_limits<double>::infinity();
constexpr double big = std::numeric_limits<double>::max();
} // namespace

TEST(ExactSignTest, SignsOfExactSums)
{
    struct Case {
        std::vector<double> terms;
        // No value means that the sum has no sign to give, because a term is NaN or infinite or
        // the running sum leaves the range of double.
        std::optional<int> sign;
    };
    // Doubles near 1e16 lie 2 apart, so adding 1 to it in plain arithmetic is lost, while the
    // exact sum keeps it. Zero is an answer of its own: no terms at all, or terms that cancel
    // completely.
    const Case cases[] = {
        {{}, 0},
        {{0.0, -0.0}, 0},
        {{1e16, 1, -1e16}, 1}, // rounds to 0
        {{1e16, -1, -1e16}, -1},
        {{-1e16, 1e16, 1}, 1},
        {{0.1, 0.2, -0.3}, 1}, // the doubles nearest these sum to just above zero
        {{0.5, 0.25, -0.75}, 0},
        {{1e308, 1e308}, std::nullopt}, // the running sum overflows
        {{big, -big, 1e-300}, 1},
        {{1, notANumber}, std::nullopt},
        {{infinity, -1}, std::nullopt},
        {{1e-320, -1e-320, 1e-323}, 1}, // subnormals
        {{3, 2, -5, 1e-30, -1e-30}, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(exactSign(c.terms), c.sign) << c.terms.size() << " terms, first " << (c.terms.empty() ? 0 : c.terms[0]);
    }
}

TEST(ExactSignTest, ASmallTermSurvivesManyLargeOnes)
{
    std::vector<double> terms;
    // Near 1e15 doubles lie 0.125 apart, so 3.0e-7 vanishes from a rounded sum. Exactly, each
    // round leaves 3.0e-7 behind, and 50 of them make about 1.5e-5.
    for (int i = 0; i < 50; ++i) {
        terms.push_back(1e15 + i);
        terms.push_back(3.0e-7);
        terms.push_back(-(1e15 + i));
    }
    EXPECT_EQ(exactSign(terms), 1);
    // Takes away twice what has built up: 1.5e-5 less 3.0e-5 is below zero, so the sign must flip.
    terms.push_back(-50 * 3.0e-7 * 2);
    EXPECT_EQ(exactSign(terms), -1);
}

TEST(AgreeWithinOnePointTest, Cases)
{
    struct Case {
        double a;
        double b;
        bool agree;
    };
    // A distance of exactly 1 agrees, in either order. The pair 0.1 and 1.1 is the trap: a rounded
    // subtraction gives exactly 1, but the stored values lie slightly further apart. NaN does not
    // even agree with itself.
    const Case cases[] = {
        {10, 11, true},         {11, 10, true},        {10, 11.000001, false}, {0.1, 1.1, false}, // 1.1 lies above
        {0.5, 1.5, true},
        {1e16, 1e16 + 2, false}, {-0.5, 0.5, true},   {notANumber, notANumber, false},      {notANumber, 1, false},
        {1, infinity, false},         {big, -big, false},  {1e300, 1e300, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(agreeWithinOnePoint(c.a, c.b), c.agree) << c.a << " " << c.b;
    }
}

TEST(SpanCoversHalfTest, Cases)
{
    // Start and extent are lists of terms to be added exactly: {499, 1} with {500, -1} is a span
    // from 500 to 999, which covers 499 of 1000 and fails.
    struct Case {
        std::vector<double> start;
        std::vector<double> extent;
        double origin;
        double length;
        bool covers;
    };
    // Only the part inside the window counts, and half is enough. From -400, an extent of 900 ends
    // at 500 and covers 500 of 1000; an extent of 899 covers 499. From 500.5, the window's end at
    // 1000 leaves 499.5.
    const Case cases[] = {
        {{0}, {1000}, 0, 1000, true},
        {{500}, {500}, 0, 1000, true},   // exactly half
        {{500.5}, {500}, 0, 1000, false}, // half less a hair
        {{-400}, {900}, 0, 1000, true},  // starts before the window: clipped to its start
        {{-400}, {899}, 0, 1000, false},
        {{1000}, {500}, 0, 1000, false}, // beside the window
        {{499, 1}, {500, -1}, 0, 1000, false},
        {{notANumber}, {500}, 0, 1000, false},
        {{0}, {infinity}, 0, 1000, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(spanCoversHalf(c.start, c.extent, c.origin, c.length), c.covers) << c.start[0] << " " << c.extent[0];
    }
}

TEST(ScrollAreaCoversWindowTest, Cases)
{
    const QRectF window(0, 0, 1000, 800);
    // Two readings of the same area's corner and size; a bad value in just one of them, such as a
    // zero width or a NaN, is enough to refuse it.
    struct Case {
        QPointF first;
        QPointF second;
        QSizeF firstSize;
        QSizeF secondSize;
        QRectF window;
        bool covers;
    };
    // The heights show the margin for rounding: 402 less a point is 401, which from -1 ends at
    // 400, just half of 800; 401 ends at 399 and fails. A window only 0.5 wide is refused however
    // large the area is. The last case has its origin away from zero, so positions must be taken
    // relative to the window.
    const Case cases[] = {
        {{0, 0}, {0, 0}, {1000, 800}, {1000, 800}, window, true},
        // Taken from x 498 to 997: 499 points, less than half of 1000.
        {{499, 0}, {499, 0}, {500, 800}, {500, 800}, window, false},
        {{499, 0}, {499, 0}, {501, 800}, {501, 800}, window, true},
        {{497, 0}, {497, 0}, {503, 800}, {503, 800}, window, true},
        // The second reading shifted: both shifts must still cover.
        {{0, 0}, {0, 399}, {1000, 401}, {1000, 401}, window, false},
        {{0, 0}, {0, 0}, {1000, 402}, {1000, 402}, window, true},
        {{0, 0}, {0, 0}, {1000, 401}, {1000, 401}, window, false},
        {{0, 0}, {0, 0}, {0, 800}, {1000, 800}, window, false},
        {{0, 0}, {0, 0}, {1000, 800}, {1000, 800}, QRectF(0, 0, 0.5, 800), false},
        {{notANumber, 0}, {0, 0}, {1000, 800}, {1000, 800}, window, false},
        {{0, 0}, {0, 0}, {1000, infinity}, {1000, 800}, window, false},
        {{1000, 0}, {1000, 0}, {1000, 800}, {1000, 800}, QRectF(1000, 100, 1000, 800), true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(scrollAreaCoversWindow(c.first, c.second, c.firstSize, c.secondSize, c.window), c.covers)
            << c.first.x() << "," << c.first.y() << " " << c.firstSize.width() << "x" << c.firstSize.height();
    }
}
