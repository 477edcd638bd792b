#include "platform/x11/Compositor.h"

#include <QByteArray>

#include <xcb/xcb.h>

#include <cstdlib>

namespace KestrunePlatform::Compositor {

bool running()
{
    int screen = 0;
    xcb_connection_t* connection = xcb_connect(nullptr, &screen);
    bool owned = false;
    if (xcb_connection_has_error(connection) == 0) {
        // A compositing manager owns the selection _NET_WM_CM_S<screen> while it runs.
        const QByteArray name = "_NET_WM_CM_S" + QByteArray::number(screen);
        xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
            connection, xcb_intern_atom(connection, 1, static_cast<quint16>(name.size()), name.constData()), nullptr);
        if (atom != nullptr && atom->atom != XCB_ATOM_NONE) {
            xcb_get_selection_owner_reply_t* owner =
                xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, atom->atom), nullptr);
            owned = owner != nullptr && owner->owner != XCB_WINDOW_NONE;
            std::free(owner);
        }
        std::free(atom);
    }
    xcb_disconnect(connection);
    return owned;
}

} // namespace KestrunePlatform::Compositor
