#pragma once

#include "kit/image/Bitmap.h"

#include <vector>

namespace KestruneKit {

// Rows to cut from the top and the bottom of every frame.
struct CropInsets {
    qint64 top = 0;
    qint64 bottom = 0;
    friend bool operator==(const CropInsets&, const CropInsets&) = default;
};

// Finds the bands at the top and bottom of a run's frames that stay in place while the content
// scrolls (toolbars, headers, status bars), so they appear once in the tall image.
struct StaticRegionDetector {
    StaticRegionDetector() = delete;

    // A row is static when at least 80 % of the frames (rounded up) match the middle frame's row
    // within the tolerance. Identical frames give no bands; at least one row always remains.
    static CropInsets detect(const std::vector<Bitmap>& frames, double tolerance);
};

} // namespace KestruneKit
