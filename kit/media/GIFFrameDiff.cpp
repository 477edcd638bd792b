/*
 * Compares two palette-index frames of equal size and builds the smaller image that turns the
 * first into the second. changedRect finds the area to redraw, and crop fills an image for such a
 * rectangle. Both read tightly packed rows of one byte per pixel.
 */
#include "kit/media/GIFFrameDiff.h"

#include <cstring>

namespace KestruneKit::GIFFrameDiff {

std::optional<QRect> changedRect(const uchar* previous, const uchar* current, int width, int height)
{
    if (width <= 0 || height <= 0) {
        return std::nullopt;
    }
    const auto row = [width](const uchar* frame, int y) { return frame + static_cast<qsizetype>(y) * width; };
    const auto rowDiffers = [&](int y) { return std::memcmp(row(previous, y), row(current, y), static_cast<std::size_t>(width)) != 0; };
    int top = 0;
    while (top < height && !rowDiffers(top)) {
        ++top;
    }
    if (top == height) {
        return std::nullopt;
    }
    int bottom = height - 1;
    while (bottom > top && !rowDiffers(bottom)) {
        --bottom;
    }
    // The bounds only widen, so later rows are scanned just outside them. Changes at x = 1 in one
    // row and x = 3 in another give left 1, right 3 and width 3.
    int left = width;
    int right = -1;
    for (int y = top; y <= bottom; ++y) {
        const uchar* a = row(previous, y);
        const uchar* b = row(current, y);
        for (int x = 0; x < left; ++x) {
            if (a[x] != b[x]) {
                left = x;
                break;
            }
        }
        for (int x = width - 1; x > right; --x) {
            if (a[x] != b[x]) {
                right = x;
                break;
            }
        }
    }
    return QRect(left, top, right - left + 1, bottom - top + 1);
}

// The rectangle must lie inside both frames; it is not checked here. No changed pixel may have
// transparentIndex as its new value, or the old pixel would show through.
GIFFrame crop(const uchar* previous, const uchar* current, int width, const QRect& rect, uchar transparentIndex,
              int delayCentiseconds)
{
    GIFFrame frame;
    frame.rect = rect;
    frame.delayCentiseconds = delayCentiseconds;
    frame.transparentIndex = transparentIndex;
    frame.indices = QByteArray(static_cast<qsizetype>(rect.width()) * rect.height(), static_cast<char>(transparentIndex));
    char* out = frame.indices.data();
    for (int y = 0; y < rect.height(); ++y) {
        const qsizetype offset = static_cast<qsizetype>(rect.y() + y) * width + rect.x();
        for (int x = 0; x < rect.width(); ++x) {
            if (previous[offset + x] != current[offset + x]) {
                out[static_cast<qsizetype>(y) * rect.width() + x] = static_cast<char>(current[offset + x]);
            }
        }
    }
    return frame;
}

} // namespace KestruneKit::GIFFrameDiff
