/*
 * Turns a sound source into the numbers that capture and encoding need. The PCM format and the AAC
 * settings both take their channels from channelCount and share one sample rate, so the two agree.
 */
#include "kit/media/RecordingAudioSource.h"

namespace KestruneKit {

using KestrunePlatform::AudioStreamDescription;

int channelCount(RecordingAudioSource source)
{
    // The enum's position decides: microphone is 0 and gives 1, system is 1 and gives 2, so
    // reordering the enum changes this too.
    return static_cast<int>(source) + 1;
}

int bitRate(RecordingAudioSource source)
{
    return source == RecordingAudioSource::microphone ? 96000 : 160000;
}

QString displayName(RecordingAudioSource source)
{
    return source == RecordingAudioSource::microphone ? QStringLiteral("the microphone")
                                                      : QStringLiteral("the computer's audio");
}

std::optional<AudioStreamDescription> pcmFormat(RecordingAudioSource source)
{
    AudioStreamDescription format;
    format.sampleRate = recordingSampleRate;
    format.formatID = AudioStreamDescription::linearPCM;
    format.formatFlags = AudioStreamDescription::flagIsFloat | AudioStreamDescription::flagIsPacked;
    if (source == RecordingAudioSource::system) {
        format.formatFlags |= AudioStreamDescription::flagIsNonInterleaved;
    }
    // One 4-byte float per frame even with two channels, since non-interleaved buffers hold one
    // channel each.
    format.bytesPerPacket = 4;
    format.framesPerPacket = 1;
    format.bytesPerFrame = 4;
    format.channelsPerFrame = static_cast<quint32>(channelCount(source));
    format.bitsPerChannel = 32;
    return format;
}

KestrunePlatform::AssetWriter::AudioSettings aacSettings(RecordingAudioSource source)
{
    return {AudioStreamDescription::mpeg4AAC, recordingSampleRate, channelCount(source), bitRate(source)};
}

} // namespace KestruneKit
