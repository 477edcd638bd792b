#pragma once

#include "platform/media/AudioSampleBuffer.h"
#include "platform/media/MediaTime.h"

#include <QByteArray>
#include <QString>

#include <expected>
#include <functional>
#include <memory>

namespace KestrunePlatform {

// The computer's sound as it plays: a PulseAudio record stream on the default output's monitor
// ("@DEFAULT_MONITOR@"), 32-bit float, 48 kHz, stereo, interleaved, read on a thread of its own
// ("kst.rec.audio") in buffers of 10 ms. Buffers are stamped on the monotonic clock
// (MonotonicClock) by counting samples from the first, so they follow each other without gaps
// or overlaps; a stamp that strays more than 50 ms from the clock is taken anew.
class SystemSoundStream {
public:
    using BufferHandler = std::function<void(AudioSampleBuffer)>;
    // Called once, on the stream's thread, when the server ends the stream; no buffer follows.
    using FailureHandler = std::function<void(const QString& reason)>;

    static constexpr int sampleRate = 48000;
    static constexpr int channels = 2;

    // Connects and starts reading. `server` as PulseAudio names servers; empty for the user's
    // (PULSE_SERVER, then the default). Fails with a lower-case reason when there is no server
    // or no monitor to read.
    static std::expected<std::unique_ptr<SystemSoundStream>, QString>
    start(BufferHandler onBuffer, FailureHandler onFailure, const QByteArray& server = {});

    ~SystemSoundStream();
    SystemSoundStream(const SystemSoundStream&) = delete;
    SystemSoundStream& operator=(const SystemSoundStream&) = delete;

    // Ends the stream and waits for its thread; the stop time on the monotonic clock.
    MediaTime stop();

    // The format of every buffer.
    static AudioStreamDescription format();

    struct State;

private:
    explicit SystemSoundStream(std::shared_ptr<State> state);
    std::shared_ptr<State> m_state;
};

} // namespace KestrunePlatform
