#include "kit/scrolling/ExactDecimal.h"

#include <gtest/gtest.h>

namespace KestruneKit {
namespace {

TEST(ExactDecimalTest, TakesTheShortestDecimalForm)
{
    const auto fraction = ExactDecimal::of(0.08);
    EXPECT_TRUE(fraction.mantissa() == 8);
    EXPECT_EQ(fraction.exponent(), -2);
    EXPECT_TRUE(ExactDecimal::of(0.0).mantissa() == 0);
    EXPECT_TRUE(ExactDecimal::of(1234.5).mantissa() == 12345);
    EXPECT_EQ(ExactDecimal::of(1234.5).exponent(), -1);
    EXPECT_EQ(ExactDecimal::of(1e20).exponent(), 20);
}

TEST(ExactDecimalTest, EqualityAtTheBoundaryIsNotBelow)
{
    // The rival test: f x rivalTotal x bestTotal < excess. At f = 0.29 with totals of 100 the
    // product is exactly 2900; in doubles 0.29 x 100 x 100 comes out as 2899.9999999999995, which
    // would dismiss a rival whose excess equals the fraction exactly.
    ASSERT_LT(0.29 * 100.0 * 100.0, 2900.0);
    const auto fraction = ExactDecimal::of(0.29);
    EXPECT_FALSE(fraction.productIsBelow(100, 100, 2900));
    EXPECT_TRUE(fraction.productIsBelow(100, 100, 2901));
    EXPECT_TRUE(ExactDecimal::of(0.08).productIsBelow(250, 40, 801));
    EXPECT_FALSE(ExactDecimal::of(0.08).productIsBelow(250, 40, 800));
}

TEST(ExactDecimalTest, ExtremeExponentsAndSigns)
{
    // A tiny fraction is below any positive excess and no negative one.
    EXPECT_TRUE(ExactDecimal::of(1e-300).productIsBelow(1000, 1000, 1));
    EXPECT_FALSE(ExactDecimal::of(1e-300).productIsBelow(1000, 1000, 0));
    EXPECT_FALSE(ExactDecimal::of(1e-300).productIsBelow(1000, 1000, -5));
    EXPECT_TRUE(ExactDecimal::of(0.0).productIsBelow(1000, 1000, 1));
    EXPECT_FALSE(ExactDecimal::of(0.0).productIsBelow(1000, 1000, 0));
    // A huge value is below no 64-bit limit.
    EXPECT_FALSE(ExactDecimal::of(1e30).productIsBelow(1, 1, std::numeric_limits<qint64>::max()));
    EXPECT_TRUE(ExactDecimal::of(-1e30).productIsBelow(1, 1, std::numeric_limits<qint64>::min()));
}

} // namespace
} // namespace KestruneKit
