/*
 * Reads single pixels and square blocks from a bitmap stored row by row at four bytes per pixel.
 * hexColor refuses a position outside the bitmap, while sampleGrid moves it to the nearest edge.
 */
#include "kit/overlay/PixelSampler.h"

#include "kit/core/Precondition.h"

#include <algorithm>
#include <cstring>

namespace KestruneKit::PixelSampler {

std::optional<QString> hexColor(qint64 x, qint64 y, const Bitmap& bitmap)
{
    if (x < 0 || y < 0 || x >= bitmap.width() || y >= bitmap.height()) {
        return std::nullopt;
    }
    // In a bitmap 10 wide, pixel (2, 1) starts at byte (1 * 10 + 2) * 4 = 48.
    const auto* pixel = reinterpret_cast<const std::uint8_t*>(bitmap.pixels().constData()) + (y * bitmap.width() + x) * 4;
    return QString::asprintf("%02X%02X%02X", pixel[0], pixel[1], pixel[2]);
}

Bitmap sampleGrid(qint64 x, qint64 y, qint64 size, const Bitmap& bitmap)
{
    const qint64 n = std::max<qint64>(size, 0);
    QByteArray block(checkedMultiply(checkedMultiply(n, n), 4), '\0');
    // Has to come before the sampling, since clamping to a last index of -1 would give std::clamp
    // a reversed range. The zero-filled block is returned as it is.
    if (bitmap.width() <= 0 || bitmap.height() <= 0) {
        return Bitmap(n, n, std::move(block));
    }
    // A size of 5 covers offsets -2 to 2, and a size of 4 covers -2 to 1.
    const qint64 half = n / 2;
    const auto* source = reinterpret_cast<const std::uint8_t*>(bitmap.pixels().constData());
    auto* target = reinterpret_cast<std::uint8_t*>(block.data());
    // A point further outside than the block reaches samples the same edge, so it is pulled in
    // first and the sum below never overflows.
    const auto clamped = [n](qint64 origin, qint64 offset, qint64 limit) {
        // With n 5 and limit 10, an origin of 1000 becomes 15; offsets -2 to 2 give 13 to 17,
        // which all end at index 9.
        const qint64 near = std::clamp<qint64>(origin, -n - 1, limit + n);
        return std::clamp<qint64>(near + offset, 0, limit - 1);
    };
    for (qint64 i = 0; i < n; ++i) {
        const qint64 sourceRow = clamped(y, i - half, bitmap.height());
        for (qint64 j = 0; j < n; ++j) {
            const qint64 sourceColumn = clamped(x, j - half, bitmap.width());
            std::memcpy(target + (i * n + j) * 4, source + (sourceRow * bitmap.width() + sourceColumn) * 4, 4);
        }
    }
    return Bitmap(n, n, std::move(block));
}

} // namespace KestruneKit::PixelSampler
