#include "platform/x11/EscapeKeyMonitor.h"

#include <QSocketNotifier>

#include <xcb/xcb.h>
#include <xcb/xinput.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdlib>
#include <set>

namespace KestrunePlatform {

namespace {

// The key codes that produce Escape in the server's current keymap, at any level of any layout.
std::set<xcb_keycode_t> escapeKeyCodes(xcb_connection_t* connection)
{
    std::set<xcb_keycode_t> codes;
    if (!xkb_x11_setup_xkb_extension(connection, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                     XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr, nullptr)) {
        return codes;
    }
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (context == nullptr) {
        return codes;
    }
    const int32_t device = xkb_x11_get_core_keyboard_device_id(connection);
    xkb_keymap* keymap =
        device >= 0 ? xkb_x11_keymap_new_from_device(context, connection, device, XKB_KEYMAP_COMPILE_NO_FLAGS) : nullptr;
    if (keymap != nullptr) {
        for (xkb_keycode_t code = xkb_keymap_min_keycode(keymap); code <= xkb_keymap_max_keycode(keymap); ++code) {
            for (xkb_layout_index_t layout = 0; layout < xkb_keymap_num_layouts_for_key(keymap, code); ++layout) {
                for (xkb_level_index_t level = 0; level < xkb_keymap_num_levels_for_key(keymap, code, layout); ++level) {
                    const xkb_keysym_t* syms = nullptr;
                    const int count = xkb_keymap_key_get_syms_by_level(keymap, code, layout, level, &syms);
                    for (int i = 0; i < count; ++i) {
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

class X11EscapeKeyMonitor final : public EscapeKeyMonitor {
public:
    X11EscapeKeyMonitor(xcb_connection_t* connection, quint8 xinputOpcode, std::set<xcb_keycode_t> escapeCodes,
                        QObject* parent)
        : EscapeKeyMonitor(parent)
        , m_connection(connection)
        , m_xinputOpcode(xinputOpcode)
        , m_escapeCodes(std::move(escapeCodes))
    {
        m_notifier = new QSocketNotifier(xcb_get_file_descriptor(m_connection), QSocketNotifier::Read, this);
        connect(m_notifier, &QSocketNotifier::activated, this, [this] { drainEvents(); });
    }

    ~X11EscapeKeyMonitor() override { xcb_disconnect(m_connection); }

private:
    void drainEvents()
    {
        bool escape = false;
        while (xcb_generic_event_t* event = xcb_poll_for_event(m_connection)) {
            const auto* generic = reinterpret_cast<xcb_ge_generic_event_t*>(event);
            if ((event->response_type & 0x7F) == XCB_GE_GENERIC && generic->extension == m_xinputOpcode
                && generic->event_type == XCB_INPUT_RAW_KEY_PRESS) {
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

    xcb_connection_t* m_connection;
    quint8 m_xinputOpcode;
    std::set<xcb_keycode_t> m_escapeCodes;
    QSocketNotifier* m_notifier = nullptr;
};

} // namespace

std::unique_ptr<EscapeKeyMonitor> EscapeKeyMonitor::create(QObject* parent)
{
    int screenNumber = 0;
    xcb_connection_t* connection = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(connection) != 0) {
        xcb_disconnect(connection);
        return nullptr;
    }
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(connection, &xcb_input_id);
    xcb_input_xi_query_version_reply_t* version = nullptr;
    if (extension != nullptr && extension->present) {
        version = xcb_input_xi_query_version_reply(connection, xcb_input_xi_query_version(connection, 2, 2), nullptr);
    }
    const bool hasXInput2 = version != nullptr && version->major_version >= 2;
    std::free(version);
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; i < screenNumber && it.rem > 0; ++i) {
        xcb_screen_next(&it);
    }
    std::set<xcb_keycode_t> codes = hasXInput2 ? escapeKeyCodes(connection) : std::set<xcb_keycode_t>();
    if (!hasXInput2 || it.rem == 0 || codes.empty()) {
        xcb_disconnect(connection);
        return nullptr;
    }
    struct {
        xcb_input_event_mask_t header;
        uint32_t mask;
    } selection{{XCB_INPUT_DEVICE_ALL_MASTER, 1}, XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS};
    xcb_generic_error_t* error = xcb_request_check(
        connection, xcb_input_xi_select_events_checked(connection, it.data->root, 1, &selection.header));
    if (error != nullptr) {
        std::free(error);
        xcb_disconnect(connection);
        return nullptr;
    }
    return std::unique_ptr<EscapeKeyMonitor>(
        new X11EscapeKeyMonitor(connection, extension->major_opcode, std::move(codes), parent));
}

} // namespace KestrunePlatform
