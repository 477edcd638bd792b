#pragma once

#include "kit/scrolling/RowRange.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <variant>
#include <vector>

namespace KestruneKit {

// The run's record of evidence: one record per frame pair, one outcome per seam of the composed
// image, where each frame is believed to lie in the document, the heals, drops and crops, and
// what is known about the end of the document.
struct ScrollingCaptureLedger {
    // How a pair's shift was obtained, from the strongest evidence to none; ordered.
    enum class ShiftBasis { measured, fallbackMeasured, recovered, bridged, stillness, standIn };

    static bool isGenuine(ShiftBasis basis) { return basis != ShiftBasis::standIn; }

    // What the position probe said about a step.
    class ExternalClaim {
    public:
        struct Claimed {
            qint64 pixels;
            bool exact;
            friend bool operator==(const Claimed&, const Claimed&) = default;
        };
        struct NotConsulted {
            friend bool operator==(const NotConsulted&, const NotConsulted&) = default;
        };
        struct CouldNotAsk {
            friend bool operator==(const CouldNotAsk&, const CouldNotAsk&) = default;
        };
        using Value = std::variant<Claimed, NotConsulted, CouldNotAsk>;

        static ExternalClaim claimed(qint64 pixels, bool exact) { return ExternalClaim(Claimed{pixels, exact}); }
        static ExternalClaim notConsulted() { return ExternalClaim(NotConsulted{}); }
        static ExternalClaim couldNotAsk() { return ExternalClaim(CouldNotAsk{}); }

        const Value& value() const { return m_value; }
        std::optional<qint64> claimedPixels() const;
        bool isExact() const;

        friend bool operator==(const ExternalClaim&, const ExternalClaim&) = default;

    private:
        explicit ExternalClaim(Value value)
            : m_value(value)
        {
        }
        Value m_value;
    };

    // Which expected shift guided a pair's search.
    enum class DisplacementHypothesis { none, commanded, externalClaim };

    struct PairRecord {
        std::optional<qint64> measuredShift;
        ShiftBasis basis = ShiftBasis::measured;
        qint64 recordedShift = 0;
        qint64 prediction = 0;
        std::optional<qint64> estimatedShift;
        bool timedOut = false;
        ExternalClaim externalClaim = ExternalClaim::notConsulted();
        DisplacementHypothesis hypothesis = DisplacementHypothesis::none;
        std::optional<qint64> shippedShift;
        std::optional<bool> agreesWithClaim;
        bool claimUniquenessProven = false;

        PairRecord withAgreesWithClaim(std::optional<bool> agrees) const;
        PairRecord withClaimUniquenessProven(bool proven) const;
        PairRecord withShippedShift(std::optional<qint64> shift) const;
        std::optional<bool> disagreesWithClaim() const;
        // The pair contradicts its claim and the commanded scroll does not back its measured shift.
        bool contradictionUnsupported() const;

        friend bool operator==(const PairRecord&, const PairRecord&) = default;
    };

    // How one seam of the composed image was joined; shift() is always the joining shift.
    class SeamOutcome {
    public:
        enum class Kind {
            verifiedShift,
            splice,
            ambiguousSplice,
            aliasedShift,
            contradictedShift,
            claimResolvedShift,
            stillnessZero,
        };

        static SeamOutcome verifiedShift(qint64 shift) { return {Kind::verifiedShift, shift, 0, 0}; }
        static SeamOutcome splice(qint64 shift) { return {Kind::splice, shift, 0, 0}; }
        static SeamOutcome ambiguousSplice(qint64 shift, qint64 anchorShift, qint64 conflictingShift)
        {
            return {Kind::ambiguousSplice, shift, anchorShift, conflictingShift};
        }
        static SeamOutcome aliasedShift(qint64 shift, qint64 anchorShift, qint64 conflictingShift)
        {
            return {Kind::aliasedShift, shift, anchorShift, conflictingShift};
        }
        static SeamOutcome contradictedShift(qint64 shift, qint64 claimedPixels)
        {
            return {Kind::contradictedShift, shift, claimedPixels, 0};
        }
        static SeamOutcome claimResolvedShift(qint64 shift, qint64 anchorShift, qint64 conflictingShift)
        {
            return {Kind::claimResolvedShift, shift, anchorShift, conflictingShift};
        }
        static SeamOutcome stillnessZero() { return {Kind::stillnessZero, 0, 0, 0}; }

        Kind kind() const { return m_kind; }
        qint64 shift() const { return m_shift; }
        // The anchor and conflicting shifts of the ambiguous, aliased and claim-resolved cases.
        std::optional<std::pair<qint64, qint64>> rivalShifts() const;
        // The claimed pixels of a contradicted shift.
        std::optional<qint64> claimedPixels() const;

        bool isProven() const { return m_kind == Kind::verifiedShift || m_kind == Kind::stillnessZero; }
        bool isSplice() const { return m_kind == Kind::splice || m_kind == Kind::ambiguousSplice; }
        bool isAmbiguous() const { return m_kind == Kind::ambiguousSplice || m_kind == Kind::aliasedShift; }
        bool isContradicted() const { return m_kind == Kind::contradictedShift; }
        bool isClaimResolved() const { return m_kind == Kind::claimResolvedShift; }
        bool isJoinedAtMeasurement() const { return !isSplice(); }

        friend bool operator==(const SeamOutcome&, const SeamOutcome&) = default;

    private:
        SeamOutcome(Kind kind, qint64 shift, qint64 first, qint64 second)
            : m_kind(kind)
            , m_shift(shift)
            , m_first(first)
            , m_second(second)
        {
        }

        Kind m_kind;
        qint64 m_shift;
        qint64 m_first; // anchor shift, or the claimed pixels of a contradiction
        qint64 m_second; // conflicting shift
    };

    struct FrameLineage {
        qint64 believedSourceStart = 0;
        ShiftBasis sourceBasis = ShiftBasis::measured;
        qint64 contentHeight = 0;

        RowRange believedSourceRange() const { return {believedSourceStart, believedSourceStart + contentHeight}; }
        friend bool operator==(const FrameLineage&, const FrameLineage&) = default;
    };

    // The evidence about the end of the document.
    class EndpointCorroboration {
    public:
        enum class Kind {
            claimedMovement,
            pixelsMoved,
            movedAmbiguously,
            pixelsCannotTell,
            notAttempted,
            couldNotAsk,
            notAtTheEndOfItsTravel,
            inconclusive,
            corroborated,
        };

        static EndpointCorroboration claimedMovement(qint64 pixels) { return {Kind::claimedMovement, pixels, 0}; }
        static EndpointCorroboration pixelsMoved(qint64 shift) { return {Kind::pixelsMoved, shift, 0}; }
        static EndpointCorroboration movedAmbiguously(qint64 anchorShift, qint64 conflictingShift)
        {
            return {Kind::movedAmbiguously, anchorShift, conflictingShift};
        }
        static EndpointCorroboration pixelsCannotTell(qint64 repeatShift) { return {Kind::pixelsCannotTell, repeatShift, 0}; }
        static EndpointCorroboration notAttempted() { return {Kind::notAttempted, 0, 0}; }
        static EndpointCorroboration couldNotAsk() { return {Kind::couldNotAsk, 0, 0}; }
        static EndpointCorroboration notAtTheEndOfItsTravel() { return {Kind::notAtTheEndOfItsTravel, 0, 0}; }
        static EndpointCorroboration inconclusive() { return {Kind::inconclusive, 0, 0}; }
        static EndpointCorroboration corroborated() { return {Kind::corroborated, 0, 0}; }

        Kind kind() const { return m_kind; }
        // The pixels, shift or anchor shift of the cases that carry one.
        qint64 firstPayload() const { return m_first; }
        // The conflicting shift of movedAmbiguously.
        qint64 secondPayload() const { return m_second; }
        bool isCorroborated() const { return m_kind == Kind::corroborated; }

        friend bool operator==(const EndpointCorroboration&, const EndpointCorroboration&) = default;

    private:
        EndpointCorroboration(Kind kind, qint64 first, qint64 second)
            : m_kind(kind)
            , m_first(first)
            , m_second(second)
        {
        }

        Kind m_kind;
        qint64 m_first;
        qint64 m_second;
    };

    class CoverageDefect {
    public:
        enum class Kind { seamCountMismatch, gap, unprovenSeam, unprovenFramePosition, noFrames };

        static CoverageDefect seamCountMismatch(qint64 seams, qint64 frames)
        {
            return {Kind::seamCountMismatch, seams, frames};
        }
        static CoverageDefect gap(RowRange range) { return {Kind::gap, range.lower(), range.upper()}; }
        static CoverageDefect unprovenSeam(qint64 index) { return {Kind::unprovenSeam, index, 0}; }
        static CoverageDefect unprovenFramePosition(qint64 index) { return {Kind::unprovenFramePosition, index, 0}; }
        static CoverageDefect noFrames() { return {Kind::noFrames, 0, 0}; }

        Kind kind() const { return m_kind; }
        // The gap of a gap defect.
        std::optional<RowRange> gapRange() const;
        // The index of an unproven seam or frame position.
        std::optional<qint64> index() const;
        // (seams, frames) of a seam count mismatch.
        std::optional<std::pair<qint64, qint64>> counts() const;

        friend bool operator==(const CoverageDefect&, const CoverageDefect&) = default;

    private:
        CoverageDefect(Kind kind, qint64 first, qint64 second)
            : m_kind(kind)
            , m_first(first)
            , m_second(second)
        {
        }

        Kind m_kind;
        qint64 m_first;
        qint64 m_second;
    };

    struct CoverageVerification {
        std::optional<RowRange> span;
        std::vector<RowRange> gaps;
        std::vector<CoverageDefect> defects;

        // The start of the document is covered: no count mismatch, no frames missing, no gap
        // from row 0 and the first frame's position proven.
        bool startIsProven() const;
        bool isClean() const { return defects.empty(); }

        friend bool operator==(const CoverageVerification&, const CoverageVerification&) = default;
    };

    std::vector<PairRecord> pairs;
    qint64 settleReplacements = 0;
    qint64 bridgeRemovals = 0;
    QStringList trailingDrops;
    bool reversed = false;
    qint64 leadingDrops = 0;
    bool leadingDropUnresolved = false;
    qint64 cropTop = 0;
    qint64 cropBottom = 0;
    bool reattachedTopBand = false;
    bool reattachedBottomBand = false;
    std::vector<SeamOutcome> seams;
    std::vector<FrameLineage> frames;
    qint64 timedOutScans = 0;
    EndpointCorroboration endpoint = EndpointCorroboration::notAttempted();

    CoverageVerification verifyCoverage() const;

    qint64 splicedSeamCount() const;
    bool everyPairAgreesWithClaim() const;
    bool somePairDisagreesWithClaim() const;
    bool someContradictionUnsupported() const;
    bool someSeamAmbiguous() const;

    friend bool operator==(const ScrollingCaptureLedger&, const ScrollingCaptureLedger&) = default;
};

} // namespace KestruneKit
