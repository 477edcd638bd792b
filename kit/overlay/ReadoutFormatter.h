#pragma once

#include "kit/overlay/ReadoutUnit.h"

#include <QRectF>
#include <QString>

namespace KestruneKit {

// The texts of the overlay's and the editor's readout plates. Numbers are written the same way in
// every locale.
namespace ReadoutFormatter {

// "W 640  H 480  X 12  Y 30  PT": width, height, min x and min y of the rectangle's standard form,
// each rounded half away from zero.
QString selection(const QRectF& rect, ReadoutUnit unit);

// "#1A2B3C · 12,40 PX": the colour text upper-cased with one leading "#", then the pixel position.
QString color(const QString& hex, qint64 x, qint64 y);

} // namespace ReadoutFormatter
} // namespace KestruneKit
