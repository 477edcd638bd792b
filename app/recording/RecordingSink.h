#pragma once

#include "app/recording/RecordingStream.h"
#include "kit/media/VideoFileWriter.h"

#include <QMap>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace Kestrune {

// Hands a running stream's samples to the recording's movie writer: complete pictures to the
// video track, the computer's sound to its lane. Pictures and sound arrive on two threads at
// once; a short lock guards the counters, and the writer is called outside it.
class RecordingSink final : public RecordingStreamOutput {
public:
    using Writer = KestruneKit::VideoFileWriter;
    // Told once when the computer's sound lane ends because its format changed: the reason, and
    // whether the writer fills the lane with silence to the stop.
    using AudioEndedHandler = std::function<void(const QString& reason, bool kept)>;

    explicit RecordingSink(std::shared_ptr<Writer> writer);

    const std::shared_ptr<Writer>& writer() const { return m_writer; }

    // Set before the stream starts.
    void setOnAudioEnded(AudioEndedHandler handler);
    // Told once, on the stream's sound thread, when the first buffer of the computer's sound
    // arrives: the sound has joined the recording.
    void setOnAudioJoined(std::function<void()> handler);

    void didOutputScreen(const KestrunePlatform::ScreenStreamFrame& frame) override { appendScreen(frame); }
    void didOutputAudio(const KestrunePlatform::AudioSampleBuffer& buffer) override { appendAudio(buffer); }

    // Counts the picture under its status (-1 when it has none) and writes it when complete
    // (status 0); whether the writer took it.
    bool appendScreen(const KestrunePlatform::ScreenStreamFrame& frame);
    // Counts the buffer and offers it to the computer's-sound lane; a format change ends the lane
    // once, however many buffers follow.
    Writer::AudioAppendResult appendAudio(const KestrunePlatform::AudioSampleBuffer& buffer);

    static std::optional<int> frameStatus(const KestrunePlatform::ScreenStreamFrame& frame) { return frame.status; }

    // Pictures per status, sound buffers, and whether the sound lane was ended; read under the lock.
    QMap<int, qint64> counts() const;
    qint64 audioCount() const;
    bool audioEnded() const;
    // How much is filmed: from the first picture the writer took to one frame after the last;
    // none before the first.
    std::optional<double> filmedSeconds() const;

private:
    const std::shared_ptr<Writer> m_writer;
    mutable std::mutex m_lock;
    QMap<int, qint64> m_counts;
    qint64 m_audioCount = 0;
    bool m_audioEnded = false;
    AudioEndedHandler m_onAudioEnded;
    std::function<void()> m_onAudioJoined;
    std::optional<KestrunePlatform::MediaTime> m_firstFilmed;
    std::optional<KestrunePlatform::MediaTime> m_lastFilmed;
};

} // namespace Kestrune
