#pragma once

#include "kit/image/FindingRowModel.h"

namespace Kestrune {

// One row of the findings column: what it shows and whether it stands for a detected finding
// (redacted or not) or for a redaction drawn by hand.
struct FindingsPanelRow {
    struct Kind {
        enum class Case { finding, manual };
        Case kind = Case::finding;
        bool accepted = false; // finding only: a redaction of it is in the document

        static Kind finding(bool accepted) { return {Case::finding, accepted}; }
        static Kind manual() { return {Case::manual, false}; }
        bool isManual() const { return kind == Case::manual; }
        bool isAcceptedFinding() const { return kind == Case::finding && accepted; }

        friend bool operator==(const Kind& a, const Kind& b)
        {
            return a.kind == b.kind && (a.kind == Case::manual || a.accepted == b.accepted);
        }
    };

    KestruneKit::FindingRowModel model;
    Kind kind;

    friend bool operator==(const FindingsPanelRow&, const FindingsPanelRow&) = default;
};

} // namespace Kestrune
