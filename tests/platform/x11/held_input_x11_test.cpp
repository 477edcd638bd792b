// The x11 executables' guard against keys and buttons left held down on the shared display by a
// test that pressed them through XTest and stopped before letting go.
#include "tests/support/HeldInput.h"
#include "tests/support/TestWindow.h"

#include <gtest/gtest.h>

using KestruneTest::heldInput;
using KestruneTest::xdotool;

TEST(HeldInputTest, ReleasesModifiersAndButtonsXTestLeftDown)
{
    ASSERT_TRUE(heldInput().empty());
    ASSERT_TRUE(xdotool({"mousemove", "5", "1075", "keydown", "ctrl", "keydown", "alt", "keydown", "shift", "mousedown", "1"}));
    const KestruneTest::HeldInput held = heldInput();
    EXPECT_EQ(held.keys.size(), 3u);
    EXPECT_EQ(held.buttons, std::vector<std::uint8_t>{1});

    EXPECT_TRUE(KestruneTest::releaseHeldInput());
    EXPECT_TRUE(heldInput().empty());
}

// These two run in this order: the first ends with Shift down, as a test failing between its
// keydown and its keyup would; the executable lets go of it before the second starts.
TEST(HeldInputBetweenTestsTest, ATestEndsWithShiftHeld)
{
    ASSERT_TRUE(xdotool({"keydown", "shift"}));
    EXPECT_EQ(heldInput().keys.size(), 1u);
}

TEST(HeldInputBetweenTestsTest, TheNextTestStartsWithNothingHeld)
{
    EXPECT_TRUE(heldInput().empty());
}
