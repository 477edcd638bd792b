/*
 * Builds small capture ledgers by hand and checks what they report about row coverage, claims and
 * seam proof. verifyCoverage chains the frames: each starts at the previous start plus the shift
 * of the seam between them, and the rows they cover are compared with the range from row 0 to the
 * furthest end. A ledger therefore needs one seam fewer than it has frames, and pair i describes
 * the same join as seam i. The predicate tests fill in pairs and seams directly, without frames.
 */
#include "kit/scrolling/ScrollingCaptureLedger.h"

#include <gtest/gtest.h>

namespace KestruneKit {
namespace {

using Ledger = ScrollingCaptureLedger;
using Seam = Ledger::SeamOutcome;
using Defect = Ledger::CoverageDefect;

// Every frame gets the same firstStart, but only the first one's affects the coverage: later
// frames are placed by adding up the seam shifts. Pairs are default records, one per seam, so a
// test can index them by seam.
Ledger ledgerOf(std::vector<qint64> heights, std::vector<Seam> seams, qint64 firstStart = 0)
{
    Ledger ledger;
    for (const qint64 height : heights) {
        ledger.frames.push_back({firstStart, Ledger::ShiftBasis::measured, height});
    }
    ledger.seams = std::move(seams);
    for (std::size_t i = 0; i < ledger.seams.size(); ++i) {
        ledger.pairs.push_back({});
    }
    return ledger;
}

TEST(LedgerCoverageTest, NoFramesAndCountMismatch)
{
    const auto empty = Ledger{}.verifyCoverage();
    EXPECT_EQ(empty, (Ledger::CoverageVerification{std::nullopt, {}, {Defect::noFrames()}}));
    EXPECT_FALSE(empty.startIsProven());

    // Three frames need two seams. With only one, neither span nor gaps are reported, and the
    // defect carries the seam count before the frame count.
    const auto mismatch = ledgerOf({100, 100, 100}, {Seam::verifiedShift(60)}).verifyCoverage();
    EXPECT_EQ(mismatch, (Ledger::CoverageVerification{std::nullopt, {}, {Defect::seamCountMismatch(1, 3)}}));
    EXPECT_FALSE(mismatch.startIsProven());
}

TEST(LedgerCoverageTest, OverlappingFramesCoverCleanly)
{
    const auto clean = ledgerOf({100, 100, 100}, {Seam::verifiedShift(60), Seam::verifiedShift(60)}).verifyCoverage();
    EXPECT_EQ(clean.span, RowRange(0, 220));
    EXPECT_TRUE(clean.gaps.empty());
    EXPECT_TRUE(clean.isClean());
    EXPECT_TRUE(clean.startIsProven());
}

TEST(LedgerCoverageTest, GapsBetweenFramesAndBeforeTheFirst)
{
    // Starts are 0, 120 and 180. The first frame ends at 100, which leaves rows 100 to 119
    // uncovered. Such a gap is a defect but does not affect the proof of the start.
    const auto gapped = ledgerOf({100, 100, 100}, {Seam::verifiedShift(120), Seam::verifiedShift(60)}).verifyCoverage();
    EXPECT_EQ(gapped.span, RowRange(0, 280));
    EXPECT_EQ(gapped.gaps, std::vector<RowRange>{RowRange(100, 120)});
    EXPECT_EQ(gapped.defects, std::vector<Defect>{Defect::gap(RowRange(100, 120))});
    EXPECT_TRUE(gapped.startIsProven());

    // The span starts at row 0 whatever the first frame's believed start.
    const auto late = ledgerOf({100, 100}, {Seam::verifiedShift(60)}, 40).verifyCoverage();
    // The frames cover 40 to 140 and 100 to 200, so the rows missing before the first one become a
    // gap and the start is not proven.
    EXPECT_EQ(late.span, RowRange(0, 200));
    EXPECT_EQ(late.gaps, std::vector<RowRange>{RowRange(0, 40)});
    EXPECT_FALSE(late.startIsProven());
}

TEST(LedgerCoverageTest, UnprovenSeamsAndPositions)
{
    auto ledger = ledgerOf({100, 100, 100, 100},
                           {Seam::splice(50), Seam::stillnessZero(), Seam::claimResolvedShift(40, 40, 80)});
    // Pair 1 joins frames 1 and 2, so its timeout leaves the position of frame 2 unproven,
    // although seam 1 itself is proven.
    ledger.pairs[1].timedOut = true;
    ledger.frames[0].sourceBasis = Ledger::ShiftBasis::standIn;
    const auto verification = ledger.verifyCoverage();
    EXPECT_EQ(verification.defects,
              (std::vector<Defect>{Defect::unprovenSeam(0), Defect::unprovenSeam(2), Defect::unprovenFramePosition(0),
                                   Defect::unprovenFramePosition(2)}));
    // Unproven shifts still place frames: the starts are 0, 50, 50 and 90, and the last frame ends
    // at 190.
    EXPECT_EQ(verification.span, RowRange(0, 190));
    EXPECT_FALSE(verification.startIsProven());

    ledger.frames[0].sourceBasis = Ledger::ShiftBasis::measured;
    EXPECT_TRUE(ledger.verifyCoverage().startIsProven()); // unproven seams and later positions do not count
    ledger.leadingDropUnresolved = true;
    EXPECT_FALSE(ledger.verifyCoverage().startIsProven());
}

TEST(LedgerCoverageTest, FramesWithoutContent)
{
    const auto none = ledgerOf({0, 0}, {Seam::splice(10)}).verifyCoverage();
    EXPECT_EQ(none.defects, (std::vector<Defect>{Defect::unprovenSeam(0), Defect::noFrames()}));
    EXPECT_FALSE(none.span);
}

TEST(LedgerCoverageTest, FramesEndingAboveRowZeroLeaveNoSpan)
{
    // Every interval ends below row 0: there is no range [0, end) to report.
    const auto above = ledgerOf({100, 100}, {Seam::verifiedShift(50)}, -400).verifyCoverage();
    EXPECT_FALSE(above.span);
    EXPECT_TRUE(above.gaps.empty());
    EXPECT_EQ(above.defects, std::vector<Defect>{Defect::noFrames()});
    // Ending exactly at row 0 gives the empty span.
    const auto touching = ledgerOf({100}, {}, -100).verifyCoverage();
    EXPECT_EQ(touching.span, RowRange(0, 0));
    EXPECT_TRUE(touching.isClean());
}

TEST(LedgerPredicateTest, ClaimAgreement)
{
    Ledger ledger;
    // With no pairs the answer is false, not vacuously true.
    EXPECT_FALSE(ledger.everyPairAgreesWithClaim());
    ledger.pairs.push_back(Ledger::PairRecord{}.withAgreesWithClaim(true));
    EXPECT_TRUE(ledger.everyPairAgreesWithClaim());
    // A pair with no recorded agreement counts on neither side: it spoils the agreement of every
    // pair without being a disagreement.
    ledger.pairs.push_back({});
    EXPECT_FALSE(ledger.everyPairAgreesWithClaim());
    EXPECT_FALSE(ledger.somePairDisagreesWithClaim());
    ledger.pairs.push_back(Ledger::PairRecord{}.withAgreesWithClaim(false));
    EXPECT_TRUE(ledger.somePairDisagreesWithClaim());
    EXPECT_EQ(ledger.pairs[2].disagreesWithClaim(), true);
    EXPECT_FALSE(ledger.pairs[1].disagreesWithClaim());
}

TEST(LedgerPredicateTest, ContradictionSupportedByTheCommandedDistance)
{
    const auto contradiction = [](qint64 prediction, qint64 measured) {
        Ledger::PairRecord record;
        record.hypothesis = Ledger::DisplacementHypothesis::commanded;
        record.basis = Ledger::ShiftBasis::measured;
        record.measuredShift = measured;
        record.prediction = prediction;
        return record.withAgreesWithClaim(false);
    };
    struct Case {
        qint64 prediction;
        qint64 measured;
        bool unsupported;
    };
    // The allowed difference depends on the prediction: 400 accepts 95 off and rejects 101, 36
    // accepts 9 and rejects 10, while 20 still accepts 8, more than a quarter of it. A prediction
    // of 0 accepts 0 and rejects 1, and the negative one is unsupported even on an exact match.
    for (const Case c : {Case{400, 495, false}, Case{400, 501, true}, Case{20, 28, false}, Case{20, 29, true},
                         Case{0, 0, false}, Case{0, 1, true}, Case{36, 45, false}, Case{36, 46, true},
                         Case{-5, -5, true}}) {
        EXPECT_EQ(contradiction(c.prediction, c.measured).contradictionUnsupported(), c.unsupported)
            << c.prediction << " " << c.measured;
    }
    auto record = contradiction(400, 400);
    EXPECT_FALSE(record.contradictionUnsupported());
    // A shipped shift of 380 is close enough to the prediction, but it differs from the measured
    // 400, and that alone makes the contradiction unsupported.
    EXPECT_TRUE(record.withShippedShift(380).contradictionUnsupported());
    EXPECT_FALSE(record.withShippedShift(400).contradictionUnsupported());
    EXPECT_FALSE(record.withAgreesWithClaim(true).contradictionUnsupported());
    EXPECT_FALSE(record.withAgreesWithClaim(std::nullopt).contradictionUnsupported());
    // The with calls above left record itself disagreeing, which the next checks rely on. Each
    // breaks one condition, and basis and hypothesis are restored afterwards so that one cause
    // cannot hide another.
    record.basis = Ledger::ShiftBasis::fallbackMeasured;
    EXPECT_TRUE(record.contradictionUnsupported());
    record.basis = Ledger::ShiftBasis::measured;
    record.hypothesis = Ledger::DisplacementHypothesis::externalClaim;
    EXPECT_TRUE(record.contradictionUnsupported());
    record.hypothesis = Ledger::DisplacementHypothesis::commanded;
    record.measuredShift.reset();
    EXPECT_TRUE(record.contradictionUnsupported());

    Ledger ledger;
    ledger.pairs = {contradiction(400, 400), contradiction(400, 600)};
    EXPECT_TRUE(ledger.someContradictionUnsupported());
}

TEST(LedgerPredicateTest, SeamKinds)
{
    Ledger ledger;
    ledger.seams = {Seam::splice(10), Seam::ambiguousSplice(10, 10, 50), Seam::aliasedShift(10, 10, 50),
                    Seam::verifiedShift(10)};
    EXPECT_EQ(ledger.splicedSeamCount(), 2);
    EXPECT_TRUE(ledger.someSeamAmbiguous());
    ledger.seams = {Seam::contradictedShift(30, 40), Seam::stillnessZero()};
    EXPECT_FALSE(ledger.someSeamAmbiguous());
    EXPECT_EQ(ledger.splicedSeamCount(), 0);
    EXPECT_EQ(Seam::contradictedShift(30, 40).claimedPixels(), 40);
    EXPECT_EQ(Seam::stillnessZero().shift(), 0);
    EXPECT_TRUE(Seam::stillnessZero().isProven());
    EXPECT_FALSE(Seam::claimResolvedShift(1, 1, 9).isProven());
    // Being joined at the measurement does not imply proof: this seam has the first property and
    // lacks the second.
    EXPECT_TRUE(Seam::claimResolvedShift(1, 1, 9).isJoinedAtMeasurement());
    EXPECT_FALSE(Seam::ambiguousSplice(1, 1, 9).isJoinedAtMeasurement());
    EXPECT_NE(Seam::aliasedShift(10, 10, 50), Seam::ambiguousSplice(10, 10, 50));
}

TEST(LedgerValueTest, ClaimsBasesAndLineage)
{
    EXPECT_EQ(Ledger::ExternalClaim::claimed(120, true).claimedPixels(), 120);
    EXPECT_TRUE(Ledger::ExternalClaim::claimed(120, true).isExact());
    EXPECT_FALSE(Ledger::ExternalClaim::couldNotAsk().claimedPixels());
    EXPECT_FALSE(Ledger::ExternalClaim::notConsulted().isExact());
    EXPECT_NE(Ledger::ExternalClaim::claimed(120, true), Ledger::ExternalClaim::claimed(120, false));
    EXPECT_LT(Ledger::ShiftBasis::measured, Ledger::ShiftBasis::standIn);
    // The order of the bases carries meaning, since std::max picks between two of them; reordering
    // them would change the result.
    EXPECT_EQ(std::max(Ledger::ShiftBasis::bridged, Ledger::ShiftBasis::recovered), Ledger::ShiftBasis::bridged);
    EXPECT_FALSE(Ledger::isGenuine(Ledger::ShiftBasis::standIn));
    EXPECT_TRUE(Ledger::isGenuine(Ledger::ShiftBasis::stillness));
    EXPECT_EQ((Ledger::FrameLineage{40, Ledger::ShiftBasis::measured, 60}.believedSourceRange()), RowRange(40, 100));
    EXPECT_TRUE(Ledger::EndpointCorroboration::corroborated().isCorroborated());
    EXPECT_FALSE(Ledger::EndpointCorroboration::inconclusive().isCorroborated());
    EXPECT_NE(Ledger::EndpointCorroboration::pixelsMoved(3), Ledger::EndpointCorroboration::pixelsCannotTell(3));
}

} // namespace
} // namespace KestruneKit
