#pragma once

#include "kit/image/WindowShadowFrame.h"

#include <QImage>
#include <QRectF>
#include <QString>

#include <optional>

namespace Kestrune {

// The result of a single-frame window capture.
struct WindowCapture {
    QImage image;
    // The window's frame, in points.
    QRectF windowFrame;
    // Where the image lies on screen, in points: the shadowed frame when a shadow was kept, else
    // equal to windowFrame.
    QRectF imageFrame;
    // The owning application's name; none when the window names no owning process.
    std::optional<QString> appName;
    // The shadow's margins around the window, in points; all zero without a shadow.
    KestruneKit::WindowShadowFrame::Margin shadowMargin;
};

} // namespace Kestrune
