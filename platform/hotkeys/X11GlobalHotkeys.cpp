#include "platform/hotkeys/GlobalHotkeys.h"

#include "platform/log/SystemLog.h"

#include <QSocketNotifier>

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
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace KestrunePlatform {
namespace {

constexpr quint16 chordModifierBits =
    KeyChord::shiftMask | KeyChord::controlMask | KeyChord::altMask | KeyChord::superMask;

// The longest the pointer stays held after a marked chord's press when nothing takes it, and how
// long after the chord (on the X server's clock) a press is still kept for what the chord opens.
constexpr auto holdLimit = std::chrono::milliseconds(1000);
// The longest a kept press waits for what the chord opens, when the interface thread is busy.
constexpr auto keptPressLimit = std::chrono::milliseconds(10000);
// How much later than it was made a press may be read and still be kept: one read later than that
// sat unread while the process was stopped (or starved), and its user has long moved on.
constexpr auto readLagLimit = std::chrono::milliseconds(500);
// The longest a reading of the server's clock waits for the service's thread.
constexpr auto serverTimeWait = std::chrono::milliseconds(250);

struct Grab {
    std::vector<xcb_keycode_t> keycodes;
    quint16 modifiers = 0;
};

// The pointer held after a marked chord's press, shared by the service's thread, the main thread
// and the grab handed out by takeHeldPointer (which may outlive the service). Every field but
// `callMutex` is guarded by `mutex`; the handler runs with `callMutex` held and `mutex` free, so
// that it may stop the hold, and a grab being destroyed waits on `callMutex` for a call under way.
struct PointerHold {
    ~PointerHold()
    {
        if (wake >= 0) {
            close(wake);
        }
    }

    // Wakes the service's thread to act on what was asked here.
    void wakeReader() const
    {
        const uint64_t one = 1;
        if (wake >= 0) {
            [[maybe_unused]] const ssize_t written = write(wake, &one, sizeof one);
        }
    }

    const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::mutex mutex;
    std::mutex callMutex;
    std::condition_variable clockChanged;

    // The pointer grab is on; counted from the first, so a grab handed out never ends a later one.
    bool held = false;
    quint64 generation = 0;
    bool taken = false;
    bool dropAsked = false;
    std::chrono::steady_clock::time_point deadline;
    // The chord's press on the server's clock, and when this process read it (on its own clock,
    // and on the server's once the reading asked for then comes back: 0 until it does).
    xcb_timestamp_t chordTime = 0;
    std::chrono::steady_clock::time_point chordRead;
    xcb_timestamp_t chordReadServer = 0;
    bool chordClockAsked = false;
    // A press made within `holdLimit` of the chord is kept: the hold then waits for what the chord
    // opens past `deadline`, up to `keptDeadline`.
    bool pressKept = false;
    std::chrono::steady_clock::time_point keptDeadline;
    // What the primary button did before the hold was taken, and, once taken, its handler.
    std::vector<PrimaryButtonGrab::Event> pending;
    PrimaryButtonGrab::Handler handler;

    // The server's clock: the latest time read, and how many readings were asked, sent and
    // answered.
    quint64 lastTime = 0;
    quint64 clockAsked = 0;
    quint64 clockSent = 0;
    quint64 clockAnswered = 0;
    // The service's thread has ended: nothing more is read.
    bool finished = false;
};

// Events the service's thread read for the main thread, handed over without allocating on the
// way. The thread must never wait on the heap's locks: a thread of the process that holds one (a
// scan at idle priority, on a loaded machine) can keep it for a good part of a second, and a
// chord read that late grabs the pointer after the click made just after it.
class Handover {
public:
    struct Item {
        // The event as the server sent it; core events, the only kind this connection gets, fit.
        xcb_generic_event_t event{};
        // A key press: the hold its read started (0 for none), to let go once it is handled.
        bool keyPress = false;
        quint64 hold = 0;
    };

    Handover() { m_items.reserve(reserved); }

    ~Handover()
    {
        if (m_wake >= 0) {
            close(m_wake);
        }
    }

    int wake() const { return m_wake; }

    // The service's thread: keeps the item and wakes the main thread.
    void post(const Item& item)
    {
        {
            std::lock_guard lock(m_mutex);
            m_items.push_back(item);
        }
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = write(m_wake, &one, sizeof one);
    }

    // The main thread, once woken: clears the wake.
    void woken() const
    {
        uint64_t count = 0;
        [[maybe_unused]] const ssize_t got = read(m_wake, &count, sizeof count);
    }

    // The main thread: the oldest item posted and not yet taken. One at a time, so that a handler
    // that runs a nested event loop still sees the later ones in order.
    std::optional<Item> next()
    {
        std::lock_guard lock(m_mutex);
        if (m_items.empty()) {
            return std::nullopt;
        }
        const Item item = m_items.front();
        m_items.erase(m_items.begin());
        return item;
    }

private:
    static constexpr std::size_t reserved = 256;
    const int m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::mutex m_mutex;
    std::vector<Item> m_items;
};

// Fills the calling thread's own cache of small heap blocks with blocks of the sizes xcb takes
// for every event and reply it reads (and for the list entries that carry them). Freed on the same
// thread, they come back to that cache, and reading takes no lock of the heap's.
void stockSmallBlocks()
{
    constexpr int perSize = 7;
    void* blocks[2 * perSize];
    for (int i = 0; i < perSize; ++i) {
        blocks[2 * i] = std::malloc(16);
        blocks[2 * i + 1] = std::malloc(40);
    }
    for (void* block : blocks) {
        std::free(block);
    }
}

// The held pointer as takeHeldPointer hands it out.
class TakenPointer final : public PrimaryButtonGrab {
public:
    TakenPointer(std::shared_ptr<PointerHold> hold, quint64 generation)
        : m_hold(std::move(hold))
        , m_generation(generation)
    {
    }

    ~TakenPointer() override
    {
        stop();
        // No call of the handler is under way once the call lock is had, and none starts after.
        std::lock_guard call(m_hold->callMutex);
        std::lock_guard lock(m_hold->mutex);
        if (m_hold->generation == m_generation) {
            m_hold->handler = nullptr;
            m_hold->pending.clear();
        }
    }

    void stop() override
    {
        std::lock_guard lock(m_hold->mutex);
        if (m_hold->held && m_hold->generation == m_generation) {
            m_hold->dropAsked = true;
            m_hold->wakeReader();
        }
    }

    quint64 serverTime() override
    {
        std::unique_lock lock(m_hold->mutex);
        const quint64 asked = ++m_hold->clockAsked;
        if (!m_hold->finished) {
            m_hold->wakeReader();
            m_hold->clockChanged.wait_for(lock, serverTimeWait,
                                          [&] { return m_hold->finished || m_hold->clockAnswered >= asked; });
        }
        return m_hold->lastTime;
    }

private:
    std::shared_ptr<PointerHold> m_hold;
    quint64 m_generation;
};

class X11GlobalHotkeys;

// The live services, for takeHeldPointer; main thread only.
std::vector<X11GlobalHotkeys*>& liveServices()
{
    static std::vector<X11GlobalHotkeys*> services;
    return services;
}

// Passive grabs on the root window. Requests are checked, so that a chord another client already
// holds comes back as BadAccess at once instead of as an asynchronous error later.
//
// The keyboard is never frozen: the server never waits for this process to let typing go on, so a
// stopped, hung or swapped-out Kestrune cannot take the desktop's keyboard. Events are read on a
// thread of the service's own. What a marked chord opens still gets the click made straight after
// it: the chord's key grab freezes the pointer from the moment it activates (the server queues the
// pointer's events), and that thread, as soon as it reads the chord's press, grabs the pointer
// (asynchronously) and only then lets the queued events go on, so they come to it; it keeps the
// primary button's events for takeHeldPointer. The freeze ends by itself when the chord's key is
// let go, so a stopped Kestrune holds the pointer no longer than the key is held down; a press
// made after the key is let go and before the thread read the chord reaches the window beneath.
class X11GlobalHotkeys final : public GlobalHotkeys {
public:
    explicit X11GlobalHotkeys(QObject* parent)
        : GlobalHotkeys(parent)
        , m_hold(std::make_shared<PointerHold>())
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
        // An unmapped window of the connection's own, whose property events carry the server's
        // time for serverTime.
        m_clock = xcb_generate_id(m_connection);
        const uint32_t values[] = {1, XCB_EVENT_MASK_PROPERTY_CHANGE};
        xcb_create_window(m_connection, XCB_COPY_FROM_PARENT, m_clock, m_root, -1, -1, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT,
                          XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
        xcb_flush(m_connection);
        m_handed = new QSocketNotifier(m_handover.wake(), QSocketNotifier::Read, this);
        connect(m_handed, &QSocketNotifier::activated, this, [this] { handleHanded(); });
        m_hold->pending.reserve(64);
        m_reader = std::thread([this] { read(); });
        liveServices().push_back(this);
    }

    ~X11GlobalHotkeys() override
    {
        std::erase(liveServices(), this);
        if (m_reader.joinable()) {
            m_stopping = true;
            m_hold->wakeReader();
            m_reader.join();
        }
        // Before the hand-over's wake closes.
        delete m_handed;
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
                                                       pointerMode(identifier), XCB_GRAB_MODE_ASYNC));
            }
        }
        const int status = firstError(cookies);
        if (status != 0) {
            // Some variants may have been taken before one was refused: give them all back.
            release(grab);
        } else {
            m_grabs.emplace(identifier, grab);
            publishHoldingChords();
        }
        m_hold->wakeReader();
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
        publishHoldingChords();
        m_hold->wakeReader();
        return status;
    }

    void setHoldsPointer(quint32 identifier, bool holds) override
    {
        const quint8 before = pointerMode(identifier);
        if (holds) {
            m_holding.insert(identifier);
        } else {
            m_holding.erase(identifier);
        }
        publishHoldingChords();
        // A chord already grabbed is grabbed again with the pointer mode it now needs (a client's
        // grab of the same combination replaces its own).
        const auto found = m_grabs.find(identifier);
        if (found != m_grabs.end() && pointerMode(identifier) != before) {
            std::vector<xcb_void_cookie_t> cookies;
            for (xcb_keycode_t code : found->second.keycodes) {
                for (quint16 locks : lockVariants()) {
                    cookies.push_back(xcb_grab_key_checked(m_connection, 1, m_root, found->second.modifiers | locks,
                                                           code, pointerMode(identifier), XCB_GRAB_MODE_ASYNC));
                }
            }
            firstError(cookies);
        }
    }

    // Hands the pointer held since a marked chord's press to the handler, when it is held and
    // nothing took it yet.
    std::unique_ptr<PrimaryButtonGrab> take(PrimaryButtonGrab::Handler handler)
    {
        std::lock_guard lock(m_hold->mutex);
        if (!m_hold->held || m_hold->taken || m_hold->dropAsked) {
            return nullptr;
        }
        m_hold->taken = true;
        m_hold->handler = std::move(handler);
        // The events kept so far go to the handler on the service's thread, in order before any later one.
        m_hold->wakeReader();
        return std::make_unique<TakenPointer>(m_hold, m_hold->generation);
    }

private:
    // A marked chord's press freezes the pointer until the service's thread has grabbed it (or the
    // key is let go); any other chord leaves the pointer alone.
    quint8 pointerMode(quint32 identifier) const
    {
        return m_holding.contains(identifier) ? XCB_GRAB_MODE_SYNC : XCB_GRAB_MODE_ASYNC;
    }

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

    // The keys and modifiers of the grabbed marked chords, for the service's thread.
    void publishHoldingChords()
    {
        std::set<std::pair<xcb_keycode_t, quint16>> chords;
        for (const auto& [identifier, grab] : m_grabs) {
            if (m_holding.contains(identifier)) {
                for (xcb_keycode_t code : grab.keycodes) {
                    chords.emplace(code, grab.modifiers);
                }
            }
        }
        std::lock_guard lock(m_holdingChordsMutex);
        m_holdingChords = std::move(chords);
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

    // The service's thread: holds the pointer at a marked chord's press, keeps or hands on the
    // primary button's events, answers clock readings, lets the hold go when asked or when it has
    // lasted `holdLimit` untaken, and hands every other event to the main thread.
    void read()
    {
        pthread_setname_np(pthread_self(), "kestrune.hotkey");
        stockSmallBlocks();
        const int fd = xcb_get_file_descriptor(m_connection);
        while (!m_stopping && xcb_connection_has_error(m_connection) == 0) {
            while (xcb_generic_event_t* polled = xcb_poll_for_event(m_connection)) {
                // Copied and freed here, so that xcb's next block comes from this thread's cache.
                Handover::Item item;
                std::memcpy(&item.event, polled, sizeof item.event);
                std::free(polled);
                if (!readOnThisThread(item)) {
                    m_handover.post(item);
                }
            }
            deliverPending();
            const int timeout = serveHold();
            pollfd fds[2] = {{fd, POLLIN, 0}, {m_hold->wake, POLLIN, 0}};
            const int ready = poll(fds, m_hold->wake >= 0 ? 2 : 1, timeout);
            if (ready > 0 && (fds[1].revents & POLLIN) != 0) {
                uint64_t count = 0;
                [[maybe_unused]] const ssize_t got = ::read(m_hold->wake, &count, sizeof count);
            }
        }
        std::lock_guard lock(m_hold->mutex);
        if (m_hold->held) {
            dropHold();
        }
        m_hold->finished = true;
        m_hold->clockChanged.notify_all();
    }

    // Handles an event the main thread never sees, or a key press the main thread gets with its
    // hold; false for an event the main thread is to get as it is.
    bool readOnThisThread(Handover::Item& item)
    {
        xcb_generic_event_t* event = &item.event;
        switch (event->response_type & 0x7F) {
        case XCB_KEY_PRESS: {
            const auto* press = reinterpret_cast<xcb_key_press_event_t*>(event);
            const bool repeat = m_readerLastRelease == std::pair(press->detail, press->time);
            item.keyPress = true;
            item.hold = repeat ? 0 : holdPointerFor(press);
            // The pointer's events queued since a marked chord's grab froze it go on now: to the
            // hold when it was had, else where they would have gone. Nothing when not frozen.
            xcb_allow_events(m_connection, XCB_ALLOW_ASYNC_POINTER, XCB_CURRENT_TIME);
            xcb_flush(m_connection);
            m_handover.post(item);
            return true;
        }
        case XCB_KEY_RELEASE: {
            const auto* release = reinterpret_cast<xcb_key_release_event_t*>(event);
            m_readerLastRelease = {release->detail, release->time};
            return false;
        }
        case XCB_BUTTON_PRESS:
        case XCB_BUTTON_RELEASE: {
            // The pointer grab's: only the primary button's presses and releases count.
            const auto* button = reinterpret_cast<xcb_button_press_event_t*>(event);
            if (button->detail == XCB_BUTTON_INDEX_1) {
                const bool press = (event->response_type & 0x7F) == XCB_BUTTON_PRESS;
                pointerEvent({press ? PrimaryButtonGrab::Kind::press : PrimaryButtonGrab::Kind::release, button->time,
                              QPoint(button->root_x, button->root_y)});
            }
            return true;
        }
        case XCB_MOTION_NOTIFY: {
            const auto* motion = reinterpret_cast<xcb_motion_notify_event_t*>(event);
            if (motion->state & XCB_BUTTON_MASK_1) {
                pointerEvent({PrimaryButtonGrab::Kind::drag, motion->time, QPoint(motion->root_x, motion->root_y)});
            }
            return true;
        }
        case XCB_PROPERTY_NOTIFY: {
            const auto* property = reinterpret_cast<xcb_property_notify_event_t*>(event);
            std::lock_guard lock(m_hold->mutex);
            m_hold->lastTime = std::max<quint64>(m_hold->lastTime, property->time);
            if (m_hold->chordClockAsked) {
                m_hold->chordClockAsked = false;
                m_hold->chordReadServer = property->time;
            }
            m_hold->clockAnswered = m_hold->clockSent;
            m_hold->clockChanged.notify_all();
            return true;
        }
        default:
            return false;
        }
    }

    // Grabs the pointer for a marked chord's press; gives the hold's number, or 0 when the press is
    // not a marked chord's or the pointer could not be had (another client holds it: the press
    // made next goes wherever that client's grab sends it).
    quint64 holdPointerFor(const xcb_key_press_event_t* press)
    {
        {
            std::lock_guard lock(m_holdingChordsMutex);
            if (!m_holdingChords.contains({press->detail, quint16(press->state & chordModifierBits)})) {
                return 0;
            }
        }
        {
            std::lock_guard lock(m_hold->mutex);
            if (m_hold->held) {
                // Still held for an earlier chord: this one's handler settles it.
                return m_hold->generation;
            }
        }
        // The server's clock now, read with a zero-length append: its event comes before any the
        // pointer's freeze kept back, and tells how late the chord was read.
        {
            std::lock_guard lock(m_hold->mutex);
            m_hold->chordClockAsked = true;
            m_hold->chordReadServer = 0;
        }
        xcb_change_property(m_connection, XCB_PROP_MODE_APPEND, m_clock, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, 0,
                            nullptr);
        const uint16_t mask =
            XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_BUTTON_1_MOTION;
        xcb_grab_pointer_reply_t* reply = xcb_grab_pointer_reply(
            m_connection,
            xcb_grab_pointer(m_connection, 0, m_root, mask, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, XCB_NONE,
                             XCB_NONE, XCB_CURRENT_TIME),
            nullptr);
        const bool granted = reply != nullptr && reply->status == XCB_GRAB_STATUS_SUCCESS;
        std::free(reply);
        if (!granted) {
            return 0;
        }
        std::lock_guard lock(m_hold->mutex);
        m_hold->held = true;
        m_hold->taken = false;
        m_hold->dropAsked = false;
        m_hold->pending.clear();
        m_hold->handler = nullptr;
        m_hold->chordTime = press->time;
        m_hold->chordRead = std::chrono::steady_clock::now();
        m_hold->deadline = m_hold->chordRead + holdLimit;
        m_hold->pressKept = false;
        return ++m_hold->generation;
    }

    // One event of the primary button under the hold: kept until the hold is taken, then handed
    // on. A press the handler passes cannot go to the window beneath any more: the hold ends. So
    // does a press made too long after the chord, or read too long after it was made: it is
    // dropped, never taken for a gesture on the overlay.
    void pointerEvent(const PrimaryButtonGrab::Event& event)
    {
        QString dropped;
        {
            std::lock_guard lock(m_hold->mutex);
            m_hold->lastTime = std::max(m_hold->lastTime, event.time);
            if (!m_hold->held || m_hold->dropAsked) {
                return;
            }
            if (event.kind == PrimaryButtonGrab::Kind::press) {
                dropped = staleness(event);
                if (!dropped.isEmpty()) {
                    m_hold->dropAsked = true;
                } else if (!m_hold->pressKept) {
                    m_hold->pressKept = true;
                    m_hold->keptDeadline = std::chrono::steady_clock::now() + keptPressLimit;
                }
            }
            if (dropped.isEmpty()) {
                m_hold->pending.push_back(event);
            }
        }
        if (!dropped.isEmpty()) {
            SystemLog::write(u"hotkeys", dropped);
            return;
        }
        deliverPending();
    }

    // With the hold's lock held: why a press is not to be kept for what the chord opens, or
    // nothing. Times are the server's (32-bit milliseconds, wrapping), so the press is judged by
    // when it was made, not by when this process got to read it. A press the pointer's freeze kept
    // back while the chord went unread is read as late as the chord was.
    QString staleness(const PrimaryButtonGrab::Event& press) const
    {
        const auto sinceChord = std::chrono::milliseconds(quint32(xcb_timestamp_t(press.time) - m_hold->chordTime));
        if (sinceChord > holdLimit) {
            return QStringLiteral("press %1 ms after the hot key dropped").arg(sinceChord.count());
        }
        const xcb_timestamp_t readAt = m_hold->chordReadServer != 0 ? m_hold->chordReadServer : m_hold->chordTime;
        const auto sinceRead = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now()
                                                                                     - m_hold->chordRead);
        const auto lag = sinceRead - std::chrono::milliseconds(qint32(xcb_timestamp_t(press.time) - readAt));
        if (lag > readLagLimit) {
            return QStringLiteral("press %1 ms after the hot key read %2 ms late, dropped")
                .arg(sinceChord.count())
                .arg(lag.count());
        }
        return {};
    }

    // Hands what was kept to the handler of a taken hold, in order.
    void deliverPending()
    {
        std::lock_guard call(m_hold->callMutex);
        for (;;) {
            PrimaryButtonGrab::Event event;
            PrimaryButtonGrab::Handler handler;
            {
                std::lock_guard lock(m_hold->mutex);
                if (!m_hold->held || !m_hold->taken || !m_hold->handler || m_hold->pending.empty()
                    || m_hold->dropAsked) {
                    return;
                }
                event = m_hold->pending.front();
                m_hold->pending.erase(m_hold->pending.begin());
                handler = m_hold->handler;
            }
            const bool swallowed = handler(event);
            if (event.kind == PrimaryButtonGrab::Kind::press && !swallowed) {
                std::lock_guard lock(m_hold->mutex);
                m_hold->dropAsked = true;
            }
        }
    }

    // Acts on what was asked of the hold; gives how long poll may wait before the hold is due to
    // be let go (-1: no bound).
    int serveHold()
    {
        std::lock_guard lock(m_hold->mutex);
        if (m_hold->clockAsked > m_hold->clockSent) {
            // A zero-length append changes nothing but makes the server stamp a property event,
            // which comes after every event sent to this connection so far.
            xcb_change_property(m_connection, XCB_PROP_MODE_APPEND, m_clock, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, 0,
                                nullptr);
            m_hold->clockSent = m_hold->clockAsked;
        }
        int timeout = -1;
        if (m_hold->held) {
            // Untaken, the hold lasts a second; with a press kept in that second, until what the
            // chord opens takes it (however busy the interface thread), within reason.
            const auto until = m_hold->pressKept ? m_hold->keptDeadline : m_hold->deadline;
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (m_hold->dropAsked || (!m_hold->taken && left.count() <= 0)) {
                dropHold();
            } else if (!m_hold->taken) {
                timeout = int(left.count());
            }
        }
        xcb_flush(m_connection);
        return timeout;
    }

    // With the hold's lock held.
    void dropHold()
    {
        xcb_ungrab_pointer(m_connection, XCB_CURRENT_TIME);
        xcb_flush(m_connection);
        m_hold->held = false;
        m_hold->taken = false;
        m_hold->dropAsked = false;
        m_hold->pressKept = false;
        m_hold->pending.clear();
        m_hold->handler = nullptr;
    }

    // On the main thread once a marked chord's press is handled: a hold nothing took is let go.
    void letGoUntaken(quint64 hold)
    {
        if (hold == 0) {
            return;
        }
        std::lock_guard lock(m_hold->mutex);
        if (m_hold->held && m_hold->generation == hold && !m_hold->taken) {
            m_hold->dropAsked = true;
            m_hold->wakeReader();
        }
    }

    // On the main thread: what the service's thread handed over, in the order the server sent it.
    void handleHanded()
    {
        m_handover.woken();
        while (std::optional<Handover::Item> item = m_handover.next()) {
            handle(&item->event);
            if (item->keyPress) {
                // Handled: a hold nothing took lets the pointer go now.
                letGoUntaken(item->hold);
            }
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
    xcb_window_t m_clock = 0;
    xcb_key_symbols_t* m_symbols = nullptr;
    quint16 m_numLockMask = XCB_MOD_MASK_2;
    std::map<quint32, Grab> m_grabs;
    std::set<quint32> m_holding;
    std::pair<xcb_keycode_t, xcb_timestamp_t> m_lastRelease{0, 0};

    std::shared_ptr<PointerHold> m_hold;
    Handover m_handover;
    QSocketNotifier* m_handed = nullptr;
    std::atomic<bool> m_stopping{false};
    std::thread m_reader;
    // The reader's own: the last key release it read, and the marked chords' keys and modifiers
    // (written by the main thread under the mutex).
    std::pair<xcb_keycode_t, xcb_timestamp_t> m_readerLastRelease{0, 0};
    std::mutex m_holdingChordsMutex;
    std::set<std::pair<xcb_keycode_t, quint16>> m_holdingChords;
};

} // namespace

std::unique_ptr<PrimaryButtonGrab> GlobalHotkeys::takeHeldPointer(PrimaryButtonGrab::Handler handler)
{
    for (X11GlobalHotkeys* service : liveServices()) {
        if (auto taken = service->take(handler)) {
            return taken;
        }
    }
    return nullptr;
}

std::unique_ptr<GlobalHotkeys> GlobalHotkeys::createX11(QObject* parent)
{
    return std::make_unique<X11GlobalHotkeys>(parent);
}

} // namespace KestrunePlatform
