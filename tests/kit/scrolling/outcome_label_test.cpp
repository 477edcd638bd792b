/*
 * Checks how a scrolling capture is labelled and how the values behind the label compare and
 * combine. A table gives each integrity a string of expected letters, one per termination; the
 * first test tries every row with both corroboration flags and both confidences, and fromCode
 * turns the letter into a label. The other tests pin the label texts, the outcome of a single
 * frame, the joining of reasons and the effect of gaps on coverage.
 */
#include "kit/scrolling/ScrollingCaptureLabel.h"
#include "kit/scrolling/ScrollingCaptureOutcome.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace KestruneKit {
namespace {

using Reason = ScrollingCaptureIntegrityReason;
using Termination = ScrollingCaptureTermination;
using Confidence = ScrollingCaptureCoverage::Confidence;
using Cause = ScrollingCapturePartialCause;

// The default branch serves U and also takes any letter the switch doesn't know, so a mistyped
// letter in the table reads as seam unverified.
ScrollingCaptureLabel fromCode(char code)
{
    switch (code) {
    case 'C':
        return ScrollingCaptureLabel::verifiedComplete();
    case 'B':
        return ScrollingCaptureLabel::bestEffort();
    case 'L':
        return ScrollingCaptureLabel::partial(Cause::captureLimit);
    case 'S':
        return ScrollingCaptureLabel::partial(Cause::scrollStopped);
    default:
        return ScrollingCaptureLabel::partial(Cause::seamUnverified);
    }
}

struct LabelRow {
    const char* name;
    ScrollingCaptureIntegrity integrity;
    // Expected label per termination: boundary, user, limit, stopped, deadline. C complete,
    // B best effort, L partial capture limit, S partial scroll stopped, U partial seam unverified.
    // A verified boundary row says what it gets without corroboration or verified coverage;
    // with both it is complete.
    const char* labels;
};

// A failure gives U in each column; otherwise the reasons change only the first column, the
// boundary one. There the seam, splice and dropped-zero reasons give U, unvalidated end evidence
// gives S, and the rest stay at B. The two rows holding the same two reasons in opposite orders
// both expect S, so the end evidence outranks the splice wherever it stands in the list.
std::vector<LabelRow> labelTable()
{
    using I = ScrollingCaptureIntegrity;
    // Each string needs five letters, because the test indexes it from 0 to 4 without looking at
    // its length.
    return {
        {"verified", I::verified(), "BBLSS"},
        {"failed", I::failed(), "UUUUU"},
        {"bestEffort()", I::bestEffort({}), "BBLSS"},
        {"noExternalEvidence", I::bestEffort({Reason::noExternalEvidence}), "BBLSS"},
        {"externalClaimContradicted", I::bestEffort({Reason::externalClaimContradicted}), "BBLSS"},
        {"contradictedSeamUnsupported", I::bestEffort({Reason::contradictedSeamUnsupported}), "UBLSS"},
        {"uncorroboratedBoundary", I::bestEffort({Reason::uncorroboratedBoundary}), "BBLSS"},
        {"claimUniquenessUnproven", I::bestEffort({Reason::claimUniquenessUnproven}), "BBLSS"},
        {"scaleUnverified", I::bestEffort({Reason::scaleUnverified}), "BBLSS"},
        {"estimatedSplicePresent", I::bestEffort({Reason::estimatedSplicePresent}), "UBLSS"},
        {"unvalidatedEndEvidence", I::bestEffort({Reason::unvalidatedEndEvidence}), "SBLSS"},
        {"leadingDrop", I::bestEffort({Reason::leadingDrop}), "BBLSS"},
        {"timedOutScan", I::bestEffort({Reason::timedOutScan}), "BBLSS"},
        {"heuristicZeroDropped", I::bestEffort({Reason::heuristicZeroDropped}), "UBLSS"},
        {"ambiguousSeam", I::bestEffort({Reason::ambiguousSeam}), "UBLSS"},
        {"unvalidated after splice", I::bestEffort({Reason::estimatedSplicePresent, Reason::unvalidatedEndEvidence}), "SBLSS"},
        {"unvalidated before splice", I::bestEffort({Reason::unvalidatedEndEvidence, Reason::estimatedSplicePresent}), "SBLSS"},
        {"three soft reasons", I::bestEffort({Reason::noExternalEvidence, Reason::timedOutScan, Reason::leadingDrop}), "BBLSS"},
    };
}

TEST(ScrollingCaptureLabelTest, RuleOverEveryCombination)
{
    // This must follow the order of the letters in the table: index 0 picks the boundary letter,
    // index 4 the deadline one.
    const Termination terminations[] = {Termination::boundary, Termination::user, Termination::limit,
                                        Termination::stopped, Termination::deadline};
    // 18 rows, 5 terminations, 2 flags and 2 confidences make 360 checks.
    for (const LabelRow& row : labelTable()) {
        for (int t = 0; t < 5; ++t) {
            for (const bool corroborated : {false, true}) {
                for (const Confidence confidence : {Confidence::verified, Confidence::unverified}) {
                    char code = row.labels[t];
                    // Just one of the combinations expects C. If any of the four conditions is
                    // missing the table's letter stands, so a verified boundary without
                    // corroboration is only B.
                    if (row.integrity.isVerified() && t == 0 && corroborated && confidence == Confidence::verified) {
                        code = 'C';
                    }
                    EXPECT_EQ(ScrollingCaptureLabel(corroborated, terminations[t], row.integrity, confidence),
                              fromCode(code))
                        << row.name << " termination " << t << " corroborated " << corroborated << " confidence "
                        << static_cast<int>(confidence);
                }
            }
        }
    }
}

TEST(ScrollingCaptureLabelTest, TextsAndAccessors)
{
    EXPECT_EQ(ScrollingCaptureLabel::partial(Cause::captureLimit).text(), "partial, capture limit");
    EXPECT_EQ(ScrollingCaptureLabel::partial(Cause::scrollStopped).text(), "partial, scroll stopped");
    EXPECT_EQ(ScrollingCaptureLabel::partial(Cause::seamUnverified).text(), "partial, seam unverified");
    EXPECT_EQ(ScrollingCaptureLabel::bestEffort().text(), "best effort");
    EXPECT_EQ(ScrollingCaptureLabel::verifiedComplete().text(), "verified complete (AX-corroborated)");
    // A label that isn't partial has no cause, so the optional must be tested before it is read.
    EXPECT_FALSE(ScrollingCaptureLabel::bestEffort().partialCause());
    EXPECT_FALSE(ScrollingCaptureLabel::bestEffort().isPartial());
    EXPECT_TRUE(ScrollingCaptureLabel::partial(Cause::captureLimit).isPartial());
    EXPECT_EQ(ScrollingCaptureLabel::partial(Cause::captureLimit).partialCause(), Cause::captureLimit);
    EXPECT_NE(ScrollingCaptureLabel::partial(Cause::captureLimit), ScrollingCaptureLabel::partial(Cause::scrollStopped));
}

TEST(ScrollingCaptureOutcomeTest, SingleFrameOutcome)
{
    const auto& single = ScrollingCaptureOutcome::singleFrame();
    // Equal addresses show that each call hands out the same object, not a fresh copy.
    EXPECT_EQ(&single, &ScrollingCaptureOutcome::singleFrame());
    EXPECT_EQ(single.termination, Termination::boundary);
    EXPECT_TRUE(single.integrity.isVerified());
    EXPECT_EQ(single.coverage, ScrollingCaptureCoverage::singleFrame());
    EXPECT_EQ(single.label(), ScrollingCaptureLabel::verifiedComplete());
    EXPECT_EQ(single.label().text(), "verified complete (AX-corroborated)");

    // The reason turns verified integrity into best effort, and that alone lowers the label, as
    // the termination stays boundary.
    const auto scaled = single.adding(Reason::scaleUnverified);
    EXPECT_EQ(scaled.integrity, ScrollingCaptureIntegrity::bestEffort({Reason::scaleUnverified}));
    EXPECT_EQ(scaled.termination, Termination::boundary);
    EXPECT_EQ(scaled.label(), ScrollingCaptureLabel::bestEffort());
    EXPECT_EQ(scaled.adding(Reason::scaleUnverified), scaled);
}

TEST(ScrollingCaptureOutcomeTest, AddingReasonsKeepsOrderAndNoRepeats)
{
    const auto two = ScrollingCaptureIntegrity::verified().adding(Reason::leadingDrop).adding(Reason::noExternalEvidence);
    EXPECT_EQ(two.reasons(), (std::vector<Reason>{Reason::leadingDrop, Reason::noExternalEvidence}));
    EXPECT_EQ(two.adding(Reason::leadingDrop), two);
    // Order matters for equality.
    EXPECT_NE(two, ScrollingCaptureIntegrity::bestEffort({Reason::noExternalEvidence, Reason::leadingDrop}));
    // A failure absorbs reasons: it keeps its empty list and stays a failure, so a later soft
    // reason can't raise it to best effort.
    EXPECT_EQ(ScrollingCaptureIntegrity::failed().adding(Reason::leadingDrop), ScrollingCaptureIntegrity::failed());
    EXPECT_TRUE(ScrollingCaptureIntegrity::failed().reasons().empty());
    EXPECT_TRUE(ScrollingCaptureIntegrity::verified().reasons().empty());
    // The kind counts in equality as well as the reasons: best effort with no reason given is
    // still not verified.
    EXPECT_NE(ScrollingCaptureIntegrity::bestEffort({}), ScrollingCaptureIntegrity::verified());
    // Repeats are also dropped when the list is given whole, not just when reasons are added one
    // by one.
    EXPECT_EQ(ScrollingCaptureIntegrity::bestEffort({Reason::timedOutScan, Reason::timedOutScan}).reasons().size(), 1u);
}

TEST(ScrollingCaptureCoverageTest, GapsMakeCoverageUnverified)
{
    // The gap from 100 to 120 inside the span overrides the verified confidence passed in.
    const ScrollingCaptureCoverage withGap(Confidence::verified, RowRange(0, 300), {RowRange(100, 120)});
    EXPECT_EQ(withGap.confidence(), Confidence::unverified);
    const ScrollingCaptureCoverage clean(Confidence::verified, RowRange(0, 300), {});
    EXPECT_EQ(clean.confidence(), Confidence::verified);
    EXPECT_EQ(ScrollingCaptureCoverage::verified(RowRange(0, 300)), clean);
    EXPECT_NE(ScrollingCaptureCoverage::verified(RowRange(0, 301)), clean);
    EXPECT_NE(ScrollingCaptureCoverage::verified(std::nullopt), clean);
    EXPECT_EQ(ScrollingCaptureCoverage::unassessed().confidence(), Confidence::unverified);
    EXPECT_FALSE(ScrollingCaptureCoverage::unassessed().span());
}

} // namespace
} // namespace KestruneKit
