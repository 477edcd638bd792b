#pragma once

#include <QPointF>
#include <QRectF>
#include <QSizeF>

namespace KestruneKit {

// Where a readout plate goes next to a selection, in a y-down space: 8 points beyond the
// selection's minY edge when it fits there, else beyond its maxY edge, else inside its top-right
// corner; right-aligned with the selection and clamped into the bounds (the min edge wins when the
// plate is larger than the bounds).
namespace ReadoutPlacement {

QPointF origin(QSizeF plateSize, const QRectF& selection, const QRectF& bounds);

} // namespace ReadoutPlacement
} // namespace KestruneKit
