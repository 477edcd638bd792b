#pragma once

#include "kit/media/GIFFrame.h"

#include <QRect>

#include <optional>

namespace KestruneKit {

// Where a frame of palette indices differs from the previous one, and the cut-out of that
// rectangle with the unchanged pixels transparent.
namespace GIFFrameDiff {

// The bounding rectangle of the differing pixels; none when the frames are identical.
std::optional<QRect> changedRect(const uchar* previous, const uchar* current, int width, int height);

GIFFrame crop(const uchar* previous, const uchar* current, int width, const QRect& rect, uchar transparentIndex,
              int delayCentiseconds);

} // namespace GIFFrameDiff
} // namespace KestruneKit
