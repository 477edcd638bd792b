#include "platform/x11/ApplicationDisplay.h"

#include <QGuiApplication>

#include <xcb/xcb.h>

#include <cstdlib>

namespace KestrunePlatform::ApplicationDisplay {

bool sync()
{
    auto* x11 = qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t* connection = x11 != nullptr ? x11->connection() : nullptr;
    if (connection == nullptr) {
        return false;
    }
    // A round trip: its reply comes only after every earlier request on the connection was handled.
    std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    return true;
}

} // namespace KestrunePlatform::ApplicationDisplay
