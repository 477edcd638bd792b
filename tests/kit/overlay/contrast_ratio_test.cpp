/*
 * Pins down the colour arithmetic at points that can be worked out by hand: luminance at the ends
 * of the range and for the primaries, the contrast ratio in both argument orders, and mixing by a
 * weight that may lie outside 0 to 1.
 */
#include "kit/overlay/ContrastRatio.h"

#include <gtest/gtest.h>

namespace KestruneKit {

TEST(ContrastRatioTest, Luminance)
{
    using ContrastRatio::luminance;
    EXPECT_DOUBLE_EQ(luminance({0, 0, 0}), 0);
    // White comes to 1 because the channel weights checked below add up to it: 0.2126 + 0.7152 +
    // 0.0722.
    EXPECT_DOUBLE_EQ(luminance({255, 255, 255}), 1);
    EXPECT_DOUBLE_EQ(luminance({255, 0, 0}), 0.2126);
    EXPECT_DOUBLE_EQ(luminance({0, 255, 0}), 0.7152);
    EXPECT_DOUBLE_EQ(luminance({0, 0, 255}), 0.0722);
    // Below the knee the curve is linear: 10 / 255 / 12.92.
    EXPECT_DOUBLE_EQ(luminance({10, 10, 10}), 10.0 / 255 / 12.92);
    // Above it, the power curve: 128 -> 0.2158605.
    EXPECT_NEAR(luminance({128, 128, 128}), 0.2158605, 1e-7);
    // Out-of-range channels count as the nearest end.
    EXPECT_DOUBLE_EQ(luminance({300, -5, 0}), 0.2126);
}

TEST(ContrastRatioTest, Ratio)
{
    const ContrastRatio::RGB black{0, 0, 0};
    const ContrastRatio::RGB white{255, 255, 255};
    const ContrastRatio::RGB grey{128, 128, 128};
    // Both luminances get 0.05 added, so this is (1 + 0.05) / (0 + 0.05) = 21. The lighter colour
    // is the numerator in either order.
    EXPECT_DOUBLE_EQ(ContrastRatio::ratio(black, white), 21);
    EXPECT_DOUBLE_EQ(ContrastRatio::ratio(white, black), 21);
    EXPECT_DOUBLE_EQ(ContrastRatio::ratio(grey, grey), 1);
    EXPECT_NEAR(ContrastRatio::ratio(white, grey), 1.05 / 0.2658605, 1e-6);
}

TEST(ContrastRatioTest, Mix)
{
    const ContrastRatio::RGB first{200, 100, 0};
    const ContrastRatio::RGB second{0, 50, 255};
    EXPECT_EQ(ContrastRatio::mix(first, second, 1), first);
    // Weights above 1 or below 0 act as the nearer end.
    EXPECT_EQ(ContrastRatio::mix(first, second, 2), first);
    EXPECT_EQ(ContrastRatio::mix(first, second, 0), second);
    EXPECT_EQ(ContrastRatio::mix(first, second, -1), second);
    // The weight belongs to the first colour: 200 * 0.25 + 0 * 0.75 = 50 and 100 * 0.25 + 50 *
    // 0.75 = 62.5. Channels stay fractional.
    EXPECT_EQ(ContrastRatio::mix(first, second, 0.25), (ContrastRatio::RGB{50, 62.5, 191.25}));
}

} // namespace KestruneKit
