#pragma once
// For x11 tests: whether another client holds the keyboard or the pointer, told by trying to take
// it (and giving it back at once), as any other application would find it.
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>

namespace KestruneTest {

enum class Device { pointer, keyboard };

// Whether another client can take the device now: nothing of another client's holds it. On the
// display named (as in $DISPLAY), or the fixture's.
inline bool grabbable(Device device, const char* display = nullptr)
{
    xcb_connection_t* connection = xcb_connect(display, nullptr);
    if (xcb_connection_has_error(connection) != 0) {
        xcb_disconnect(connection);
        return false;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    std::uint8_t status = XCB_GRAB_STATUS_NOT_VIEWABLE;
    if (device == Device::pointer) {
        xcb_grab_pointer_reply_t* reply = xcb_grab_pointer_reply(
            connection,
            xcb_grab_pointer(connection, 0, root, XCB_EVENT_MASK_BUTTON_PRESS, XCB_GRAB_MODE_ASYNC,
                             XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE, XCB_CURRENT_TIME),
            nullptr);
        status = reply != nullptr ? reply->status : status;
        std::free(reply);
        xcb_ungrab_pointer(connection, XCB_CURRENT_TIME);
    } else {
        xcb_grab_keyboard_reply_t* reply = xcb_grab_keyboard_reply(
            connection,
            xcb_grab_keyboard(connection, 0, root, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
            nullptr);
        status = reply != nullptr ? reply->status : status;
        std::free(reply);
        xcb_ungrab_keyboard(connection, XCB_CURRENT_TIME);
    }
    xcb_disconnect(connection);
    return status == XCB_GRAB_STATUS_SUCCESS;
}

inline bool pointerFree(const char* display = nullptr)
{
    return grabbable(Device::pointer, display);
}

inline bool keyboardFree(const char* display = nullptr)
{
    return grabbable(Device::keyboard, display);
}

} // namespace KestruneTest
