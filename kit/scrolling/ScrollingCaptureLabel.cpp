/*
 * Grades a finished capture as verified complete, best effort or partial with a cause, and words
 * that grade for display. The constructor weighs how the run ended against the integrity findings
 * and the coverage confidence; text() then reads only the stored kind and cause, so the grade is
 * settled once, at construction.
 */
#include "kit/scrolling/ScrollingCaptureLabel.h"

namespace KestruneKit {

// Delegation sets best effort first, so a branch that assigns nothing leaves that grade standing.
ScrollingCaptureLabel::ScrollingCaptureLabel(bool axCorroborated, ScrollingCaptureTermination termination,
                                             const ScrollingCaptureIntegrity& integrity,
                                             ScrollingCaptureCoverage::Confidence confidence)
    : ScrollingCaptureLabel(Kind::bestEffort, std::nullopt)
{
    using Reason = ScrollingCaptureIntegrityReason;
    using Termination = ScrollingCaptureTermination;
    // Tested before the termination, so a failed integrity gives a partial label even when the
    // user ended the run.
    if (integrity.kind() == ScrollingCaptureIntegrity::Kind::failed) {
        *this = partial(ScrollingCapturePartialCause::seamUnverified);
        return;
    }
    switch (termination) {
    case Termination::boundary:
        // All three conditions must hold. With corroboration and verified integrity but lower
        // confidence, the later tests decide, and with none of their reasons present the label
        // stays best effort. Unvalidated end evidence is tested before the seam reasons, so it
        // names the cause when both are present.
        if (axCorroborated && integrity.isVerified() && confidence == ScrollingCaptureCoverage::Confidence::verified) {
            *this = verifiedComplete();
        } else if (integrity.hasReason(Reason::unvalidatedEndEvidence)) {
            *this = partial(ScrollingCapturePartialCause::scrollStopped);
        } else if (integrity.hasReason(Reason::estimatedSplicePresent) || integrity.hasReason(Reason::heuristicZeroDropped)
                   || integrity.hasReason(Reason::ambiguousSeam)
                   || integrity.hasReason(Reason::contradictedSeamUnsupported)) {
            *this = partial(ScrollingCapturePartialCause::seamUnverified);
        }
        return;
    case Termination::user:
        return;
    case Termination::limit:
        *this = partial(ScrollingCapturePartialCause::captureLimit);
        return;
    case Termination::stopped:
    case Termination::deadline:
        *this = partial(ScrollingCapturePartialCause::scrollStopped);
        return;
    }
}

QString ScrollingCaptureLabel::text() const
{
    switch (m_kind) {
    case Kind::verifiedComplete:
        return QStringLiteral("verified complete (AX-corroborated)");
    case Kind::bestEffort:
        return QStringLiteral("best effort");
    case Kind::partial:
        break;
    }
    // A partial label without a cause reads as seam unverified.
    switch (m_cause.value_or(ScrollingCapturePartialCause::seamUnverified)) {
    case ScrollingCapturePartialCause::captureLimit:
        return QStringLiteral("partial, capture limit");
    case ScrollingCapturePartialCause::scrollStopped:
        return QStringLiteral("partial, scroll stopped");
    case ScrollingCapturePartialCause::seamUnverified:
        break;
    }
    return QStringLiteral("partial, seam unverified");
}

} // namespace KestruneKit
