/*
 * Derives answers from the ledger's plain records: whether a pair's measured shift stands up
 * against the scroller's claim, and which document rows the composed image covers. verifyCoverage
 * chains the frames by their seam shifts, merges the resulting row intervals, and returns both the
 * holes and the defects that keep the coverage from being proven; startIsProven then reads those
 * defects for the top of the document. None of these functions changes the ledger, so their
 * answers are only as complete as the pairs, seams and frames filled in beforehand.
 */
#include "kit/scrolling/ScrollingCaptureLedger.h"

#include <algorithm>
#include <cstdlib>

namespace KestruneKit {

using Ledger = ScrollingCaptureLedger;

std::optional<qint64> Ledger::ExternalClaim::claimedPixels() const
{
    if (const auto* claim = std::get_if<Claimed>(&m_value)) {
        return claim->pixels;
    }
    return std::nullopt;
}

bool Ledger::ExternalClaim::isExact() const
{
    const auto* claim = std::get_if<Claimed>(&m_value);
    return claim && claim->exact;
}

Ledger::PairRecord Ledger::PairRecord::withAgreesWithClaim(std::optional<bool> agrees) const
{
    PairRecord copy = *this;
    copy.agreesWithClaim = agrees;
    return copy;
}

Ledger::PairRecord Ledger::PairRecord::withClaimUniquenessProven(bool proven) const
{
    PairRecord copy = *this;
    copy.claimUniquenessProven = proven;
    return copy;
}

Ledger::PairRecord Ledger::PairRecord::withShippedShift(std::optional<qint64> shift) const
{
    PairRecord copy = *this;
    copy.shippedShift = shift;
    return copy;
}

std::optional<bool> Ledger::PairRecord::disagreesWithClaim() const
{
    if (!agreesWithClaim) {
        return std::nullopt;
    }
    return !*agreesWithClaim;
}

// False when the pair does not contradict its claim, which includes an unknown agreement.
// Otherwise each check below has to pass before the measurement counts as backed by the commanded
// scroll.
bool Ledger::PairRecord::contradictionUnsupported() const
{
    if (agreesWithClaim.value_or(true)) {
        return false;
    }
    // The contradiction is supported only by a clean measurement at about the commanded distance.
    if (hypothesis != DisplacementHypothesis::commanded || basis != ShiftBasis::measured || !measuredShift) {
        return true;
    }
    const qint64 measured = *measuredShift;
    if ((shippedShift && *shippedShift != measured) || prediction < 0) {
        return true;
    }
    // Exactly one of the two being zero means "moved" against "did not move", which the tolerance
    // alone would let through: prediction 5 with measured 0 is within its 8.
    if ((prediction == 0) != (measured == 0)) {
        return true;
    }
    // A quarter of the prediction, with predictions under 32 treated as 32: 400 allows 100 either
    // way, 10 allows 8.
    const qint64 tolerance = prediction == 0 ? 0 : std::max<qint64>(prediction, 32) / 4;
    return std::abs(measured - prediction) > tolerance;
}

std::optional<std::pair<qint64, qint64>> Ledger::SeamOutcome::rivalShifts() const
{
    switch (m_kind) {
    case Kind::ambiguousSplice:
    case Kind::aliasedShift:
    case Kind::claimResolvedShift:
        return std::pair{m_first, m_second};
    default:
        return std::nullopt;
    }
}

std::optional<qint64> Ledger::SeamOutcome::claimedPixels() const
{
    if (m_kind == Kind::contradictedShift) {
        return m_first;
    }
    return std::nullopt;
}

std::optional<RowRange> Ledger::CoverageDefect::gapRange() const
{
    if (m_kind == Kind::gap) {
        return RowRange(m_first, m_second);
    }
    return std::nullopt;
}

std::optional<qint64> Ledger::CoverageDefect::index() const
{
    if (m_kind == Kind::unprovenSeam || m_kind == Kind::unprovenFramePosition) {
        return m_first;
    }
    return std::nullopt;
}

std::optional<std::pair<qint64, qint64>> Ledger::CoverageDefect::counts() const
{
    if (m_kind == Kind::seamCountMismatch) {
        return std::pair{m_first, m_second};
    }
    return std::nullopt;
}

bool Ledger::CoverageVerification::startIsProven() const
{
    return std::ranges::none_of(defects, [](const CoverageDefect& defect) {
        switch (defect.kind()) {
        case CoverageDefect::Kind::seamCountMismatch:
        case CoverageDefect::Kind::noFrames:
            return true;
        case CoverageDefect::Kind::gap:
            // verifyCoverage starts its sweep at row 0, so a gap beginning there means the top
            // rows lie in no frame; a later gap leaves the start proven.
            return defect.gapRange()->lower() == 0;
        case CoverageDefect::Kind::unprovenFramePosition:
            return defect.index() == 0;
        case CoverageDefect::Kind::unprovenSeam:
            return false;
        }
        return false;
    });
}

Ledger::CoverageVerification Ledger::verifyCoverage() const
{
    if (frames.empty()) {
        return {std::nullopt, {}, {CoverageDefect::noFrames()}};
    }
    const auto frameCount = static_cast<qint64>(frames.size());
    const auto seamCount = static_cast<qint64>(seams.size());
    // Checked before seams are indexed by frame: three frames need two seams, or their positions
    // cannot be chained.
    if (frameCount != seamCount + 1) {
        return {std::nullopt, {}, {CoverageDefect::seamCountMismatch(seamCount, frameCount)}};
    }

    std::vector<CoverageDefect> defects;
    for (qint64 k = 0; k < seamCount; ++k) {
        if (!seams[static_cast<std::size_t>(k)].isProven()) {
            defects.push_back(CoverageDefect::unprovenSeam(k));
        }
    }
    if (frames.front().sourceBasis == ShiftBasis::standIn || leadingDropUnresolved) {
        defects.push_back(CoverageDefect::unprovenFramePosition(0));
    }
    // Pair k joins frames k and k + 1, so its timeout leaves the later frame's position unproven.
    for (std::size_t k = 0; k < pairs.size(); ++k) {
        if (pairs[k].timedOut) {
            defects.push_back(CoverageDefect::unprovenFramePosition(static_cast<qint64>(k) + 1));
        }
    }

    // Positions follow the seams from the first frame's believed start; later beliefs are not read.
    std::vector<std::pair<qint64, qint64>> intervals;
    // With a start of 0, heights of 800 and a shift of 600, the intervals are 0-800 and 600-1400;
    // a shift of 900 would leave rows 800-900 uncovered.
    qint64 position = frames.front().believedSourceStart;
    for (qint64 k = 0; k < frameCount; ++k) {
        const qint64 height = frames[static_cast<std::size_t>(k)].contentHeight;
        const qint64 upper = checkedAdd(position, height);
        if (upper > position) {
            intervals.emplace_back(position, upper);
        }
        if (k < seamCount) {
            position = checkedAdd(position, seams[static_cast<std::size_t>(k)].shift());
        }
    }
    // A negative shift can put a later frame higher up, and the sweep below needs the lower bounds
    // in ascending order.
    std::ranges::stable_sort(intervals, {}, &std::pair<qint64, qint64>::first);

    // The span always starts at row 0; intervals that all end above it leave no span to report.
    const qint64 end = intervals.empty()
        ? -1
        : std::ranges::max(intervals, {}, &std::pair<qint64, qint64>::second).second;
    if (end < 0) {
        defects.push_back(CoverageDefect::noFrames());
        return {std::nullopt, {}, std::move(defects)};
    }
    std::vector<RowRange> gaps;
    qint64 reach = 0;
    for (const auto& [lower, upper] : intervals) {
        if (reach < lower) {
            gaps.emplace_back(reach, lower);
        }
        // The maximum keeps the reach when an interval lies wholly inside earlier ones.
        reach = std::max(reach, upper);
    }
    for (const auto& gap : gaps) {
        defects.push_back(CoverageDefect::gap(gap));
    }
    return {RowRange(0, end), std::move(gaps), std::move(defects)};
}

qint64 Ledger::splicedSeamCount() const
{
    return std::ranges::count_if(seams, &SeamOutcome::isSplice);
}

bool Ledger::everyPairAgreesWithClaim() const
{
    // Without the empty check, all_of would report agreement for a run that has no pairs at all.
    return !pairs.empty()
        && std::ranges::all_of(pairs, [](const PairRecord& pair) { return pair.agreesWithClaim.value_or(false); });
}

bool Ledger::somePairDisagreesWithClaim() const
{
    return std::ranges::any_of(pairs, [](const PairRecord& pair) { return pair.disagreesWithClaim().value_or(false); });
}

bool Ledger::someContradictionUnsupported() const
{
    return std::ranges::any_of(pairs, &PairRecord::contradictionUnsupported);
}

bool Ledger::someSeamAmbiguous() const
{
    return std::ranges::any_of(seams, &SeamOutcome::isAmbiguous);
}

} // namespace KestruneKit
