/*
 * Finds another application's window by process and frame, asks for it to be activated or raised,
 * and posts pointer motion and wheel clicks through XTEST. Window lookup reads only the screen
 * server's content. The other methods take the mutex and get their connection from connection(),
 * which opens or reopens it; without one they do nothing or return false. Those that send
 * something wait for the server before returning, through sync() or a checked request, so
 * successive calls are handled in order.
 */
#include "platform/x11/DesktopControl.h"

#include "platform/x11/X11ScreenServer.h"
#include "platform/x11/XcbScreen.h"

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace KestrunePlatform {
namespace {

class X11DesktopControl final : public DesktopControl {
public:
    X11DesktopControl(QByteArray displayName, std::shared_ptr<ScreenServer> screen)
        : m_displayName(std::move(displayName))
        , m_screen(std::move(screen))
    {
    }

    ~X11DesktopControl() override
    {
        if (m_connection) {
            xcb_disconnect(m_connection);
        }
    }

    bool offersSyntheticInput() override
    {
        const std::lock_guard lock(m_mutex);
        xcb_connection_t* c = connection();
        if (!c) {
            return false;
        }
        // xcb caches this reply and keeps ownership of it, so it must not be freed here.
        const xcb_query_extension_reply_t* extension = xcb_get_extension_data(c, &xcb_test_id);
        return extension && extension->present;
    }

    std::optional<std::uint32_t> windowOf(std::int32_t pid, const QRect& frame, int tolerance) override
    {
        const auto content = m_screen->content();
        if (!content) {
            return std::nullopt;
        }
        // Widened to 64 bits so that the subtraction cannot overflow. With a tolerance of 2, a
        // wanted x of 100 accepts 98 to 102; position and size must each pass.
        const auto near = [tolerance](int a, int b) { return std::abs(qint64(a) - qint64(b)) <= tolerance; };
        for (const ScreenWindow& w : content->windows) {
            if (w.pid == pid && near(w.frame.x(), frame.x()) && near(w.frame.y(), frame.y())
                && near(w.frame.width(), frame.width()) && near(w.frame.height(), frame.height())) {
                return w.id;
            }
        }
        return std::nullopt;
    }

    void activate(std::uint32_t window) override
    {
        const std::lock_guard lock(m_mutex);
        xcb_connection_t* c = connection();
        if (!c) {
            return;
        }
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window;
        event.type = m_activeWindow;
        event.data.data32[0] = 2; // source: a pager, acting for the user
        event.data.data32[1] = XCB_CURRENT_TIME;
        // Sent to the root window with the substructure masks, because that is where a window
        // manager listens for such requests; the target window is only named inside the event.
        xcb_send_event(c, 0, m_root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&event));
        sync(c);
    }

    void raise(std::uint32_t window) override
    {
        const std::lock_guard lock(m_mutex);
        xcb_connection_t* c = connection();
        if (!c) {
            return;
        }
        // A window manager redirects this to itself and restacks the window's frame.
        const std::uint32_t above = XCB_STACK_MODE_ABOVE;
        xcb_configure_window(c, window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
        sync(c);
    }

    bool movePointer(QPoint at) override
    {
        const std::lock_guard lock(m_mutex);
        xcb_connection_t* c = connection();
        if (!c) {
            return false;
        }
        // The protocol carries 16-bit coordinates. A plain cast would wrap 40000 to -25536, while
        // clamping gives 32767.
        const auto clampToShort = [](int v) { return static_cast<std::int16_t>(std::clamp(v, -32768, 32767)); };
        return succeeded(c, xcb_test_fake_input_checked(c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, m_root,
                                                        clampToShort(at.x()), clampToShort(at.y()), 0));
    }

    bool turnWheel(Wheel wheel, int clicks) override
    {
        const std::lock_guard lock(m_mutex);
        xcb_connection_t* c = connection();
        if (!c) {
            return false;
        }
        const std::uint8_t button = wheel == Wheel::down ? 5 : 4;
        bool ok = true;
        // Each click is two checked requests, so 3 clicks make six round trips. The first refusal
        // ends the loop, and a count of zero or less sends nothing and returns true.
        for (int i = 0; i < clicks && ok; ++i) {
            ok = succeeded(c, xcb_test_fake_input_checked(c, XCB_BUTTON_PRESS, button, XCB_CURRENT_TIME, XCB_NONE, 0,
                                                          0, 0))
                 && succeeded(c, xcb_test_fake_input_checked(c, XCB_BUTTON_RELEASE, button, XCB_CURRENT_TIME,
                                                             XCB_NONE, 0, 0, 0));
        }
        return ok;
    }

private:
    // The connection, made when there is none or the last one broke. Called under the mutex.
    xcb_connection_t* connection()
    {
        // A broken connection never recovers in xcb, so it is dropped below and replaced, and the
        // root and atom are fetched again with the new one.
        if (m_connection && xcb_connection_has_error(m_connection) == 0) {
            return m_connection;
        }
        if (m_connection) {
            xcb_disconnect(m_connection);
            m_connection = nullptr;
        }
        int screenNumber = 0;
        // A null name makes xcb read DISPLAY. The result is never null, even on failure, so the
        // error has to be asked for and the object still disconnected.
        xcb_connection_t* c =
            xcb_connect(m_displayName.isEmpty() ? nullptr : m_displayName.constData(), &screenNumber);
        xcb_screen_t* screen = xcb_connection_has_error(c) == 0 ? xcbScreen(c, screenNumber) : nullptr;
        if (!screen) {
            xcb_disconnect(c);
            return nullptr;
        }
        m_root = screen->root;
        const char name[] = "_NET_ACTIVE_WINDOW";
        xcb_intern_atom_reply_t* reply =
            xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::uint16_t(std::strlen(name)), name), nullptr);
        m_activeWindow = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply);
        // Stored only once the connection is usable; after a failure the member stays null and the
        // next call tries again.
        m_connection = c;
        return c;
    }

    // Waits for the server to have handled everything sent so far.
    static void sync(xcb_connection_t* c)
    {
        // The server answers requests in order, so a reply to this cheap one proves that the
        // earlier ones were processed. It does not show that a window manager has acted on them.
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    }

    static bool succeeded(xcb_connection_t* c, xcb_void_cookie_t cookie)
    {
        xcb_generic_error_t* error = xcb_request_check(c, cookie);
        std::free(error);
        // The pointer is only compared with null after the free, not followed. A lost connection
        // can also yield no error, hence the second test.
        return error == nullptr && xcb_connection_has_error(c) == 0;
    }

    const QByteArray m_displayName;
    const std::shared_ptr<ScreenServer> m_screen;
    std::mutex m_mutex;
    xcb_connection_t* m_connection = nullptr;
    xcb_window_t m_root = XCB_NONE;
    xcb_atom_t m_activeWindow = XCB_ATOM_NONE;
};

} // namespace

std::shared_ptr<DesktopControl> sharedDesktopControl()
{
    static const std::shared_ptr<DesktopControl> control =
        std::make_shared<X11DesktopControl>(QByteArray(), X11ScreenServer::shared());
    return control;
}

std::shared_ptr<DesktopControl> makeDesktopControl(const QByteArray& displayName)
{
    // The screen server gets the same display name, so that window ids found through it are valid
    // on this object's connection.
    return std::make_shared<X11DesktopControl>(displayName, std::make_shared<X11ScreenServer>(displayName));
}

} // namespace KestrunePlatform
