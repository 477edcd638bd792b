#include "platform/x11/StoppedInput.h"

#include "platform/log/SystemLog.h"
#include "platform/x11/XcbReply.h"
#include "platform/x11/XcbScreen.h"

#include <xcb/xcb.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

namespace KestrunePlatform {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How often the watch wakes, and how much later than due a wake must come to mark a stop: far more
// than a thread of a loaded machine waits for its turn. The time the thread waited for a processor
// meanwhile does not count: a machine kept busy by other work delays a wake, but nothing stopped.
constexpr milliseconds wakeEvery(25);
constexpr milliseconds shortestStop(StoppedInput::shortestStopMilliseconds);
// How often the server's clock is read again (against drift), and how long its reading may take
// to count: the stamp lies somewhere within it.
constexpr milliseconds readClockEvery(2000);
constexpr milliseconds widestReading(50);
// The longest a question waits for the watch's thread to catch up with a stop just ended. Questions
// come on the hot-key service's thread too, which must not be kept from reading the next chord.
constexpr milliseconds catchUpLimit(100);
constexpr size_t keptStops = 16;

struct Stop {
    Clock::time_point from;
    Clock::time_point to;
    bool holds(Clock::time_point at) const { return from <= at && at <= to; }
};

// The server's clock read once: `serverTime` was stamped between `sent` and `read`.
struct ClockReading {
    xcb_timestamp_t serverTime = 0;
    Clock::time_point sent;
    Clock::time_point read;

    // When, on this process's clock, the server's clock showed `time` (32-bit milliseconds, wrapping).
    Clock::time_point at(xcb_timestamp_t time) const
    {
        return sent + (read - sent) / 2 + milliseconds(qint32(time - serverTime));
    }
};

// How long, in all, the calling thread has waited for a processor since it started (the kernel's
// scheduler statistics); none where the kernel does not keep them.
std::optional<std::chrono::nanoseconds> waitedForProcessor(int schedstat)
{
    char text[128];
    if (schedstat < 0 || lseek(schedstat, 0, SEEK_SET) != 0) {
        return std::nullopt;
    }
    const ssize_t got = read(schedstat, text, sizeof text - 1);
    if (got <= 0) {
        return std::nullopt;
    }
    text[got] = '\0';
    unsigned long long running = 0;
    unsigned long long waiting = 0;
    if (std::sscanf(text, "%llu %llu", &running, &waiting) != 2) {
        return std::nullopt;
    }
    return std::chrono::nanoseconds(waiting);
}

class Watcher {
public:
    // Never destroyed: a question may come in while the process exits.
    static Watcher& shared()
    {
        static auto* watcher = new Watcher;
        return *watcher;
    }

    void hold()
    {
        std::lock_guard lock(m_mutex);
        if (m_holders++ > 0) {
            return;
        }
        m_running = true;
        // Started once and never joined: a watch ends without waiting on anything (the display
        // included), and the thread then sleeps until the next watch.
        if (!m_thread.joinable()) {
            m_thread = std::thread([this] { run(); });
        }
        m_woke.notify_all();
    }

    void release()
    {
        std::lock_guard lock(m_mutex);
        if (--m_holders == 0) {
            m_running = false;
        }
    }

    bool madeWhileStopped(xcb_timestamp_t time)
    {
        std::unique_lock lock(m_mutex);
        const auto behind = [this] {
            return m_running
                   && (!m_ticking || Clock::now() - m_lastWake > shortestStop || (!m_noDisplay && !m_reading));
        };
        if (behind()) {
            m_woke.wait_for(lock, catchUpLimit, [&] { return !behind(); });
        }
        if (!m_reading) {
            return false;
        }
        const Clock::time_point made = m_reading->at(time);
        if (std::any_of(m_stops.begin(), m_stops.end(), [made](const Stop& stop) { return stop.holds(made); })) {
            return true;
        }
        // A stop the watch's thread has not woken from yet.
        const Clock::time_point now = Clock::now();
        return m_running && m_ticking && now - m_lastWake > shortestStop && Stop{m_lastWake, now}.holds(made);
    }

private:
    Watcher() = default;

    void connect()
    {
        int screenNumber = 0;
        m_connection = xcb_connect(nullptr, &screenNumber);
        const xcb_screen_t* screen =
            xcb_connection_has_error(m_connection) == 0 ? xcbScreen(m_connection, screenNumber) : nullptr;
        if (screen == nullptr) {
            xcb_disconnect(m_connection);
            m_connection = nullptr;
            SystemLog::write(u"x11", QStringLiteral("no display to read the time of input from, so input made while "
                                                    "Kestrune was stopped is not told apart"));
            return;
        }
        // An unmapped window of the connection's own, whose property events carry the server's time.
        m_clock = xcb_generate_id(m_connection);
        const uint32_t values[] = {1, XCB_EVENT_MASK_PROPERTY_CHANGE};
        xcb_create_window(m_connection, XCB_COPY_FROM_PARENT, m_clock, screen->root, -1, -1, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT,
                          XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
        m_clockAtom = internAtom(m_connection, "_KESTRUNE_STOP_CLOCK");
        if (m_clockAtom == XCB_ATOM_NONE) {
            m_clockAtom = XCB_ATOM_WM_NAME;
        }
        xcb_flush(m_connection);
    }

    // The watch's thread: wakes every `wakeEvery`, notes a wake that came late as a stop, and reads
    // the server's clock now and then.
    void run()
    {
        pthread_setname_np(pthread_self(), "kestrune.stops");
        const int schedstat = open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
        std::optional<std::chrono::nanoseconds> waited = waitedForProcessor(schedstat);
        if (!m_connection && !m_noDisplay) {
            connect();
            std::lock_guard lock(m_mutex);
            m_noDisplay = m_connection == nullptr;
            m_woke.notify_all();
        }
        // Readings asked and answered: the server answers them in order, so only the answer to the
        // latest one asked is timed by it.
        quint64 asked = 0;
        quint64 answered = 0;
        Clock::time_point sent;
        for (;;) {
            bool readClock = false;
            {
                std::unique_lock lock(m_mutex);
                if (!m_running) {
                    m_ticking = false;
                    m_woke.wait(lock, [this] { return m_running; });
                }
                // The first wake of a watch only starts the count: a thread slow to get going is
                // no stop.
                const Clock::time_point now = Clock::now();
                const std::optional<std::chrono::nanoseconds> waitedNow = waitedForProcessor(schedstat);
                const std::chrono::nanoseconds waitedMeanwhile =
                    waited && waitedNow ? *waitedNow - *waited : std::chrono::nanoseconds(0);
                waited = waitedNow;
                if (m_ticking && now - m_lastWake - waitedMeanwhile > shortestStop) {
                    m_stops.push_back({m_lastWake, now});
                    if (m_stops.size() > keptStops) {
                        m_stops.pop_front();
                    }
                }
                m_ticking = true;
                m_lastWake = now;
                readClock = m_connection && xcb_connection_has_error(m_connection) == 0 && answered == asked
                            && (!m_reading || now - m_reading->read >= readClockEvery);
                m_woke.notify_all();
            }
            if (readClock) {
                sent = Clock::now();
                // A zero-length append changes nothing but makes the server stamp a property event.
                xcb_change_property(m_connection, XCB_PROP_MODE_APPEND, m_clock, m_clockAtom, XCB_ATOM_STRING, 8, 0,
                                    nullptr);
                xcb_flush(m_connection);
                ++asked;
            }
            while (xcb_generic_event_t* event = m_connection ? xcb_poll_for_event(m_connection) : nullptr) {
                const auto* property = reinterpret_cast<xcb_property_notify_event_t*>(event);
                if ((event->response_type & 0x7F) == XCB_PROPERTY_NOTIFY && property->window == m_clock) {
                    const Clock::time_point read = Clock::now();
                    // A reading that took long (the process stopped meanwhile) says little.
                    if (++answered == asked && read - sent <= widestReading) {
                        std::lock_guard lock(m_mutex);
                        m_reading = ClockReading{property->time, sent, read};
                        m_woke.notify_all();
                    }
                }
                std::free(event);
            }
            if (m_connection && xcb_connection_has_error(m_connection) == 0) {
                pollfd fd{xcb_get_file_descriptor(m_connection), POLLIN, 0};
                poll(&fd, 1, int(wakeEvery.count()));
            } else {
                std::this_thread::sleep_for(wakeEvery);
            }
        }
    }

    std::thread m_thread;
    // Used by the watch's thread only.
    xcb_connection_t* m_connection = nullptr;
    xcb_window_t m_clock = 0;
    xcb_atom_t m_clockAtom = XCB_ATOM_NONE;

    std::mutex m_mutex;
    std::condition_variable m_woke;
    int m_holders = 0;
    // A watch is held: the thread wakes every `wakeEvery`, else it sleeps. Ticking: it has woken
    // at least once since, at `m_lastWake`.
    bool m_running = false;
    bool m_ticking = false;
    bool m_noDisplay = false;
    Clock::time_point m_lastWake;
    std::deque<Stop> m_stops;
    std::optional<ClockReading> m_reading;
};

} // namespace

StoppedInput::Watch::Watch() { Watcher::shared().hold(); }

StoppedInput::Watch::~Watch() { Watcher::shared().release(); }

bool StoppedInput::madeWhileStopped(quint32 serverTime) { return Watcher::shared().madeWhileStopped(serverTime); }

} // namespace KestrunePlatform
