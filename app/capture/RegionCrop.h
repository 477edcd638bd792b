#pragma once

#include "app/capture/CapturableDisplay.h"
#include "app/overlay/OverlayContext.h"

#include <QImage>
#include <QRectF>
#include <QString>

#include <optional>

namespace Kestrune {

// "{{x, y}, {w, h}}": how rectangles are written in log lines.
QString rectText(const QRectF& rect);

struct RegionCropResult {
    QImage image;
    CapturableDisplay display;
};

// The frozen pixels under a selection (points, global): from the first listed display whose frame
// holds the whole rectangle, cut outwards to whole pixels. Nothing (logged) when no display holds
// it, that display was not frozen, or the cut is empty.
std::optional<RegionCropResult> cropRegion(const QRectF& rect, const OverlayContext& context);

} // namespace Kestrune
