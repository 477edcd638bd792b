#pragma once

#include "kit/core/SerialQueue.h"
#include "kit/media/AudioLane.h"
#include "kit/media/RecordingAudioSource.h"
#include "kit/media/RecordingColorSpace.h"
#include "platform/media/AssetWriter.h"

#include <QList>
#include <QString>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace KestruneKit {

// Writes one screen recording to a QuickTime movie: H.264 video from BGRA pictures and one AAC
// track per requested sound source, each through an AudioLane. All state lives on the serial
// queue "kestrune.recording.writer"; every operation runs there while its caller waits. A picture
// the encoder cannot take within one frame time is dropped; sound is held by its lane. The first
// failure ends the writer, is told once to the failure handler (outside the queue) and is thrown
// by `finish`. At the finish every track ends at the stop; a writer that wrote no frame leaves no
// file.
class VideoFileWriter {
public:
    using MediaTime = KestrunePlatform::MediaTime;
    using PixelBuffer = KestrunePlatform::PixelBuffer;
    using AudioSampleBuffer = KestrunePlatform::AudioSampleBuffer;
    using AssetWriterFactory =
        std::function<std::expected<std::unique_ptr<KestrunePlatform::AssetWriter>, QString>(const QString& path)>;

    static constexpr int maximumSide = 16384;
    static constexpr int maximumFramesPerSecond = 240;
    static constexpr MediaTime fragmentInterval = MediaTime::make(1, 1);

    struct AudioTrackSummary {
        RecordingAudioSource source = RecordingAudioSource::microphone;
        qint64 buffersAppended = 0;
        qint64 silenceSamples = 0;
        qint64 trimmedSamples = 0;
        qint64 discardedSamples = 0;
        bool endedEarly = false;
        friend bool operator==(const AudioTrackSummary&, const AudioTrackSummary&) = default;
    };

    struct Summary {
        QString url;
        qint64 appended = 0;
        qint64 dropped = 0;
        qint64 skipped = 0;
        double duration = 0;
        QList<AudioTrackSummary> audio;
        friend bool operator==(const Summary&, const Summary&) = default;
    };

    enum class AudioAppendResult { accepted, formatChanged, refused };
    enum class AudioEnd { leftOut, silenceToTheStop };

    // A movie, or nothing when no frame was written (and no file is left).
    struct Outcome {
        std::optional<Summary> movie;
        bool isEmpty() const { return !movie; }
        friend bool operator==(const Outcome&, const Outcome&) = default;
    };

    struct Failure {
        enum class Kind { folderMissing, invalidGeometry, writer, alreadyDone };
        Kind kind = Kind::writer;
        QString text; // the folder's path for folderMissing; a lower-case reason otherwise
        friend bool operator==(const Failure&, const Failure&) = default;
    };

    using FailureHandler = std::function<void(const Failure&)>;

    // A writer for a movie at `path` (a file that does not exist yet, in an existing folder).
    // `audio` names the sound sources to record; order and repeats do not matter.
    static std::expected<std::unique_ptr<VideoFileWriter>, Failure>
    create(const QString& path, int width, int height, int framesPerSecond, RecordingColorSpace colorSpace,
           const QList<RecordingAudioSource>& audio, const AssetWriterFactory& assetWriterFactory = {});

    ~VideoFileWriter();
    VideoFileWriter(const VideoFileWriter&) = delete;
    VideoFileWriter& operator=(const VideoFileWriter&) = delete;

    const QString& url() const { return m_url; }
    int width() const { return m_width; }
    int height() const { return m_height; }
    int framesPerSecond() const { return m_framesPerSecond; }
    RecordingColorSpace colorSpace() const { return m_colorSpace; }
    qint64 appendedCount();
    qint64 droppedCount();
    qint64 skippedCount();
    std::optional<Failure> failure();

    void setFailureHandler(FailureHandler handler);

    // Appends one picture at its time; whether it was appended (a refused picture is counted as
    // dropped, or as skipped when it repeats the last time).
    bool appendVideo(const PixelBuffer& picture, MediaTime time);
    AudioAppendResult appendAudio(const AudioSampleBuffer& buffer, RecordingAudioSource source);
    AudioEnd endAudio(RecordingAudioSource source);

    // Ends every track at the stop (the later of one frame after the last frame and `stop`),
    // closes the movie and waits for it to be written. A failure to end the tracks stops the
    // encoder first, so the file holds what was written when the failure is returned.
    std::expected<Outcome, Failure> finish(std::optional<MediaTime> stop = std::nullopt);

    // Stops writing and removes the file, unless the movie was finished.
    void cancel();

    // Whether the file at url() is still the movie this writer wrote. A folder removed while
    // recording takes the movie's name with it, though the writer still holds the file open.
    bool movieIsInPlace();
    // After a finish: writes the movie the writer still holds to a new file at `path` (its folder
    // made where it is missing), which the writer then holds in use instead.
    std::optional<Failure> writeOut(const QString& path);

    // The H.264 bit rate for a picture size and rate: a tenth of a bit per pixel and frame, at
    // least 1,000,000 bits per second.
    static qint64 averageBitRate(int width, int height, int framesPerSecond);

private:
    VideoFileWriter(QString url, int width, int height, int framesPerSecond, RecordingColorSpace colorSpace);

    bool appendOnQueue(const PixelBuffer& picture, MediaTime time);
    void drainLanes();
    AudioLane* lane(RecordingAudioSource source);
    void store(const QString& text);
    QString writerError(const QString& fallback) const;
    bool writerFailed() const;
    MediaTime stopTime(std::optional<MediaTime> stop) const;
    std::optional<Failure> holdLastPictureToTheStop(MediaTime stop);
    std::optional<Failure> writeSoundToTheStop(MediaTime stop);
    Summary summary(MediaTime stop) const;
    void removeFile() const;
    // Runs work on the queue, then tells a newly stored failure to the handler off the queue.
    template <typename Work>
    auto reporting(Work&& work);

    const QString m_url;
    const int m_width;
    const int m_height;
    const int m_framesPerSecond;
    const RecordingColorSpace m_colorSpace;
    SerialQueue m_queue{QStringLiteral("kestrune.recording.writer")};
    std::unique_ptr<KestrunePlatform::AssetWriter> m_writer;
    std::shared_ptr<KestrunePlatform::AssetWriter::VideoInput> m_input;
    bool m_started = false;
    bool m_sessionBegun = false;
    bool m_done = false;
    std::optional<Failure> m_writerFailure;
    FailureHandler m_failureHandler;
    bool m_failureReported = false;
    std::optional<MediaTime> m_firstTime;
    std::optional<MediaTime> m_lastTime;
    std::optional<PixelBuffer> m_lastPixelBuffer;
    qint64 m_appendedCount = 0;
    qint64 m_droppedCount = 0;
    qint64 m_skippedCount = 0;
    std::vector<std::unique_ptr<AudioLane>> m_lanes;
};

} // namespace KestruneKit
