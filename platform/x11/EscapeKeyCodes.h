#pragma once

#include <xcb/xcb.h>

#include <set>

namespace KestrunePlatform {

// The key codes that produce Escape in the server's current keymap, at any level of any layout;
// none when the server lacks the keyboard extension.
std::set<xcb_keycode_t> escapeKeyCodes(xcb_connection_t* connection);

} // namespace KestrunePlatform
