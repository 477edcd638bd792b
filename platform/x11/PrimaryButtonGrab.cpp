#include "platform/x11/PrimaryButtonGrab.h"

#include "platform/x11/XcbReply.h"

#include <xcb/xcb.h>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace KestrunePlatform {

namespace {

constexpr auto serverTimeWait = std::chrono::milliseconds(250);

class X11PrimaryButtonGrab final : public PrimaryButtonGrab {
public:
    X11PrimaryButtonGrab(xcb_connection_t* connection, xcb_window_t root, xcb_window_t clock, xcb_atom_t clockAtom,
                         Handler handler)
        : m_connection(connection)
        , m_root(root)
        , m_clock(clock)
        , m_clockAtom(clockAtom)
        , m_handler(std::move(handler))
        , m_wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    {
        m_thread = std::thread([this] { run(); });
    }

    ~X11PrimaryButtonGrab() override
    {
        stop();
        if (m_thread.joinable()) {
            m_thread.join();
        }
        xcb_disconnect(m_connection);
        if (m_wake >= 0) {
            close(m_wake);
        }
    }

    void stop() override
    {
        m_stopping = true;
        const uint64_t one = 1;
        if (m_wake >= 0) {
            [[maybe_unused]] const ssize_t written = write(m_wake, &one, sizeof one);
        }
    }

    quint64 serverTime() override
    {
        std::unique_lock lock(m_mutex);
        const quint64 asked = ++m_clockAsked;
        if (!m_finished) {
            // A zero-length append changes nothing but makes the server stamp a property event.
            xcb_change_property(m_connection, XCB_PROP_MODE_APPEND, m_clock, m_clockAtom, XCB_ATOM_STRING, 8, 0,
                                nullptr);
            xcb_flush(m_connection);
            m_clockChanged.wait_for(lock, serverTimeWait, [&] { return m_finished || m_clockAnswered >= asked; });
        }
        return m_lastTime;
    }

private:
    void noteTime(quint64 time)
    {
        std::lock_guard lock(m_mutex);
        m_lastTime = std::max(m_lastTime, time);
    }

    void run()
    {
        pthread_setname_np(pthread_self(), "kestrune.trigge");
        const int fd = xcb_get_file_descriptor(m_connection);
        while (!m_stopping && xcb_connection_has_error(m_connection) == 0) {
            while (xcb_generic_event_t* event = xcb_poll_for_event(m_connection)) {
                handle(event);
                std::free(event);
            }
            if (m_stopping) {
                break;
            }
            pollfd fds[2] = {{fd, POLLIN, 0}, {m_wake, POLLIN, 0}};
            poll(fds, m_wake >= 0 ? 2 : 1, -1);
        }
        // Let go of the button before anything else, so that no press stays with a grab nobody reads.
        xcb_ungrab_pointer(m_connection, XCB_CURRENT_TIME);
        xcb_ungrab_button(m_connection, XCB_BUTTON_INDEX_1, m_root, XCB_MOD_MASK_ANY);
        xcb_destroy_window(m_connection, m_clock);
        xcb_flush(m_connection);
        std::lock_guard lock(m_mutex);
        m_finished = true;
        m_clockChanged.notify_all();
    }

    void handle(xcb_generic_event_t* event)
    {
        switch (event->response_type & 0x7F) {
        case XCB_BUTTON_PRESS: {
            const auto* press = reinterpret_cast<xcb_button_press_event_t*>(event);
            noteTime(press->time);
            // Other buttons reach the grab only while the primary one it took is down: they go
            // with that gesture.
            if (press->detail != XCB_BUTTON_INDEX_1 || m_letGo) {
                return;
            }
            if (!m_handler({Kind::press, press->time, QPoint(press->root_x, press->root_y)})) {
                // The press cannot be replayed from an asynchronous grab: the grab ends, so the
                // rest of the gesture and every later press go where they would without it.
                m_letGo = true;
                xcb_ungrab_button(m_connection, XCB_BUTTON_INDEX_1, m_root, XCB_MOD_MASK_ANY);
                xcb_ungrab_pointer(m_connection, press->time);
                xcb_flush(m_connection);
            }
            return;
        }
        case XCB_MOTION_NOTIFY: {
            const auto* motion = reinterpret_cast<xcb_motion_notify_event_t*>(event);
            noteTime(motion->time);
            if ((motion->state & XCB_BUTTON_MASK_1) != 0 && !m_letGo) {
                m_handler({Kind::drag, motion->time, QPoint(motion->root_x, motion->root_y)});
            }
            return;
        }
        case XCB_BUTTON_RELEASE: {
            const auto* release = reinterpret_cast<xcb_button_release_event_t*>(event);
            noteTime(release->time);
            if (release->detail == XCB_BUTTON_INDEX_1 && !m_letGo) {
                m_handler({Kind::release, release->time, QPoint(release->root_x, release->root_y)});
            }
            return;
        }
        case XCB_PROPERTY_NOTIFY: {
            const auto* property = reinterpret_cast<xcb_property_notify_event_t*>(event);
            if (property->window == m_clock) {
                std::lock_guard lock(m_mutex);
                m_lastTime = std::max<quint64>(m_lastTime, property->time);
                m_clockAnswered = m_clockAsked;
                m_clockChanged.notify_all();
            }
            return;
        }
        default:
            return;
        }
    }

    xcb_connection_t* m_connection;
    xcb_window_t m_root;
    xcb_window_t m_clock;
    xcb_atom_t m_clockAtom;
    Handler m_handler;
    int m_wake;
    std::atomic<bool> m_stopping{false};
    // Set on the grab's thread once a passed press ended the grab; read only there.
    bool m_letGo = false;
    std::thread m_thread;

    std::mutex m_mutex;
    std::condition_variable m_clockChanged;
    quint64 m_lastTime = 0;
    quint64 m_clockAsked = 0;
    quint64 m_clockAnswered = 0;
    bool m_finished = false;
};

} // namespace

std::unique_ptr<PrimaryButtonGrab> PrimaryButtonGrab::create(Handler handler)
{
    int screenNumber = 0;
    xcb_connection_t* connection = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(connection) != 0) {
        xcb_disconnect(connection);
        return nullptr;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; i < screenNumber && it.rem > 0; ++i) {
        xcb_screen_next(&it);
    }
    if (it.rem == 0) {
        xcb_disconnect(connection);
        return nullptr;
    }
    const xcb_window_t root = it.data->root;
    // Asynchronous: a synchronous grab would freeze every client's pointer at a press until this
    // process answered, for ever when it is stopped. Another client holding the same grab makes
    // this one fail with BadAccess: checked, never assumed.
    const uint16_t mask = XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_POINTER_MOTION;
    xcb_generic_error_t* error = xcb_request_check(
        connection, xcb_grab_button_checked(connection, 0, root, mask, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC,
                                            XCB_NONE, XCB_NONE, XCB_BUTTON_INDEX_1, XCB_MOD_MASK_ANY));
    if (error != nullptr) {
        std::free(error);
        xcb_disconnect(connection);
        return nullptr;
    }
    // An unmapped window of the connection's own, whose property events carry the server's time.
    const xcb_window_t clock = xcb_generate_id(connection);
    const uint32_t values[] = {1, XCB_EVENT_MASK_PROPERTY_CHANGE};
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, clock, root, -1, -1, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_atom_t clockAtom = internAtom(connection, "_KESTRUNE_TAP_CLOCK");
    if (clockAtom == XCB_ATOM_NONE) {
        clockAtom = XCB_ATOM_WM_NAME;
    }
    xcb_flush(connection);
    return std::make_unique<X11PrimaryButtonGrab>(connection, root, clock, clockAtom, std::move(handler));
}

} // namespace KestrunePlatform
