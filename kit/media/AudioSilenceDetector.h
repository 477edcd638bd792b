#pragma once

#include <QtGlobal>

#include <optional>

namespace KestruneKit {

// Turns a stream of sound levels into "gone silent" and "sound is back" events: silent after a
// window of frames in a row below the threshold, back on the first buffer at or above it.
struct AudioSilenceDetector {
    static constexpr float threshold = 0.001f;
    static constexpr double windowSeconds = 5.0;

    bool isSilent = false;
    qint64 silentFrames = 0;
    qint64 windowFrames = 0;

    explicit AudioSilenceDetector(int sampleRate);

    // True when the source has just gone silent, false when its sound has just returned, none
    // when nothing changed.
    std::optional<bool> update(float level, qint64 frames);
};

} // namespace KestruneKit
