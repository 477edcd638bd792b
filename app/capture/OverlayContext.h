#pragma once

#include "app/capture/CapturableDisplay.h"

#include <QImage>
#include <QList>
#include <QMap>

namespace Kestrune {

// What the caller wants done with the overlay's outcome.
enum class OverlayIntent { capture, copyText, record, recordGIF };

// Handed out with every outcome: the intent, the frozen image of each display by its index, and
// every display listed when the overlay opened.
struct OverlayContext {
    OverlayIntent intent = OverlayIntent::capture;
    QMap<qint64, QImage> frozenBackdrops;
    QList<CapturableDisplay> displays;
};

} // namespace Kestrune
