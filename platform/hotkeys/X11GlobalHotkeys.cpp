#include "platform/hotkeys/GlobalHotkeys.h"

#include <QSocketNotifier>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <cstdlib>
#include <map>
#include <utility>
#include <vector>

namespace KestrunePlatform {
namespace {

constexpr quint16 chordModifierBits =
    KeyChord::shiftMask | KeyChord::controlMask | KeyChord::altMask | KeyChord::superMask;

struct Grab {
    std::vector<xcb_keycode_t> keycodes;
    quint16 modifiers = 0;
};

// Passive grabs on the root window. Requests are checked, so that a chord another client already
// holds comes back as BadAccess at once instead of as an asynchronous error later.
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
        m_notifier = new QSocketNotifier(xcb_get_file_descriptor(m_connection), QSocketNotifier::Read, this);
        connect(m_notifier, &QSocketNotifier::activated, this, [this] { drainEvents(); });
    }

    ~X11GlobalHotkeys() override
    {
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
                                                       XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
            }
        }
        const int status = firstError(cookies);
        if (status != 0) {
            // Some variants may have been taken before one was refused: give them all back.
            release(grab);
        } else {
            m_grabs.emplace(identifier, grab);
        }
        drainEvents();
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

    void drainEvents()
    {
        std::vector<quint32> fired;
        while (xcb_generic_event_t* event = xcb_poll_for_event(m_connection)) {
            const quint8 type = event->response_type & 0x7F;
            if (type == XCB_KEY_PRESS) {
                const auto* press = reinterpret_cast<xcb_key_press_event_t*>(event);
                if (!isRepeat(press->detail, press->time)) {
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
                }
            } else if (type == XCB_KEY_RELEASE) {
                const auto* release = reinterpret_cast<xcb_key_release_event_t*>(event);
                m_lastRelease = {release->detail, release->time};
            } else if (type == XCB_MAPPING_NOTIFY) {
                xcb_refresh_keyboard_mapping(m_symbols, reinterpret_cast<xcb_mapping_notify_event_t*>(event));
            }
            std::free(event);
        }
        // Emitted after the queue is drained: a handler may grab or ungrab, which reads replies.
        for (quint32 identifier : fired) {
            emit pressed(identifier);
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
    QSocketNotifier* m_notifier = nullptr;
    std::map<quint32, Grab> m_grabs;
    std::pair<xcb_keycode_t, xcb_timestamp_t> m_lastRelease{0, 0};
};

} // namespace

std::unique_ptr<GlobalHotkeys> GlobalHotkeys::createX11(QObject* parent)
{
    return std::make_unique<X11GlobalHotkeys>(parent);
}

} // namespace KestrunePlatform
