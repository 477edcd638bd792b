/*
 * Lets a caller wait, over Qt's own X connection, until the server has caught up with the
 * application's windows. One function makes a single round trip; the other asks about each window
 * again and again, blocking its thread without running the event loop. Both return false at once
 * when there is no Qt application or it is not on X11.
 */
#include "platform/x11/ApplicationDisplay.h"

#include <QGuiApplication>

#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <thread>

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

namespace {

xcb_connection_t* applicationConnection()
{
    auto* x11 = qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 != nullptr ? x11->connection() : nullptr;
}

// Whether the window, or the frame a window manager put around it, is still viewable.
bool showing(xcb_connection_t* connection, xcb_window_t window)
{
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(connection, xcb_query_tree(connection, window), nullptr);
    // A window already destroyed gives an error and no reply, so it counts as gone.
    if (tree == nullptr) {
        return false;
    }
    // A window manager's frame is the window's parent, so an unmapped window still counts as
    // showing while its frame is viewable.
    const xcb_window_t top = tree->parent != tree->root ? tree->parent : window;
    std::free(tree);
    xcb_get_window_attributes_reply_t* attributes =
        xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, top), nullptr);
    const bool viewable = attributes != nullptr && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(attributes);
    return viewable;
}

} // namespace

bool waitUntilOffScreen(const QList<quint32>& windows, int timeoutMs)
{
    xcb_connection_t* connection = applicationConnection();
    if (connection == nullptr) {
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        bool anyShowing = false;
        for (const quint32 window : windows) {
            anyShowing = anyShowing || showing(connection, window);
        }
        if (!anyShowing) {
            return true;
        }
        // Checked only after a look at the windows, so a timeout of 0 still looks once and can
        // return true.
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

} // namespace KestrunePlatform::ApplicationDisplay
