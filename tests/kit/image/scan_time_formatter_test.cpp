/*
 * Checks that seconds become hours, minutes, seconds and hundredths, with negative and non-finite
 * input shown as zero.
 */
#include "kit/image/ScanTimeFormatter.h"

#include <gtest/gtest.h>

#include <limits>

namespace KestruneKit {

TEST(ScanTimeFormatterTest, Durations)
{
    // Rounding comes before the split into fields, so it carries: 59.999 s is 5999.9 hundredths,
    // rounded to 6000, which is one minute. Hours are not wrapped at a day and may grow past two
    // digits.
    const struct {
        double seconds;
        const char* expected;
    } cases[] = {
        {0, "00:00:00.00"},
        {-1, "00:00:00.00"},
        {std::numeric_limits<double>::quiet_NaN(), "00:00:00.00"},
        {std::numeric_limits<double>::infinity(), "00:00:00.00"},
        {-std::numeric_limits<double>::infinity(), "00:00:00.00"},
        {0.004, "00:00:00.00"},
        {0.005, "00:00:00.01"},
        {0.42, "00:00:00.42"},
        {59.999, "00:01:00.00"},
        {61.237, "00:01:01.24"},
        {3599.994, "00:59:59.99"},
        {3600, "01:00:00.00"},
        {86399.5, "23:59:59.50"},
        {360000, "100:00:00.00"},
        // Beyond a 64-bit count of hundredths: the largest count, not an overflow.
        {1e300, "25620477880152:09:18.07"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(ScanTimeFormatter::string(c.seconds), QString::fromLatin1(c.expected));
    }
}

} // namespace KestruneKit
