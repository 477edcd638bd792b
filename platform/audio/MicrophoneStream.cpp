#include "platform/audio/MicrophoneStream.h"

#include "platform/audio/PulseConnection.h"
#include "platform/media/MonotonicClock.h"

#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/stream.h>
#include <pulse/subscribe.h>
#include <pulse/thread-mainloop.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>

namespace KestrunePlatform {

namespace {

constexpr int bytesPerFrame = MicrophoneStream::channels * 4;
constexpr int framesPerFragment = MicrophoneStream::sampleRate / 100;
// How long a start that can be stopped waits for a server that does not answer: in effect, until
// it answers or the start is stopped.
constexpr std::chrono::milliseconds untilStopped = std::chrono::hours(24);

QString serverError(pa_context* context)
{
    return QString::fromUtf8(pa_strerror(pa_context_errno(context))).toLower();
}

} // namespace

// Everything here is touched only on the loop's thread or under the loop's lock.
struct MicrophoneStream::State {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
    std::uint32_t sourceIndex = PA_INVALID_INDEX;
    bool sourceFound = false;
    bool sourceRemoved = false;
    bool stopping = false;
    bool reported = false;
    // The start was stopped before the server answered.
    bool interrupted = false;
    BufferHandler onBuffer;
    StopHandler onStop;
    std::optional<MediaTime> anchor;
    MediaTime connectedAt; // no sound of the stream is older than this
    qint64 framesSinceAnchor = 0;

    ~State()
    {
        if (loop != nullptr) {
            pa_threaded_mainloop_stop(loop);
        }
        // With the loop stopped nothing runs meanwhile. Letting the context go ends its stream,
        // which would call back into this state as it is torn down: the callbacks go first.
        if (stream != nullptr) {
            pa_stream_set_read_callback(stream, nullptr, nullptr);
            pa_stream_set_state_callback(stream, nullptr, nullptr);
            pa_stream_unref(stream);
        }
        if (context != nullptr) {
            pa_context_set_subscribe_callback(context, nullptr, nullptr);
            pa_context_set_state_callback(context, nullptr, nullptr);
            pa_context_disconnect(context);
            pa_context_unref(context);
        }
        if (loop != nullptr) {
            pa_threaded_mainloop_free(loop);
        }
    }

    // On the loop's thread: tells the first reason, unless stop() has begun.
    void report(const QString& reason)
    {
        if (stopping || reported) {
            return;
        }
        reported = true;
        if (onStop) {
            onStop(reason);
        }
    }

    void read();
    void streamFailed();
};

AudioStreamDescription MicrophoneStream::format()
{
    return AudioStreamDescription::interleavedFloat32(sampleRate, channels);
}

void MicrophoneStream::State::read()
{
    const void* data = nullptr;
    std::size_t size = 0;
    while (pa_stream_readable_size(stream) > 0) {
        if (pa_stream_peek(stream, &data, &size) < 0 || size == 0) {
            return;
        }
        const qint64 frames = qint64(size) / bytesPerFrame;
        // A hole (no data) still counts its frames, so the next buffer keeps its place in time.
        if (!anchor) {
            // Everything already waiting was heard before now: the first sample is at least as
            // old as all of it, and as old as the latency the server reports when it knows it.
            const double waiting = double(std::max(pa_stream_readable_size(stream), size)) / bytesPerFrame / sampleRate;
            pa_usec_t latency = 0;
            int negative = 0;
            const double reported = pa_stream_get_latency(stream, &latency, &negative) == 0 && negative == 0 ? double(latency) / 1e6 : 0.0;
            anchor = std::max(connectedAt, MonotonicClock::now() - MediaTime::fromSeconds(std::max(waiting, reported), MonotonicClock::timescale));
            framesSinceAnchor = 0;
        }
        // No sample is younger than the moment it is read: a source that hands out sound ahead
        // of time (a generator filling its whole buffer at once) moves the anchor back.
        const MediaTime now = MonotonicClock::now();
        const MediaTime end = *anchor + MediaTime::make(framesSinceAnchor + frames, sampleRate);
        if (end > now) {
            *anchor = *anchor - (end - now);
        }
        const MediaTime stamp = *anchor + MediaTime::make(framesSinceAnchor, sampleRate);
        framesSinceAnchor += frames;
        if (data != nullptr && frames > 0 && !stopping && onBuffer) {
            AudioSampleBuffer buffer;
            buffer.format = format();
            buffer.presentationTime = stamp;
            buffer.frameCount = frames;
            buffer.buffers = {QByteArray(static_cast<const char*>(data), qsizetype(frames * bytesPerFrame))};
            pa_stream_drop(stream);
            onBuffer(std::move(buffer));
        } else {
            pa_stream_drop(stream);
        }
    }
}

// The stream fails the moment its source goes, often before the subscription says so: ask the
// server whether the source still exists before naming the reason.
void MicrophoneStream::State::streamFailed()
{
    if (sourceRemoved) {
        report(QStringLiteral("the microphone was disconnected"));
        return;
    }
    const QString failure = QStringLiteral("the microphone stopped: ") + serverError(context);
    struct Ask {
        State* state;
        QString failure;
        bool found = false;
    };
    auto* ask = new Ask{this, failure};
    pa_operation* operation = pa_context_get_source_info_by_index(
        context, sourceIndex,
        [](pa_context*, const pa_source_info* info, int eol, void* user) {
            auto* a = static_cast<Ask*>(user);
            if (eol == 0 && info != nullptr) {
                a->found = true;
                return;
            }
            a->state->report(a->found && !a->state->sourceRemoved ? a->failure : QStringLiteral("the microphone was disconnected"));
            delete a;
        },
        ask);
    if (operation == nullptr) {
        delete ask;
        report(failure);
        return;
    }
    pa_operation_unref(operation);
}

std::expected<std::unique_ptr<MicrophoneStream>, QString>
MicrophoneStream::start(const QString& source, BufferHandler onBuffer, StopHandler onStop, const QByteArray& server,
                        std::stop_token stop)
{
    auto state = std::make_unique<State>();
    State* s = state.get();
    s->onBuffer = std::move(onBuffer);
    s->onStop = std::move(onStop);
    const auto openFailure = [](const QString& reason) {
        return std::unexpected(QStringLiteral("the microphone could not be opened: ") + reason);
    };

    s->loop = pa_threaded_mainloop_new();
    if (s->loop == nullptr) {
        return openFailure(QStringLiteral("no sound server loop"));
    }
    pa_threaded_mainloop_set_name(s->loop, "kst.rec.mic");
    s->context = pa_context_new(pa_threaded_mainloop_get_api(s->loop), "Kestrune");
    if (s->context == nullptr) {
        return openFailure(QStringLiteral("no sound server context"));
    }
    pa_context_set_state_callback(
        s->context,
        [](pa_context* context, void* user) {
            auto* st = static_cast<State*>(user);
            const pa_context_state_t now = pa_context_get_state(context);
            if (now == PA_CONTEXT_FAILED || now == PA_CONTEXT_TERMINATED) {
                const int error = pa_context_errno(context);
                st->report(error != PA_OK ? QStringLiteral("the microphone stopped: ") + serverError(context)
                                          : QStringLiteral("the session failed"));
            }
            pa_threaded_mainloop_signal(st->loop, 0);
        },
        s);
    if (pa_context_connect(s->context, server.isEmpty() ? nullptr : server.constData(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        return openFailure(serverError(s->context));
    }
    pa_threaded_mainloop_lock(s->loop);
    // Until the stream runs, failures are refusals, not stops.
    s->reported = true;
    struct Unlock {
        pa_threaded_mainloop* loop;
        ~Unlock() { pa_threaded_mainloop_unlock(loop); }
    };
    if (pa_threaded_mainloop_start(s->loop) < 0) {
        pa_threaded_mainloop_unlock(s->loop);
        return openFailure(QStringLiteral("the sound server loop did not start"));
    }
    // Declared after the state, so it is gone before the loop it wakes.
    const std::stop_callback interrupting(stop, [s] {
        pa_threaded_mainloop_lock(s->loop);
        s->interrupted = true;
        pa_threaded_mainloop_signal(s->loop, 0);
        pa_threaded_mainloop_unlock(s->loop);
    });
    {
        const Unlock unlock{s->loop};
        // A server that does not answer (stopped, wedged) fails the start instead of holding it,
        // unless the caller waits for it until it stops the start.
        const auto deadline = PulseConnection::Clock::now() + (stop.stop_possible() ? untilStopped : startLimit);
        const auto waitFor = [s, deadline](const std::function<bool()>& done) {
            return PulseConnection::waitUntil(s->loop, s->context, done, deadline, &s->interrupted);
        };
        const auto silence = [s] {
            return s->interrupted ? QStringLiteral("stopped before the sound server answered") : soundServerSilence();
        };
        if (!waitFor([s] {
                const pa_context_state_t now = pa_context_get_state(s->context);
                return now == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(now);
            })) {
            return openFailure(silence());
        }
        if (pa_context_get_state(s->context) != PA_CONTEXT_READY) {
            return openFailure(serverError(s->context));
        }

        // The source by its name; gone means it was unplugged since it was chosen.
        const QByteArray name = source.toUtf8();
        pa_operation* lookup = pa_context_get_source_info_by_name(
            s->context, name.constData(),
            [](pa_context*, const pa_source_info* info, int eol, void* user) {
                auto* st = static_cast<State*>(user);
                if (eol == 0 && info != nullptr) {
                    st->sourceFound = true;
                    st->sourceIndex = info->index;
                }
                pa_threaded_mainloop_signal(st->loop, 0);
            },
            s);
        const bool looked = lookup == nullptr || waitFor([lookup] { return pa_operation_get_state(lookup) != PA_OPERATION_RUNNING; });
        if (lookup != nullptr) {
            if (!looked) {
                pa_operation_cancel(lookup);
            }
            pa_operation_unref(lookup);
        }
        if (!looked) {
            return openFailure(silence());
        }
        if (!s->sourceFound) {
            return std::unexpected(QStringLiteral("the microphone is no longer connected"));
        }

        pa_context_set_subscribe_callback(
            s->context,
            [](pa_context*, pa_subscription_event_type_t type, std::uint32_t index, void* user) {
                auto* st = static_cast<State*>(user);
                if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SOURCE &&
                    (type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE && index == st->sourceIndex) {
                    st->sourceRemoved = true;
                    st->report(QStringLiteral("the microphone was disconnected"));
                }
            },
            s);
        if (pa_operation* subscribed = pa_context_subscribe(s->context, PA_SUBSCRIPTION_MASK_SOURCE, nullptr, nullptr)) {
            pa_operation_unref(subscribed);
        }

        const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, std::uint32_t(sampleRate), std::uint8_t(channels)};
        s->stream = pa_stream_new(s->context, "Microphone", &spec, nullptr);
        if (s->stream == nullptr) {
            return openFailure(serverError(s->context));
        }
        pa_stream_set_state_callback(
            s->stream,
            [](pa_stream* stream, void* user) {
                auto* st = static_cast<State*>(user);
                switch (pa_stream_get_state(stream)) {
                case PA_STREAM_FAILED:
                    st->streamFailed();
                    break;
                case PA_STREAM_TERMINATED:
                    st->report(QStringLiteral("the microphone stopped"));
                    break;
                default:
                    break;
                }
                pa_threaded_mainloop_signal(st->loop, 0);
            },
            s);
        pa_stream_set_read_callback(
            s->stream, [](pa_stream*, std::size_t, void* user) { static_cast<State*>(user)->read(); }, s);
        pa_buffer_attr attributes{};
        attributes.maxlength = std::uint32_t(-1);
        attributes.fragsize = std::uint32_t(framesPerFragment * bytesPerFrame);
        const auto flags = pa_stream_flags_t(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE |
                                             PA_STREAM_INTERPOLATE_TIMING);
        s->connectedAt = MonotonicClock::now();
        if (pa_stream_connect_record(s->stream, name.constData(), &attributes, flags) < 0) {
            return openFailure(serverError(s->context));
        }
        if (!waitFor([s] { return pa_stream_get_state(s->stream) != PA_STREAM_CREATING; })) {
            return openFailure(silence());
        }
        if (pa_stream_get_state(s->stream) != PA_STREAM_READY) {
            return std::unexpected(QStringLiteral("the microphone would not start"));
        }
        s->reported = false;
    }
    return std::unique_ptr<MicrophoneStream>(new MicrophoneStream(std::move(state)));
}

MicrophoneStream::MicrophoneStream(std::unique_ptr<State> state)
    : m_state(std::move(state))
{
}

MicrophoneStream::~MicrophoneStream()
{
    stop();
}

void MicrophoneStream::stop()
{
    if (m_state->loop == nullptr) {
        return;
    }
    // Callbacks run under the loop's lock, so holding it means no delivery is in progress.
    pa_threaded_mainloop_lock(m_state->loop);
    const bool first = !m_state->stopping;
    m_state->stopping = true;
    m_state->onBuffer = nullptr;
    m_state->onStop = nullptr;
    if (first && m_state->stream != nullptr) {
        pa_stream_set_read_callback(m_state->stream, nullptr, nullptr);
        pa_stream_set_state_callback(m_state->stream, nullptr, nullptr);
        pa_stream_disconnect(m_state->stream);
    }
    if (first) {
        pa_context_set_subscribe_callback(m_state->context, nullptr, nullptr);
        pa_context_set_state_callback(m_state->context, nullptr, nullptr);
    }
    pa_threaded_mainloop_unlock(m_state->loop);
    pa_threaded_mainloop_stop(m_state->loop);
}

} // namespace KestrunePlatform
