#include "platform/hotkeys/KeyChord.h"

#include <xcb/xcb.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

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

// The display's keyboard, read anew for every lookup: lookups come one per recorded key, and the
// user may have switched layouts or groups since the last one.
struct Keyboard {
    std::unique_ptr<xkb_keymap, KeymapDeleter> keymap;
    std::unique_ptr<xkb_state, StateDeleter> state;
};

xkb_context* context()
{
    static std::unique_ptr<xkb_context, ContextDeleter> shared(xkb_context_new(XKB_CONTEXT_NO_FLAGS));
    return shared.get();
}

// A connection of our own to the display, kept for the process; none without a display.
xcb_connection_t* connection()
{
    static std::unique_ptr<xcb_connection_t, ConnectionDeleter> shared = []() {
        std::unique_ptr<xcb_connection_t, ConnectionDeleter> made;
        if (qEnvironmentVariableIsEmpty("DISPLAY")) {
            return made;
        }
        made.reset(xcb_connect(nullptr, nullptr));
        if (xcb_connection_has_error(made.get()) != 0
            || xkb_x11_setup_xkb_extension(made.get(), XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                           XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr,
                                           nullptr) == 0) {
            made.reset();
        }
        return made;
    }();
    return shared.get();
}

Keyboard readKeyboard()
{
    Keyboard keyboard;
    if (context() == nullptr) {
        return keyboard;
    }
    if (xcb_connection_t* display = connection()) {
        const int32_t device = xkb_x11_get_core_keyboard_device_id(display);
        if (device >= 0) {
            keyboard.keymap.reset(xkb_x11_keymap_new_from_device(context(), display, device, XKB_KEYMAP_COMPILE_NO_FLAGS));
            if (keyboard.keymap) {
                keyboard.state.reset(xkb_x11_state_new_from_device(keyboard.keymap.get(), display, device));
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
