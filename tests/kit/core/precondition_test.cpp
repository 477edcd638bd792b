/*
 * Checks the kit's basic helpers: preconditions and checked arithmetic that end the process on
 * failure, enum lookup that answers nothing for unknown text, and rounding of halves.
 */
#include "kit/core/Precondition.h"
#include "kit/core/RawValue.h"
#include "kit/core/Rounding.h"

#include <gtest/gtest.h>

#include <limits>

namespace KestruneKit {
namespace {

enum class Fruit { apple, pear };
// "Pear Tree" differs from its enumerator's name, so a lookup that went by names instead of this
// table would fail.
constexpr auto rawValueTable(Fruit)
{
    return std::to_array<RawValueEntry<Fruit>>({{Fruit::apple, "apple"}, {Fruit::pear, "Pear Tree"}});
}

} // namespace

TEST(PreconditionDeathTest, FalseConditionLogsAndStops)
{
    // The statement runs in a child process, so its death does not end the test run, and the text
    // is matched against what the child wrote to stderr.
    EXPECT_DEATH(precondition(false, "width must be positive"),
                 "Kestrune kit: precondition failed: width must be positive");
}

TEST(PreconditionTest, TrueConditionContinues)
{
    precondition(true, "never shown");
    SUCCEED();
}

TEST(PreconditionDeathTest, OverflowStops)
{
    // This is 2^62, the smallest value whose double, 2^63, no longer fits in qint64.
    constexpr qint64 big = std::numeric_limits<qint64>::max() / 2 + 1;
    EXPECT_DEATH(checkedMultiply(big, 2), "overflow in multiplication");
    EXPECT_DEATH(checkedAdd(std::numeric_limits<qint64>::max(), 1), "overflow in addition");
}

TEST(PreconditionTest, CheckedArithmeticInRange)
{
    EXPECT_EQ(checkedMultiply(2881, 1801 * 4), 2881LL * 1801 * 4);
    EXPECT_EQ(checkedAdd(-5, 7), 2);
}

TEST(RawValueTest, ExactCaseSensitiveMatching)
{
    EXPECT_EQ(rawValue(Fruit::pear), QStringLiteral("Pear Tree"));
    EXPECT_EQ(fromRawValue<Fruit>(u"apple"), Fruit::apple);
    EXPECT_EQ(fromRawValue<Fruit>(u"Pear Tree"), Fruit::pear);
    EXPECT_EQ(fromRawValue<Fruit>(u"Apple"), std::nullopt);
    EXPECT_EQ(fromRawValue<Fruit>(u"pear tree"), std::nullopt);
    EXPECT_EQ(fromRawValue<Fruit>(u""), std::nullopt);
    const auto cases = allCases<Fruit>();
    ASSERT_EQ(cases.size(), 2u);
    EXPECT_EQ(cases[0], Fruit::apple);
    EXPECT_EQ(cases[1], Fruit::pear);
}

TEST(RoundingTest, HalvesGoAwayFromZero)
{
    struct Case {
        double in;
        double out;
    };
    // The results are compared with ==, for which -0.0 equals 0, so the sign of the last zero is
    // not checked.
    for (const Case c : {Case{0.5, 1}, Case{1.5, 2}, Case{2.5, 3}, Case{-2.5, -3}, Case{1440.5, 1441}, Case{2.49, 2},
                         Case{-0.4, -0.0}}) {
        EXPECT_EQ(roundHalfAwayFromZero(c.in), c.out) << c.in;
    }
}

} // namespace KestruneKit
