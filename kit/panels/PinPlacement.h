#pragma once

#include "kit/image/WindowShadowFrame.h"
#include "kit/panels/PinResizeEdge.h"

#include <QPointF>
#include <QRectF>
#include <QSizeF>

#include <optional>

namespace KestruneKit {

// The geometry of pinned captures: where a new pin first appears and how an existing one is
// resized, always keeping the capture's aspect ratio. Sizes are in points; a scale is displayed
// size / natural size.
namespace PinPlacement {

// The largest share of the visible area a new pin may fill.
inline constexpr double fitFraction = 0.9;
// A resize whose scale lands this close to 100 % becomes exactly 100 %.
inline constexpr double snapTolerance = 0.03;

// The first frame of a pin, in top-left global space: never above 100 %, fitted into `fraction`
// of the visible rectangle, centred there without an anchor, and otherwise placed so that the
// captured window (not its shadow) stays where it was on screen, kept on the screen. An image
// without a positive finite size, or a visible rectangle without area, gives a 0 x 0 rectangle at
// the visible rectangle's centre: nothing to pin.
QRectF initialFrame(QSizeF imageSize, const std::optional<QRectF>& anchor, const WindowShadowFrame::Margin& margin,
                    const QRectF& visibleFrame, double fraction);

// The frame after dragging `edges` by `displacement`: one scale for both axes (the larger change
// wins at a corner), snapped to 100 % when close, held between `minimumSide` for the content's
// shorter side and `maximumSize`, with whole-point sizes. Dragged edges move, their opposites stay;
// an axis without a dragged edge stays centred.
QRectF resize(const QRectF& frame, PinResizeEdge edges, QPointF displacement, QSizeF naturalSize,
              double minimumSide, QSizeF maximumSize);

// frame width / image width; 1 when the image width is not positive.
double scale(const QRectF& frame, double imageWidth);

} // namespace PinPlacement
} // namespace KestruneKit
