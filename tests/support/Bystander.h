#pragma once
// For x11 tests: another X client on the fixture's display, as a user's other application would
// be: a window of its own that has the keyboard focus and counts the presses it gets, and the
// pointer read back over its own connection. XTest input goes through a connection apart, so
// neither reading waits behind it.
#include <QElapsedTimer>
#include <QPoint>
#include <QRect>

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace KestruneTest {

class Bystander {
public:
    // A key no chord of the tests uses ("a" in the usual map; any key will do).
    static constexpr xcb_keycode_t typedKey = 38;

    explicit Bystander(const QRect& geometry)
        : m_connection(xcb_connect(nullptr, nullptr))
        , m_sender(xcb_connect(nullptr, nullptr))
    {
        if (xcb_connection_has_error(m_connection) != 0 || xcb_connection_has_error(m_sender) != 0) {
            return;
        }
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data;
        m_root = screen->root;
        m_window = xcb_generate_id(m_connection);
        const uint32_t values[] = {screen->white_pixel, 1, XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_BUTTON_PRESS};
        xcb_create_window(m_connection, XCB_COPY_FROM_PARENT, m_window, m_root, int16_t(geometry.x()),
                          int16_t(geometry.y()), uint16_t(geometry.width()), uint16_t(geometry.height()), 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
        xcb_map_window(m_connection, m_window);
        focus();
    }

    ~Bystander()
    {
        xcb_disconnect(m_sender);
        xcb_disconnect(m_connection);
    }

    Bystander(const Bystander&) = delete;
    Bystander& operator=(const Bystander&) = delete;

    bool ready() const { return m_window != 0; }

    // Gives the window the keyboard focus, as clicking it would under a window manager.
    void focus()
    {
        xcb_set_input_focus(m_connection, XCB_INPUT_FOCUS_POINTER_ROOT, m_window, XCB_CURRENT_TIME);
        std::free(xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr));
    }

    // Moves the pointer to `to` through XTest; gives the milliseconds until this client reads it
    // there, or -1 when it is not there within `withinMs`.
    qint64 millisecondsUntilPointerAt(QPoint to, int withinMs)
    {
        QElapsedTimer timer;
        timer.start();
        xcb_test_fake_input(m_sender, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, m_root, int16_t(to.x()), int16_t(to.y()),
                            0);
        xcb_flush(m_sender);
        while (timer.elapsed() <= withinMs) {
            if (pointer() == to) {
                return timer.elapsed();
            }
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        return -1;
    }

    // Types `typedKey` through XTest; gives the milliseconds until the window gets its press, or -1
    // when it does not within `withinMs`.
    qint64 millisecondsUntilKeyTyped(int withinMs)
    {
        // A press typed earlier and delivered late is not this one's: what the server sent so far
        // is counted first.
        pointer();
        read();
        const int before = m_keyPresses;
        QElapsedTimer timer;
        timer.start();
        xcb_test_fake_input(m_sender, XCB_KEY_PRESS, typedKey, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_test_fake_input(m_sender, XCB_KEY_RELEASE, typedKey, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_flush(m_sender);
        while (timer.elapsed() <= withinMs) {
            read();
            if (m_keyPresses > before) {
                return timer.elapsed();
            }
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        return -1;
    }

    // Where the pointer is, as this client reads it from the server.
    QPoint pointer()
    {
        xcb_query_pointer_reply_t* reply =
            xcb_query_pointer_reply(m_connection, xcb_query_pointer(m_connection, m_root), nullptr);
        const QPoint at = reply ? QPoint(reply->root_x, reply->root_y) : QPoint(-1, -1);
        std::free(reply);
        return at;
    }

    // How many presses of the primary button reached the window so far.
    int buttonPresses()
    {
        // The round trip makes the server send what it has for this client first.
        pointer();
        read();
        return m_buttonPresses;
    }

private:
    void read()
    {
        while (xcb_generic_event_t* event = xcb_poll_for_event(m_connection)) {
            const uint8_t type = event->response_type & 0x7F;
            if (type == XCB_KEY_PRESS && reinterpret_cast<xcb_key_press_event_t*>(event)->detail == typedKey) {
                ++m_keyPresses;
            } else if (type == XCB_BUTTON_PRESS
                       && reinterpret_cast<xcb_button_press_event_t*>(event)->detail == XCB_BUTTON_INDEX_1) {
                ++m_buttonPresses;
            }
            std::free(event);
        }
    }

    xcb_connection_t* m_connection;
    xcb_connection_t* m_sender;
    xcb_window_t m_root = 0;
    xcb_window_t m_window = 0;
    int m_keyPresses = 0;
    int m_buttonPresses = 0;
};

} // namespace KestruneTest
