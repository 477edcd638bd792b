/*
 * Reads the verdict's variant: each accessor asks for one alternative with get_if and gives none
 * when another is held, so a caller can try them in turn without an exception.
 */
#include "kit/scrolling/OverlapVerdict.h"

namespace KestruneKit {

std::optional<qint64> OverlapVerdict::alignedShift() const
{
    if (const auto* aligned = std::get_if<Aligned>(&m_value)) {
        return aligned->shift;
    }
    return std::nullopt;
}

std::optional<std::pair<qint64, qint64>> OverlapVerdict::ambiguity() const
{
    if (const auto* ambiguous = std::get_if<Ambiguous>(&m_value)) {
        return std::pair{ambiguous->anchorShift, ambiguous->conflictingShift};
    }
    return std::nullopt;
}

std::optional<qint64> OverlapVerdict::dominantAnchor() const
{
    // An ambiguous verdict whose anchor does not dominate gives none here, though ambiguity()
    // still returns its pair.
    if (const auto* ambiguous = std::get_if<Ambiguous>(&m_value); ambiguous && ambiguous->anchorDominates) {
        return ambiguous->anchorShift;
    }
    return std::nullopt;
}

std::optional<ScrollScanInterrupt> OverlapVerdict::interruption() const
{
    if (const auto* interrupted = std::get_if<Interrupted>(&m_value)) {
        return interrupted->reason;
    }
    return std::nullopt;
}

} // namespace KestruneKit
