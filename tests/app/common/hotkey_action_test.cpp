/*
 * Checks the hotkey actions against one literal table that fixes an action's place, identifier,
 * storage key and shipped chord together. One test walks the action list and the table side by
 * side; the others cover the registration order, equality, the log text and the death of an
 * overlay action made without a mode. The expected numbers and keys are written out, not computed,
 * so a change to any of them shows up here as a failure.
 */
#include "app/common/HotkeyAction.h"

#include <gtest/gtest.h>

using Kestrune::HotkeyAction;
using KestruneKit::OverlayMode;
using Case = HotkeyAction::Case;

namespace {

struct Expected {
    HotkeyAction action;
    quint32 identifier;
    const char* storageKey;
    // Key code first, modifiers second, the order in which the comparison reads them; nullopt
    // means that the action ships without a chord.
    std::optional<std::pair<quint32, quint32>> shipped;
};

// Row order is part of the expectation, because a row's index is compared with position(). Index
// and identifier are separate: area has index 0 and identifier 1, while measure has index 4 and
// identifier 0.
std::vector<Expected> table()
{
    // Only the whole pair tells chords apart: key code 26 goes with 4608 for window and with 6656
    // for activeWindow, and 19 is shared by area and repeatArea in the same way.
    return {
        {HotkeyAction::overlay(OverlayMode::area), 1, "overlay.area", {{19, 4608}}},
        {HotkeyAction::overlay(OverlayMode::window), 2, "overlay.window", {{26, 4608}}},
        {HotkeyAction::overlay(OverlayMode::screen), 3, "overlay.screen", {{28, 4608}}},
        {HotkeyAction::overlay(OverlayMode::scroll), 4, "overlay.scroll", {{25, 4608}}},
        {HotkeyAction::overlay(OverlayMode::measure), 0, "overlay.measure", std::nullopt},
        {HotkeyAction::make(Case::copyText), 5, "copyText", {{29, 4608}}},
        {HotkeyAction::make(Case::openFile), 6, "openFile", std::nullopt},
        {HotkeyAction::make(Case::openClipboard), 7, "openClipboard", std::nullopt},
        {HotkeyAction::make(Case::activeWindow), 8, "activeWindow", {{26, 6656}}},
        {HotkeyAction::make(Case::repeatArea), 9, "repeatArea", {{19, 6656}}},
        {HotkeyAction::make(Case::delayedCapture), 10, "delayedCapture", {{20, 4608}}},
        {HotkeyAction::make(Case::reopenLast), 11, "reopenLast", std::nullopt},
        {HotkeyAction::make(Case::record), 12, "record", {{23, 4608}}},
        {HotkeyAction::make(Case::recordGIF), 13, "recordGIF", {{22, 4608}}},
    };
}

} // namespace

TEST(HotkeyActionTest, EveryActionHasItsIdentifierKeyAndShippedChord)
{
    const auto expected = table();
    // Must hold before the loop, which indexes allActions() by the table's length and would read
    // past the end of a shorter list.
    ASSERT_EQ(HotkeyAction::allActions().size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const HotkeyAction& action = HotkeyAction::allActions()[i];
        SCOPED_TRACE(expected[i].storageKey);
        EXPECT_EQ(action, expected[i].action);
        EXPECT_EQ(action.position(), static_cast<int>(i));
        EXPECT_EQ(action.hotKeyIdentifier(), expected[i].identifier);
        EXPECT_EQ(action.storageKey(), QString::fromUtf8(expected[i].storageKey));
        const auto shipped = action.shippedChord();
        // Stops the test on a mismatch, so that checking shipped alone is enough before both sides
        // are dereferenced.
        ASSERT_EQ(shipped.has_value(), expected[i].shipped.has_value());
        if (shipped) {
            EXPECT_EQ(shipped->keyCode, expected[i].shipped->first);
            EXPECT_EQ(shipped->modifiers, expected[i].shipped->second);
        }
    }
}

TEST(HotkeyActionTest, RegistrationOrderHoldsThirteenActionsWithoutMeasure)
{
    QStringList keys;
    for (const HotkeyAction& action : HotkeyAction::registrationOrder()) {
        keys << action.storageKey();
    }
    // Not the table's order: openFile, openClipboard and reopenLast, which ship without a chord,
    // come after the ten actions that have one.
    EXPECT_EQ(keys, QStringList({"overlay.area", "overlay.window", "overlay.screen", "overlay.scroll", "copyText",
                                 "activeWindow", "repeatArea", "delayedCapture", "record", "recordGIF", "openFile",
                                 "openClipboard", "reopenLast"}));
}

TEST(HotkeyActionTest, OverlayActionsAreEqualOnlyWithTheSameMode)
{
    EXPECT_EQ(HotkeyAction::overlay(OverlayMode::window), HotkeyAction::overlay(OverlayMode::window));
    EXPECT_FALSE(HotkeyAction::overlay(OverlayMode::window) == HotkeyAction::overlay(OverlayMode::screen));
    EXPECT_FALSE(HotkeyAction::overlay(OverlayMode::area) == HotkeyAction::make(Case::copyText));
}

TEST(HotkeyActionTest, LogLinesNameTheCaseAndTheQualifiedMode)
{
    EXPECT_EQ(HotkeyAction::overlay(OverlayMode::area).description(), "overlay(KestruneKit.OverlayMode.area)");
    EXPECT_EQ(HotkeyAction::make(Case::recordGIF).description(), "recordGIF");
}

TEST(HotkeyActionDeathTest, AnOverlayActionNeedsItsMode)
{
    // The statement runs in a child process, so its abort does not end the test run; the text is
    // matched against what the child writes to stderr.
    EXPECT_DEATH(HotkeyAction::make(Case::overlay), "an overlay action needs its mode");
}
