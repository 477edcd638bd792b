#pragma once

#include <QtGlobal>

namespace KestrunePlatform {

// How the samples of a sound buffer are laid out: rate, sample format and channel layout, with
// the flag values sound capture formats use (float 1, big-endian 2, signed integer 4, packed 8,
// non-interleaved 32).
struct AudioStreamDescription {
    static constexpr quint32 linearPCM = 0x6C70636D; // 'lpcm'
    static constexpr quint32 mpeg4AAC = 0x61616320;  // 'aac '

    static constexpr quint32 flagIsFloat = 1;
    static constexpr quint32 flagIsBigEndian = 2;
    static constexpr quint32 flagIsSignedInteger = 4;
    static constexpr quint32 flagIsPacked = 8;
    static constexpr quint32 flagIsNonInterleaved = 32;

    double sampleRate = 0;
    quint32 formatID = 0;
    quint32 formatFlags = 0;
    quint32 bytesPerPacket = 0;
    quint32 framesPerPacket = 0;
    // Per channel buffer: all channels when interleaved, one channel when not.
    quint32 bytesPerFrame = 0;
    quint32 channelsPerFrame = 0;
    quint32 bitsPerChannel = 0;

    constexpr bool isNonInterleaved() const { return (formatFlags & flagIsNonInterleaved) != 0; }
    constexpr bool isFloat() const { return (formatFlags & flagIsFloat) != 0; }

    // Interleaved, packed 32-bit float: what the sound server hands out.
    static constexpr AudioStreamDescription interleavedFloat32(double rate, quint32 channels)
    {
        return {rate, linearPCM, flagIsFloat | flagIsPacked, channels * 4, 1, channels * 4, channels, 32};
    }

    friend bool operator==(const AudioStreamDescription&, const AudioStreamDescription&) = default;
};

} // namespace KestrunePlatform
