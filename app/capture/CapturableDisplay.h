#pragma once

#include "platform/x11/ScreenServer.h"

#include <QRectF>
#include <QString>

#include <optional>

namespace Kestrune {

// One display (monitor) that a capture may target.
struct CapturableDisplay {
    // Position in the fetched content's display list, from 0.
    qint64 index = 0;
    // The monitor as the X server gives it: its id (the RandR output) and its frame in pixels.
    KestrunePlatform::ScreenDisplay screenDisplay;
    // In points of the global desktop, origin at the top left.
    QRectF frame;
    // Pixels per point.
    double scale = 2.0;
    // From the monitor's EDID; none when it has no EDID.
    std::optional<QString> uuid;

    friend bool operator==(const CapturableDisplay&, const CapturableDisplay&) = default;
};

} // namespace Kestrune
