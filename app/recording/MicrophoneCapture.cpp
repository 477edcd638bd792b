/*
 * Records a microphone through a feed that delivers buffers on its own threads. The capture passes
 * each accepted buffer to the movie writer, then measures its level to report silence. One mutex
 * guards the phase, which decides whether a buffer or an ending still counts, while a watchdog
 * thread ends the capture when buffers stop coming. Writer calls, event callbacks and thread joins
 * happen outside that mutex, because they may wait or lead back into the capture.
 */
#include "app/recording/MicrophoneCapture.h"

#include "kit/media/AudioLevel.h"

#include <pthread.h>

namespace Kestrune {

using KestruneKit::RecordingAudioSource;

PulseMicrophoneFeed::PulseMicrophoneFeed(QString deviceID, QByteArray server)
    : m_deviceID(std::move(deviceID))
    , m_server(std::move(server))
{
}

std::expected<void, MicrophoneRefusal> PulseMicrophoneFeed::start(Deliver deliver, Stopped stopped)
{
    // The stop token lets stop() break off this wait from another thread; no lock is held
    // meanwhile.
    auto stream = KestrunePlatform::MicrophoneStream::start(
        m_deviceID, [deliver = std::move(deliver)](const KestrunePlatform::AudioSampleBuffer& buffer) { deliver(buffer); },
        std::move(stopped), m_server, m_stopping.get_token());
    if (!stream) {
        return std::unexpected(MicrophoneRefusal{stream.error()});
    }
    // stop() requests the stop before it takes this lock, so either the request is seen here or
    // stop() finds the stored stream.
    const std::lock_guard lock(m_lock);
    if (m_stopping.stop_requested()) {
        // Stopped while the server answered: the stream goes here, stopped, and delivers nothing.
        return std::unexpected(MicrophoneRefusal{QStringLiteral("the microphone was stopped as it started")});
    }
    m_stream = std::move(*stream);
    return {};
}

void PulseMicrophoneFeed::stop()
{
    m_stopping.request_stop();
    std::unique_ptr<KestrunePlatform::MicrophoneStream> stream;
    {
        const std::lock_guard lock(m_lock);
        stream = std::move(m_stream);
    }
    // Stopped outside the lock, as this may wait for a delivery in progress.
    if (stream) {
        stream->stop();
    }
}

// A ticking thread that a cancel wakes at once; shared with its thread, so the capture may let
// it go from the thread itself.
struct MicrophoneCapture::Watchdog {
    struct Control {
        std::mutex lock;
        std::condition_variable wake;
        bool cancelled = false;
    };
    // The thread holds its own reference, so the lock and flag outlive this struct when the thread
    // is detached.
    std::shared_ptr<Control> control = std::make_shared<Control>();
    std::thread thread;
};

std::shared_ptr<MicrophoneCapture> MicrophoneCapture::create(std::shared_ptr<MicrophoneFeed> feed, std::shared_ptr<Writer> writer,
                                                             EventHandler onEvent)
{
    return std::shared_ptr<MicrophoneCapture>(new MicrophoneCapture(std::move(feed), std::move(writer), std::move(onEvent)));
}

MicrophoneCapture::MicrophoneCapture(std::shared_ptr<MicrophoneFeed> feed, std::shared_ptr<Writer> writer, EventHandler onEvent)
    : m_feed(std::move(feed))
    , m_writer(std::move(writer))
    , m_onEvent(std::move(onEvent))
{
}

MicrophoneCapture::~MicrophoneCapture()
{
    // The watchdog's temporary reference can be the last one, so this may run on the watchdog
    // thread; cancel() handles that case.
    cancel(std::move(m_watchdog));
}

std::expected<MicrophoneDevice, MicrophoneRefusal>
MicrophoneCapture::authorizationRefusal(const std::optional<QString>& deviceID, MicrophoneAuthorization status,
                                        const MicrophoneDiscovery& devices)
{
    switch (status) {
    case MicrophoneAuthorization::notDetermined:
        return std::unexpected(MicrophoneRefusal{QStringLiteral("Kestrune has not been allowed to use the microphone yet")});
    case MicrophoneAuthorization::authorized:
        break;
    default:
        return std::unexpected(MicrophoneRefusal{QStringLiteral("Kestrune is not allowed to use the microphone")});
    }
    // A chosen device that is no longer found falls through to the default input instead of being
    // refused.
    if (deviceID) {
        if (auto device = MicrophoneDevice::lookup(*deviceID, devices)) {
            return *device;
        }
    }
    if (devices.defaultInput) {
        return *devices.defaultInput;
    }
    return std::unexpected(MicrophoneRefusal{QStringLiteral("there is no microphone on this computer")});
}

void MicrophoneCapture::setTimeout(double seconds, std::chrono::milliseconds tick)
{
    const std::lock_guard lock(m_lock);
    m_timeout = seconds;
    m_tick = tick;
}

MicrophoneCapture::Phase MicrophoneCapture::phase() const
{
    const std::lock_guard lock(m_lock);
    return m_phase;
}

qint64 MicrophoneCapture::delivered() const
{
    const std::lock_guard lock(m_lock);
    return m_delivered;
}

std::expected<void, MicrophoneRefusal> MicrophoneCapture::start()
{
    {
        const std::lock_guard lock(m_lock);
        // Set before the feed starts, because buffers and endings may arrive before its start
        // returns.
        m_phase = Starting{};
        m_lastDelivery = Clock::now();
    }
    // The capture owns the feed, so a strong reference in the feed's closures would form a cycle
    // and keep both alive.
    const std::weak_ptr<MicrophoneCapture> weak = weak_from_this();
    const auto started = m_feed->start(
        [weak](const KestrunePlatform::AudioSampleBuffer& buffer) {
            if (auto self = weak.lock()) {
                self->deliver(buffer);
            }
        },
        [weak](const QString& reason) {
            if (auto self = weak.lock()) {
                self->end(reason);
            }
        });
    std::optional<QString> failure;
    {
        const std::lock_guard lock(m_lock);
        if (!started) {
            failure = started.error().reason;
        } else if (const auto* starting = std::get_if<Starting>(&m_phase)) {
            failure = starting->failure;
        }
        // If stop() ran meanwhile, the phase is already stopped and stays so; startWatchdog() then
        // starts no thread.
        if (std::holds_alternative<Starting>(m_phase)) {
            m_phase = failure ? Settled::stopped : Settled::running;
        }
    }
    if (failure) {
        // Also needed when the feed did start but reported its end before this point.
        m_feed->stop();
        return std::unexpected(MicrophoneRefusal{*failure});
    }
    startWatchdog();
    return {};
}

void MicrophoneCapture::deliver(const KestrunePlatform::AudioSampleBuffer& buffer)
{
    {
        const std::lock_guard lock(m_lock);
        if (!std::holds_alternative<Starting>(m_phase) && m_phase != Phase{Settled::running}) {
            return;
        }
        m_lastDelivery = Clock::now();
        ++m_delivered;
    }
    // Called without the lock, which end() takes itself and which is not recursive.
    if (m_writer->appendAudio(buffer, RecordingAudioSource::microphone) == Writer::AudioAppendResult::formatChanged) {
        end(QStringLiteral("the microphone changed its sound format"));
        return;
    }
    const std::optional<float> level = KestruneKit::AudioLevel::rms(buffer);
    if (!level) {
        return;
    }
    std::optional<bool> change;
    {
        const std::lock_guard lock(m_lock);
        // The frame count tells the detector how much sound the level stands for; an empty result
        // means there is nothing to report.
        change = m_detector.update(*level, buffer.frameCount);
    }
    if (change && m_onEvent) {
        m_onEvent(Event::silence(*change));
    }
}

void MicrophoneCapture::end(const QString& reason)
{
    std::unique_ptr<Watchdog> watchdog;
    {
        const std::lock_guard lock(m_lock);
        // While starting, an ending is just noted: start() returns it as a refusal, and no event
        // is sent.
        if (auto* starting = std::get_if<Starting>(&m_phase)) {
            if (!starting->failure) {
                starting->failure = reason; // the first reason wins; start() reports it
            }
            return;
        }
        if (m_phase != Phase{Settled::running}) {
            return;
        }
        // Leaving the running phase under the lock lets one caller through, so a stall and a feed
        // failure at the same moment give one end event.
        m_phase = Settled::ended;
        watchdog = std::move(m_watchdog);
    }
    // Joined without m_lock, since the watchdog may be waiting for that lock in checkStall().
    cancel(std::move(watchdog));
    const bool kept = m_writer->endAudio(RecordingAudioSource::microphone) == Writer::AudioEnd::silenceToTheStop;
    if (m_onEvent) {
        m_onEvent(Event::end(reason, kept));
    }
}

void MicrophoneCapture::startWatchdog()
{
    auto watchdog = std::make_unique<Watchdog>();
    std::chrono::milliseconds tick;
    {
        // The phase check and the storing of the watchdog share one lock, so an end() or stop()
        // comes either before both or after both and then finds the thread to cancel.
        const std::lock_guard lock(m_lock);
        if (m_phase != Phase{Settled::running}) {
            return;
        }
        tick = m_tick;
        const std::weak_ptr<MicrophoneCapture> weak = weak_from_this();
        watchdog->thread = std::thread([weak, control = watchdog->control, tick] {
            pthread_setname_np(pthread_self(), "kst.rec.mic.wd");
            std::unique_lock wait(control->lock);
            // False means a tick passed without a cancel. With a 1 s tick and a 5 s limit, a stall
            // is noticed roughly 5 to 6 s after the last buffer.
            while (!control->wake.wait_for(wait, tick, [&] { return control->cancelled; })) {
                // Released because checkStall() can reach cancel() on this same thread, which
                // takes this lock.
                wait.unlock();
                if (auto self = weak.lock()) {
                    self->checkStall();
                } else {
                    return;
                }
                wait.lock();
            }
        });
        m_watchdog = std::move(watchdog);
    }
}

void MicrophoneCapture::checkStall()
{
    double since = 0;
    double timeout = 0;
    {
        const std::lock_guard lock(m_lock);
        since = std::chrono::duration<double>(Clock::now() - m_lastDelivery).count();
        timeout = m_timeout;
    }
    if (since >= timeout) {
        end(QStringLiteral("the microphone stopped sending sound"));
    }
}

void MicrophoneCapture::cancel(std::unique_ptr<Watchdog> watchdog)
{
    if (!watchdog) {
        return;
    }
    {
        const std::lock_guard lock(watchdog->control->lock);
        // Set under the lock, so the thread cannot miss the wake between testing the flag and
        // going to sleep.
        watchdog->control->cancelled = true;
    }
    watchdog->control->wake.notify_all();
    // The watchdog may end the capture from its own thread; it then finishes on its own.
    if (watchdog->thread.get_id() == std::this_thread::get_id()) {
        // A thread cannot join itself; once detached, it sees the flag at its next wait and
        // returns.
        watchdog->thread.detach();
    } else if (watchdog->thread.joinable()) {
        watchdog->thread.join();
    }
}

void MicrophoneCapture::stop()
{
    Phase was;
    std::unique_ptr<Watchdog> watchdog;
    {
        const std::lock_guard lock(m_lock);
        was = m_phase;
        // Set first, so that later buffers are dropped and a later end() sends no event.
        m_phase = Settled::stopped;
        watchdog = std::move(m_watchdog);
    }
    cancel(std::move(watchdog));
    // An ended capture still has its feed to stop; an idle one never started it, and a stopped one
    // has been through this already or failed in start().
    if (was != Phase{Settled::idle} && was != Phase{Settled::stopped}) {
        m_feed->stop();
    }
}

} // namespace Kestrune
