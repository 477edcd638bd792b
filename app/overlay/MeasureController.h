#pragma once

#include "kit/overlay/MeasureModel.h"

#include <QPointF>

#include <optional>

namespace Kestrune {

// One cover's measurement: the model the readout is computed from, and the two points the chrome
// draws (global). The anchor says whether a measurement has begun.
struct MeasureController {
    KestruneKit::MeasureModel model;
    std::optional<QPointF> anchorPoint;
    std::optional<QPointF> measurePoint;
};

} // namespace Kestrune
