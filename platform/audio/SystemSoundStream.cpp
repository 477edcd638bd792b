#include "platform/audio/SystemSoundStream.h"

#include "platform/media/MonotonicClock.h"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <pthread.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

namespace KestrunePlatform {

namespace {

constexpr int framesPerRead = SystemSoundStream::sampleRate / 100;
constexpr int bytesPerFrame = SystemSoundStream::channels * 4;
// A stamp further than this from the clock is taken anew from the clock.
constexpr double driftLimitSeconds = 0.05;

} // namespace

struct SystemSoundStream::State {
    pa_simple* connection = nullptr;
    std::thread thread;
    std::atomic<bool> stopping{false};
    std::mutex stopMutex;
    std::optional<MediaTime> stopTime;
    BufferHandler onBuffer;
    FailureHandler onFailure;

    ~State()
    {
        if (connection != nullptr) {
            pa_simple_free(connection);
        }
    }

    void run();
};

AudioStreamDescription SystemSoundStream::format()
{
    return AudioStreamDescription::interleavedFloat32(sampleRate, channels);
}

std::expected<std::unique_ptr<SystemSoundStream>, QString>
SystemSoundStream::start(BufferHandler onBuffer, FailureHandler onFailure, const QByteArray& server)
{
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, std::uint32_t(sampleRate), std::uint8_t(channels)};
    pa_buffer_attr attributes{};
    attributes.maxlength = std::uint32_t(-1);
    attributes.fragsize = std::uint32_t(framesPerRead * bytesPerFrame);
    int error = 0;
    pa_simple* connection = pa_simple_new(server.isEmpty() ? nullptr : server.constData(), "Kestrune", PA_STREAM_RECORD,
                                          "@DEFAULT_MONITOR@", "Screen recording", &spec, nullptr, &attributes, &error);
    if (connection == nullptr) {
        return std::unexpected(QStringLiteral("the computer's audio could not be recorded (%1)")
                                   .arg(QString::fromUtf8(pa_strerror(error)).toLower()));
    }
    auto state = std::make_shared<State>();
    state->connection = connection;
    state->onBuffer = std::move(onBuffer);
    state->onFailure = std::move(onFailure);
    state->thread = std::thread([s = state.get()] { s->run(); });
    return std::unique_ptr<SystemSoundStream>(new SystemSoundStream(std::move(state)));
}

SystemSoundStream::SystemSoundStream(std::shared_ptr<State> state)
    : m_state(std::move(state))
{
}

SystemSoundStream::~SystemSoundStream()
{
    stop();
}

MediaTime SystemSoundStream::stop()
{
    const std::lock_guard lock(m_state->stopMutex);
    if (!m_state->stopTime) {
        m_state->stopTime = MonotonicClock::now();
        m_state->stopping = true;
        // A read returns within one buffer's time while the server streams.
        if (m_state->thread.joinable()) {
            m_state->thread.join();
        }
    }
    return *m_state->stopTime;
}

void SystemSoundStream::State::run()
{
    pthread_setname_np(pthread_self(), "kst.rec.audio");
    const AudioStreamDescription description = format();
    std::optional<MediaTime> anchor;
    qint64 framesSinceAnchor = 0;
    while (!stopping.load()) {
        QByteArray bytes(framesPerRead * bytesPerFrame, Qt::Uninitialized);
        int error = 0;
        if (pa_simple_read(connection, bytes.data(), std::size_t(bytes.size()), &error) < 0) {
            if (!stopping.load() && onFailure) {
                onFailure(QStringLiteral("the computer's audio stopped (%1)").arg(QString::fromUtf8(pa_strerror(error)).toLower()));
            }
            return;
        }
        // The first sample of this buffer was heard its own length plus the server's latency ago.
        const pa_usec_t latency = pa_simple_get_latency(connection, &error);
        const double heardAgo = double(framesPerRead) / sampleRate + double(latency == pa_usec_t(-1) ? 0 : latency) / 1e6;
        const MediaTime measured = MonotonicClock::now() - MediaTime::fromSeconds(heardAgo, MonotonicClock::timescale);
        MediaTime stamp = measured;
        if (anchor) {
            const MediaTime counted = *anchor + MediaTime::make(framesSinceAnchor, sampleRate);
            if (std::fabs((counted - measured).seconds()) <= driftLimitSeconds) {
                stamp = counted;
            } else {
                anchor.reset();
            }
        }
        if (!anchor) {
            anchor = measured;
            framesSinceAnchor = 0;
        }
        framesSinceAnchor += framesPerRead;

        AudioSampleBuffer buffer;
        buffer.format = description;
        buffer.presentationTime = stamp;
        buffer.frameCount = framesPerRead;
        buffer.buffers = {bytes};
        if (onBuffer) {
            onBuffer(std::move(buffer));
        }
    }
}

} // namespace KestrunePlatform
