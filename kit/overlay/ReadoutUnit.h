#pragma once

#include <QString>

namespace KestruneKit {

// The unit a selection readout is given in.
enum class ReadoutUnit { points, pixels };

// "PT" or "PX", the last field of a readout.
inline QString suffix(ReadoutUnit unit)
{
    return unit == ReadoutUnit::points ? QStringLiteral("PT") : QStringLiteral("PX");
}

} // namespace KestruneKit
