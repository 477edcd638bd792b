#pragma once

#include <QImage>

namespace KestrunePlatform::ImageOpacity {

// Whether no pixel of the image lets anything through: true for a format without alpha; for one
// with alpha, the image must keep it in the fourth byte of each 32-bit pixel in memory (RGBA8888,
// ARGB32 and their premultiplied forms on little-endian machines).
bool everyPixelOpaque(const QImage& image);

} // namespace KestrunePlatform::ImageOpacity
