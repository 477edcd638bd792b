/*
 * Plays interleaved float samples through one PulseAudio playback stream, offering blocking calls
 * on top of PulseConnection's bounded waits. open() connects and settles the stream under a single
 * deadline; write() then copies samples over in pieces as the server makes room. The stream's
 * callbacks do no work beyond waking the waiting thread, which looks at the stream again under the
 * loop's lock. A stream that is no longer ready makes write() fail, while drain() and flush()
 * simply return.
 */
#include "platform/audio/SoundOutput.h"

#include "platform/audio/PulseConnection.h"

#include <pulse/operation.h>
#include <pulse/stream.h>

#include <algorithm>
#include <cstdint>
#include <optional>

namespace KestrunePlatform {
namespace {

constexpr int bytesPerFrame = SoundOutput::channels * 4;
// The server holds at most this much ahead of what is heard.
constexpr int bufferedFrames = SoundOutput::sampleRate / 10;

// Counts from the moment of the call: open() takes one deadline for both of its waits, while
// write() takes a new one for each piece.
PulseConnection::Clock::time_point answerDeadline(std::chrono::milliseconds extra = {})
{
    return PulseConnection::Clock::now() + SoundOutput::answerLimit + extra;
}

} // namespace

struct SoundOutput::State {
    std::unique_ptr<PulseConnection> connection;
    pa_stream* stream = nullptr;

    // Runs before the members are destroyed, so the connection is still there for the stream.
    // Without a stream, the connection's own destructor does all the cleanup.
    ~State()
    {
        if (stream != nullptr) {
            {
                const PulseConnection::Lock lock(*connection);
                // Cleared before disconnecting, since the state change would otherwise call back
                // into this object.
                pa_stream_set_state_callback(stream, nullptr, nullptr);
                pa_stream_set_write_callback(stream, nullptr, nullptr);
                pa_stream_disconnect(stream);
            }
            // Outside the block above, because the loop's thread cannot be joined while the lock
            // is held.
            connection->stopLoop();
            pa_stream_unref(stream);
        }
    }

    // Under the lock: why the stream cannot be written to, if it cannot.
    std::optional<QString> broken() const
    {
        if (pa_stream_get_state(stream) == PA_STREAM_READY) {
            return std::nullopt;
        }
        return connection->error();
    }
};

std::expected<std::unique_ptr<SoundOutput>, QString> SoundOutput::open(const QString& purpose, const QByteArray& server,
                                                                       std::stop_token stop)
{
    const auto failed = [](const QString& reason) {
        return std::unexpected(QStringLiteral("no sound server answered (%1)").arg(reason));
    };
    const auto deadline = answerDeadline();
    auto connection = PulseConnection::open("kst.sound.out", server, deadline, stop);
    if (!connection) {
        return failed(connection.error());
    }
    auto state = std::make_unique<State>();
    State* s = state.get();
    s->connection = std::move(*connection);
    // The order of state, callback and lock matters: on leaving, the lock is released first, then
    // a running interrupt() is waited for, and only then can a failed start destroy the state,
    // whose destructor takes the lock itself.
    const std::stop_callback interrupting(stop, [s] { s->connection->interrupt(); });
    const PulseConnection::Lock lock(*s->connection);
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, std::uint32_t(sampleRate), std::uint8_t(channels)};
    const QByteArray name = purpose.toUtf8();
    s->stream = pa_stream_new(s->connection->context(), name.constData(), &spec, nullptr);
    if (s->stream == nullptr) {
        return failed(s->connection->error());
    }
    const auto wake = [](pa_stream*, void* user) { static_cast<State*>(user)->connection->wake(); };
    pa_stream_set_state_callback(s->stream, wake, s);
    // Called when the server can take more data; the size is ignored because write() asks for the
    // current one itself.
    pa_stream_set_write_callback(
        s->stream, [](pa_stream*, std::size_t, void* user) { static_cast<State*>(user)->connection->wake(); }, s);
    pa_buffer_attr attributes{};
    // The largest unsigned value leaves a setting to the server; only the target length is chosen
    // here.
    attributes.maxlength = std::uint32_t(-1);
    // 4800 frames of 8 bytes make 38400 bytes, a tenth of a second.
    attributes.tlength = std::uint32_t(bufferedFrames * bytesPerFrame);
    attributes.prebuf = std::uint32_t(-1);
    attributes.minreq = std::uint32_t(-1);
    attributes.fragsize = std::uint32_t(-1);
    if (pa_stream_connect_playback(s->stream, nullptr, &attributes, PA_STREAM_ADJUST_LATENCY, nullptr, nullptr) < 0) {
        return failed(s->connection->error());
    }
    // The deadline is the one the connection used, so time spent connecting is taken off this
    // wait.
    if (const auto reason = s->connection->settle(s->stream, deadline)) {
        return failed(*reason);
    }
    return std::unique_ptr<SoundOutput>(new SoundOutput(std::move(state)));
}

SoundOutput::SoundOutput(std::unique_ptr<State> state) : m_state(std::move(state)) {}

SoundOutput::~SoundOutput() = default;

std::expected<void, QString> SoundOutput::write(const float* samples, qint64 frames)
{
    const auto failed = [](const QString& reason) {
        return std::unexpected(QStringLiteral("the sound could not be played (%1)").arg(reason));
    };
    State* s = m_state.get();
    const PulseConnection::Lock lock(*s->connection);
    const auto* bytes = reinterpret_cast<const char*>(samples);
    // Zero frames skip the loop and succeed without looking at the stream.
    std::size_t remaining = std::size_t(frames) * bytesPerFrame;
    while (remaining > 0) {
        // A broken stream ends the wait too, so its reason is reported without sitting out the
        // deadline.
        const bool room = s->connection->waitUntil(
            [s] { return s->broken() || pa_stream_writable_size(s->stream) > 0; }, answerDeadline());
        if (!room) {
            // interrupted() takes the lock again on this thread, which works because the loop's
            // lock is recursive.
            return failed(s->connection->interrupted() ? QStringLiteral("stopped") : soundServerSilence());
        }
        if (const auto reason = s->broken()) {
            return failed(*reason);
        }
        // With room for 38400 bytes, a write of 10000 frames (80000 bytes) sends 38400 first and
        // keeps 41600 for later rounds.
        const std::size_t chunk = std::min(remaining, pa_stream_writable_size(s->stream));
        // With no free callback given, PulseAudio copies the bytes, so the caller may reuse its
        // samples after the return. Pieces sent before a failure stay queued.
        if (pa_stream_write(s->stream, bytes, chunk, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
            return failed(s->connection->error());
        }
        bytes += chunk;
        remaining -= chunk;
    }
    return {};
}

void SoundOutput::drain()
{
    State* s = m_state.get();
    const PulseConnection::Lock lock(*s->connection);
    if (s->broken()) {
        return;
    }
    pa_operation* draining = pa_stream_drain(
        s->stream, [](pa_stream*, int, void* user) { static_cast<State*>(user)->connection->wake(); }, s);
    if (draining == nullptr) {
        return;
    }
    // 1000 * 4800 / 48000 gives 100 ms, so the drain may take 2.1 seconds in all.
    const auto queued = std::chrono::milliseconds(1000 * bufferedFrames / sampleRate);
    s->connection->waitUntil([draining] { return pa_operation_get_state(draining) != PA_OPERATION_RUNNING; },
                             answerDeadline(queued));
    if (pa_operation_get_state(draining) == PA_OPERATION_RUNNING) {
        // Cancelled so that a late answer does not call back with a state that may be gone by
        // then.
        pa_operation_cancel(draining);
    }
    pa_operation_unref(draining);
}

void SoundOutput::flush()
{
    State* s = m_state.get();
    const PulseConnection::Lock lock(*s->connection);
    if (s->broken()) {
        return;
    }
    if (pa_operation* flushing = pa_stream_flush(s->stream, nullptr, nullptr)) {
        // Gives up only this reference; the request still goes out, and its answer is not waited
        // for.
        pa_operation_unref(flushing);
    }
}

void SoundOutput::interrupt()
{
    // Can get in during a write() or drain() on another thread, because their waits release the
    // lock while asleep.
    m_state->connection->interrupt();
}

} // namespace KestrunePlatform
