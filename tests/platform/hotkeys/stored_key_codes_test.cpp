/*
 * Pins the tables that turn a stored key code and its modifier bits into an X11 keysym and mask,
 * and back again. The tests go from single codes, through a sweep of the codes below 0x80, to
 * whole chords. The reverse lookup is held to the forward one: what keysym gives, virtualKeyCode
 * must take back to the same code. The last tests cover the text made from a symbol and the
 * keyboard map that gives an X key code its first-level symbol.
 */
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
    // The codes do not follow the order of the digits: 0x16 is 6 while 0x17 is 5, and 0x19 is 9
    // while 0x1C is 8. A digit cannot be computed from its code, so each one is listed.
    const Case cases[] = {
        {0x13, XKB_KEY_2}, {0x1A, XKB_KEY_7}, {0x1C, XKB_KEY_8}, {0x19, XKB_KEY_9}, {0x1D, XKB_KEY_0},
        {0x14, XKB_KEY_3}, {0x17, XKB_KEY_5}, {0x16, XKB_KEY_6}, {0x12, XKB_KEY_1}, {0x15, XKB_KEY_4},
        {0x00, XKB_KEY_a}, {0x2B, XKB_KEY_comma}, {0x7A, XKB_KEY_F1}, {0x24, XKB_KEY_Return},
        {0x33, XKB_KEY_BackSpace}, {0x75, XKB_KEY_Delete}, {0x7E, XKB_KEY_Up}, {0x52, XKB_KEY_KP_0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(StoredKeyCodes::keysym(c.code), c.keysym) << c.code;
    }
    // 0x34 is a gap among the known codes and 0xFFFFFFFF lies far beyond them; both must give
    // nullopt rather than a stray symbol.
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
            // insert reports false when an earlier code gave the same keysym, which would leave
            // the reverse lookup two codes to choose from.
            EXPECT_TRUE(symbols.insert(*symbol).second) << "code " << code;
        }
    }
    // A lower bound leaves room for more keys. Without it an empty table would pass, as the loop
    // checks only the codes it finds.
    EXPECT_GE(known, 95);
}

TEST(StoredKeyCodesTest, ModifiersMapControlToCtrlAndCommandToSuper)
{
    // 0x1200 is 0x1000 with 0x0200, together control and shift; the further 0x0800 in 0x1A00 adds
    // alt.
    EXPECT_EQ(StoredKeyCodes::x11Modifiers(0x1200), KeyChord::controlMask | KeyChord::shiftMask);
    EXPECT_EQ(StoredKeyCodes::x11Modifiers(0x1A00), KeyChord::controlMask | KeyChord::altMask | KeyChord::shiftMask);
    EXPECT_EQ(StoredKeyCodes::x11Modifiers(0x0100), KeyChord::superMask);
    // Caps Lock (0x0400) and the mouse-button bit carry no modifier.
    EXPECT_EQ(StoredKeyCodes::x11Modifiers(0x0400 | 0x0080), 0);
    // A chord needs both halves: the same modifiers give one with the code of 2 and none with the
    // unknown 0x34.
    EXPECT_EQ(StoredKeyCodes::chord(0x13, 0x1200), (KeyChord{XKB_KEY_2, KeyChord::controlMask | KeyChord::shiftMask}));
    EXPECT_EQ(StoredKeyCodes::chord(0x34, 0x1200), std::nullopt);
}

TEST(StoredKeyCodesTest, KeysReadBackwardsGiveTheirCodesAndPrintTakesF13sPlace)
{
    for (quint32 code = 0; code < 0x80; ++code) {
        if (const auto symbol = StoredKeyCodes::keysym(code)) {
            EXPECT_EQ(StoredKeyCodes::virtualKeyCode(*symbol), code) << code;
        }
    }
    // Print sits on code 0x69, so F13 has no code left and its lookup must fail instead of giving
    // 0x69.
    EXPECT_EQ(StoredKeyCodes::keysym(0x69), XKB_KEY_Print);
    EXPECT_EQ(StoredKeyCodes::virtualKeyCode(XKB_KEY_F13), std::nullopt);
    // Shifted symbols are not keys of the table: the recorder reads the key's first level.
    EXPECT_EQ(StoredKeyCodes::virtualKeyCode(XKB_KEY_at), std::nullopt);
    EXPECT_EQ(StoredKeyCodes::virtualKeyCode(XKB_KEY_A), std::nullopt);
}

TEST(StoredKeyCodesTest, SymbolTextsAreTheCharacterOrTheNameUpperCased)
{
    EXPECT_EQ(StoredKeyCodes::symbolText(XKB_KEY_2), QStringLiteral("2"));
    EXPECT_EQ(StoredKeyCodes::symbolText(XKB_KEY_a), QStringLiteral("A"));
    EXPECT_EQ(StoredKeyCodes::symbolText(XKB_KEY_minus), QStringLiteral("-"));
    // The upper case of U+00E4 is U+00C4, so upper-casing has to work beyond ASCII.
    EXPECT_EQ(StoredKeyCodes::symbolText(XKB_KEY_adiaeresis), QStringLiteral("\u00C4"));
    EXPECT_EQ(StoredKeyCodes::symbolText(XKB_KEY_Insert), QStringLiteral("INSERT"));
    // BackSpace and Escape stand for control characters, which must not become the text; the name
    // is used instead.
    EXPECT_EQ(StoredKeyCodes::symbolText(XKB_KEY_BackSpace), QStringLiteral("BACKSPACE"));
    EXPECT_EQ(StoredKeyCodes::symbolText(XKB_KEY_Escape), QStringLiteral("ESCAPE"));
    EXPECT_EQ(StoredKeyCodes::symbolText(XKB_KEY_NoSymbol), QString());
}

TEST(KeyboardLayoutTest, KeyCodesGiveTheirFirstLevelSymbol)
{
    // X key codes of a PC keyboard under the evdev rules: the default map, read without a display.
    qunsetenv("DISPLAY");
    // An X key code is the evdev code plus 8: the key 2 is 3 there, hence 11. Code 0 lies below
    // the first key and gives nothing.
    EXPECT_EQ(KeyboardLayout::baseKeysym(11), XKB_KEY_2);
    EXPECT_EQ(KeyboardLayout::baseKeysym(38), XKB_KEY_a);
    EXPECT_EQ(KeyboardLayout::baseKeysym(107), XKB_KEY_Print);
    EXPECT_EQ(KeyboardLayout::baseKeysym(22), XKB_KEY_BackSpace);
    EXPECT_EQ(KeyboardLayout::baseKeysym(0), std::nullopt);
}
