/*
 * Pins down the rules by which the coordinator turns pixels, scroll readings and earlier shifts
 * into decisions, using small inputs whose answers can be worked out by hand. Stillness classes
 * say where two frames differ. Position readings predict a shift, which is compared with the
 * measured one and may settle which of several rival shifts is right. The largest shift to allow
 * for and the choice of still pairs build on these. The boxes that collect rivals and findings,
 * the result types, the user's end request and the scripted scroller follow.
 */
#include "kit/scrolling/RivalBox.h"
#include "kit/scrolling/ScrollingCaptureCoordinator.h"
#include "support/ScriptedScrolling.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

namespace KestruneKit {
namespace {

using Coordinator = ScrollingCaptureCoordinator;
using Stillness = Coordinator::PairStillness;
using Claim = ScrollingCaptureLedger::ExternalClaim;
using Record = ScrollingCaptureLedger::PairRecord;

// A flat frame with the pixels of `changed` (x, y) raised by `amount` in the red channel.
Bitmap flat(qint64 w, qint64 h, const std::vector<std::pair<qint64, qint64>>& changed = {}, int amount = 50)
{
    Bitmap frame(w, h, [](qint64, qint64) { return Testing::greyPixel(100); });
    for (const auto& [x, y] : changed) {
        // Four bytes to a pixel, red first, with no padding between rows. 100 + amount must stay
        // within 255 or the cast wraps.
        frame.mutableData()[(y * w + x) * 4] = static_cast<std::uint8_t>(100 + amount);
    }
    return frame;
}

TEST(PairStillnessTest, Regions)
{
    // 100 x 100: top band rows 0..14, bottom band 95..99, side columns 0..4 and 95..99.
    const Bitmap base = flat(100, 100);
    EXPECT_EQ(Coordinator::classifyStillness(base, base), Stillness::identical);
    EXPECT_EQ(Coordinator::classifyStillness(base, flat(100, 99)), Stillness::moving);
    EXPECT_EQ(Coordinator::classifyStillness(base, flat(100, 100, {{50, 10}})), Stillness::chromeConfined);
    EXPECT_EQ(Coordinator::classifyStillness(base, flat(100, 100, {{50, 97}})), Stillness::chromeConfined);
    EXPECT_EQ(Coordinator::classifyStillness(base, flat(100, 100, {{50, 50}})), Stillness::moving);
    // One change lies in the right side column and one in the top band; the side column decides
    // the class. So it does in the next case, where (2, 98) is in both the left column and the
    // bottom band.
    EXPECT_EQ(Coordinator::classifyStillness(base, flat(100, 100, {{97, 50}, {50, 10}})), Stillness::sideChromeConfined);
    EXPECT_EQ(Coordinator::classifyStillness(base, flat(100, 100, {{2, 98}})), Stillness::sideChromeConfined);
    // Symmetric in the two frames.
    EXPECT_EQ(Coordinator::classifyStillness(flat(100, 100, {{50, 10}}), base), Stillness::chromeConfined);
}

TEST(PairStillnessTest, ChangeThresholdAndSmallFrames)
{
    const Bitmap base = flat(100, 100);
    // 100 against 108 is still equal; a difference of 9 is the first that counts.
    EXPECT_EQ(Coordinator::classifyStillness(base, flat(100, 100, {{50, 50}}, 8)), Stillness::identical);
    EXPECT_EQ(Coordinator::classifyStillness(base, flat(100, 100, {{50, 50}}, 9)), Stillness::moving);
    // Height 6: no top band; height 19: no bottom band; width 19: no side columns.
    EXPECT_EQ(Coordinator::classifyStillness(flat(100, 6), flat(100, 6, {{50, 0}})), Stillness::moving);
    // A band is a share of the frame rounded down: 15 % of 6 rows and 5 % of 19 are both less than
    // one, so a change at that edge has no band to lie in.
    EXPECT_EQ(Coordinator::classifyStillness(flat(100, 19), flat(100, 19, {{50, 18}})), Stillness::moving);
    EXPECT_EQ(Coordinator::classifyStillness(flat(19, 100), flat(19, 100, {{0, 50}})), Stillness::moving);
    EXPECT_EQ(Coordinator::classifyStillness(flat(10, 0), flat(10, 0)), Stillness::identical);
}

TEST(PairStillnessTest, FreshChromeBand)
{
    EXPECT_FALSE(Coordinator::freshChromeBand(ScrollDirection::up, 6));
    EXPECT_FALSE(Coordinator::freshChromeBand(ScrollDirection::down, 19));
    // Scrolling up brings new rows in at the top, so the top band is given, 15 % of 1000; down
    // gives the bottom 5 %. The end of a range is not part of it.
    EXPECT_EQ(Coordinator::freshChromeBand(ScrollDirection::up, 1000), RowRange(0, 150));
    EXPECT_EQ(Coordinator::freshChromeBand(ScrollDirection::down, 1000), RowRange(950, 1000));
}

ScrollPositionSample sample(double value, double proportion, std::optional<double> viewport = std::nullopt)
{
    ScrollPositionSample s;
    s.value = value;
    s.visibleProportion = proportion;
    s.viewportPoints = viewport;
    return s;
}

TEST(PredictedShiftTest, FromTwoReadings)
{
    const auto predict = [](const ScrollPositionSample& a, const ScrollPositionSample& b,
                            ScrollDirection direction = ScrollDirection::down, std::optional<double> scale = std::nullopt) {
        return ScrollPositionSample::predictedShift(a, b, 1000, direction, scale);
    };
    // A 1000-pixel view that shows 0.25 of the document means 4000 rows and 3000 of travel; 0.1 of
    // that is 300. Scrolling up turns the sign round.
    EXPECT_EQ(predict(sample(0.1, 0.25), sample(0.2, 0.25)), 300);
    EXPECT_EQ(predict(sample(0.1, 0.25), sample(0.2, 0.25), ScrollDirection::up), -300);
    // Usable viewports: 2 x 500 = 1000 pixels, exact, and overscroll is accepted.
    EXPECT_EQ(predict(sample(0.1, 0.25, 500), sample(0.2, 0.25, 500), ScrollDirection::down, 2.0), 300);
    // From -0.2 to 0.0 is 0.2 of the 3000 rows of travel, so 600. Without viewports the same
    // overscroll gives no prediction, as the next check shows.
    EXPECT_EQ(predict(sample(-0.2, 0.25, 500), sample(0.0, 0.25, 500), ScrollDirection::down, 2.0), 600);
    EXPECT_FALSE(predict(sample(-0.2, 0.25), sample(0.0, 0.25)));
    // Sources must match.
    EXPECT_FALSE(predict(sample(0.1, 0.25).withSource(ScrollSampleSource::backend(1)),
                         sample(0.2, 0.25).withSource(ScrollSampleSource::backend(2))));
    EXPECT_FALSE(predict(sample(0.1, 0.25).withSource(ScrollSampleSource::backend(1)), sample(0.2, 0.25)));
    // Proportion changes: 0.5 to 0.45 passes, 0.5 to 0.44 does not.
    EXPECT_TRUE(predict(sample(0.1, 0.5), sample(0.9, 0.45)));
    EXPECT_FALSE(predict(sample(0.1, 0.5), sample(0.9, 0.44)));
    // The whole document visible: 0 only for an unchanged reading.
    EXPECT_EQ(predict(sample(0.0, 1.0), sample(0.0, 1.0)), 0);
    EXPECT_FALSE(predict(sample(0.0, 1.0), sample(0.1, 1.0)));
    EXPECT_FALSE(predict(sample(0.0, 0.0), sample(0.0, 0.5)));
    EXPECT_FALSE(predict(sample(std::numeric_limits<double>::quiet_NaN(), 0.25), sample(0.2, 0.25)));
    EXPECT_FALSE(ScrollPositionSample::predictedShift(sample(0.1, 0.25), sample(0.2, 0.25), 0, ScrollDirection::down, {}));
    // A growing document (proportions 2 % apart, no viewports): a movement that growth alone
    // could explain proves nothing.
    EXPECT_FALSE(predict(sample(0.5, 0.25), sample(0.5, 0.245)));
    // 5 % of the distance in either direction, but at least 8: 159 gives 7.95 and so 8, -400 gives
    // 20.
    EXPECT_EQ(ScrollPositionSample::shiftTolerance(159), 8);
    EXPECT_EQ(ScrollPositionSample::shiftTolerance(-400), 20);
}

TEST(PredictedShiftTest, ProbeReadingsAroundAScroll)
{
    // A 3000-row page in a 300-pixel viewport at 2 pixels per point, scrolled by 137 rows.
    using Reading = Testing::ScriptedPositionProbe::Reading;
    const auto claimFor = [](Reading reading, qint64 lie = 0) -> std::optional<qint64> {
        auto state = std::make_shared<Testing::ScrollState>();
        const Testing::ScriptedPositionProbe probe(state, 3000, 300, 2.0, reading, lie);
        Testing::ScriptedScroller scroller(state, 2700, 2.0);
        state->offset = 400;
        const auto before = probe({});
        scroller.scroll(68, ScrollDirection::down, {}); // 136 pixels
        // A scroll moves by units of 2 pixels, 68 x 2 = 136, so the last row is added by hand to
        // reach the odd 137.
        state->offset = state->offset + 1;
        const auto after = probe({});
        if (!before || !after) {
            return std::nullopt;
        }
        return ScrollPositionSample::predictedShift(*before, *after, 300, ScrollDirection::down, 2.0);
    };
    EXPECT_EQ(claimFor(Reading::exact), 137);
    EXPECT_EQ(claimFor(Reading::inexact), 137); // the frame height stands in for the viewport
    EXPECT_FALSE(claimFor(Reading::missing));
    EXPECT_EQ(claimFor(Reading::lying, 30), 167);
    EXPECT_EQ(Coordinator::claimAgreement(claimFor(Reading::exact), 137, true), true);
    EXPECT_EQ(Coordinator::claimAgreement(claimFor(Reading::lying, 30), 137, true), false);
}

TEST(ClaimAgreementTest, Windows)
{
    struct Case {
        std::optional<qint64> expected;
        std::optional<qint64> measured;
        bool exact;
        std::optional<bool> agrees;
    };
    // An exact claim allows 5 % and an inexact one 25 %, both with at least 8 rows: 100 allows 108
    // or 125, and an inexact 20 allows 28. A 0 on just one side disagrees even inside the window,
    // as with 0 and 3, and a negative expectation is refused even when equal. If either number is
    // absent there is no answer.
    for (const Case c : {Case{100, 125, false, true}, Case{100, 126, false, false}, Case{100, 108, true, true},
                         Case{100, 109, true, false}, Case{400, 419, true, true}, Case{400, 421, true, false},
                         Case{400, 500, false, true}, Case{0, 0, true, true}, Case{0, 3, false, false},
                         Case{3, 0, false, false}, Case{20, 28, false, true}, Case{20, 29, false, false},
                         Case{-10, -10, true, false}, Case{std::nullopt, 5, true, std::nullopt},
                         Case{5, std::nullopt, true, std::nullopt}}) {
        EXPECT_EQ(Coordinator::claimAgreement(c.expected, c.measured, c.exact), c.agrees)
            << c.expected.value_or(-1) << " " << c.measured.value_or(-1) << " " << c.exact;
    }
    EXPECT_EQ(Coordinator::claimAgreement(Claim::claimed(400, true), 419), true);
    EXPECT_FALSE(Coordinator::claimAgreement(Claim::couldNotAsk(), 400));
    EXPECT_FALSE(Coordinator::claimAgreement(Claim::notConsulted(), 400));
}

TEST(ClaimUniquenessTest, RivalsInsideTheWindow)
{
    // The window around an exact claim of 400 is 380 to 420. Rival 380 lies on its edge, so the
    // claim cannot tell it from 402; rival 360 in the next case is outside and is ruled out.
    EXPECT_FALSE(Coordinator::claimProvesUniqueness(Claim::claimed(400, true), 402, {{380, 402}}));
    EXPECT_TRUE(Coordinator::claimProvesUniqueness(Claim::claimed(400, true), 402, {{360, 402}}));
    EXPECT_TRUE(Coordinator::claimProvesUniqueness(Claim::claimed(400, true), 402, {}));
    EXPECT_FALSE(Coordinator::claimProvesUniqueness(Claim::claimed(400, false), 402, {}));
    // A shift of 0, claimed or measured, proves nothing, even where the two are within 8 rows of
    // each other.
    EXPECT_FALSE(Coordinator::claimProvesUniqueness(Claim::claimed(0, true), 2, {}));
    EXPECT_FALSE(Coordinator::claimProvesUniqueness(Claim::claimed(5, true), 0, {}));
    EXPECT_FALSE(Coordinator::claimProvesUniqueness(Claim::claimed(400, true), 421, {}));
    EXPECT_FALSE(Coordinator::claimProvesUniqueness(Claim::couldNotAsk(), 402, {}));

    std::vector<Record> pairs(2);
    pairs[1].externalClaim = Claim::claimed(400, true);
    EXPECT_TRUE(Coordinator::claimProvesUniqueness(0, 1, 402, {360, 402}, pairs));
    EXPECT_FALSE(Coordinator::claimProvesUniqueness(1, 1, 402, {360, 402}, pairs));
    EXPECT_FALSE(Coordinator::claimProvesUniqueness(0, 0, 402, {360, 402}, pairs));
}

TEST(DeliverableShiftBoundTest, Table)
{
    using Shifts = std::vector<std::optional<qint64>>;
    // The bound is twice the largest of the scaled step and the known shifts. A step of 400 at
    // scale 1.5 makes 600, more than the shift of 500, so the bound is 1200; the shifts themselves
    // are not scaled.
    EXPECT_EQ(Coordinator::deliverableShiftBound(400, {}, {}, 1.0), 800);
    EXPECT_EQ(Coordinator::deliverableShiftBound(0, {}, {}, 1.0), 0);
    EXPECT_EQ(Coordinator::deliverableShiftBound(0, {}, Shifts{300}, 1.0), 600);
    EXPECT_EQ(Coordinator::deliverableShiftBound(400, Shifts{500}, {}, 1.5), 1200);
    EXPECT_EQ(Coordinator::deliverableShiftBound(400, Shifts{std::nullopt, 900}, Shifts{std::nullopt}, 1.0), 1800);
    EXPECT_EQ(Coordinator::deliverableShiftBound(-5, {}, {}, 1.0), 0);
    // Twice 2^62 does not fit into 64 signed bits, so the bound stops at the largest value.
    EXPECT_EQ(Coordinator::deliverableShiftBound(0, Shifts{qint64{1} << 62}, {}, 1.0), std::numeric_limits<qint64>::max());
    // 333 x 1.5 = 499.5 rounds away from zero.
    EXPECT_EQ(Coordinator::deliverableShiftBound(333, {}, {}, 1.5), 1000);

    // From pair records: measured shifts, predictions, and claims of unmeasured pairs not refuted.
    std::vector<Record> pairs(3);
    pairs[0].measuredShift = 410;
    pairs[0].prediction = 400;
    pairs[1].prediction = 400;
    pairs[1].externalClaim = Claim::claimed(700, false);
    pairs[2].prediction = 400;
    pairs[2].externalClaim = Claim::claimed(900, true);
    pairs[2].agreesWithClaim = false;
    // The claim of 700 for the unmeasured pair is the largest that counts, giving 1400. The
    // refuted 900 is left out, or the bound would be 1800.
    EXPECT_EQ(Coordinator::deliverableShiftBound(pairs, 400, 1.0), 1400);
}

TEST(StillPairSelectionTest, EvidenceFreeAndClaims)
{
    const std::vector<Stillness> stillness{Stillness::identical, Stillness::chromeConfined, Stillness::identical,
                                           Stillness::sideChromeConfined, Stillness::identical, Stillness::moving};
    std::vector<Record> pairs(4);
    pairs[2].timedOut = true;
    pairs[0].externalClaim = Claim::claimed(0, true); // a claim of no movement is no evidence
    std::vector<std::vector<RivalPair>> rivals(5);
    rivals[1] = {{10, 40}};
    // Position 1 has rivals, 2 timed out, 3 changed in a side column and 5 moved. Position 4 is
    // chosen although it lies past the four records: no record counts as no evidence.
    EXPECT_EQ(Coordinator::evidenceFreeStillPairs(0, 6, 0, stillness, pairs, rivals), (std::vector<qint64>{0, 4}));
    // The 3 is added to reach the lists, so positions 0 and 1 read entries 3 and 4. The identical
    // entry 4 comes back as 1, its position without the 3.
    EXPECT_EQ(Coordinator::evidenceFreeStillPairs(0, 2, 3, stillness, pairs, rivals), (std::vector<qint64>{1}));

    pairs[3].externalClaim = Claim::claimed(40, false);
    // The range may run past the four records. Its end is left out, so 0 to 3 misses the claim in
    // record 3, and the claim of 0 in record 0 is no movement.
    EXPECT_TRUE(Coordinator::anyClaimedMovement(0, 10, pairs));
    EXPECT_FALSE(Coordinator::anyClaimedMovement(0, 3, pairs));
    EXPECT_FALSE(Coordinator::anyClaimedMovement(5, 10, pairs));

    EXPECT_EQ(Coordinator::captureOrderIndex(0, 5, true), 4);
    EXPECT_EQ(Coordinator::captureOrderIndex(4, 5, true), 0);
    EXPECT_EQ(Coordinator::captureOrderIndex(0, 5, false), 0);
}

TEST(StillPairSelectionDeathTest, PositionsOutsideTheListStop)
{
    // Each call runs in a child process that must die with a message matching the given text:
    // first a range of three over a list of one, then a range that ends before it starts.
    EXPECT_DEATH(Coordinator::evidenceFreeStillPairs(0, 3, 0, {Stillness::identical}, {}, {}), "stillness list");
    EXPECT_DEATH(Coordinator::anyClaimedMovement(3, 2, {}), "reversed");
}

TEST(RivalBoxTest, StandingRivals)
{
    RivalBox fresh;
    EXPECT_TRUE(fresh.standingRivals().empty());

    RivalBox box;
    for (const qint64 shift : {200, 201, 199, 260}) {
        box.accept(shift);
    }
    // The first shift accepted is the reference. 201 and 199 are too near it to be rivals; 260 is
    // not, so it forms the one pair.
    EXPECT_EQ(box.standingRivals(), (std::vector<RivalPair>{{200, 260}}));
    box.complete({{200, 260}});
    EXPECT_EQ(box.standingRivals(), (std::vector<RivalPair>{{200, 260}}));
    // Replaces the completed list, while the pair from the accepted shifts stays.
    box.complete({{10, 50}});
    EXPECT_EQ(box.standingRivals(), (std::vector<RivalPair>{{10, 50}, {200, 260}}));
    EXPECT_EQ(box.completed(), (std::vector<RivalPair>{{10, 50}})); // reading changes nothing

    RivalBox close;
    close.accept(200);
    close.accept(202);
    close.complete({{1, 9}});
    EXPECT_EQ(close.standingRivals(), (std::vector<RivalPair>{{1, 9}}));
}

TEST(UniquenessBoxTest, LastFindingPerPairStands)
{
    UniquenessBox box;
    box.store(3, ClaimUniquenessFinding::unproven());
    box.store(3, ClaimUniquenessFinding::rivals(5, 9));
    box.store(1, ClaimUniquenessFinding::unique());
    const auto findings = box.findings();
    EXPECT_EQ(findings.size(), 2u);
    EXPECT_EQ(findings.at(3), ClaimUniquenessFinding::rivals(5, 9));
    EXPECT_NE(ClaimUniquenessFinding::rivals(5, 9), ClaimUniquenessFinding::rivals(9, 5));
}

TEST(CoordinatorInterfaceTest, ErrorsProgressAndResults)
{
    EXPECT_EQ(localizedDescription(ScrollingCaptureError::stitchFailed),
              "The window's content could not be aligned between scrolls. Try capturing with the window still, or "
              "capture the visible area instead.");
    EXPECT_EQ(localizedDescription(ScrollingCaptureError::captureTimedOut),
              "A screen frame took too long to capture, so the scrolling capture was stopped. Try again, or capture "
              "the visible area instead.");
    EXPECT_EQ(localizedDescription(ScrollingCaptureError::stitchTimedOut),
              "Assembling the captured pages took too long, so the scrolling capture was stopped. Try a shorter "
              "capture, or capture the visible area instead.");
    EXPECT_STREQ(ScrollingCaptureFailure(ScrollingCaptureError::stitchFailed).what(),
                 localizedDescription(ScrollingCaptureError::stitchFailed).toUtf8().constData());

    EXPECT_NE((ScrollProgress{2, std::nullopt, 900}), (ScrollProgress{2, 5, 900}));
    EXPECT_EQ((ScrollProgress{2, 5, 900}), (ScrollProgress{2, 5, 900}));

    ScrollingCaptureResult result{Bitmap(1, 1, QByteArray(4, '\0')), ScrollingCaptureOutcome::singleFrame(), {}, false};
    result.ledger.frames.resize(5);
    result.ledger.leadingDrops = 2;
    // The 2 frames dropped at the start count as well: 5 + 2 = 7.
    EXPECT_EQ(result.frameCount(), 7);
    EXPECT_TRUE(result.isComplete());
    EXPECT_FALSE(result.partialCause());
    EXPECT_FALSE(result.endedByUser());
    // The cause follows from the outcome, so changing the termination is enough to turn a complete
    // result into a partial one.
    result.outcome.termination = ScrollingCaptureTermination::limit;
    EXPECT_EQ(result.partialCause(), ScrollingCapturePartialCause::captureLimit);
}

TEST(CoordinatorInterfaceTest, UserEndIsSetOnceFromAnyThread)
{
    auto state = std::make_shared<Testing::ScrollState>();
    const Testing::SyntheticDocument document = Testing::textDocument(100, 300);
    Coordinator coordinator(
        std::make_shared<Testing::ScriptedFrameSource>(document, Testing::SyntheticDocument::Window{.frameHeight = 100},
                                                      state),
        std::make_shared<Testing::ScriptedScroller>(state, 200), {});
    EXPECT_FALSE(coordinator.userEndRequested());
    std::jthread other([&] { coordinator.requestUserEnd(); });
    // Joined first, so the second request is known to be a repeat, and the flag is read after
    // both.
    other.join();
    coordinator.requestUserEnd();
    EXPECT_TRUE(coordinator.userEndRequested());
    EXPECT_EQ(coordinator.settings().stepPixels, 400);
}

TEST(ScriptedScrollerTest, MovesByWholeClicksWithinTheTravel)
{
    auto state = std::make_shared<Testing::ScrollState>();
    Testing::ScriptedScroller scroller(state, 1000, 2.0, 120);
    scroller.scroll(100, ScrollDirection::down, {});
    EXPECT_EQ(state->offset.load(), 120); // 200 pixels quantised to one click
    // 1000 x 2 = 2000 pixels make 16 whole clicks, or 1920. From 120 that passes the end, so the
    // offset stops at 1000, which is no multiple of a click.
    scroller.scroll(1000, ScrollDirection::down, {});
    EXPECT_EQ(state->offset.load(), 1000);
    scroller.scroll(1000, ScrollDirection::up, {});
    EXPECT_EQ(state->offset.load(), 0);
}

} // namespace
} // namespace KestruneKit
