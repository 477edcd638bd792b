#pragma once

#include "platform/media/AudioSampleBuffer.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <stop_token>

namespace KestrunePlatform {

// One audio input as it is heard: a PulseAudio record stream on a named source, 32-bit float,
// 48 kHz, mono, run by a threaded main loop on a thread of its own ("kst.rec.mic"). The stream is
// pinned to its source, so it ends when the source goes away instead of moving elsewhere.
// Buffers are stamped on the monotonic clock by counting samples from an anchor taken once.
class MicrophoneStream {
public:
    // Called on the loop's thread; stop() waits for a call in progress.
    using BufferHandler = std::function<void(AudioSampleBuffer)>;
    // Called at most once, on the loop's thread, with a lower-case reason; never after stop().
    using StopHandler = std::function<void(const QString& reason)>;

    static constexpr int sampleRate = 48000;
    static constexpr int channels = 1;
    // How long the start waits for the server to answer, within the recorder's own limit.
    static constexpr std::chrono::milliseconds startLimit{4000};

    // Connects to the source named `source` and starts reading. `server` as PulseAudio names
    // servers; empty for the user's. Fails with the lower-case reason of the refusal. With a
    // `stop` that can be requested, the start waits for a server that does not answer until it
    // answers or the stop is requested (which fails the start), instead of within startLimit.
    static std::expected<std::unique_ptr<MicrophoneStream>, QString>
    start(const QString& source, BufferHandler onBuffer, StopHandler onStop, const QByteArray& server = {},
          std::stop_token stop = {});

    ~MicrophoneStream();
    MicrophoneStream(const MicrophoneStream&) = delete;
    MicrophoneStream& operator=(const MicrophoneStream&) = delete;

    // Ends the stream; no buffer is being delivered when it returns. Never call it from a handler.
    void stop();

    static AudioStreamDescription format();

    struct State;

private:
    explicit MicrophoneStream(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

} // namespace KestrunePlatform
