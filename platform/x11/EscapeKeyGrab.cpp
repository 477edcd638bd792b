/*
 * Holds passive grabs of the Escape key codes on the root window and turns the key presses they
 * deliver into a Qt signal. The factory opens a connection, looks up the codes and takes the
 * grabs; only when all are granted does it build the object, which then owns the connection. A
 * socket notifier wakes the event drain from the Qt event loop, and the destructor returns the
 * grabs before it disconnects.
 */
#include "platform/x11/EscapeKeyGrab.h"

#include "platform/x11/EscapeKeyCodes.h"

#include <QSocketNotifier>

#include <xcb/xcb.h>

#include <array>
#include <cstdlib>
#include <vector>

namespace KestrunePlatform {

namespace {

// Lock states a press may come with: none, Caps Lock, Num Lock (Mod2 on every common keymap) and
// both; a grab matches its modifiers exactly, so each needs its own.
constexpr std::array<quint16, 4> lockStates{0, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2,
                                            quint16(XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2)};

class X11EscapeKeyGrab final : public EscapeKeyGrab {
public:
    X11EscapeKeyGrab(xcb_connection_t* connection, xcb_window_t root, std::set<xcb_keycode_t> codes, QObject* parent)
        : EscapeKeyGrab(parent)
        , m_connection(connection)
        , m_root(root)
        , m_codes(std::move(codes))
    {
        // A child of this object, so it goes with it; it needs a running event loop in this thread
        // to fire.
        m_notifier = new QSocketNotifier(xcb_get_file_descriptor(m_connection), QSocketNotifier::Read, this);
        connect(m_notifier, &QSocketNotifier::activated, this, [this] { drainEvents(); });
    }

    ~X11EscapeKeyGrab() override
    {
        ungrab(m_connection, m_root, m_codes);
        xcb_disconnect(m_connection);
    }

    // Grabs every code in every lock state; true when the server refused none of them.
    static bool grab(xcb_connection_t* connection, xcb_window_t root, const std::set<xcb_keycode_t>& codes)
    {
        // All requests go out before any answer is awaited, which saves a round trip per grab: two
        // codes in four lock states make eight requests.
        std::vector<xcb_void_cookie_t> cookies;
        for (const xcb_keycode_t code : codes) {
            for (const quint16 locks : lockStates) {
                cookies.push_back(xcb_grab_key_checked(connection, 0, root, locks, code, XCB_GRAB_MODE_ASYNC,
                                                       XCB_GRAB_MODE_ASYNC));
            }
        }
        bool granted = true;
        // The loop goes on after a refusal so that every cookie is checked and every error freed.
        for (const xcb_void_cookie_t cookie : cookies) {
            if (xcb_generic_error_t* error = xcb_request_check(connection, cookie)) {
                granted = false;
                std::free(error);
            }
        }
        return granted;
    }

    static void ungrab(xcb_connection_t* connection, xcb_window_t root, const std::set<xcb_keycode_t>& codes)
    {
        for (const xcb_keycode_t code : codes) {
            for (const quint16 locks : lockStates) {
                xcb_ungrab_key(connection, code, root, locks);
            }
        }
        // Given back before the connection closes, so no press is lost to a dead grab.
        free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    }

private:
    void drainEvents()
    {
        bool escape = false;
        while (xcb_generic_event_t* event = xcb_poll_for_event(m_connection)) {
            // The top bit only marks events sent by another client, so it is masked off before
            // comparing.
            if ((event->response_type & 0x7f) == XCB_KEY_PRESS) {
                const auto* press = reinterpret_cast<xcb_key_press_event_t*>(event);
                escape = escape || m_codes.contains(press->detail);
            }
            std::free(event);
        }
        // Signalled after the queue is empty, so several presses read together give one signal and
        // no member is touched after it.
        if (escape) {
            emit escapePressed();
        }
    }

    xcb_connection_t* m_connection;
    xcb_window_t m_root;
    std::set<xcb_keycode_t> m_codes;
    QSocketNotifier* m_notifier = nullptr;
};

} // namespace

std::unique_ptr<EscapeKeyGrab> EscapeKeyGrab::create(QObject* parent)
{
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return nullptr;
    }
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    // With no screen the set stays empty, so the return below also keeps screen from being
    // dereferenced when null.
    std::set<xcb_keycode_t> codes = screen != nullptr ? escapeKeyCodes(connection) : std::set<xcb_keycode_t>{};
    if (codes.empty()) {
        xcb_disconnect(connection);
        return nullptr;
    }
    if (!X11EscapeKeyGrab::grab(connection, screen->root, codes)) {
        // Some combinations may have been granted before one was refused. Ungrabbing those that
        // this client does not hold has no effect.
        X11EscapeKeyGrab::ungrab(connection, screen->root, codes);
        xcb_disconnect(connection);
        return nullptr;
    }
    return std::unique_ptr<EscapeKeyGrab>(new X11EscapeKeyGrab(connection, screen->root, std::move(codes), parent));
}

} // namespace KestrunePlatform
