#pragma once

#include <QByteArray>
#include <QString>

#include <chrono>
#include <expected>
#include <memory>
#include <stop_token>

namespace KestrunePlatform {

class PulseConnection;

// Sound played on the default output: a PulseAudio playback stream of 32-bit float, 48 kHz,
// stereo, interleaved, with a short buffer so that what is heard follows what is written within
// about a tenth of a second. Writing waits while the server's buffer is full; use it from one
// thread of the caller's. No call waits on the server without a bound, and interrupt() (from any
// thread) ends a wait in progress at once.
class SoundOutput {
public:
    static constexpr int sampleRate = 48000;
    static constexpr int channels = 2;
    // How long any one wait for the server may take before it counts as not answering.
    static constexpr std::chrono::milliseconds answerLimit{2000};

    // Connects to `server` as PulseAudio names servers (empty for the user's). Fails with a
    // lower-case reason when no server answers within answerLimit, or at once when `stop` is
    // requested meanwhile.
    static std::expected<std::unique_ptr<SoundOutput>, QString> open(const QString& purpose, const QByteArray& server = {},
                                                                     std::stop_token stop = {});

    ~SoundOutput();
    SoundOutput(const SoundOutput&) = delete;
    SoundOutput& operator=(const SoundOutput&) = delete;

    // Queues `frames` frames of interleaved samples; fails when the server stops answering or
    // the output was interrupted.
    std::expected<void, QString> write(const float* samples, qint64 frames);
    // Waits until everything queued has been heard (at most answerLimit past its length).
    void drain();
    // Drops what is queued and not yet heard.
    void flush();
    // Ends the wait in progress and every later one.
    void interrupt();

    struct State;

private:
    explicit SoundOutput(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

} // namespace KestrunePlatform
