/*
 * Looks up which key codes produce Escape and reports raw presses of them as a Qt signal. The
 * factory opens a raw input connection, reads the keymap over that same connection and hands both
 * to the monitor, which closes the connection when it is destroyed. The codes are read once at
 * creation, so later keymap changes are not followed.
 */
#include "platform/x11/EscapeKeyMonitor.h"

#include "platform/x11/EscapeKeyCodes.h"
#include "platform/x11/RawInputConnection.h"

#include <QSocketNotifier>

#include <xcb/xcb.h>
#include <xcb/xinput.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdlib>
#include <set>

namespace KestrunePlatform {

std::set<xcb_keycode_t> escapeKeyCodes(xcb_connection_t* connection)
{
    std::set<xcb_keycode_t> codes;
    // Must succeed before the other xkbcommon-x11 calls on this connection; it negotiates the
    // keyboard extension with the server.
    if (!xkb_x11_setup_xkb_extension(connection, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                     XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr, nullptr)) {
        return codes;
    }
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (context == nullptr) {
        return codes;
    }
    const int32_t device = xkb_x11_get_core_keyboard_device_id(connection);
    // The device id is -1 on failure. The keymap then stays null and the result is empty, but the
    // context is still released below.
    xkb_keymap* keymap =
        device >= 0 ? xkb_x11_keymap_new_from_device(context, connection, device, XKB_KEYMAP_COMPILE_NO_FLAGS) : nullptr;
    if (keymap != nullptr) {
        for (xkb_keycode_t code = xkb_keymap_min_keycode(keymap); code <= xkb_keymap_max_keycode(keymap); ++code) {
            for (xkb_layout_index_t layout = 0; layout < xkb_keymap_num_layouts_for_key(keymap, code); ++layout) {
                for (xkb_level_index_t level = 0; level < xkb_keymap_num_levels_for_key(keymap, code, layout); ++level) {
                    // Points into the keymap's own storage, so it is not freed and is valid only
                    // until the keymap is released.
                    const xkb_keysym_t* syms = nullptr;
                    const int count = xkb_keymap_key_get_syms_by_level(keymap, code, layout, level, &syms);
                    for (int i = 0; i < count; ++i) {
                        // Core X key codes fit in 8 bits while xkbcommon's are wider. Without the
                        // bound, code 265 would be cast to 9 and name a different key.
                        if (syms[i] == XKB_KEY_Escape && code <= 255) {
                            codes.insert(static_cast<xcb_keycode_t>(code));
                        }
                    }
                }
            }
        }
        xkb_keymap_unref(keymap);
    }
    xkb_context_unref(context);
    return codes;
}

namespace {

class X11EscapeKeyMonitor final : public EscapeKeyMonitor {
public:
    X11EscapeKeyMonitor(const RawInputConnection& raw, std::set<xcb_keycode_t> escapeCodes, QObject* parent)
        : EscapeKeyMonitor(parent)
        , m_raw(raw)
        , m_escapeCodes(std::move(escapeCodes))
    {
        // The notifier watches the descriptor for as long as this object lives; as a child it is
        // destroyed after the destructor body has closed the connection.
        m_notifier = new QSocketNotifier(xcb_get_file_descriptor(m_raw.connection), QSocketNotifier::Read, this);
        connect(m_notifier, &QSocketNotifier::activated, this, [this] { drainEvents(); });
    }

    ~X11EscapeKeyMonitor() override { xcb_disconnect(m_raw.connection); }

private:
    void drainEvents()
    {
        bool escape = false;
        // Reads until xcb's queue is empty, since events already taken off the socket would not
        // wake the notifier again.
        while (xcb_generic_event_t* event = xcb_poll_for_event(m_raw.connection)) {
            if (m_raw.isRaw(event, XCB_INPUT_RAW_KEY_PRESS)) {
                const auto* press = reinterpret_cast<xcb_input_raw_key_press_event_t*>(event);
                escape = escape || m_escapeCodes.contains(static_cast<xcb_keycode_t>(press->detail));
            }
            std::free(event);
        }
        // One report for a burst: the listener acts once however many presses arrived together.
        if (escape) {
            emit escapePressed();
        }
    }

    // A copy of the struct with the connection pointer in it; this object is the one that
    // disconnects it.
    RawInputConnection m_raw;
    std::set<xcb_keycode_t> m_escapeCodes;
    QSocketNotifier* m_notifier = nullptr;
};

} // namespace

std::unique_ptr<EscapeKeyMonitor> EscapeKeyMonitor::create(QObject* parent)
{
    const std::optional<RawInputConnection> raw = RawInputConnection::open(XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS);
    if (!raw) {
        return nullptr;
    }
    std::set<xcb_keycode_t> codes = escapeKeyCodes(raw->connection);
    if (codes.empty()) {
        // No monitor exists yet to own the connection, so it is closed here.
        xcb_disconnect(raw->connection);
        return nullptr;
    }
    return std::unique_ptr<EscapeKeyMonitor>(new X11EscapeKeyMonitor(*raw, std::move(codes), parent));
}

} // namespace KestrunePlatform
