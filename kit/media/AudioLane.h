#pragma once

#include "kit/media/RecordingAudioSource.h"
#include "platform/media/AssetWriter.h"

#include <QList>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace KestruneKit {

// The movie writer's path for the sound of one source into one AAC track. It holds buffers until
// the track's input takes them, keeps to the format it started with, and lays every written
// buffer on one gap-free timeline of 48 kHz sample positions: silence for gaps of 49 samples or
// more, smaller gaps closed, overlaps trimmed. Only the writer's queue touches a lane.
class AudioLane {
public:
    using AudioSampleBuffer = KestrunePlatform::AudioSampleBuffer;
    using AudioStreamDescription = KestrunePlatform::AudioStreamDescription;
    using MediaTime = KestrunePlatform::MediaTime;
    using Clock = std::chrono::steady_clock;

    enum class State { open, ended, withdrawn };
    enum class HoldResult { accepted, formatChanged, refused, overLimit };
    enum class DrainResult { drained, notReady, failed };

    static constexpr qint64 backlogFrames = 96000;        // held before the session began
    static constexpr qint64 holdLimitFrames = 2880000;    // held once it has begun
    static constexpr qint64 smallestSilenceGap = 49;      // smaller gaps are closed
    static constexpr qint64 largestSilenceFrames = 48000; // longer gaps take several buffers
    static constexpr std::chrono::seconds stopWait{5};

    AudioLane(RecordingAudioSource source, std::shared_ptr<KestrunePlatform::AssetWriter::AudioInput> input);

    RecordingAudioSource source() const { return m_source; }
    const std::shared_ptr<KestrunePlatform::AssetWriter::AudioInput>& input() const { return m_input; }
    State state() const { return m_state; }
    bool added() const { return m_added; }
    const std::optional<AudioStreamDescription>& format() const { return m_format; }
    const QList<AudioSampleBuffer>& held() const { return m_held; }
    qint64 heldFrames() const { return m_heldFrames; }
    std::optional<qint64> writtenEnd() const { return m_writtenEnd; }
    qint64 buffersAppended() const { return m_buffersAppended; }
    qint64 silenceSamples() const { return m_silenceSamples; }
    qint64 trimmedSamples() const { return m_trimmedSamples; }
    qint64 discardedSamples() const { return m_discardedSamples; }

    // The writer's moves: the input joined the movie; the lane takes no more sound but keeps its
    // track; the lane leaves the movie, dropping what it holds.
    void markAdded() { m_added = true; }
    void end() { m_state = State::ended; }
    void withdraw();

    HoldResult hold(const AudioSampleBuffer& buffer, bool sessionBegun);

    // The movie begins at the sample position `start`: the track begins there too, as silence
    // until its first sound, and sound from before it is trimmed. No effect once sound is written.
    void beginAt(qint64 start);

    DrainResult drain(std::optional<qint64> until = std::nullopt);
    // With `until`, nothing is written at or after that sample position: the part of a buffer
    // that would reach past it is cut off and counted as trimmed, like sound overlapping.
    DrainResult drain(const std::function<bool()>& isReady, const std::function<bool(const AudioSampleBuffer&)>& append,
                      std::optional<qint64> until = std::nullopt);

    // Writes what is held and silence up to the sample position `stop` (starting at
    // `fallbackStart` when nothing was written), waiting for the input until `deadline`; then
    // marks the input finished. Held sound dated at or after the stop is dropped, so the track is
    // no longer than the movie. The failure text on failure.
    std::optional<QString> drainToTheStop(qint64 stop, qint64 fallbackStart, Clock::time_point deadline,
                                          const std::function<bool()>& writerFailed);

    // The 48 kHz sample position of a time, rounded half away from zero.
    static qint64 position(MediaTime time);
    // The sample position of a stop, rounded up so that the stop is covered.
    static qint64 stopPosition(MediaTime time);

    static std::optional<AudioSampleBuffer> makeSilence(const AudioStreamDescription& format, qint64 frames,
                                                        MediaTime at);
    static std::optional<AudioSampleBuffer> tail(const AudioSampleBuffer& buffer, qint64 dropping, qint64 keeping,
                                                 MediaTime at);
    static bool accepts(const AudioStreamDescription& format, int channels);
    static bool sameFormat(const std::optional<AudioStreamDescription>& a, const std::optional<AudioStreamDescription>& b);

private:
    void removeOldest();

    RecordingAudioSource m_source;
    std::shared_ptr<KestrunePlatform::AssetWriter::AudioInput> m_input;
    State m_state = State::open;
    bool m_added = false;
    std::optional<AudioStreamDescription> m_format;
    QList<AudioSampleBuffer> m_held;
    qint64 m_heldFrames = 0;
    std::optional<qint64> m_writtenEnd;
    qint64 m_buffersAppended = 0;
    qint64 m_silenceSamples = 0;
    qint64 m_trimmedSamples = 0;
    qint64 m_discardedSamples = 0;
};

} // namespace KestruneKit
