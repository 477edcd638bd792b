#pragma once

#include "platform/media/AudioSampleBuffer.h"

#include <optional>

namespace KestruneKit {

namespace AudioLevel {

// The RMS level of a buffer of 32-bit float linear PCM over all its channels (0 for digital
// silence); none for other sample formats or a buffer without samples.
std::optional<float> rms(const KestrunePlatform::AudioSampleBuffer& buffer);

} // namespace AudioLevel
} // namespace KestruneKit
