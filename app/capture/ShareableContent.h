#pragma once

#include "platform/x11/ScreenServer.h"

#include <QList>
#include <QRectF>

#include <cstdint>
#include <optional>

namespace Kestrune {

// One fetch of what is on screen, with the frames converted to points. Desktop windows are left
// out when it is fetched.
struct ShareableContent {
    struct Display {
        KestrunePlatform::ScreenDisplay display;
        // In points.
        QRectF frame;
        // Pixels per point from the display scale rule; none when it found nothing.
        std::optional<double> scale;
    };
    struct Window {
        KestrunePlatform::ScreenWindow window;
        // In points.
        QRectF frame;
        // The scale the GUI toolkit itself gives the screen under the window's centre; none when
        // no screen is there.
        std::optional<double> systemScale;
    };

    QList<Display> displays;
    // In the window manager's list order.
    QList<Window> windows;
    // Window ids, front to back; none when the order could not be read.
    std::optional<QList<std::uint32_t>> stackingFrontToBack;
    // Windows of this process are never offered.
    qint64 ownPid = 0;

    const Window* window(std::uint32_t id) const
    {
        for (const Window& w : windows) {
            if (w.window.id == id) {
                return &w;
            }
        }
        return nullptr;
    }
};

} // namespace Kestrune
