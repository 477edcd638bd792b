/*
 * Runs a PulseAudio context on its own loop thread and turns the server's asynchronous answers
 * into blocking waits with a bound. open() sets up loop and context, starts the thread, then waits
 * for the context to settle. State callbacks only signal the loop; the waiting thread wakes and
 * tests its condition again under the loop's lock, which also guards the interrupt flag. Teardown
 * stops the thread first, so the context and the loop can then be released without the lock.
 */
#include "platform/audio/PulseConnection.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/rtclock.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>

#include <algorithm>

namespace KestrunePlatform {

QString soundServerSilence()
{
    return QStringLiteral("the sound server did not answer");
}

std::expected<std::unique_ptr<PulseConnection>, QString>
PulseConnection::open(const char* threadName, const QByteArray& server, Clock::time_point deadline, std::stop_token stop)
{
    std::unique_ptr<PulseConnection> connection(new PulseConnection);
    PulseConnection* c = connection.get();
    c->m_loop = pa_threaded_mainloop_new();
    if (c->m_loop == nullptr) {
        return std::unexpected(QStringLiteral("no sound server loop"));
    }
    pa_threaded_mainloop_set_name(c->m_loop, threadName);
    c->m_context = pa_context_new(pa_threaded_mainloop_get_api(c->m_loop), "Kestrune");
    if (c->m_context == nullptr) {
        return std::unexpected(QStringLiteral("no sound server context"));
    }
    // Set before the thread starts, so no state change is missed and the setup needs no lock.
    pa_context_set_state_callback(
        c->m_context, [](pa_context*, void* user) { static_cast<PulseConnection*>(user)->wake(); }, c);
    if (pa_context_connect(c->m_context, server.isEmpty() ? nullptr : server.constData(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        return std::unexpected(c->error());
    }
    if (pa_threaded_mainloop_start(c->m_loop) < 0) {
        // Marks the loop as stopped so that the destructor does not try to stop a thread that
        // never ran.
        c->m_loopStopped = true;
        return std::unexpected(QStringLiteral("the sound server loop did not start"));
    }
    // Declared before the lock, so it is destroyed after the lock is released: its destructor
    // waits for a running interrupt(), which itself needs the lock.
    const std::stop_callback interrupting(stop, [c] { c->interrupt(); });
    const Lock lock(*c);
    const bool settled = c->waitUntil(
        [c] {
            // A failed or terminated context also ends the wait, so a refusal is reported at once
            // instead of at the deadline.
            const pa_context_state_t state = pa_context_get_state(c->m_context);
            return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
        },
        deadline);
    if (!settled) {
        return std::unexpected(soundServerSilence());
    }
    if (pa_context_get_state(c->m_context) != PA_CONTEXT_READY) {
        return std::unexpected(c->error());
    }
    return connection;
}

PulseConnection::~PulseConnection()
{
    stopLoop();
    if (m_context != nullptr) {
        // Disconnecting changes the context's state, which would otherwise call back into this
        // half-destroyed object.
        pa_context_set_state_callback(m_context, nullptr, nullptr);
        pa_context_disconnect(m_context);
        pa_context_unref(m_context);
    }
    if (m_loop != nullptr) {
        pa_threaded_mainloop_free(m_loop);
    }
}

PulseConnection::Lock::Lock(const PulseConnection& connection) : m_loop(connection.m_loop)
{
    pa_threaded_mainloop_lock(m_loop);
}

PulseConnection::Lock::~Lock()
{
    pa_threaded_mainloop_unlock(m_loop);
}

bool PulseConnection::waitUntil(const std::function<bool()>& done, Clock::time_point deadline)
{
    return waitUntil(m_loop, m_context, done, deadline, &m_interrupted);
}

// The condition is tested before the limits, so one that already holds succeeds even after the
// deadline or an interrupt.
bool PulseConnection::waitUntil(pa_threaded_mainloop* loop, pa_context* context, const std::function<bool()>& done,
                                Clock::time_point deadline, const bool* interrupted)
{
    // An alarm on the loop wakes the wait at the deadline, since the loop's own wait has no bound.
    struct Alarm {
        pa_threaded_mainloop* loop;
        bool rang = false;
    } alarm{loop};
    const auto remaining = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    // A deadline already past is clamped to zero, so the alarm is due immediately.
    pa_time_event* event = pa_context_rttime_new(
        context, pa_rtclock_now() + pa_usec_t(std::max<qint64>(0, remaining.count())),
        [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* user) {
            auto* a = static_cast<Alarm*>(user);
            a->rang = true;
            pa_threaded_mainloop_signal(a->loop, 0);
        },
        &alarm);
    bool result = false;
    for (;;) {
        if (done()) {
            result = true;
            break;
        }
        // Without an alarm event nothing would end the sleep at the deadline, so the wait gives up
        // after one test.
        if ((interrupted != nullptr && *interrupted) || alarm.rang || event == nullptr || Clock::now() >= deadline) {
            break;
        }
        // Releases the lock while asleep, which lets callbacks and interrupt() in, and holds it
        // again on return. Any signal can end it, hence the loop.
        pa_threaded_mainloop_wait(loop);
    }
    if (event != nullptr) {
        // The event points at the alarm on this stack frame, so it must be gone before returning.
        pa_threaded_mainloop_get_api(loop)->time_free(event);
    }
    return result;
}

std::optional<QString> PulseConnection::settle(pa_stream* stream, Clock::time_point deadline)
{
    const bool settled = waitUntil(
        [stream] {
            const pa_stream_state_t now = pa_stream_get_state(stream);
            return now == PA_STREAM_READY || !PA_STREAM_IS_GOOD(now);
        },
        deadline);
    if (!settled) {
        return soundServerSilence();
    }
    if (pa_stream_get_state(stream) != PA_STREAM_READY) {
        return error();
    }
    return std::nullopt;
}

void PulseConnection::wake()
{
    pa_threaded_mainloop_signal(m_loop, 0);
}

void PulseConnection::interrupt()
{
    const Lock lock(*this);
    // Nothing here clears the flag again, so later waits also fail unless their condition already
    // holds.
    m_interrupted = true;
    wake();
}

bool PulseConnection::interrupted() const
{
    const Lock lock(*this);
    return m_interrupted;
}

QString PulseConnection::error() const
{
    return QString::fromUtf8(pa_strerror(pa_context_errno(m_context))).toLower();
}

void PulseConnection::stopLoop()
{
    // Call it without the lock: stopping joins the loop's thread, which may need the lock to
    // finish.
    if (m_loop != nullptr && !m_loopStopped) {
        m_loopStopped = true;
        pa_threaded_mainloop_stop(m_loop);
    }
}

} // namespace KestrunePlatform
