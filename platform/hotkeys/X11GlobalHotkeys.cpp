#include "platform/hotkeys/GlobalHotkeys.h"

#include <QMetaObject>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace KestrunePlatform {
namespace {

constexpr quint16 chordModifierBits =
    KeyChord::shiftMask | KeyChord::controlMask | KeyChord::altMask | KeyChord::superMask;

// The longest a chord's press keeps the keyboard and pointer held when the main thread does not
// get to it: past this, input goes on without waiting for the handlers.
constexpr auto holdLimit = std::chrono::milliseconds(1000);

struct Grab {
    std::vector<xcb_keycode_t> keycodes;
    quint16 modifiers = 0;
};

class X11GlobalHotkeys;

// The live services, for releaseHeldInput; main thread only.
std::vector<X11GlobalHotkeys*>& liveServices()
{
    static std::vector<X11GlobalHotkeys*> services;
    return services;
}

// Passive grabs on the root window. Requests are checked, so that a chord another client already
// holds comes back as BadAccess at once instead of as an asynchronous error later.
//
// The grabs are synchronous: a chord's press holds the keyboard and the pointer in the server
// until the handlers of `pressed` have run, so that a click made straight after the chord waits
// for what the chord opens (the capture overlay takes the button while its handler runs) instead
// of reaching the window beneath first; the input made meanwhile is then delivered in order,
// nothing is lost. Events are read on a thread of the service's own, which lets the input go on
// after `holdLimit` when the main thread has not handled the press by then.
class X11GlobalHotkeys final : public GlobalHotkeys {
public:
    explicit X11GlobalHotkeys(QObject* parent)
        : GlobalHotkeys(parent)
    {
        int screenNumber = 0;
        m_connection = xcb_connect(nullptr, &screenNumber);
        if (xcb_connection_has_error(m_connection) != 0) {
            return;
        }
        xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(m_connection));
        for (int i = 0; i < screenNumber && it.rem > 0; ++i) {
            xcb_screen_next(&it);
        }
        if (it.rem == 0) {
            return;
        }
        m_root = it.data->root;
        m_symbols = xcb_key_symbols_alloc(m_connection);
        readLockModifiers();
        m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        m_reader = std::thread([this] { read(); });
        liveServices().push_back(this);
    }

    // Ends whatever hold is on.
    void releaseHold() { letGo(currentHold()); }

    ~X11GlobalHotkeys() override
    {
        std::erase(liveServices(), this);
        if (m_reader.joinable()) {
            m_stopping = true;
            wakeReader();
            m_reader.join();
        }
        if (m_wake >= 0) {
            close(m_wake);
        }
        if (m_symbols != nullptr) {
            xcb_key_symbols_free(m_symbols);
        }
        xcb_disconnect(m_connection);
    }

    bool ready() const override { return m_symbols != nullptr; }

    int grab(quint32 identifier, KeyChord chord) override
    {
        if (!ready()) {
            return statusNoConnection;
        }
        if (m_grabs.contains(identifier)) {
            return statusIdentifierInUse;
        }
        Grab grab;
        grab.modifiers = chord.modifiers & chordModifierBits;
        if (xcb_keycode_t* codes = xcb_key_symbols_get_keycode(m_symbols, chord.keysym)) {
            for (xcb_keycode_t* code = codes; *code != XCB_NO_SYMBOL; ++code) {
                grab.keycodes.push_back(*code);
            }
            std::free(codes);
        }
        if (grab.keycodes.empty()) {
            return statusNoSuchKey;
        }
        std::vector<xcb_void_cookie_t> cookies;
        for (xcb_keycode_t code : grab.keycodes) {
            for (quint16 locks : lockVariants()) {
                cookies.push_back(xcb_grab_key_checked(m_connection, 1, m_root, grab.modifiers | locks, code,
                                                       XCB_GRAB_MODE_SYNC, XCB_GRAB_MODE_SYNC));
            }
        }
        const int status = firstError(cookies);
        if (status != 0) {
            // Some variants may have been taken before one was refused: give them all back.
            release(grab);
        } else {
            m_grabs.emplace(identifier, grab);
        }
        wakeReader();
        return status;
    }

    int ungrab(quint32 identifier) override
    {
        const auto found = m_grabs.find(identifier);
        if (found == m_grabs.end()) {
            return statusUnknownIdentifier;
        }
        const int status = release(found->second);
        m_grabs.erase(found);
        wakeReader();
        return status;
    }

private:
    std::vector<quint16> lockVariants() const
    {
        return {0, XCB_MOD_MASK_LOCK, m_numLockMask, quint16(XCB_MOD_MASK_LOCK | m_numLockMask)};
    }

    // Waits for every checked request; gives the first error's code, or 0.
    int firstError(const std::vector<xcb_void_cookie_t>& cookies)
    {
        int status = 0;
        for (const xcb_void_cookie_t& cookie : cookies) {
            if (xcb_generic_error_t* error = xcb_request_check(m_connection, cookie)) {
                if (status == 0) {
                    status = error->error_code;
                }
                std::free(error);
            }
        }
        return status;
    }

    int release(const Grab& grab)
    {
        std::vector<xcb_void_cookie_t> cookies;
        for (xcb_keycode_t code : grab.keycodes) {
            for (quint16 locks : lockVariants()) {
                cookies.push_back(xcb_ungrab_key_checked(m_connection, code, m_root, grab.modifiers | locks));
            }
        }
        const int status = firstError(cookies);
        return status;
    }

    // Num Lock sits on whichever modifier the keyboard map puts it (Mod2 almost always).
    void readLockModifiers()
    {
        m_numLockMask = XCB_MOD_MASK_2;
        xcb_keycode_t* numLockCodes = xcb_key_symbols_get_keycode(m_symbols, XKB_KEY_Num_Lock);
        xcb_get_modifier_mapping_reply_t* reply =
            xcb_get_modifier_mapping_reply(m_connection, xcb_get_modifier_mapping(m_connection), nullptr);
        if (reply != nullptr && numLockCodes != nullptr) {
            const xcb_keycode_t* map = xcb_get_modifier_mapping_keycodes(reply);
            const int perModifier = reply->keycodes_per_modifier;
            for (int modifier = 0; modifier < 8; ++modifier) {
                for (int i = 0; i < perModifier; ++i) {
                    const xcb_keycode_t code = map[modifier * perModifier + i];
                    for (xcb_keycode_t* n = numLockCodes; code != 0 && *n != XCB_NO_SYMBOL; ++n) {
                        if (*n == code) {
                            m_numLockMask = quint16(1u << modifier);
                        }
                    }
                }
            }
        }
        std::free(reply);
        std::free(numLockCodes);
    }

    // The reader thread: hands every event to the main thread, and lets held input go once the
    // hold has lasted `holdLimit`.
    void read()
    {
        pthread_setname_np(pthread_self(), "kestrune.hotkey");
        const int fd = xcb_get_file_descriptor(m_connection);
        while (!m_stopping && xcb_connection_has_error(m_connection) == 0) {
            while (xcb_generic_event_t* polled = xcb_poll_for_event(m_connection)) {
                std::shared_ptr<xcb_generic_event_t> event(polled, std::free);
                // 0 is no press's hold.
                quint64 hold = 0;
                if ((event->response_type & 0x7F) == XCB_KEY_PRESS) {
                    // The server holds the keyboard and the pointer from this press on.
                    std::lock_guard lock(m_holdMutex);
                    hold = ++m_hold;
                    m_holding = true;
                    m_holdEnds = std::chrono::steady_clock::now() + holdLimit;
                }
                QMetaObject::invokeMethod(
                    this,
                    [this, event, hold] {
                        handle(event.get());
                        // Handled: what was typed and clicked meanwhile goes on, in order.
                        letGo(hold);
                    },
                    Qt::QueuedConnection);
            }
            int timeout = -1;
            {
                std::lock_guard lock(m_holdMutex);
                if (m_holding) {
                    const auto left = std::chrono::ceil<std::chrono::milliseconds>(m_holdEnds
                                                                                  - std::chrono::steady_clock::now());
                    timeout = int(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
                }
            }
            pollfd fds[2] = {{fd, POLLIN, 0}, {m_wake, POLLIN, 0}};
            const int ready = poll(fds, m_wake >= 0 ? 2 : 1, timeout);
            if (ready == 0) {
                letGo(currentHold());
            } else if (ready > 0 && (fds[1].revents & POLLIN) != 0) {
                uint64_t count = 0;
                [[maybe_unused]] const ssize_t got = ::read(m_wake, &count, sizeof count);
            }
        }
        letGo(currentHold());
    }

    quint64 currentHold()
    {
        std::lock_guard lock(m_holdMutex);
        return m_hold;
    }

    // The main thread's checked requests may have read events off the socket into the
    // connection's queue, where the reader's poll would not see them: it looks again.
    void wakeReader()
    {
        const uint64_t one = 1;
        if (m_wake >= 0) {
            [[maybe_unused]] const ssize_t written = write(m_wake, &one, sizeof one);
        }
    }

    // Ends the hold of that press, once; a later press's hold is left alone.
    void letGo(quint64 hold)
    {
        std::lock_guard lock(m_holdMutex);
        if (m_holding && m_hold == hold) {
            m_holding = false;
            xcb_allow_events(m_connection, XCB_ALLOW_ASYNC_KEYBOARD, XCB_CURRENT_TIME);
            xcb_allow_events(m_connection, XCB_ALLOW_ASYNC_POINTER, XCB_CURRENT_TIME);
            xcb_flush(m_connection);
        }
    }

    // On the main thread, one event in the order the server sent it.
    void handle(xcb_generic_event_t* event)
    {
        const quint8 type = event->response_type & 0x7F;
        if (type == XCB_KEY_PRESS) {
            const auto* press = reinterpret_cast<xcb_key_press_event_t*>(event);
            if (isRepeat(press->detail, press->time)) {
                return;
            }
            std::vector<quint32> fired;
            const quint16 modifiers = press->state & chordModifierBits;
            for (const auto& [identifier, grab] : m_grabs) {
                if (grab.modifiers != modifiers) {
                    continue;
                }
                for (xcb_keycode_t code : grab.keycodes) {
                    if (code == press->detail) {
                        fired.push_back(identifier);
                    }
                }
            }
            // Emitted once the table is read: a handler may grab or ungrab.
            for (quint32 identifier : fired) {
                emit pressed(identifier);
            }
        } else if (type == XCB_KEY_RELEASE) {
            const auto* release = reinterpret_cast<xcb_key_release_event_t*>(event);
            m_lastRelease = {release->detail, release->time};
        } else if (type == XCB_MAPPING_NOTIFY) {
            xcb_refresh_keyboard_mapping(m_symbols, reinterpret_cast<xcb_mapping_notify_event_t*>(event));
        }
    }

    // A held key repeats, and the server sends each repeat as a release and a press bearing the
    // same time (this connection never asks for detectable auto-repeat). Such a press is not a new
    // press of the chord, which fires once however long it is held. Nothing is remembered about
    // keys being down, so a release delivered elsewhere cannot leave a chord stuck.
    bool isRepeat(xcb_keycode_t code, xcb_timestamp_t time) const
    {
        return m_lastRelease.first == code && m_lastRelease.second == time;
    }

    xcb_connection_t* m_connection = nullptr;
    xcb_window_t m_root = 0;
    xcb_key_symbols_t* m_symbols = nullptr;
    quint16 m_numLockMask = XCB_MOD_MASK_2;
    std::map<quint32, Grab> m_grabs;
    std::pair<xcb_keycode_t, xcb_timestamp_t> m_lastRelease{0, 0};

    int m_wake = -1;
    std::atomic<bool> m_stopping{false};
    std::thread m_reader;
    // The press whose hold is on, counted from the first; guarded by m_holdMutex, which also keeps
    // the two threads' letting go to one.
    std::mutex m_holdMutex;
    quint64 m_hold = 0;
    bool m_holding = false;
    std::chrono::steady_clock::time_point m_holdEnds;
};

} // namespace

void GlobalHotkeys::releaseHeldInput()
{
    for (X11GlobalHotkeys* service : liveServices()) {
        service->releaseHold();
    }
}

std::unique_ptr<GlobalHotkeys> GlobalHotkeys::createX11(QObject* parent)
{
    return std::make_unique<X11GlobalHotkeys>(parent);
}

} // namespace KestrunePlatform
