#pragma once

namespace KestruneKit::KitBuildConfiguration {

// The scan loops of the kit work on whole contiguous rows rather than pixel by pixel.
inline constexpr bool optimizedScanLoops = true;

} // namespace KestruneKit::KitBuildConfiguration
