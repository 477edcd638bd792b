#pragma once

#include "kit/detection/Finding.h"

#include <QRectF>
#include <QtGlobal>

namespace KestruneKit {

namespace FindingGeometry {

// The finding's normalised box (bottom-left origin) as a rectangle in image pixels with a top-left
// origin, grown by `padding` on every side, no further than the finding's room where it has one,
// and cut to the image; (0, 0, 0, 0) when nothing of it lies on the image. No rounding.
QRectF imageRect(const Finding& finding, qint64 imageWidth, qint64 imageHeight, double padding);

} // namespace FindingGeometry
} // namespace KestruneKit
