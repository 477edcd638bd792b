#pragma once

#include "platform/media/AudioSampleBuffer.h"
#include "platform/media/MediaTime.h"
#include "platform/media/PixelBuffer.h"

#include <QString>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>

namespace KestrunePlatform {

// Writes one QuickTime movie from pictures and sound: H.264 video from BGRA pictures and AAC
// tracks from linear PCM. Encoding and muxing run on a worker thread of the writer's own; every
// input takes media through a short bounded queue, and `isReadyForMoreMediaData` tells whether
// that queue has room, so a caller feeding media in real time never waits on the encoder.
//
// Order of use: make the inputs, add them, `startWriting`, `startSession` at the time that
// becomes the movie's start, append, `endSession` at the movie's end, `finishWriting`. Media
// before the session start or after its end is trimmed away. The file is created exclusively:
// an existing file is never replaced.
class AssetWriter {
public:
    enum class Status { unknown, writing, completed, failed, cancelled };

    // Colour tags of the video track, with the same names as PixelBuffer's attachments.
    struct VideoColorProperties {
        QString colorPrimaries;
        QString transferFunction;
        QString yCbCrMatrix;

        friend bool operator==(const VideoColorProperties&, const VideoColorProperties&) = default;
    };

    static inline const QString h264HighAutoLevel = QStringLiteral("H264_High_AutoLevel");

    struct VideoSettings {
        int width = 0;
        int height = 0;
        qint64 averageBitRate = 0;
        int expectedSourceFrameRate = 0;
        QString profileLevel = h264HighAutoLevel;
        bool allowFrameReordering = false;
        // None: the pictures are encoded as sRGB and the track carries no colour tags.
        std::optional<VideoColorProperties> colorProperties;

        friend bool operator==(const VideoSettings&, const VideoSettings&) = default;
    };

    struct AudioSettings {
        quint32 formatID = AudioStreamDescription::mpeg4AAC;
        int sampleRate = 0;
        int numberOfChannels = 0;
        int encoderBitRate = 0;

        friend bool operator==(const AudioSettings&, const AudioSettings&) = default;
    };

    class Input {
    public:
        virtual ~Input() = default;
        // Whether the input's queue has room now; false once the writer failed or was finished.
        virtual bool isReadyForMoreMediaData() const = 0;
        // No more media for this input; what it holds is encoded to the end.
        virtual void markAsFinished() = 0;
    };

    class VideoInput : public Input {
    public:
        // Queues one picture at the given time; false when refused (not ready, wrong size,
        // times not increasing, writer not writing).
        virtual bool append(const PixelBuffer& picture, MediaTime time) = 0;
    };

    class AudioInput : public Input {
    public:
        // Queues one sound buffer at its presentation time; false when refused.
        virtual bool append(const AudioSampleBuffer& buffer) = 0;
    };

    // How long a new movie waits to be marked in use while another process (an instance's
    // start-up sweep) looks at it; a movie that cannot be marked by then is not written.
    static constexpr std::chrono::milliseconds movieLockWait{2000};

    virtual ~AssetWriter() = default;

    // A writer for a movie at `path`; the text says why when the path cannot take one (its file
    // exists already, or its folder is missing).
    static std::expected<std::unique_ptr<AssetWriter>, QString> create(const QString& path);

    // Cuts the movie into fragments of this length, each starting on a key frame, so that a file
    // cut short still plays up to its last whole fragment. Not numeric or not positive: one
    // unfragmented movie.
    virtual void setMovieFragmentInterval(MediaTime interval) = 0;

    virtual std::shared_ptr<VideoInput> makeVideoInput(const VideoSettings& settings) = 0;
    virtual std::shared_ptr<AudioInput> makeAudioInput(const AudioSettings& settings) = 0;

    // Adds an input made by this writer, before writing starts; false when it cannot.
    virtual bool add(const std::shared_ptr<Input>& input) = 0;

    // Creates the file and opens the encoders; false (and status failed) when that fails.
    virtual bool startWriting() = 0;
    virtual void startSession(MediaTime time) = 0;
    virtual void endSession(MediaTime time) = 0;

    virtual Status status() const = 0;
    // Why the writer failed; empty when it has not failed or has nothing to say.
    virtual QString errorDescription() const = 0;

    // Encodes everything queued, closes the movie and returns when it is done: status completed
    // or failed.
    virtual void finishWriting() = 0;
    // Stops at once, dropping what is queued; what was muxed already is written to the file, and
    // the partial file stays for the caller to keep or remove.
    virtual void cancelWriting() = 0;

    // Whether the file at the writer's path is still the one it writes. A folder removed while
    // the movie is written takes the file's name with it, but the writer still holds the file.
    virtual bool fileIsInPlace() const { return true; }
    // After the finish: writes what the writer's file holds to a new file at `path` (created
    // exclusively, synced, its folder made where it is missing), which it then marks in use in
    // place of the old one. The text says why that failed.
    virtual std::expected<void, QString> writeOut(const QString& path)
    {
        return std::unexpected(QStringLiteral("this writer cannot write out %1").arg(path));
    }

    // For tests: called with the path right after a movie's file is created and before it is
    // marked in use, on the thread that starts the writing.
    static void setFileCreatedHook(std::function<void(const QString& path)> hook);
};

} // namespace KestrunePlatform
