#pragma once

#include "kit/image/Bitmap.h"

#include <QString>
#include <QtGlobal>

#include <optional>

namespace KestruneKit {

// Colours and blocks of pixels of a bitmap, for the loupe and the measure readout.
namespace PixelSampler {

// The pixel's red, green and blue bytes as stored, "%02X%02X%02X" without "#"; none outside
// the bitmap.
std::optional<QString> hexColor(qint64 x, qint64 y, const Bitmap& bitmap);

// A size x size block around (x, y): the point lies at (size / 2, size / 2) of the block, and
// outside the bitmap the nearest edge pixel repeats. A size below 1 gives an empty block; a
// bitmap without pixels gives a transparent one.
Bitmap sampleGrid(qint64 x, qint64 y, qint64 size, const Bitmap& bitmap);

} // namespace PixelSampler
} // namespace KestruneKit
