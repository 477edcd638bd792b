#pragma once

#include "app/common/AXRead.h"
#include "kit/scrolling/ScrollPositionSample.h"

#include <QRectF>

#include <optional>

namespace Kestrune {

// How many pages a scrolling capture of a window will take, from the vertical scroll bar of the
// window's largest scroll area: the distance still to go in thumbs, rounded up, plus the page in
// view. None, with a log line, when the bar cannot be read or its numbers make no estimate.
// Blocking; any thread.
std::optional<qint64> estimatedScrollPages(qint32 ownerPid, KestruneKit::ScrollDirection direction,
                                           const QRectF& windowFrame);
std::optional<qint64> estimatedScrollPages(AXRead::Reader& reader, qint32 ownerPid,
                                           KestruneKit::ScrollDirection direction, const QRectF& windowFrame);

// The estimate for a bar of `barHeight` with a thumb of `thumbHeight` at `thumbOffset` from its
// top; none when the thumb fills the bar or the count is not finite or above 99,999.
std::optional<qint64> scrollPages(double barHeight, double thumbHeight, double thumbOffset,
                                  KestruneKit::ScrollDirection direction);

} // namespace Kestrune
