#include "platform/audio/SystemSoundStream.h"

#include "platform/audio/PulseConnection.h"
#include "platform/media/MonotonicClock.h"

#include <pulse/context.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>

#include <cmath>
#include <cstdint>
#include <mutex>
#include <optional>

namespace KestrunePlatform {

namespace {

constexpr int framesPerFragment = SystemSoundStream::sampleRate / 100;
constexpr int bytesPerFrame = SystemSoundStream::channels * 4;
// A count further than this from the server's timing is anchored anew.
constexpr double driftLimitSeconds = 0.05;
// The anchor moves to the mean of this many readings when it lies this far from it.
constexpr int settleBuffers = 50;
constexpr double settleThresholdSeconds = 0.002;
// How long a start that can be stopped waits for a server that does not answer: in effect, until
// it answers or the start is stopped.
constexpr std::chrono::milliseconds untilStopped = std::chrono::hours(24);

MediaTime seconds(double value)
{
    return MediaTime::fromSeconds(value, MonotonicClock::timescale);
}

} // namespace

// Everything but the stop's answer is touched only on the loop's thread or under its lock.
struct SystemSoundStream::State {
    pa_stream* stream = nullptr;
    BufferHandler onBuffer;
    FailureHandler onFailure;
    // start() has handed the stream out: only then is an end a failure to report.
    bool running = false;
    bool stopping = false;
    bool ended = false;
    std::optional<MediaTime> anchor;
    qint64 framesSinceAnchor = 0;
    // How far the server's timing lies from the count, summed over the buffers since the anchor
    // last moved.
    double deviationSum = 0;
    int deviationCount = 0;
    // Where the sound delivered so far ends, on the monotonic clock.
    std::optional<MediaTime> heardUntil;
    // A request for the server's timing is on its way.
    bool timingAsked = false;

    std::mutex stopMutex;
    std::optional<Stopped> stopped;

    // Last, so that it goes first: its loop calls into everything above, and letting the context
    // go ends the streams on it, which would call their callbacks once more.
    std::unique_ptr<PulseConnection> connection;

    ~State()
    {
        if (connection) {
            connection->stopLoop();
        }
        if (stream != nullptr) {
            // With the loop stopped nothing runs meanwhile; the stream lets go of this state
            // before the context (still holding it) ends it.
            detach();
            pa_stream_unref(stream);
        }
    }

    // Under the lock or with the loop stopped: no callback of the stream runs after this, and the
    // stream is disconnected.
    void detach()
    {
        pa_stream_set_read_callback(stream, nullptr, nullptr);
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) {
            pa_stream_disconnect(stream);
        }
    }

    void read();
    void end(const QString& reason);
    // The instant the sample at the stream's read index was heard, from the server's timing.
    MediaTime measuredInstant(MediaTime now) const;
};

AudioStreamDescription SystemSoundStream::format()
{
    return AudioStreamDescription::interleavedFloat32(sampleRate, channels);
}

MediaTime SystemSoundStream::State::measuredInstant(MediaTime now) const
{
    pa_usec_t latency = 0;
    int negative = 0;
    if (pa_stream_get_latency(stream, &latency, &negative) == 0) {
        // The stream's latency is how long ago the sample at the read index was heard; for a
        // monitor it is negative while the output has yet to play what it already handed over.
        return now - seconds((negative != 0 ? -1.0 : 1.0) * double(latency) / 1e6);
    }
    // No timing yet: everything waiting was heard before now, the first sample at least as long
    // ago as all of it lasts.
    return now - seconds(double(pa_stream_readable_size(stream)) / bytesPerFrame / sampleRate);
}

void SystemSoundStream::State::read()
{
    // The server's timing goes stale within a second (the output's latency changes as streams
    // come and go, by hundreds of milliseconds at the start), so it is asked for afresh all along.
    if (!timingAsked) {
        if (pa_operation* asking = pa_stream_update_timing_info(
                stream, [](pa_stream*, int, void* user) { static_cast<State*>(user)->timingAsked = false; }, this)) {
            timingAsked = true;
            pa_operation_unref(asking);
        }
    }
    const AudioStreamDescription description = format();
    while (!stopping && pa_stream_readable_size(stream) > 0) {
        const MediaTime measured = measuredInstant(MonotonicClock::now());
        const void* data = nullptr;
        std::size_t size = 0;
        if (pa_stream_peek(stream, &data, &size) < 0 || size == 0) {
            return;
        }
        const qint64 frames = qint64(size) / bytesPerFrame;
        MediaTime stamp = measured;
        if (anchor) {
            const MediaTime counted = *anchor + MediaTime::make(framesSinceAnchor, sampleRate);
            const double deviation = (measured - counted).seconds();
            if (std::fabs(deviation) <= driftLimitSeconds) {
                stamp = counted;
                // One reading of the timing is off by a few milliseconds either way, the first
                // ones by tens: the anchor follows their mean over half a second.
                deviationSum += deviation;
                if (++deviationCount == settleBuffers) {
                    const double mean = deviationSum / settleBuffers;
                    if (std::fabs(mean) >= settleThresholdSeconds) {
                        *anchor = *anchor + seconds(mean);
                    }
                    deviationSum = 0;
                    deviationCount = 0;
                }
            } else {
                anchor.reset();
            }
        }
        if (!anchor) {
            anchor = measured;
            framesSinceAnchor = 0;
            deviationSum = 0;
            deviationCount = 0;
        }
        // A hole (no data) still counts its frames, so the next buffer keeps its place in time.
        framesSinceAnchor += frames;
        if (data != nullptr && frames > 0 && onBuffer) {
            AudioSampleBuffer buffer;
            buffer.format = description;
            buffer.presentationTime = stamp;
            buffer.frameCount = frames;
            buffer.buffers = {QByteArray(static_cast<const char*>(data), qsizetype(frames * bytesPerFrame))};
            pa_stream_drop(stream);
            onBuffer(std::move(buffer));
        } else {
            pa_stream_drop(stream);
        }
        heardUntil = stamp + MediaTime::make(frames, sampleRate);
    }
    connection->wake();
}

void SystemSoundStream::State::end(const QString& reason)
{
    if (ended) {
        return;
    }
    ended = true;
    connection->wake();
    if (running && !stopping && onFailure) {
        onFailure(reason);
    }
}

std::expected<std::unique_ptr<SystemSoundStream>, QString>
SystemSoundStream::start(BufferHandler onBuffer, FailureHandler onFailure, const QByteArray& server, std::stop_token stop)
{
    const auto refused = [](const QString& reason) {
        return std::unexpected(QStringLiteral("the computer's audio could not be recorded (%1)").arg(reason));
    };
    const auto deadline = PulseConnection::Clock::now() + (stop.stop_possible() ? untilStopped : startLimit);
    auto connection = PulseConnection::open("kst.rec.audio", server, deadline, stop);
    if (!connection) {
        return refused(connection.error());
    }
    auto state = std::make_unique<State>();
    State* s = state.get();
    s->connection = std::move(*connection);
    // Declared after the state, so it is gone before the connection it interrupts.
    const std::stop_callback interrupting(stop, [c = s->connection.get()] { c->interrupt(); });
    s->onBuffer = std::move(onBuffer);
    s->onFailure = std::move(onFailure);

    const PulseConnection::Lock lock(*s->connection);
    pa_context* context = s->connection->context();
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, std::uint32_t(sampleRate), std::uint8_t(channels)};
    s->stream = pa_stream_new(context, "Screen recording", &spec, nullptr);
    if (s->stream == nullptr) {
        return refused(s->connection->error());
    }
    pa_stream_set_state_callback(
        s->stream,
        [](pa_stream* stream, void* user) {
            auto* st = static_cast<State*>(user);
            const pa_stream_state_t now = pa_stream_get_state(stream);
            if (now == PA_STREAM_FAILED || now == PA_STREAM_TERMINATED) {
                st->end(QStringLiteral("the computer's audio stopped (%1)").arg(st->connection->error()));
            }
            st->connection->wake();
        },
        s);
    pa_stream_set_read_callback(
        s->stream, [](pa_stream*, std::size_t, void* user) { static_cast<State*>(user)->read(); }, s);
    pa_buffer_attr attributes{};
    attributes.maxlength = std::uint32_t(-1);
    attributes.fragsize = std::uint32_t(framesPerFragment * bytesPerFrame);
    const auto flags =
        pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_INTERPOLATE_TIMING);
    if (pa_stream_connect_record(s->stream, "@DEFAULT_MONITOR@", &attributes, flags) < 0) {
        return refused(s->connection->error());
    }
    if (const auto reason = s->connection->settle(s->stream, deadline)) {
        return refused(stop.stop_requested() ? QStringLiteral("stopped before the sound server answered") : *reason);
    }
    s->running = true;
    return std::unique_ptr<SystemSoundStream>(new SystemSoundStream(std::move(state)));
}

SystemSoundStream::SystemSoundStream(std::unique_ptr<State> state)
    : m_state(std::move(state))
{
}

SystemSoundStream::~SystemSoundStream()
{
    stop();
}

SystemSoundStream::Stopped SystemSoundStream::stop()
{
    const std::lock_guard stopLock(m_state->stopMutex);
    if (m_state->stopped) {
        return *m_state->stopped;
    }
    State* s = m_state.get();
    Stopped stopped{MonotonicClock::now(), true};
    {
        const PulseConnection::Lock lock(*s->connection);
        // The sound heard up to the stop is still on its way from the server.
        stopped.serverAnswered = s->connection->waitUntil(
            [s, &stopped] { return s->ended || (s->heardUntil && *s->heardUntil >= stopped.time); },
            PulseConnection::Clock::now() + stopLimit);
        s->stopping = true;
        s->onBuffer = nullptr;
        s->onFailure = nullptr;
        s->detach();
    }
    s->connection->stopLoop();
    m_state->stopped = stopped;
    return stopped;
}

} // namespace KestrunePlatform
