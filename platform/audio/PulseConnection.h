#pragma once

#include <QByteArray>
#include <QString>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

struct pa_context;
struct pa_stream;
struct pa_threaded_mainloop;

namespace KestrunePlatform {

// A connection to a sound server, run by a PulseAudio threaded main loop on a thread of its own.
// A stopped (SIGSTOPped) or wedged server answers nothing, so every wait here has a bound and
// can be cut short by interrupt(): no caller ever waits on the server without end. Callbacks
// run on the loop's thread under the loop's lock; hold a Lock to touch the context or its streams.
class PulseConnection {
public:
    using Clock = std::chrono::steady_clock;

    // Connects to `server` as PulseAudio names servers (empty for the user's) and waits until the
    // server has answered, at most until `deadline` or until `stop` is requested. Fails with a
    // lower-case reason.
    static std::expected<std::unique_ptr<PulseConnection>, QString>
    open(const char* threadName, const QByteArray& server, Clock::time_point deadline, std::stop_token stop = {});

    // Stops the loop's thread (without waiting for the server) and lets the connection go.
    ~PulseConnection();
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    pa_threaded_mainloop* loop() const { return m_loop; }
    pa_context* context() const { return m_context; }

    // Holds the loop's lock: no callback runs meanwhile. Never taken inside a callback.
    class Lock {
    public:
        explicit Lock(const PulseConnection& connection);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        pa_threaded_mainloop* m_loop;
    };

    // With the lock held: waits until `done` holds, the deadline passes or interrupt() is
    // called; whether `done` held. Callbacks that change what `done` reads must call wake().
    bool waitUntil(const std::function<bool()>& done, Clock::time_point deadline);
    // The same wait on any threaded loop with `context` on it, for those that run their own;
    // without interrupt().
    static bool waitUntil(pa_threaded_mainloop* loop, pa_context* context, const std::function<bool()>& done,
                          Clock::time_point deadline, const bool* interrupted = nullptr);
    // With the lock held: waits until `stream` (connected, on this context, with a state callback
    // that wakes) is ready or has failed, at most until `deadline`; nothing when it is ready, else
    // the lower-case reason.
    std::optional<QString> settle(pa_stream* stream, Clock::time_point deadline);
    // With the lock held, or from a callback: wakes the waits so they look again.
    void wake();
    // From any thread, without the lock: ends every wait, now and later, as failed.
    void interrupt();
    bool interrupted() const;

    // The server's last error as a lower-case text.
    QString error() const;

    // Stops the loop's thread; callbacks no longer run when it returns. Idempotent; never from a
    // callback.
    void stopLoop();

private:
    PulseConnection() = default;

    pa_threaded_mainloop* m_loop = nullptr;
    pa_context* m_context = nullptr;
    bool m_interrupted = false; // under the loop's lock
    bool m_loopStopped = false;
};

// The reason a server that gave no answer in time is reported with.
QString soundServerSilence();

} // namespace KestrunePlatform
