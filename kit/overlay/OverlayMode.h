#pragma once

#include "kit/core/RawValue.h"

namespace KestruneKit {

// What the user picks in the overlay; the mode bar shows its segments in this order.
enum class OverlayMode { area, window, screen, scroll, measure };

constexpr auto rawValueTable(OverlayMode)
{
    return std::to_array<RawValueEntry<OverlayMode>>({
        {OverlayMode::area, "area"},
        {OverlayMode::window, "window"},
        {OverlayMode::screen, "screen"},
        {OverlayMode::scroll, "scroll"},
        {OverlayMode::measure, "measure"},
    });
}

} // namespace KestruneKit
