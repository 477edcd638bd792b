#pragma once

#include "platform/media/AudioSampleBuffer.h"
#include "platform/media/MediaTime.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <stop_token>

namespace KestrunePlatform {

// The computer's sound as it plays: a PulseAudio record stream on the default output's monitor
// ("@DEFAULT_MONITOR@"), 32-bit float, 48 kHz, stereo, interleaved, run by a threaded main loop
// on a thread of its own ("kst.rec.audio") in fragments of about 10 ms. Each buffer is stamped on
// the monotonic clock (MonotonicClock) with the instant its first sample was heard, from the
// server's timing for the stream (for a monitor that instant may still lie ahead when the buffer
// arrives); buffers follow each other without gaps or overlaps by counting samples from an
// anchor, which moves to the mean of the server's timing every half second when it lies 2 ms or
// more from it, and is taken anew when one reading strays more than 50 ms.
// No call waits on the server without a bound.
class SystemSoundStream {
public:
    // Called on the stream's thread; stop() waits for a call in progress.
    using BufferHandler = std::function<void(AudioSampleBuffer)>;
    // Called once, on the stream's thread, when the server ends the stream; no buffer follows.
    // Never after stop(), nor for a start that fails.
    using FailureHandler = std::function<void(const QString& reason)>;

    static constexpr int sampleRate = 48000;
    static constexpr int channels = 2;
    // How long the start waits for the server to answer.
    static constexpr std::chrono::milliseconds startLimit{3000};
    // How long the stop waits for the sound heard up to the stop to arrive.
    static constexpr std::chrono::milliseconds stopLimit{1000};

    // Connects and starts reading. `server` as PulseAudio names servers; empty for the user's
    // (PULSE_SERVER, then the default). Fails with a lower-case reason when there is no server,
    // no monitor to read, or the server does not answer within startLimit. With a `stop` that can
    // be requested, the start waits for a server that does not answer until it answers or the stop
    // is requested (which fails the start), instead of within startLimit.
    static std::expected<std::unique_ptr<SystemSoundStream>, QString>
    start(BufferHandler onBuffer, FailureHandler onFailure, const QByteArray& server = {}, std::stop_token stop = {});

    ~SystemSoundStream();
    SystemSoundStream(const SystemSoundStream&) = delete;
    SystemSoundStream& operator=(const SystemSoundStream&) = delete;

    struct Stopped {
        MediaTime time;          // the stop, on the monotonic clock
        bool serverAnswered = true; // false: the sound up to the stop did not arrive within stopLimit
    };
    // Ends the stream: waits up to stopLimit for the sound heard up to the stop, then no buffer
    // is delivered any more. The same answer on every call.
    Stopped stop();

    // The format of every buffer.
    static AudioStreamDescription format();

    struct State;

private:
    explicit SystemSoundStream(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

} // namespace KestrunePlatform
