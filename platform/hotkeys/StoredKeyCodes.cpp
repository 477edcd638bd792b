/*
 * Translates stored key codes and modifiers to X11 key symbols and masks, and names key symbols
 * for display. One constant table serves both directions: a stored code is searched for on the
 * left to get its symbol, and a symbol on the right to get its code. Both searches go from the top
 * and stop at the first match, so codes and symbols must each stay unique for a round trip to
 * return what it started with. Building a chord joins the key lookup with the separate modifier
 * translation, while display text comes from xkbcommon and needs no table entry. Nothing here
 * keeps state or needs a display connection.
 */
#include "platform/hotkeys/KeyChord.h"

#include <QString>

#include <xkbcommon/xkbcommon-keysyms.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <utility>

namespace KestrunePlatform::StoredKeyCodes {
namespace {

// The stored virtual key codes (positions on an ANSI keyboard) and the keys at the same places on a
// PC keyboard. Print takes the code of F13, the stored key at the place where a PC keyboard has
// Print; a chord stored with F13 is thus a Print chord here.
constexpr std::pair<quint32, quint32> table[] = {
    {0x00, XKB_KEY_a},          {0x01, XKB_KEY_s},           {0x02, XKB_KEY_d},
    {0x03, XKB_KEY_f},          {0x04, XKB_KEY_h},           {0x05, XKB_KEY_g},
    {0x06, XKB_KEY_z},          {0x07, XKB_KEY_x},           {0x08, XKB_KEY_c},
    {0x09, XKB_KEY_v},          {0x0A, XKB_KEY_section},     {0x0B, XKB_KEY_b},
    {0x0C, XKB_KEY_q},          {0x0D, XKB_KEY_w},           {0x0E, XKB_KEY_e},
    {0x0F, XKB_KEY_r},          {0x10, XKB_KEY_y},           {0x11, XKB_KEY_t},
    {0x12, XKB_KEY_1},          {0x13, XKB_KEY_2},           {0x14, XKB_KEY_3},
    {0x15, XKB_KEY_4},          {0x16, XKB_KEY_6},           {0x17, XKB_KEY_5},
    {0x18, XKB_KEY_equal},      {0x19, XKB_KEY_9},           {0x1A, XKB_KEY_7},
    {0x1B, XKB_KEY_minus},      {0x1C, XKB_KEY_8},           {0x1D, XKB_KEY_0},
    {0x1E, XKB_KEY_bracketright}, {0x1F, XKB_KEY_o},         {0x20, XKB_KEY_u},
    {0x21, XKB_KEY_bracketleft}, {0x22, XKB_KEY_i},          {0x23, XKB_KEY_p},
    {0x24, XKB_KEY_Return},     {0x25, XKB_KEY_l},           {0x26, XKB_KEY_j},
    {0x27, XKB_KEY_apostrophe}, {0x28, XKB_KEY_k},           {0x29, XKB_KEY_semicolon},
    {0x2A, XKB_KEY_backslash},  {0x2B, XKB_KEY_comma},       {0x2C, XKB_KEY_slash},
    {0x2D, XKB_KEY_n},          {0x2E, XKB_KEY_m},           {0x2F, XKB_KEY_period},
    {0x30, XKB_KEY_Tab},        {0x31, XKB_KEY_space},       {0x32, XKB_KEY_grave},
    {0x33, XKB_KEY_BackSpace},  {0x35, XKB_KEY_Escape},      {0x40, XKB_KEY_F17},
    {0x41, XKB_KEY_KP_Decimal}, {0x43, XKB_KEY_KP_Multiply}, {0x45, XKB_KEY_KP_Add},
    {0x47, XKB_KEY_Clear},      {0x4B, XKB_KEY_KP_Divide},   {0x4C, XKB_KEY_KP_Enter},
    {0x4E, XKB_KEY_KP_Subtract}, {0x4F, XKB_KEY_F18},        {0x50, XKB_KEY_F19},
    {0x51, XKB_KEY_KP_Equal},   {0x52, XKB_KEY_KP_0},        {0x53, XKB_KEY_KP_1},
    {0x54, XKB_KEY_KP_2},       {0x55, XKB_KEY_KP_3},        {0x56, XKB_KEY_KP_4},
    {0x57, XKB_KEY_KP_5},       {0x58, XKB_KEY_KP_6},        {0x59, XKB_KEY_KP_7},
    {0x5A, XKB_KEY_F20},        {0x5B, XKB_KEY_KP_8},        {0x5C, XKB_KEY_KP_9},
    {0x60, XKB_KEY_F5},         {0x61, XKB_KEY_F6},          {0x62, XKB_KEY_F7},
    {0x63, XKB_KEY_F3},         {0x64, XKB_KEY_F8},          {0x65, XKB_KEY_F9},
    {0x67, XKB_KEY_F11},        {0x69, XKB_KEY_Print},         {0x6A, XKB_KEY_F16},
    {0x6B, XKB_KEY_F14},        {0x6D, XKB_KEY_F10},         {0x6F, XKB_KEY_F12},
    {0x71, XKB_KEY_F15},        {0x72, XKB_KEY_Insert},      {0x73, XKB_KEY_Home},
    {0x74, XKB_KEY_Prior},      {0x75, XKB_KEY_Delete},      {0x76, XKB_KEY_F4},
    {0x77, XKB_KEY_End},        {0x78, XKB_KEY_F2},          {0x79, XKB_KEY_Next},
    {0x7A, XKB_KEY_F1},         {0x7B, XKB_KEY_Left},        {0x7C, XKB_KEY_Right},
    {0x7D, XKB_KEY_Down},       {0x7E, XKB_KEY_Up},
};

} // namespace

std::optional<quint32> keysym(quint32 virtualKeyCode)
{
    for (const auto& [code, symbol] : table) {
        if (code == virtualKeyCode) {
            return symbol;
        }
    }
    // Codes in the table's gaps, such as 0x34, end here. Zero could not signal this in the reverse
    // lookup, where 0x00 is the code of the A key.
    return std::nullopt;
}

quint16 x11Modifiers(quint32 storedModifiers)
{
    // The two masks order their bits differently, so each bit is mapped by itself and a shift
    // would not do. Control with Shift, 0x1200, becomes 0x0004 | 0x0001 = 0x0005.
    quint16 mask = 0;
    if (storedModifiers & controlModifier) {
        mask |= KeyChord::controlMask;
    }
    if (storedModifiers & optionModifier) {
        mask |= KeyChord::altMask;
    }
    if (storedModifiers & shiftModifier) {
        mask |= KeyChord::shiftMask;
    }
    if (storedModifiers & commandModifier) {
        mask |= KeyChord::superMask;
    }
    return mask;
}

std::optional<KeyChord> chord(quint32 virtualKeyCode, quint32 storedModifiers)
{
    const auto symbol = keysym(virtualKeyCode);
    if (!symbol) {
        return std::nullopt;
    }
    // No modifiers is still a valid chord: only the key decides failure. Code 0x13 with 0x1200
    // gives the key 2 with mask 0x0005.
    return KeyChord{*symbol, x11Modifiers(storedModifiers)};
}

std::optional<quint32> virtualKeyCode(quint32 keysym)
{
    for (const auto& [code, symbol] : table) {
        // The match is exact and letters are listed in lower case, so XKB_KEY_a gives 0x00 but
        // XKB_KEY_A gives none. Callers need the unshifted symbol.
        if (symbol == keysym) {
            return code;
        }
    }
    return std::nullopt;
}

QString symbolText(quint32 keysym)
{
    char buffer[64] = {};
    // The result counts the terminating zero; 0 means no character and a negative value a buffer
    // too small, and both fall through to the name.
    if (xkb_keysym_to_utf8(keysym, buffer, sizeof buffer) > 0) {
        const QString text = QString::fromUtf8(buffer).trimmed();
        // Space and Return trim to nothing, and Escape gives an unprintable control character, so
        // these keys are shown by name, as "SPACE" or "ESCAPE". The empty test is needed because
        // all_of is true for an empty string.
        if (!text.isEmpty() && std::all_of(text.begin(), text.end(), [](QChar c) { return c.isPrint(); })) {
            return text.toUpper();
        }
    }
    // XKB_KEY_NoSymbol has a name of its own in xkbcommon, so it is excluded explicitly to keep
    // that word from being shown as a key.
    if (xkb_keysym_get_name(keysym, buffer, sizeof buffer) > 0 && keysym != XKB_KEY_NoSymbol) {
        return QString::fromLatin1(buffer).toUpper();
    }
    return {};
}

} // namespace KestrunePlatform::StoredKeyCodes
