#pragma once

#include "platform/media/AssetWriter.h"
#include "platform/media/MediaTime.h"
#include "platform/movieedit/MovieSample.h"

#include <QString>

#include <array>
#include <expected>
#include <functional>
#include <memory>

namespace KestrunePlatform {

// Writes a QuickTime movie from samples that a MovieReader hands out: pass-through inputs store
// a track's samples exactly as they come, audio inputs encode decoded sound as AAC. Inputs may be
// fed from different threads at once. An input that runs more than half a second ahead of the
// others waits (it is not ready) so the file stays interleaved; it is told when it may go on.
//
// Order of use: make the inputs, add them, `startWriting`, `startSession`, append, mark every
// input finished, `endSession`, `finishWriting`. The file is created exclusively: an existing
// file is never replaced.
class MovieCopyWriter {
public:
    enum class Status { unknown, writing, completed, failed, cancelled };

    class Input {
    public:
        virtual ~Input() = default;
        virtual bool isReadyForMoreMediaData() const = 0;
        // `ready` is called, on any thread, each time the input may have become ready for more
        // media (and once at once); it should only schedule the work that feeds the input.
        virtual void requestMediaDataWhenReady(std::function<void()> ready) = 0;
        // False when refused (wrong kind of sample, writer not writing, input finished).
        virtual bool append(const MovieSample& sample) = 0;
        virtual void markAsFinished() = 0;
    };

    virtual ~MovieCopyWriter() = default;

    // A writer for a movie at `path`; the text says why the path cannot take one.
    static std::expected<std::unique_ptr<MovieCopyWriter>, QString> create(const QString& path);

    // An input that stores samples of the hinted format unchanged, shown with `transform`.
    virtual std::shared_ptr<Input> makePassthroughInput(std::shared_ptr<const MovieTrackFormat> formatHint,
                                                        const std::array<qint32, 9>& transform) = 0;
    // An input that encodes interleaved 32-bit float sound as AAC with these settings.
    virtual std::shared_ptr<Input> makeAudioInput(const AssetWriter::AudioSettings& settings) = 0;

    virtual bool canAdd(const std::shared_ptr<Input>& input) const = 0;
    virtual void add(const std::shared_ptr<Input>& input) = 0;

    virtual bool startWriting() = 0;
    virtual void startSession(MediaTime time) = 0;
    // The movie ends here: sound encoded past it is cut off by the track's edit.
    virtual void endSession(MediaTime time) = 0;
    // Writes what is left and closes the movie: status completed or failed.
    virtual void finishWriting() = 0;
    // Stops at once; the partial file stays for the caller to remove.
    virtual void cancelWriting() = 0;
    // Ends writing with this error, as a failure of the file or the encoder would.
    virtual void fail(const QString& error) = 0;

    virtual Status status() const = 0;
    // Why the writer failed; empty when it has not failed or has nothing to say.
    virtual QString errorDescription() const = 0;
};

} // namespace KestrunePlatform
