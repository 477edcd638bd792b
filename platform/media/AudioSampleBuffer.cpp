/*
 * Checks that a sound buffer really holds the samples its format and frame count promise, so a
 * reader can step through it frame by frame without running past the end.
 */
#include "platform/media/AudioSampleBuffer.h"

namespace KestrunePlatform {

bool AudioSampleBuffer::isWellFormed() const
{
    if (!format || frameCount <= 0 || format->bytesPerFrame == 0 || format->channelsPerFrame == 0) {
        return false;
    }
    const qsizetype expectedBuffers = format->isNonInterleaved() ? format->channelsPerFrame : 1;
    if (buffers.size() != expectedBuffers) {
        return false;
    }
    qint64 needed = 0;
    // A product too large for qint64 is refused, not wrapped to a small size.
    if (__builtin_mul_overflow(frameCount, static_cast<qint64>(format->bytesPerFrame), &needed)) {
        return false;
    }
    for (const QByteArray& buffer : buffers) {
        if (buffer.size() < needed) {
            return false;
        }
    }
    return true;
}

} // namespace KestrunePlatform
