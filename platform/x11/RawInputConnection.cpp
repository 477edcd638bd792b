/*
 * Connects to the display, makes sure the server speaks XInput 2, finds the connection's default
 * screen and selects the caller's raw events on its root window. Each failing step disconnects
 * before returning. The major opcode found on the way is kept for isRaw, which needs it to tell
 * these events from other extensions' generic events.
 */
#include "platform/x11/RawInputConnection.h"

#include <xcb/xinput.h>

#include <cstdlib>

namespace KestrunePlatform {

std::optional<RawInputConnection> RawInputConnection::open(quint32 mask)
{
    int screenNumber = 0;
    xcb_connection_t* connection = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(connection) != 0) {
        // Even a failed xcb_connect returns an object that has to be released.
        xcb_disconnect(connection);
        return std::nullopt;
    }
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(connection, &xcb_input_id);
    xcb_input_xi_query_version_reply_t* version = nullptr;
    if (extension != nullptr && extension->present) {
        version = xcb_input_xi_query_version_reply(connection, xcb_input_xi_query_version(connection, 2, 2), nullptr);
    }
    // True only if the extension was found, so reading its opcode at the end is a valid
    // dereference.
    const bool hasXInput2 = version != nullptr && version->major_version >= 2;
    std::free(version);
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; i < screenNumber && it.rem > 0; ++i) {
        xcb_screen_next(&it);
    }
    if (!hasXInput2 || it.rem == 0) {
        xcb_disconnect(connection);
        return std::nullopt;
    }
    const xcb_window_t root = it.data->root;
    // The 1 counts 32-bit mask words, so the mask must directly follow the header in memory.
    struct {
        xcb_input_event_mask_t header;
        uint32_t mask;
    } selection{{XCB_INPUT_DEVICE_ALL_MASTER, 1}, mask};
    xcb_generic_error_t* error =
        xcb_request_check(connection, xcb_input_xi_select_events_checked(connection, root, 1, &selection.header));
    if (error != nullptr) {
        std::free(error);
        xcb_disconnect(connection);
        return std::nullopt;
    }
    return RawInputConnection{connection, root, extension->major_opcode};
}

bool RawInputConnection::isRaw(const xcb_generic_event_t* event, quint16 type) const
{
    const auto* generic = reinterpret_cast<const xcb_ge_generic_event_t*>(event);
    return (event->response_type & 0x7F) == XCB_GE_GENERIC && generic->extension == xinputOpcode
           && generic->event_type == type;
}

} // namespace KestrunePlatform
