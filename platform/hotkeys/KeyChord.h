#pragma once

#include <QString>
#include <QtGlobal>

#include <optional>

namespace KestrunePlatform {

// A global chord as X11 sees it: a key symbol and a mask of the X11 modifier bits Shift, Control,
// Mod1 (Alt) and Mod4 (Super).
struct KeyChord {
    static constexpr quint16 shiftMask = 0x0001;
    static constexpr quint16 controlMask = 0x0004;
    static constexpr quint16 altMask = 0x0008;   // Mod1
    static constexpr quint16 superMask = 0x0040; // Mod4

    quint32 keysym = 0;
    quint16 modifiers = 0;

    friend bool operator==(const KeyChord&, const KeyChord&) = default;
};

// Stored chords keep the virtual key codes and modifier masks of their stored format; this is the
// table that turns them into X11 chords. Control becomes Ctrl, Option Alt, Shift Shift and
// Command Super, as Qt maps them.
namespace StoredKeyCodes {

inline constexpr quint32 commandModifier = 0x0100;
inline constexpr quint32 shiftModifier = 0x0200;
inline constexpr quint32 optionModifier = 0x0800;
inline constexpr quint32 controlModifier = 0x1000;

// The key symbol of the unshifted key at that virtual key code (so Control-Shift-2 is the key "2",
// never "@"); none for a code the table does not know.
std::optional<quint32> keysym(quint32 virtualKeyCode);

// The X11 modifier mask of a modifier mask; bits other than the four modifiers are dropped.
quint16 x11Modifiers(quint32 storedModifiers);

// Both together; none when the key is unknown.
std::optional<KeyChord> chord(quint32 virtualKeyCode, quint32 storedModifiers);

// The virtual key code whose key carries that symbol (the table read backwards); none for a
// symbol the table does not know.
std::optional<quint32> virtualKeyCode(quint32 keysym);

// How the keyboard shows a key symbol: its character upper-cased ("2", "A", "-", "Ä"), or, for
// a key without a printable character, its name upper-cased ("INSERT", "BACKSPACE"); empty when
// the symbol has neither.
QString symbolText(quint32 keysym);

} // namespace StoredKeyCodes

// The keyboard map of the display the application runs on.
namespace KeyboardLayout {

// The symbol at the first level of the key with that X key code in the group the keyboard is in,
// whatever the modifiers (so the key "2" stays "2" with Shift held, never "@"); none for a code the map
// leaves empty. Reads the display's map when the display can be reached (DISPLAY), else the
// default map of the keyboard configuration (rules "evdev", layout "us").
std::optional<quint32> baseKeysym(quint32 x11Keycode);

} // namespace KeyboardLayout
} // namespace KestrunePlatform
