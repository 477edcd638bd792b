#pragma once

#include "kit/scrolling/ScrollDeadlineToken.h"

#include <QtGlobal>

#include <optional>
#include <utility>
#include <variant>

namespace KestruneKit {

// The answer of an overlap search between an earlier and a later frame.
class OverlapVerdict {
public:
    // The frames align at this shift: row k of the later frame shows row shift + k of the earlier.
    struct Aligned {
        qint64 shift;
        friend bool operator==(const Aligned&, const Aligned&) = default;
    };
    // Two shifts fit; anchorDominates says whether the anchor clearly outscores every far rival.
    struct Ambiguous {
        qint64 anchorShift;
        qint64 conflictingShift;
        bool anchorDominates;
        friend bool operator==(const Ambiguous&, const Ambiguous&) = default;
    };
    struct Interrupted {
        ScrollScanInterrupt reason;
        friend bool operator==(const Interrupted&, const Interrupted&) = default;
    };
    struct NoAlignment {
        friend bool operator==(const NoAlignment&, const NoAlignment&) = default;
    };
    using Value = std::variant<Aligned, Ambiguous, Interrupted, NoAlignment>;

    static OverlapVerdict aligned(qint64 shift) { return OverlapVerdict(Aligned{shift}); }
    static OverlapVerdict ambiguous(qint64 anchorShift, qint64 conflictingShift, bool anchorDominates)
    {
        return OverlapVerdict(Ambiguous{anchorShift, conflictingShift, anchorDominates});
    }
    static OverlapVerdict interrupted(ScrollScanInterrupt reason) { return OverlapVerdict(Interrupted{reason}); }
    static OverlapVerdict noAlignment() { return OverlapVerdict(NoAlignment{}); }

    const Value& value() const { return m_value; }

    std::optional<qint64> alignedShift() const;
    // (anchorShift, conflictingShift) of an ambiguous verdict, whether or not the anchor dominates.
    std::optional<std::pair<qint64, qint64>> ambiguity() const;
    // The anchor of an ambiguous verdict whose anchor dominates.
    std::optional<qint64> dominantAnchor() const;
    std::optional<ScrollScanInterrupt> interruption() const;
    bool isNoAlignment() const { return std::holds_alternative<NoAlignment>(m_value); }

    friend bool operator==(const OverlapVerdict&, const OverlapVerdict&) = default;

private:
    explicit OverlapVerdict(Value value)
        : m_value(value)
    {
    }

    Value m_value;
};

} // namespace KestruneKit
