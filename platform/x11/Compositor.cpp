/*
 * Asks over a short-lived connection of its own, not Qt's, whether a compositing manager runs on
 * the default screen.
 */
#include "platform/x11/Compositor.h"

#include "platform/x11/XcbReply.h"

#include <QByteArray>

#include <xcb/xcb.h>

#include <cstdlib>

namespace KestrunePlatform::Compositor {

bool running()
{
    // Filled in from DISPLAY: with ":0.1" it becomes 1, and the selection asked about is
    // _NET_WM_CM_S1.
    int screen = 0;
    xcb_connection_t* connection = xcb_connect(nullptr, &screen);
    bool owned = false;
    // xcb_connect never returns null; a failed connection still has to be disconnected below.
    if (xcb_connection_has_error(connection) == 0) {
        // A compositing manager owns the selection _NET_WM_CM_S<screen> while it runs.
        const QByteArray name = "_NET_WM_CM_S" + QByteArray::number(screen);
        const xcb_atom_t atom = internAtom(connection, name, true);
        if (atom != XCB_ATOM_NONE) {
            const XcbReply<xcb_get_selection_owner_reply_t> owner(
                xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, atom), nullptr));
            owned = owner && owner->owner != XCB_WINDOW_NONE;
        }
    }
    xcb_disconnect(connection);
    return owned;
}

} // namespace KestrunePlatform::Compositor
