/*
 * Builds tightly packed buffers of four bytes a pixel and finds their rows; both makers share one
 * size check, and the zeroing one fills what the other returns.
 */
#include "platform/media/PixelBuffer.h"

#include <limits>

namespace KestrunePlatform {

PixelBuffer PixelBuffer::make(int width, int height)
{
    PixelBuffer buffer = make(width, height, Qt::Uninitialized);
    buffer.data.fill('\0');
    return buffer;
}

PixelBuffer PixelBuffer::make(int width, int height, Qt::Initialization)
{
    PixelBuffer buffer;
    qint64 rowBytes = 0;
    qint64 total = 0;
    // Each product is checked in 64 bits: 1920 by 1080 gives 7680 bytes a row and 8294400 in all.
    if (width <= 0 || height <= 0 || __builtin_mul_overflow(static_cast<qint64>(width), 4, &rowBytes)
        || __builtin_mul_overflow(rowBytes, static_cast<qint64>(height), &total)
        || total > std::numeric_limits<qsizetype>::max() / 2) {
        return buffer;
    }
    buffer.width = width;
    buffer.height = height;
    buffer.bytesPerRow = static_cast<qsizetype>(rowBytes);
    buffer.data = QByteArray(static_cast<qsizetype>(total), Qt::Uninitialized);
    return buffer;
}

const uchar* PixelBuffer::row(int y) const
{
    return reinterpret_cast<const uchar*>(data.constData()) + static_cast<qsizetype>(y) * bytesPerRow;
}

// Take the pointer again after sharing the buffer: data() detaches shared pixels, which moves
// them.
uchar* PixelBuffer::row(int y)
{
    return reinterpret_cast<uchar*>(data.data()) + static_cast<qsizetype>(y) * bytesPerRow;
}

} // namespace KestrunePlatform
