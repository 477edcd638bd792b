#pragma once

#include <QRectF>
#include <QString>

#include <cstdint>

namespace Kestrune {

// One window of another application that a capture may target.
struct CapturableWindow {
    // The X11 window id of the client window.
    std::uint32_t id = 0;
    // Empty when the window has none.
    QString title;
    QString appName;
    // With its window-manager decorations, in points (Qt's device-independent pixels) of the
    // global desktop, origin at the top left.
    QRectF frame;
    // 0 when the owning process is unknown.
    std::int32_t ownerPid = 0;

    friend bool operator==(const CapturableWindow&, const CapturableWindow&) = default;
};

} // namespace Kestrune
