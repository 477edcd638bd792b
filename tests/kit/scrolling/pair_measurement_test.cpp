/*
 * Checks how the coordinator measures the shift between two successive frames and which hypothesis
 * it credits: the external claim, the commanded step or none. Frames are cut from a synthetic page
 * at chosen offsets, so the difference of the offsets is the true shift. A rig builds the
 * coordinator and collects its messages, and the tests compare the result, the rival box and those
 * messages. The last two tests cover the later step that decides which rivals still stand.
 */
#include "kit/scrolling/ScrollingCaptureCoordinator.h"
#include "support/Printers.h"
#include "support/ScriptedScrolling.h"

#include <gtest/gtest.h>

#include <QStringList>

namespace KestruneKit {
namespace {

using Testing::SyntheticDocument;
using Hypothesis = ScrollingCaptureLedger::DisplacementHypothesis;
using Measurement = ScrollingCaptureCoordinator::PairMeasurement;

constexpr qint64 frameHeight = 300;

// Built once and shared by the tests, which only read it. Its rows all differ, so a single shift
// fits any two overlapping frames.
const SyntheticDocument& page()
{
    static const SyntheticDocument document(480, {{SyntheticDocument::Band::distinctRows, 3000}}, 9);
    return document;
}

// A coordinator whose diagnostics messages are collected.
struct Rig {
    // Collects from each coordinator this rig builds, in order, so a test that compares the whole
    // list also shows that nothing else was reported.
    QStringList messages;
    std::shared_ptr<Testing::ScrollState> state = std::make_shared<Testing::ScrollState>();

    ScrollingCaptureCoordinator coordinator(ScrollDirection direction = ScrollDirection::down,
                                            std::chrono::nanoseconds timeout = std::chrono::seconds(60))
    {
        ScrollingCaptureCoordinator::Settings settings;
        settings.direction = direction;
        settings.captureTimeout = timeout;
        // The callback holds a pointer to the rig, so the rig must outlive its coordinators and
        // stay where it is. Diagnostics of other kinds are ignored.
        settings.diagnostics = [this](const ScrollingCaptureDiagnostic& diagnostic) {
            if (const auto* message = std::get_if<ScrollingCaptureDiagnostic::Message>(&diagnostic.value)) {
                messages << message->text;
            }
        };
        // 2700 is the last offset at which a 300-row frame fits on the 3000-row page. The source
        // and the scroller share one state, but the tests here pass their frames in directly.
        return ScrollingCaptureCoordinator(
            std::make_shared<Testing::ScriptedFrameSource>(page(), SyntheticDocument::Window{.frameHeight = frameHeight},
                                                          state),
            std::make_shared<Testing::ScriptedScroller>(state, 2700), settings);
    }
};

Bitmap frameAt(qint64 offset)
{
    return page().frameAt(offset, frameHeight);
}

TEST(MeasurePairTest, GoingUpSwapsTheFrames)
{
    Rig rig;
    // Going up, the second frame lies higher on the page, here at 200 after 300. Swapping the two
    // makes the shift a positive 100, the same as for the downward pair below.
    const auto up = rig.coordinator(ScrollDirection::up);
    EXPECT_EQ(up.measurePair(frameAt(300), frameAt(200), std::nullopt, std::nullopt, std::nullopt, nullptr),
              OverlapVerdict::aligned(100));
    const auto down = rig.coordinator();
    EXPECT_EQ(down.measurePair(frameAt(200), frameAt(300), std::nullopt, std::nullopt, std::nullopt, nullptr),
              OverlapVerdict::aligned(100));
    RivalBox box;
    down.measurePair(frameAt(200), frameAt(300), 100, 5, std::nullopt, &box);
    EXPECT_EQ(box.accepted(), std::vector<qint64>{100});
}

TEST(PairMeasurementTest, AgreeingClaimGuidesTheSearch)
{
    Rig rig;
    RivalBox box;
    // After the frames come the commanded step, its tolerance, the frame height, whether this is
    // the first pair, the claimed shift, a flag these tests set exactly when there is a claim, the
    // rival box and the pair number used in messages.
    const auto result = rig.coordinator().measurePairWithRecovery(frameAt(0), frameAt(137), 140, 192, frameHeight,
                                                                  false, 137, true, box, 3);
    EXPECT_EQ(result.shift, 137);
    EXPECT_EQ(result.hypothesis, Hypothesis::externalClaim);
    EXPECT_FALSE(result.silentOnTheEnd); // 3 short of 140 is below max(4.375, 3.0)
    EXPECT_EQ(rig.messages, QStringList{"pair 3 matched the external claim 137 at 137"});
}

TEST(PairMeasurementTest, WrongClaimFallsBackToTheCommandedStep)
{
    Rig rig;
    RivalBox box;
    // The claim is 93 rows off the true 137, so its search finds nothing. The commanded step of
    // 140 then does, and that second try doesn't count as a fallback.
    const auto result = rig.coordinator().measurePairWithRecovery(frameAt(0), frameAt(137), 140, 192, frameHeight,
                                                                  false, 230, true, box, 0);
    EXPECT_EQ(result.shift, 137);
    EXPECT_EQ(result.hypothesis, Hypothesis::commanded);
    EXPECT_FALSE(result.viaFallback);
    EXPECT_EQ(rig.messages, QStringList{"pair 0 did not match the external claim 230; trying the commanded step"});
}

TEST(PairMeasurementTest, SilentOnTheEnd)
{
    // A claim-agreeing shift short of the commanded step by more than a 32nd of it, or outside
    // its tolerance, is silent on the end.
    const auto silent = [](qint64 actual, qint64 commanded, qint64 tolerance) {
        Rig rig;
        RivalBox box;
        return rig.coordinator()
            .measurePairWithRecovery(frameAt(0), frameAt(actual), commanded, tolerance, frameHeight, false, actual, true,
                                     box, 0)
            .silentOnTheEnd;
    };
    // A 32nd of 200 is 6.25, above the floor of 3.0, so it sets the limit in these four cases.
    EXPECT_FALSE(silent(195, 200, 100)); // 5 short: below 6.25
    EXPECT_TRUE(silent(193, 200, 100)); // 7 short
    EXPECT_FALSE(silent(250, 200, 100)); // beyond the step but within the tolerance
    EXPECT_TRUE(silent(250, 200, 40)); // outside the tolerance
}

TEST(PairMeasurementTest, LowerRangeFallbackAndFirstPairRecovery)
{
    Rig rig;
    const auto coordinator = rig.coordinator();
    // The commanded window 20..60 misses the true 90; the first pair's fallback reaches
    // 20 + 300 / 4, and 90 is within four commanded steps.
    RivalBox box;
    // The fallback reaches 95, which takes in 90, and four commanded steps are 160. The shift
    // therefore counts as a recovery credited to the commanded step.
    const auto recovered = coordinator.measurePairWithRecovery(frameAt(0), frameAt(90), 40, 20, frameHeight, true,
                                                               std::nullopt, false, box, 0);
    EXPECT_EQ(recovered.shift, 90);
    EXPECT_TRUE(recovered.firstPairRecovery);
    EXPECT_FALSE(recovered.viaFallback);
    EXPECT_EQ(recovered.hypothesis, Hypothesis::commanded);
    // Beyond four commanded steps it is a plain fallback shift.
    const auto fallback = coordinator.measurePairWithRecovery(frameAt(0), frameAt(90), 20, 15, frameHeight, true,
                                                              std::nullopt, false, box, 1);
    // Four steps of 20 are only 80, so 90 is flagged as a fallback. The message reads the same as
    // for a recovery; only the flags tell them apart.
    EXPECT_EQ(fallback.shift, 90);
    EXPECT_TRUE(fallback.viaFallback);
    EXPECT_FALSE(fallback.firstPairRecovery);
    // A later pair's fallback stops at the commanded window's end.
    const auto missed = coordinator.measurePairWithRecovery(frameAt(0), frameAt(90), 40, 20, frameHeight, false,
                                                            std::nullopt, false, box, 2);
    // The window ends at 60, short of 90. The shift is then empty, which is not the same as a
    // measured zero.
    EXPECT_FALSE(missed.shift);
    EXPECT_EQ(missed.hypothesis, Hypothesis::none);
    EXPECT_EQ(rig.messages, QStringList({"pair 0 first-pair lower-range fallback measured 90",
                                         "pair 1 first-pair lower-range fallback measured 90",
                                         "pair 2 lower-range fallback measured nil"}));
}

TEST(PairMeasurementTest, IdenticalFramesWithAClaimMeasureZero)
{
    Rig rig;
    RivalBox box;
    // Nothing moved, so the shift is zero although 100 was claimed, and the claim gets no credit.
    const auto result = rig.coordinator().measurePairWithRecovery(frameAt(40), frameAt(40), 100, 192, frameHeight,
                                                                  false, 100, true, box, 0);
    EXPECT_EQ(result.shift, 0);
    EXPECT_EQ(result.hypothesis, Hypothesis::commanded);
}

TEST(PairMeasurementTest, CancellationReturnsAnInterruptedResult)
{
    Rig rig;
    RivalBox box;
    std::stop_source cancelled;
    cancelled.request_stop();
    const auto result = rig.coordinator().measurePairWithRecovery(frameAt(0), frameAt(90), 100, 192, frameHeight,
                                                                  false, 90, true, box, 0, cancelled.get_token());
    EXPECT_TRUE(result.interrupted);
    EXPECT_FALSE(result.shift);
    EXPECT_TRUE(result.unresolvedRivals.empty());
}

TEST(PairMeasurementTest, AmbiguousSearchesLeaveRivalsInTheBox)
{
    Rig rig;
    const SyntheticDocument stripes(480, {{SyntheticDocument::Band::stripes, 1200}});
    RivalBox box;
    // Stripes every 40 rows moved by 100 and no claim: the commanded and the fallback searches
    // both end ambiguous.
    const auto result = rig.coordinator().measurePairWithRecovery(stripes.frameAt(0, frameHeight),
                                                                  stripes.frameAt(100, frameHeight), 100, 192,
                                                                  frameHeight, false, std::nullopt, false, box, 0);
    EXPECT_FALSE(result.shift);
    // Shifts of 60 or 140 fit the stripes as well as 100 does, so each of the two searches leaves
    // one rival pair and no shift is chosen.
    EXPECT_EQ(result.unresolvedRivals.size(), 2u);
    EXPECT_EQ(box.completed(), result.unresolvedRivals);
    EXPECT_FALSE(box.accepted().empty());
    EXPECT_FALSE(box.standingRivals().empty());

    // A claim singles out the shift among the stripes.
    RivalBox claimed;
    const auto resolved = rig.coordinator().measurePairWithRecovery(stripes.frameAt(0, frameHeight),
                                                                    stripes.frameAt(100, frameHeight), 100, 192,
                                                                    frameHeight, false, 100, true, claimed, 0);
    EXPECT_EQ(resolved.shift, 100);
    EXPECT_EQ(resolved.hypothesis, Hypothesis::externalClaim);
}

TEST(ReconcileRivalsTest, KeepsRivalsTheShiftDoesNotExplain)
{
    Rig rig;
    const auto coordinator = rig.coordinator();
    const std::vector<RivalPair> rivals{{380, 420}};
    // Frames of 600 rows still overlap by about 200 at a shift near 400; 300-row frames would
    // share nothing.
    const auto tall = [](qint64 offset) { return page().frameAt(offset, 600); };
    // A true shift of 402, two rows from 400, clears the rivals; 397, three rows off, and 0 leave
    // them standing.
    EXPECT_TRUE(coordinator.reconcileRivals(rivals, 400, tall(0), tall(402)).empty());
    EXPECT_EQ(coordinator.reconcileRivals(rivals, 400, tall(0), tall(397)), rivals);
    EXPECT_EQ(coordinator.reconcileRivals(rivals, 400, tall(0), tall(0)), rivals);
    EXPECT_TRUE(coordinator.reconcileRivals({}, 400, tall(0), tall(402)).empty());
    EXPECT_TRUE(rig.messages.isEmpty());
}

TEST(ReconcileRivalsTest, TimeOutLetsTheRivalsStand)
{
    Rig rig;
    const auto coordinator = rig.coordinator(ScrollDirection::down, std::chrono::nanoseconds(0));
    const std::vector<RivalPair> rivals{{380, 420}, {10, 30}};
    // These frames clear the first pair in the test above, so here it stands only because no time
    // is allowed. Both pairs come back unchanged and in order.
    EXPECT_EQ(coordinator.reconcileRivals(rivals, 400, page().frameAt(0, 600), page().frameAt(402, 600)), rivals);
    EXPECT_EQ(rig.messages, QStringList{"rival reconciliation timed out; the rivals stand"});
}

} // namespace
} // namespace KestruneKit
