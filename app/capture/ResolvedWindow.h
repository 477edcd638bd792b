#pragma once

#include "app/capture/CapturableDisplay.h"

#include <QList>
#include <QRectF>
#include <QString>

#include <optional>

namespace Kestrune {

// A window found again by its id, with the displays it was found among.
struct ResolvedWindow {
    QRectF frame;
    // Pixels per point.
    double scale = 2.0;
    QList<CapturableDisplay> displays;
    std::optional<QString> appName;
};

} // namespace Kestrune
