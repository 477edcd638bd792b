/*
 * Drives a countdown that reads no clock itself: start stores a deadline from the time passed in,
 * and each tick is told the current time and answers idle, counting with a number, or fired.
 * Firing, cancelling and a refused start all return it to the state of a new one, which the tests
 * check by comparing with a default object. The rest covers odd times: clocks that step back,
 * values that are not finite, and sums a double cannot hold.
 */
#include "kit/image/CaptureCountdown.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace KestruneKit {
namespace {

using Tick = CaptureCountdownTick;

struct Step {
    double now;
    Tick expected;
};

// Ticks run in order on one object because they change it: the tick that fires also disarms, so
// the next one is idle.
void expectTicks(CaptureCountdown& countdown, std::initializer_list<Step> steps)
{
    for (const Step& step : steps) {
        SCOPED_TRACE(testing::Message() << "tick at " << step.now);
        EXPECT_EQ(countdown.tick(step.now), step.expected);
    }
}

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double infinity = std::numeric_limits<double>::infinity();

} // namespace

TEST(CaptureCountdownTest, NewCountdownIsIdle)
{
    CaptureCountdown countdown;
    EXPECT_EQ(countdown.deadline(), std::nullopt);
    EXPECT_EQ(countdown.requestedSeconds(), 0);
    EXPECT_EQ(countdown.tick(0), Tick::idle());
    EXPECT_EQ(countdown, CaptureCountdown());
}

TEST(CaptureCountdownTest, CountsDownFiresOnceThenIdles)
{
    CaptureCountdown ten;
    ten.start(10, 0);
    EXPECT_EQ(ten.deadline(), 10.0);
    EXPECT_EQ(ten.requestedSeconds(), 10);
    // The number is the time left rounded up: 9.5 s gives 10 and 0.9999 s gives 1. Reaching the
    // deadline exactly fires.
    expectTicks(ten, {{0.5, Tick::counting(10)},
                      {9.0001, Tick::counting(1)},
                      {10, Tick::fired()},
                      {10.5, Tick::idle()}});
    EXPECT_EQ(ten, CaptureCountdown());

    CaptureCountdown three;
    three.start(3, 100);
    expectTicks(three, {{100, Tick::counting(3)},
                        {100.2, Tick::counting(3)},
                        {101, Tick::counting(2)},
                        {102.5, Tick::counting(1)},
                        {103, Tick::fired()},
                        {103, Tick::idle()}});
}

TEST(CaptureCountdownTest, ClockSteppingBackNeverRaisesTheNumber)
{
    CaptureCountdown countdown;
    countdown.start(3, 100);
    // At 97 there are 6 s left, but the number is capped at the 3 requested.
    expectTicks(countdown, {{97, Tick::counting(3)}, {-1e300, Tick::counting(3)}, {102.5, Tick::counting(1)}});
}

TEST(CaptureCountdownTest, NegativeSecondsArmForZero)
{
    CaptureCountdown countdown;
    countdown.start(-5, 100);
    EXPECT_EQ(countdown.requestedSeconds(), 0);
    EXPECT_EQ(countdown.deadline(), 100.0);
    // With zero seconds requested, a clock before the deadline still shows 1, so counting never
    // reports 0 here.
    expectTicks(countdown, {{99, Tick::counting(1)}, {100, Tick::fired()}});
}

TEST(CaptureCountdownTest, UnrepresentableStartsDisarm)
{
    struct Case {
        qint64 seconds;
        double now;
    };
    // A start is refused when double arithmetic would lose the seconds. Whole numbers are exact up
    // to 2^53, and near 1e17 doubles lie 16 apart, so adding 3 would leave the deadline equal to
    // now.
    const Case cases[] = {
        {(qint64(1) << 53) + 1, 0},
        {std::numeric_limits<qint64>::max(), 0},
        {3, infinity},
        {3, -infinity},
        {3, nan},
        {3, 1e17},
        {3, std::numeric_limits<double>::max()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.seconds << " s at " << c.now);
        CaptureCountdown countdown;
        countdown.start(5, 0); // a new start replaces the armed one, even when it is refused
        countdown.start(c.seconds, c.now);
        EXPECT_EQ(countdown, CaptureCountdown());
        EXPECT_EQ(countdown.tick(0), Tick::idle());
    }

    CaptureCountdown largest;
    // 2^53 is the largest request accepted; one more is the first refused case above.
    largest.start(qint64(1) << 53, 0);
    EXPECT_EQ(largest.requestedSeconds(), qint64(1) << 53);
    EXPECT_EQ(largest.tick(0), Tick::counting(qint64(1) << 53));
}

TEST(CaptureCountdownTest, TickWithoutAClockKeepsCounting)
{
    CaptureCountdown five;
    five.start(5, 0);
    // A time that is not finite, infinity included, does not count as past the deadline. The
    // countdown stays armed and goes on with the next usable time.
    expectTicks(five, {{nan, Tick::counting(5)}, {infinity, Tick::counting(5)}, {4.5, Tick::counting(1)}});
    EXPECT_EQ(five.deadline(), 5.0);

    CaptureCountdown zero;
    zero.start(0, 7);
    EXPECT_EQ(zero.tick(nan), Tick::counting(1));
    EXPECT_EQ(zero.tick(7), Tick::fired());
}

TEST(CaptureCountdownTest, CancelDisarms)
{
    CaptureCountdown countdown;
    countdown.start(3, 100);
    countdown.cancel();
    EXPECT_EQ(countdown, CaptureCountdown());
    // 200 lies well past the old deadline of 103, so a countdown still armed would fire here.
    EXPECT_EQ(countdown.tick(200), Tick::idle());
}

} // namespace KestruneKit
