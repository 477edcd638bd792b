#include "kit/media/AudioSilenceDetector.h"

namespace KestruneKit {

AudioSilenceDetector::AudioSilenceDetector(int sampleRate)
    : windowFrames(static_cast<qint64>(static_cast<double>(sampleRate) * windowSeconds))
{
}

std::optional<bool> AudioSilenceDetector::update(float level, qint64 frames)
{
    if (level < threshold) { // false for NaN: a level that is not a number counts as sound
        silentFrames += frames;
        if (!isSilent && silentFrames >= windowFrames) {
            isSilent = true;
            return true;
        }
        return std::nullopt;
    }
    silentFrames = 0;
    if (isSilent) {
        isSilent = false;
        return false;
    }
    return std::nullopt;
}

} // namespace KestruneKit
