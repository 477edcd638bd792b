/*
 * Tells apart what a capture session came from and gives each kind the text that log lines and
 * other raw-value users read.
 */
#pragma once

#include "kit/core/RawValue.h"

namespace Kestrune {

// What produced a capture session.
enum class CaptureKind { still, scrolling, opened };

constexpr auto rawValueTable(CaptureKind)
{
    return std::to_array<KestruneKit::RawValueEntry<CaptureKind>>({
        {CaptureKind::still, "still"},
        {CaptureKind::scrolling, "scrolling"},
        {CaptureKind::opened, "opened"},
    });
}

} // namespace Kestrune
