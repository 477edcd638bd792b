#pragma once

#include "app/common/MicrophoneDevice.h"
#include "kit/media/AudioSilenceDetector.h"
#include "kit/media/VideoFileWriter.h"
#include "platform/audio/MicrophoneStream.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <variant>

namespace Kestrune {

// Why the microphone cannot be recorded, as a lower-case sentence.
struct MicrophoneRefusal {
    QString reason;
    friend bool operator==(const MicrophoneRefusal&, const MicrophoneRefusal&) = default;
};

// Whether the user allowed sound input. Linux has no such permission, so the system always
// answers authorized; the other answers keep the decision honest where one exists.
enum class MicrophoneAuthorization { notDetermined, restricted, denied, authorized };

// The raw input under a capture.
class MicrophoneFeed {
public:
    using Deliver = std::function<void(const KestrunePlatform::AudioSampleBuffer&)>;
    using Stopped = std::function<void(const QString& reason)>;
    virtual ~MicrophoneFeed() = default;
    // Starts delivering; `stopped` is told at most once, never after stop() began.
    virtual std::expected<void, MicrophoneRefusal> start(Deliver deliver, Stopped stopped) = 0;
    // Waits for a delivery in progress; never called from a delivery.
    virtual void stop() = 0;
};

// The feed of a PulseAudio source. Its start waits for a sound server that does not answer until
// it answers (the sound then joins the recording late) or stop() is called from another thread,
// which ends the start as refused.
class PulseMicrophoneFeed final : public MicrophoneFeed {
public:
    explicit PulseMicrophoneFeed(QString deviceID, QByteArray server = {});
    std::expected<void, MicrophoneRefusal> start(Deliver deliver, Stopped stopped) override;
    void stop() override;

private:
    const QString m_deviceID;
    const QByteArray m_server;
    std::stop_source m_stopping;
    std::mutex m_lock;
    std::unique_ptr<KestrunePlatform::MicrophoneStream> m_stream;
};

// Writes a feed's sound into the movie's microphone lane, tells the recorder when it falls
// silent, comes back or ends, and ends it when no buffer came for the stall limit.
class MicrophoneCapture : public std::enable_shared_from_this<MicrophoneCapture> {
public:
    struct Starting {
        std::optional<QString> failure;
        friend bool operator==(const Starting&, const Starting&) = default;
    };
    enum class Settled { idle, running, ended, stopped };
    using Phase = std::variant<Settled, Starting>;

    struct Event {
        enum class Kind { silent, ended };
        Kind kind = Kind::silent;
        bool silent = false;
        QString reason;
        bool trackKept = false;
        static Event silence(bool value) { return {Kind::silent, value, {}, false}; }
        static Event end(QString reason, bool kept) { return {Kind::ended, false, std::move(reason), kept}; }
        friend bool operator==(const Event&, const Event&) = default;
    };
    using EventHandler = std::function<void(const Event&)>;
    using Writer = KestruneKit::VideoFileWriter;
    using Clock = std::chrono::steady_clock;

    static constexpr double defaultTimeout = 5.0;

    // Made through create(), so its feed's closures can hold it weakly.
    static std::shared_ptr<MicrophoneCapture> create(std::shared_ptr<MicrophoneFeed> feed, std::shared_ptr<Writer> writer,
                                                     EventHandler onEvent);
    ~MicrophoneCapture();

    // The device to record, or why not: the status first, then the chosen id, then the default.
    static std::expected<MicrophoneDevice, MicrophoneRefusal>
    authorizationRefusal(const std::optional<QString>& deviceID, MicrophoneAuthorization status,
                         const MicrophoneDiscovery& devices);

    std::expected<void, MicrophoneRefusal> start();
    void stop();

    // The feed's two closures; public so a test can drive them.
    void deliver(const KestrunePlatform::AudioSampleBuffer& buffer);
    void end(const QString& reason);

    Phase phase() const;
    qint64 delivered() const;
    // For tests: the stall limit and the watchdog's tick.
    void setTimeout(double seconds, std::chrono::milliseconds tick = std::chrono::milliseconds(1000));

private:
    MicrophoneCapture(std::shared_ptr<MicrophoneFeed> feed, std::shared_ptr<Writer> writer, EventHandler onEvent);
    void startWatchdog();
    void checkStall();
    struct Watchdog;
    static void cancel(std::unique_ptr<Watchdog> watchdog);

    const std::shared_ptr<MicrophoneFeed> m_feed;
    const std::shared_ptr<Writer> m_writer;
    const EventHandler m_onEvent;
    double m_timeout = defaultTimeout;
    std::chrono::milliseconds m_tick{1000};
    mutable std::mutex m_lock;
    KestruneKit::AudioSilenceDetector m_detector{KestruneKit::recordingSampleRate};
    Phase m_phase = Settled::idle;
    Clock::time_point m_lastDelivery = Clock::now();
    std::unique_ptr<Watchdog> m_watchdog;
    qint64 m_delivered = 0;
};

} // namespace Kestrune
