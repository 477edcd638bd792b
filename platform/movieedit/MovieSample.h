#pragma once

#include "platform/media/AudioSampleBuffer.h"

#include <memory>
#include <optional>

namespace KestrunePlatform {

// One sample buffer on its way from a movie reader's output to a movie writer's input: a stored
// sample of a track, still compressed and opaque, or a buffer of decoded sound.
struct MovieSample {
    struct Stored;

    std::shared_ptr<const Stored> stored;
    std::optional<AudioSampleBuffer> sound;

    // 1 for a stored sample; the frames of decoded sound.
    qint64 sampleCount() const { return sound ? sound->frameCount : (stored ? 1 : 0); }
};

// How a track's samples are coded (codec, parameters, time base), as a pass-through input needs
// it to store them unchanged. Opaque outside the movie-editing service.
struct MovieTrackFormat;

} // namespace KestrunePlatform
