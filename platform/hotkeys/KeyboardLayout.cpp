#include "platform/hotkeys/KeyChord.h"

#include <xcb/xcb.h>
// xcb's XKB header names a field after a C++ keyword.
#define explicit xkbExplicit
#include <xcb/xkb.h>
#undef explicit
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdlib>
#include <memory>

namespace KestrunePlatform::KeyboardLayout {
namespace {

struct ContextDeleter {
    void operator()(xkb_context* context) const { xkb_context_unref(context); }
};
struct KeymapDeleter {
    void operator()(xkb_keymap* keymap) const { xkb_keymap_unref(keymap); }
};
struct StateDeleter {
    void operator()(xkb_state* state) const { xkb_state_unref(state); }
};
struct ConnectionDeleter {
    void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};

struct Keyboard {
    std::unique_ptr<xkb_keymap, KeymapDeleter> keymap;
    std::unique_ptr<xkb_state, StateDeleter> state;
};

struct Display {
    std::unique_ptr<xcb_connection_t, ConnectionDeleter> connection;
    uint8_t xkbEventBase = 0;
};

xkb_context* context()
{
    static std::unique_ptr<xkb_context, ContextDeleter> shared(xkb_context_new(XKB_CONTEXT_NO_FLAGS));
    return shared.get();
}

// A connection of our own to the display, kept for the process and told when the keyboard's map
// changes; none without a display.
const Display& display()
{
    static const Display shared = []() {
        Display made;
        if (qEnvironmentVariableIsEmpty("DISPLAY")) {
            return made;
        }
        made.connection.reset(xcb_connect(nullptr, nullptr));
        if (xcb_connection_has_error(made.connection.get()) != 0
            || xkb_x11_setup_xkb_extension(made.connection.get(), XKB_X11_MIN_MAJOR_XKB_VERSION,
                                           XKB_X11_MIN_MINOR_XKB_VERSION, XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS,
                                           nullptr, nullptr, &made.xkbEventBase, nullptr) == 0) {
            made.connection.reset();
            return made;
        }
        const auto events = static_cast<uint16_t>(XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY);
        const auto mapParts = static_cast<uint16_t>(XCB_XKB_MAP_PART_KEY_TYPES | XCB_XKB_MAP_PART_KEY_SYMS
                                                    | XCB_XKB_MAP_PART_MODIFIER_MAP);
        xcb_xkb_select_events(made.connection.get(), XCB_XKB_ID_USE_CORE_KBD, events, 0, events, mapParts, mapParts,
                              nullptr);
        xcb_flush(made.connection.get());
        return made;
    }();
    return shared;
}

// True when the server said since the last call that the keyboard or its map changed. Reads only
// what already arrived: no round trip.
bool keymapChanged(const Display& shown)
{
    bool changed = false;
    while (xcb_generic_event_t* event = xcb_poll_for_event(shown.connection.get())) {
        if ((event->response_type & 0x7f) == shown.xkbEventBase) {
            changed = true;
        }
        std::free(event);
    }
    return changed;
}

// The display's keyboard. Its map is read once and again only after the server announced a new
// one; its state (the layout group in use) is asked for at every lookup, since the user may have
// switched groups since the last recorded key.
Keyboard readKeyboard()
{
    Keyboard keyboard;
    if (context() == nullptr) {
        return keyboard;
    }
    const Display& shown = display();
    if (xcb_connection_t* connection = shown.connection.get()) {
        const int32_t device = xkb_x11_get_core_keyboard_device_id(connection);
        if (device >= 0) {
            static std::unique_ptr<xkb_keymap, KeymapDeleter> cached;
            if (keymapChanged(shown) || !cached) {
                cached.reset(xkb_x11_keymap_new_from_device(context(), connection, device, XKB_KEYMAP_COMPILE_NO_FLAGS));
            }
            if (cached) {
                keyboard.keymap.reset(xkb_keymap_ref(cached.get()));
                keyboard.state.reset(xkb_x11_state_new_from_device(keyboard.keymap.get(), connection, device));
            }
        }
    }
    if (!keyboard.keymap || !keyboard.state) {
        const xkb_rule_names names{"evdev", "pc105", "us", "", ""};
        keyboard.keymap.reset(xkb_keymap_new_from_names(context(), &names, XKB_KEYMAP_COMPILE_NO_FLAGS));
        keyboard.state.reset(keyboard.keymap ? xkb_state_new(keyboard.keymap.get()) : nullptr);
    }
    return keyboard;
}

} // namespace

std::optional<quint32> baseKeysym(quint32 x11Keycode)
{
    const Keyboard keyboard = readKeyboard();
    if (!keyboard.keymap || !keyboard.state) {
        return std::nullopt;
    }
    const xkb_layout_index_t layout = xkb_state_key_get_layout(keyboard.state.get(), x11Keycode);
    if (layout == XKB_LAYOUT_INVALID) {
        return std::nullopt;
    }
    const xkb_keysym_t* symbols = nullptr;
    const int count = xkb_keymap_key_get_syms_by_level(keyboard.keymap.get(), x11Keycode, layout, 0, &symbols);
    if (count < 1 || symbols[0] == XKB_KEY_NoSymbol) {
        return std::nullopt;
    }
    return symbols[0];
}

} // namespace KestrunePlatform::KeyboardLayout
