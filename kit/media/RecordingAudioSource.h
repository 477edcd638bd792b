#pragma once

#include "kit/core/RawValue.h"
#include "platform/media/AssetWriter.h"
#include "platform/media/AudioStreamDescription.h"

#include <QString>

#include <optional>

namespace KestruneKit {

// The two sound sources of a recording. Their order is the order of the movie's sound tracks.
enum class RecordingAudioSource { microphone, system };

constexpr auto rawValueTable(RecordingAudioSource)
{
    return std::to_array<RawValueEntry<RecordingAudioSource>>({
        {RecordingAudioSource::microphone, "microphone"},
        {RecordingAudioSource::system, "system"},
    });
}

// Every lane, silence buffer and retiming of the recording's sound counts in 1/48,000 s.
inline constexpr int recordingSampleRate = 48000;

// 1 for the microphone, 2 for the computer's sound.
int channelCount(RecordingAudioSource source);
// Bits per second of the source's AAC track.
int bitRate(RecordingAudioSource source);
// How failure texts name the source: "the microphone", "the computer's audio".
QString displayName(RecordingAudioSource source);
// The source's capture format (32-bit float, 48 kHz; the computer's sound non-interleaved).
std::optional<KestrunePlatform::AudioStreamDescription> pcmFormat(RecordingAudioSource source);
// The settings of the source's AAC track.
KestrunePlatform::AssetWriter::AudioSettings aacSettings(RecordingAudioSource source);

} // namespace KestruneKit
