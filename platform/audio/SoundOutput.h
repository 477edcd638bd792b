#pragma once

#include <QByteArray>
#include <QString>

#include <expected>
#include <memory>

struct pa_simple;

namespace KestrunePlatform {

// Sound played on the default output: a PulseAudio playback stream of 32-bit float, 48 kHz,
// stereo, interleaved, with a short buffer so that what is heard follows what is written within
// about a tenth of a second. Writing blocks while the server's buffer is full; use it from one
// thread of the caller's.
class SoundOutput {
public:
    static constexpr int sampleRate = 48000;
    static constexpr int channels = 2;

    // Connects to `server` as PulseAudio names servers (empty for the user's). Fails with a
    // lower-case reason when no server answers.
    static std::expected<std::unique_ptr<SoundOutput>, QString> open(const QString& purpose, const QByteArray& server = {});

    ~SoundOutput();
    SoundOutput(const SoundOutput&) = delete;
    SoundOutput& operator=(const SoundOutput&) = delete;

    // Queues `frames` frames of interleaved samples.
    std::expected<void, QString> write(const float* samples, qint64 frames);
    // Waits until everything queued has been heard.
    void drain();
    // Drops what is queued and not yet heard.
    void flush();

private:
    explicit SoundOutput(pa_simple* connection) : m_connection(connection) {}
    pa_simple* m_connection;
};

} // namespace KestrunePlatform
