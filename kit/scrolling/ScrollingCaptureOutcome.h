#pragma once

#include "kit/scrolling/RowRange.h"

#include <optional>
#include <vector>

namespace KestruneKit {

class ScrollingCaptureLabel;

// Why a scrolling capture ended.
enum class ScrollingCaptureTermination { boundary, user, limit, stopped, deadline };

// Why an image's seams can be trusted only as best effort. The order of declaration is the order
// in which the run's finishing considers them.
enum class ScrollingCaptureIntegrityReason {
    noExternalEvidence,
    externalClaimContradicted,
    contradictedSeamUnsupported,
    uncorroboratedBoundary,
    claimUniquenessUnproven,
    scaleUnverified,
    estimatedSplicePresent,
    unvalidatedEndEvidence,
    leadingDrop,
    timedOutScan,
    heuristicZeroDropped,
    ambiguousSeam,
};

// How far the seams of a stitched image can be trusted.
class ScrollingCaptureIntegrity {
public:
    enum class Kind { bestEffort, verified, failed };

    // Best effort for these reasons; a repeated reason is kept once, at its first place.
    static ScrollingCaptureIntegrity bestEffort(const std::vector<ScrollingCaptureIntegrityReason>& reasons);
    static ScrollingCaptureIntegrity verified() { return ScrollingCaptureIntegrity(Kind::verified); }
    static ScrollingCaptureIntegrity failed() { return ScrollingCaptureIntegrity(Kind::failed); }

    Kind kind() const { return m_kind; }
    bool isVerified() const { return m_kind == Kind::verified; }
    // The reasons of best effort in the order they were added; empty for verified and failed.
    const std::vector<ScrollingCaptureIntegrityReason>& reasons() const { return m_reasons; }
    bool hasReason(ScrollingCaptureIntegrityReason reason) const;

    // Verified becomes best effort for this one reason; failed stays failed; best effort gains
    // the reason at the end of its list unless it already holds it.
    ScrollingCaptureIntegrity adding(ScrollingCaptureIntegrityReason reason) const;

    // Order of the reasons matters.
    friend bool operator==(const ScrollingCaptureIntegrity&, const ScrollingCaptureIntegrity&) = default;

private:
    explicit ScrollingCaptureIntegrity(Kind kind)
        : m_kind(kind)
    {
    }

    Kind m_kind;
    std::vector<ScrollingCaptureIntegrityReason> m_reasons;
};

// Which document rows an image is known to cover.
class ScrollingCaptureCoverage {
public:
    enum class Confidence { verified, unverified };

    // Any gap makes the confidence unverified, whatever was asked for.
    ScrollingCaptureCoverage(Confidence confidence, std::optional<RowRange> span, std::vector<RowRange> gaps);

    static ScrollingCaptureCoverage unassessed() { return {Confidence::unverified, std::nullopt, {}}; }
    static ScrollingCaptureCoverage singleFrame() { return {Confidence::verified, std::nullopt, {}}; }
    static ScrollingCaptureCoverage verified(std::optional<RowRange> span) { return {Confidence::verified, span, {}}; }

    Confidence confidence() const { return m_confidence; }
    const std::optional<RowRange>& span() const { return m_span; }
    const std::vector<RowRange>& gaps() const { return m_gaps; }

    friend bool operator==(const ScrollingCaptureCoverage&, const ScrollingCaptureCoverage&) = default;

private:
    Confidence m_confidence;
    std::optional<RowRange> m_span;
    std::vector<RowRange> m_gaps;
};

// What a scrolling capture (or a single-frame capture) says about its image.
struct ScrollingCaptureOutcome {
    ScrollingCaptureTermination termination;
    ScrollingCaptureIntegrity integrity;
    ScrollingCaptureCoverage coverage;

    // The fixed outcome of a capture made of one frame, made once and shared.
    static const ScrollingCaptureOutcome& singleFrame();

    // A copy whose integrity has the reason added.
    ScrollingCaptureOutcome adding(ScrollingCaptureIntegrityReason reason) const;

    ScrollingCaptureLabel label(bool axCorroborated = true) const;

    friend bool operator==(const ScrollingCaptureOutcome&, const ScrollingCaptureOutcome&) = default;
};

} // namespace KestruneKit
