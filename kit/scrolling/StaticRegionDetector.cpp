/*
 * Measures the fixed bands at the top and bottom of equally sized frames, counting rows inward
 * from each edge while enough frames match the middle one.
 */
#include "kit/scrolling/StaticRegionDetector.h"

#include "kit/scrolling/RowMetrics.h"

namespace KestruneKit {

CropInsets StaticRegionDetector::detect(const std::vector<Bitmap>& frames, double tolerance)
{
    const auto n = static_cast<qint64>(frames.size());
    if (n < 2) {
        return {};
    }
    const qint64 w = frames.front().width();
    const qint64 h = frames.front().height();
    for (const Bitmap& frame : frames) {
        if (frame.width() != w || frame.height() != h) {
            return {};
        }
    }
    if (h == 0 || w == 0) {
        return {};
    }
    // With 5 frames, 49 / 10 gives 4 matches; 2 to 4 frames must all match. The count includes the
    // reference itself.
    const qint64 needed = (8 * n + 9) / 10; // ceil(0.8 x n)
    const Bitmap& reference = frames[static_cast<std::size_t>(n / 2)];
    const auto isStatic = [&](qint64 r) {
        qint64 agreeing = 0;
        for (const Bitmap& frame : frames) {
            agreeing += RowMetrics::meanAbsoluteDifference(frame.row(r), reference.row(r)) <= tolerance ? 1 : 0;
        }
        return agreeing >= needed;
    };
    qint64 top = 0;
    while (top < h && isStatic(top)) {
        ++top;
    }
    // Without this exit, identical frames would be cropped to nothing.
    if (top == h) {
        return {};
    }
    qint64 bottom = 0;
    // Stopping before row top keeps top + bottom below h.
    while (h - 1 - bottom > top && isStatic(h - 1 - bottom)) {
        ++bottom;
    }
    return {top, bottom};
}

} // namespace KestruneKit
