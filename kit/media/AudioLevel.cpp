/*
 * Measures the loudness of a sound buffer by adding up the squares of its float samples across all
 * byte arrays, dividing by their number and taking the square root.
 */
#include "kit/media/AudioLevel.h"

#include <cmath>
#include <cstring>

namespace KestruneKit::AudioLevel {

using KestrunePlatform::AudioStreamDescription;

std::optional<float> rms(const KestrunePlatform::AudioSampleBuffer& buffer)
{
    if (!buffer.format || buffer.format->formatID != AudioStreamDescription::linearPCM || !buffer.format->isFloat()
        || buffer.format->bitsPerChannel != 32) {
        return std::nullopt;
    }
    double sum = 0;
    qint64 count = 0;
    for (const QByteArray& bytes : buffer.buffers) {
        if (bytes.isEmpty()) {
            continue;
        }
        // Only whole samples count: 10 bytes hold 2.
        const qsizetype samples = bytes.size() / 4;
        for (qsizetype i = 0; i < samples; ++i) {
            float sample;
            // Copying the bytes avoids reading a float through a pointer that may not be aligned
            // for it.
            std::memcpy(&sample, bytes.constData() + i * 4, sizeof sample);
            sum += static_cast<double>(sample) * sample;
        }
        count += samples;
    }
    if (count == 0) {
        return std::nullopt;
    }
    return static_cast<float>(std::sqrt(sum / static_cast<double>(count)));
}

} // namespace KestruneKit::AudioLevel
