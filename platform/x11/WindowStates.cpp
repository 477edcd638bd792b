#include "platform/x11/WindowStates.h"

#include "platform/x11/XcbReply.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

namespace KestrunePlatform {
void skipTaskbarAndPager(std::uint32_t window)
{
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection) == 0) {
        const xcb_atom_t state = internAtom(connection, "_NET_WM_STATE");
        const xcb_atom_t skipped[] = {internAtom(connection, "_NET_WM_STATE_SKIP_TASKBAR"),
                                      internAtom(connection, "_NET_WM_STATE_SKIP_PAGER")};
        // Appended before the window is mapped, so the window manager reads them on mapping; the
        // round trip makes sure the server has them before the toolkit maps the window.
        xcb_change_property(connection, XCB_PROP_MODE_APPEND, window, state, XCB_ATOM_ATOM, 32, 2, skipped);
        std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    }
    xcb_disconnect(connection);
}

} // namespace KestrunePlatform
