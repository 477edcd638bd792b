/*
 * Lets GoogleTest print a verdict in words when a check fails. The function must stay in the
 * verdict's namespace, where argument-dependent lookup finds it.
 */
#pragma once

#include "kit/scrolling/OverlapVerdict.h"

#include <ostream>

namespace KestruneKit {

// Readable failure messages for the engine's verdicts.
inline void PrintTo(const OverlapVerdict& verdict, std::ostream* out)
{
    // Tests whether a shift is present, not its value, so a shift of 0 prints as aligned(0).
    if (const auto shift = verdict.alignedShift()) {
        *out << "aligned(" << *shift << ")";
    } else if (const auto* ambiguous = std::get_if<OverlapVerdict::Ambiguous>(&verdict.value())) {
        *out << "ambiguous(" << ambiguous->anchorShift << ", " << ambiguous->conflictingShift << ", "
             << (ambiguous->anchorDominates ? "dominates" : "does not dominate") << ")";
    } else if (const auto reason = verdict.interruption()) {
        *out << "interrupted(" << (*reason == ScrollScanInterrupt::deadline ? "deadline" : "cancelled") << ")";
    } else {
        *out << "noAlignment";
    }
}

} // namespace KestruneKit
