#pragma once

#include "kit/image/FrameStyle.h"

#include <QPointF>
#include <QSizeF>
#include <QString>

#include <optional>

namespace KestruneKit {

// The size rules of a backdrop frame and the limits that keep a framed canvas within bounds.
// Sizes are pixels carried as doubles; rounding is half away from zero.
namespace FrameGeometry {

// A fixed ratio may not grow a canvas past this many pixels.
inline constexpr double pixelCap = 80'000'000;
inline constexpr double maxCanvasSide = 1'048'576;
inline constexpr double maxCanvasArea = 1'073'741'824;
inline constexpr double shadowOpacity = 0.4;

// The margin for content of that size: a fraction of the longer side within the padding's
// bounds, made even.
double padding(FramePadding padding, double width, double height);

// The canvas for the content: padded on every side, and for a fixed ratio grown on the shorter
// side until it has the ratio, with both sides even.
QSizeF canvasSize(FramePadding padding, FrameRatio ratio, QSizeF content);

// Top-left offset of the content centred on the canvas; an odd surplus leaves the extra pixel on
// the right and at the bottom.
QPointF contentOrigin(QSizeF canvas, QSizeF content);

// Corner radius of the framed content, 8 to 24.
double cornerRadius(double width, double height);

// Downward offset and blur radius of the content's shadow.
double shadowOffset(double padding);
double shadowBlur(double padding);

// Whether a fixed ratio's canvas for the content holds more than the pixel cap.
bool passesPixelCap(FramePadding padding, FrameRatio ratio, QSizeF content);

// Why a canvas of that size may not be made, or none when it may.
std::optional<QString> canvasRefusal(double width, double height);

} // namespace FrameGeometry
} // namespace KestruneKit
