#include "platform/hotkeys/KeyChord.h"

#include <gtest/gtest.h>

#include <xkbcommon/xkbcommon-keysyms.h>

#include <set>

using namespace KestrunePlatform;

TEST(StoredKeyCodesTest, ShippedChordKeysAreTheUnshiftedDigits)
{
    struct Case {
        quint32 code;
        quint32 keysym;
    };
    const Case cases[] = {
        {0x13, XKB_KEY_2}, {0x1A, XKB_KEY_7}, {0x1C, XKB_KEY_8}, {0x19, XKB_KEY_9}, {0x1D, XKB_KEY_0},
        {0x14, XKB_KEY_3}, {0x17, XKB_KEY_5}, {0x16, XKB_KEY_6}, {0x12, XKB_KEY_1}, {0x15, XKB_KEY_4},
        {0x00, XKB_KEY_a}, {0x2B, XKB_KEY_comma}, {0x7A, XKB_KEY_F1}, {0x24, XKB_KEY_Return},
        {0x33, XKB_KEY_BackSpace}, {0x75, XKB_KEY_Delete}, {0x7E, XKB_KEY_Up}, {0x52, XKB_KEY_KP_0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(StoredKeyCodes::keysym(c.code), c.keysym) << c.code;
    }
    EXPECT_EQ(StoredKeyCodes::keysym(0x34), std::nullopt);
    EXPECT_EQ(StoredKeyCodes::keysym(0xFFFFFFFF), std::nullopt);
}

TEST(StoredKeyCodesTest, EveryKnownCodeHasOneDistinctKey)
{
    std::set<quint32> symbols;
    int known = 0;
    for (quint32 code = 0; code < 0x80; ++code) {
        if (const auto symbol = StoredKeyCodes::keysym(code)) {
            ++known;
            EXPECT_TRUE(symbols.insert(*symbol).second) << "code " << code;
        }
    }
    EXPECT_GE(known, 95);
}

TEST(StoredKeyCodesTest, ModifiersMapControlToCtrlAndCommandToSuper)
{
    EXPECT_EQ(StoredKeyCodes::x11Modifiers(0x1200), KeyChord::controlMask | KeyChord::shiftMask);
    EXPECT_EQ(StoredKeyCodes::x11Modifiers(0x1A00), KeyChord::controlMask | KeyChord::altMask | KeyChord::shiftMask);
    EXPECT_EQ(StoredKeyCodes::x11Modifiers(0x0100), KeyChord::superMask);
    // Caps Lock (0x0400) and the mouse-button bit carry no modifier.
    EXPECT_EQ(StoredKeyCodes::x11Modifiers(0x0400 | 0x0080), 0);
    EXPECT_EQ(StoredKeyCodes::chord(0x13, 0x1200), (KeyChord{XKB_KEY_2, KeyChord::controlMask | KeyChord::shiftMask}));
    EXPECT_EQ(StoredKeyCodes::chord(0x34, 0x1200), std::nullopt);
}

TEST(StoredKeyCodesTest, ChordTextsUseLinuxKeyNames)
{
    EXPECT_EQ(StoredKeyCodes::chordText(0x13, 0x1200), QStringLiteral("Ctrl+Shift+2"));
    EXPECT_EQ(StoredKeyCodes::chordText(0x1A, 0x1A00), QStringLiteral("Ctrl+Alt+Shift+7"));
    EXPECT_EQ(StoredKeyCodes::chordText(0x00, 0x0100), QStringLiteral("Super+A"));
    EXPECT_EQ(StoredKeyCodes::chordText(0x7A, 0), QStringLiteral("F1"));
    EXPECT_EQ(StoredKeyCodes::chordText(0x74, 0x1000), QStringLiteral("Ctrl+Prior"));
    EXPECT_EQ(StoredKeyCodes::chordText(0x34, 0x1200), std::nullopt);
}
