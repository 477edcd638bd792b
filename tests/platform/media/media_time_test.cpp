/*
 * Pins the arithmetic of times kept as a value over a timescale: comparing, adding and converting
 * them, and giving a non-numeric time where a result does not fit.
 */
#include "platform/media/MediaTime.h"

#include <gtest/gtest.h>

#include <limits>

namespace KestrunePlatform {
namespace {

TEST(MediaTimeTest, ComparesAndAddsAcrossTimescales)
{
    EXPECT_EQ(MediaTime::make(1, 60), MediaTime::make(2, 120));
    EXPECT_LT(MediaTime::make(1, 60), MediaTime::make(1, 59));
    // 1/60 + 1/40 is 2/120 + 3/120: the sum takes the least common multiple, 120, and not the
    // product, 2400.
    EXPECT_EQ(MediaTime::make(1, 60) + MediaTime::make(1, 40), MediaTime::make(5, 120));
    EXPECT_EQ((MediaTime::make(1, 60) + MediaTime::make(1, 40)).timescale, 120);
    EXPECT_EQ(MediaTime::make(12, 1) - MediaTime::make(1, 60), MediaTime::make(719, 60));
    // Large timescales whose common multiple does not fit keep the larger one.
    const MediaTime sum = MediaTime::make(1, 1'000'000'007) + MediaTime::make(1, 999'999'937);
    EXPECT_EQ(sum.timescale, 1'000'000'007);
    // 1/999999937 s is about 1.00000007 units of the larger timescale and rounds to 1, so the sum
    // is 1 + 1.
    EXPECT_EQ(sum.value, 2);
}

TEST(MediaTimeTest, NonNumericTimesStayOutOfArithmetic)
{
    const MediaTime invalid = MediaTime::invalid();
    EXPECT_FALSE(invalid.isNumeric());
    EXPECT_TRUE(std::isnan(invalid.seconds()));
    // Like NaN, an invalid time does not even equal itself.
    EXPECT_FALSE(invalid == invalid);
    EXPECT_FALSE(invalid < MediaTime::make(0, 1));
    EXPECT_FALSE((invalid + MediaTime::make(1, 1)).isNumeric());
    EXPECT_FALSE(MediaTime::fromSeconds(std::numeric_limits<double>::infinity(), 600).isNumeric());
    EXPECT_FALSE(MediaTime::fromSeconds(1e300, 600).isNumeric());
    // One more than the largest 64-bit value must not wrap to a negative time.
    EXPECT_FALSE((MediaTime::make(std::numeric_limits<qint64>::max(), 1) + MediaTime::make(1, 1)).isNumeric());
    EXPECT_FALSE(MediaTime::make(std::numeric_limits<qint64>::max() / 2, 1).convertScale(48000).isNumeric());
}

TEST(MediaTimeTest, ConvertsWithHalvesAwayFromZero)
{
    // 1/96000 s is half a unit at 48000 and goes to 1, its negative to -1.
    EXPECT_EQ(MediaTime::make(1, 96000).convertScale(48000).value, 1);
    EXPECT_EQ(MediaTime::make(-1, 96000).convertScale(48000).value, -1);
    EXPECT_EQ(MediaTime::make(1, 3).convertScale(90000).value, 30000);
    EXPECT_EQ(MediaTime::fromSeconds(2.5 / 600, 600).value, 3);
}

} // namespace
} // namespace KestrunePlatform
