#pragma once

#include "platform/media/AudioStreamDescription.h"
#include "platform/movieedit/MovieSample.h"

#include <QString>

#include <expected>
#include <memory>
#include <vector>

namespace KestrunePlatform {

// Reads the samples of a movie's tracks through outputs: a track output hands the samples of one
// track as they are stored, an audio mix output decodes several sound tracks and hands their sum.
// Outputs may be read from different threads at once; the reader shares the file between them.
class MovieReader {
public:
    enum class Status { unknown, reading, completed, failed, cancelled };

    class Output {
    public:
        virtual ~Output() = default;
        // The next sample buffer; none at the end, after a failure (status failed) or a cancel.
        virtual std::optional<MovieSample> copyNextSampleBuffer() = 0;
    };

    virtual ~MovieReader() = default;

    // A reader of the movie at `path`; the text says why it cannot be read.
    static std::expected<std::unique_ptr<MovieReader>, QString> create(const QString& path);

    // The samples of one track (by its number among the file's tracks), unchanged.
    virtual std::shared_ptr<Output> makeTrackOutput(int track) = 0;
    // The sound of the given tracks, each decoded, brought to the output's rate and channels and
    // added at full volume, as interleaved 32-bit float in `format`. Mono is spread to both
    // channels of a stereo output at full level. The sum is clamped to full scale, never
    // normalised.
    virtual std::shared_ptr<Output> makeAudioMixOutput(const std::vector<int>& tracks,
                                                       const AudioStreamDescription& format) = 0;

    // Whether an output made by this reader can still be added (before reading starts).
    virtual bool canAdd(const std::shared_ptr<Output>& output) const = 0;
    virtual void add(const std::shared_ptr<Output>& output) = 0;

    // Opens the decoders the outputs need; false (and status failed) when that fails.
    virtual bool startReading() = 0;
    virtual void cancelReading() = 0;
    virtual Status status() const = 0;
    // Why reading failed; empty when it has not failed or has nothing to say.
    virtual QString errorDescription() const = 0;
};

} // namespace KestrunePlatform
