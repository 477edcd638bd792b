#pragma once

#include <cmath>

namespace KestruneKit {

// Rounds to the nearest integer with halves away from zero (2.5 -> 3, -2.5 -> -3), the rounding
// every geometry formula of the kit uses. qRound and lrint do not round this way.
inline double roundHalfAwayFromZero(double value)
{
    return std::round(value);
}

} // namespace KestruneKit
