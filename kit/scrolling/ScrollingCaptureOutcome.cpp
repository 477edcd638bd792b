/*
 * Holds the rules by which an outcome can lose trust but not regain it. Adding a reason turns
 * verified integrity into best effort and leaves failed integrity alone, while a gap in the
 * coverage overrides the confidence asked for; label() then hands the stored parts to the label's
 * own rule.
 */
#include "kit/scrolling/ScrollingCaptureOutcome.h"

#include "kit/scrolling/ScrollingCaptureLabel.h"

#include <algorithm>

namespace KestruneKit {

ScrollingCaptureIntegrity ScrollingCaptureIntegrity::bestEffort(const std::vector<ScrollingCaptureIntegrityReason>& reasons)
{
    ScrollingCaptureIntegrity integrity(Kind::bestEffort);
    // Going through adding() drops repeated reasons; an empty list still gives best effort, just
    // without reasons.
    for (const auto reason : reasons) {
        integrity = integrity.adding(reason);
    }
    return integrity;
}

bool ScrollingCaptureIntegrity::hasReason(ScrollingCaptureIntegrityReason reason) const
{
    return std::ranges::find(m_reasons, reason) != m_reasons.end();
}

ScrollingCaptureIntegrity ScrollingCaptureIntegrity::adding(ScrollingCaptureIntegrityReason reason) const
{
    switch (m_kind) {
    case Kind::verified: {
        ScrollingCaptureIntegrity integrity(Kind::bestEffort);
        integrity.m_reasons.push_back(reason);
        return integrity;
    }
    case Kind::failed:
        return *this;
    case Kind::bestEffort:
        break;
    }
    ScrollingCaptureIntegrity integrity = *this;
    if (!hasReason(reason)) {
        integrity.m_reasons.push_back(reason);
    }
    return integrity;
}

// The confidence is chosen before gaps is moved from. This relies on m_confidence being declared
// ahead of m_gaps, since members are initialised in declaration order.
ScrollingCaptureCoverage::ScrollingCaptureCoverage(Confidence confidence, std::optional<RowRange> span,
                                                   std::vector<RowRange> gaps)
    : m_confidence(gaps.empty() ? confidence : Confidence::unverified)
    , m_span(span)
    , m_gaps(std::move(gaps))
{
}

const ScrollingCaptureOutcome& ScrollingCaptureOutcome::singleFrame()
{
    static const ScrollingCaptureOutcome outcome{ScrollingCaptureTermination::boundary,
                                                 ScrollingCaptureIntegrity::verified(),
                                                 ScrollingCaptureCoverage::singleFrame()};
    return outcome;
}

ScrollingCaptureOutcome ScrollingCaptureOutcome::adding(ScrollingCaptureIntegrityReason reason) const
{
    return {termination, integrity.adding(reason), coverage};
}

ScrollingCaptureLabel ScrollingCaptureOutcome::label(bool axCorroborated) const
{
    return ScrollingCaptureLabel(axCorroborated, termination, integrity, coverage.confidence());
}

} // namespace KestruneKit
