#include "kit/scrolling/Stitcher.h"
#include "support/SyntheticDocument.h"

#include <gtest/gtest.h>

#include <QString>
#include <QStringList>

namespace KestruneKit {
namespace {

using Testing::SyntheticDocument;
using Band = SyntheticDocument::Band;

constexpr qint64 frameHeight = 300;

// Every seam decision in the order it was reported, as "measured 0 130".
struct Recorder {
    QStringList events;

    void attach(Stitcher::StitchRequest& request)
    {
        const auto note = [this](const char* kind) {
            return [this, kind](qint64 pair, qint64 shift) {
                events << QStringLiteral("%1 %2 %3").arg(QLatin1String(kind)).arg(pair).arg(shift);
            };
        };
        request.onMeasured = note("measured");
        request.onSpliced = note("spliced");
        request.onClaimResolved = note("claim");
        request.onAmbiguous = [this](qint64 pair, qint64 anchor, qint64 conflicting) {
            events << QStringLiteral("ambiguous %1 %2 %3").arg(pair).arg(anchor).arg(conflicting);
        };
    }
};

std::vector<Bitmap> framesAt(const SyntheticDocument& document, const std::vector<qint64>& offsets)
{
    std::vector<Bitmap> frames;
    for (const qint64 offset : offsets) {
        frames.push_back(document.frameAt(offset, frameHeight));
    }
    return frames;
}

const SyntheticDocument& tallNoise()
{
    static const SyntheticDocument document(320, {{Band::distinctRows, 6000}}, 3);
    return document;
}

Stitcher::ShiftList everyPair(qint64 pairs, qint64 shift)
{
    return std::vector<std::optional<qint64>>(static_cast<std::size_t>(pairs), shift);
}

TEST(StitchTest, FramesAtKnownOffsetsGiveTheDocumentPrefix)
{
    const SyntheticDocument document(800, {{Band::text, 700}, {Band::distinctRows, 300}, {Band::text, 600}});
    const std::vector<qint64> offsets{0, 130, 260, 400, 545, 690, 820};
    Stitcher::StitchRequest request;
    Recorder recorder;
    recorder.attach(request);
    const auto image = Stitcher::stitch(framesAt(document, offsets), request);
    ASSERT_TRUE(image);
    EXPECT_EQ(*image, document.bitmap().rows(0, 820 + frameHeight));
    EXPECT_EQ(recorder.events, QStringList({"measured 0 130", "measured 1 130", "measured 2 140", "measured 3 145",
                                            "measured 4 145", "measured 5 130"}));
}

TEST(StitchTest, AnchorsGuideTheSameResult)
{
    const std::vector<qint64> offsets{0, 200, 410, 600};
    Stitcher::StitchRequest request;
    request.anchors = std::vector<std::optional<qint64>>{200, std::nullopt, 190};
    Recorder recorder;
    recorder.attach(request);
    const auto image = Stitcher::stitch(framesAt(tallNoise(), offsets), request);
    ASSERT_TRUE(image);
    EXPECT_EQ(*image, tallNoise().bitmap().rows(0, 600 + frameHeight));
    EXPECT_EQ(recorder.events, QStringList({"measured 0 200", "measured 1 210", "measured 2 190"}));
}

TEST(StitchTest, NoFramesOrOneFrame)
{
    EXPECT_FALSE(Stitcher::stitch({}, {}));
    const Bitmap only = tallNoise().frameAt(0, frameHeight);
    EXPECT_EQ(Stitcher::stitch({only}, {}), only);
}

TEST(StitchTest, RowsAboveAndBelowFrameTheCompositionOfCutFrames)
{
    // A page whose first 40 and last 30 rows stay put: the frames are cut to the moving middle
    // (views of the frames), and the bands go back above and below in the one composition.
    const SyntheticDocument& page = tallNoise();
    const Bitmap header = page.bitmap().rows(5000, 5040);
    const Bitmap footer = page.bitmap().rows(5100, 5130);
    std::vector<Bitmap> cut;
    for (const qint64 offset : {0, 150, 290}) {
        const Bitmap frame = header.appending(page.frameAt(offset, frameHeight)).appending(footer);
        cut.push_back(frame.sharedRows(40, frame.height() - 30));
    }
    Stitcher::StitchRequest request;
    request.above = header;
    request.below = footer;
    Recorder recorder;
    recorder.attach(request);
    const auto image = Stitcher::stitch(cut, request);
    ASSERT_TRUE(image);
    EXPECT_EQ(*image, header.appending(page.bitmap().rows(0, 290 + frameHeight)).appending(footer));
    EXPECT_EQ(recorder.events, QStringList({"measured 0 150", "measured 1 140"}));

    // One frame takes its bands too; empty bands add nothing.
    Stitcher::StitchRequest single;
    single.above = header;
    single.below = footer.rows(0, 0);
    EXPECT_EQ(Stitcher::stitch({cut.front()}, single), header.appending(page.frameAt(0, frameHeight)));
}

TEST(StitchTest, IdenticalFramesAddNoRows)
{
    Stitcher::StitchRequest request;
    Recorder recorder;
    recorder.attach(request);
    const auto image = Stitcher::stitch(framesAt(tallNoise(), {0, 0, 100}), request);
    ASSERT_TRUE(image);
    EXPECT_EQ(*image, tallNoise().bitmap().rows(0, 400));
    EXPECT_EQ(recorder.events, QStringList({"measured 0 0", "measured 1 100"}));
}

TEST(StitchTest, StillPairsSpliceAtZeroWithoutMeasuring)
{
    // The frames moved, but the run has evidence that they did not: the evidence wins.
    Stitcher::StitchRequest request;
    request.stillPairs = {0};
    Recorder recorder;
    recorder.attach(request);
    const auto frames = framesAt(tallNoise(), {0, 100, 200});
    const auto image = Stitcher::stitch(frames, request);
    ASSERT_TRUE(image);
    EXPECT_EQ(*image, frames[0].appending(frames[2].rows(200, 300)));
    EXPECT_EQ(recorder.events, QStringList({"spliced 0 0", "measured 1 100"}));

    // A still pair of frames of different sizes cannot be spliced.
    const std::vector<Bitmap> uneven{frames[0], frames[1].rows(0, 299)};
    request.stillPairs = {0};
    EXPECT_FALSE(Stitcher::stitch(uneven, request));
}

TEST(StitchTest, TrustedClaimResolvesAnAmbiguousSeam)
{
    const SyntheticDocument stripes(640, {{Band::stripes, 1200}});
    const auto frames = framesAt(stripes, {0, 100});
    Stitcher::StitchRequest request;
    request.anchors = std::vector<std::optional<qint64>>{100};
    request.trustedClaims = std::vector<bool>{true};
    Recorder recorder;
    recorder.attach(request);
    const auto image = Stitcher::stitch(frames, request);
    ASSERT_TRUE(image);
    EXPECT_EQ(*image, stripes.bitmap().rows(0, 400));
    ASSERT_EQ(recorder.events.size(), 2);
    EXPECT_TRUE(recorder.events[0].startsWith("ambiguous 0 "));
    EXPECT_EQ(recorder.events[1], "claim 0 100");
}

TEST(StitchTest, UntrustedClaimSplicesAtTheNearestFit)
{
    const SyntheticDocument stripes(640, {{Band::stripes, 1200}});
    Stitcher::StitchRequest request;
    request.anchors = std::vector<std::optional<qint64>>{100};
    request.claimedShifts = std::vector<std::optional<qint64>>{97};
    Recorder recorder;
    recorder.attach(request);
    const auto image = Stitcher::stitch(framesAt(stripes, {0, 100}), request);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->height(), 400);
    EXPECT_EQ(recorder.events.last(), "spliced 0 100");
}

TEST(StitchTest, ClaimBeyondTheOverlapFallsBackToTheEstimate)
{
    const SyntheticDocument stripes(640, {{Band::stripes, 1200}});
    Stitcher::StitchRequest request;
    request.anchors = std::vector<std::optional<qint64>>{100};
    request.claimedShifts = std::vector<std::optional<qint64>>{290}; // beyond 300 - 24
    Recorder recorder;
    recorder.attach(request);
    // No estimate: nothing to fall back on.
    EXPECT_FALSE(Stitcher::stitch(framesAt(stripes, {0, 100}), request));
    ASSERT_EQ(recorder.events.size(), 1);
    EXPECT_TRUE(recorder.events[0].startsWith("ambiguous 0 "));
    // An estimate that does not fit the frames' changes is refused at the first pair.
    request.estimatedShifts = everyPair(1, 100);
    EXPECT_FALSE(Stitcher::stitch(framesAt(stripes, {0, 100}), request));
}

TEST(StitchTest, ConsistentEstimateSplicesWhenNothingAligns)
{
    // The frames differ only in their last 20 rows, as when a page grows at its bottom: nothing
    // can be measured, and a splice that keeps the changed rows apart is consistent.
    const Bitmap a = tallNoise().frameAt(0, frameHeight);
    const Bitmap b = a.rows(0, 280).appending(tallNoise().frameAt(4000, 20));
    Stitcher::StitchRequest request;
    Recorder recorder;
    recorder.attach(request);
    request.estimatedShifts = everyPair(1, 50);
    const auto image = Stitcher::stitch({a, b}, request);
    ASSERT_TRUE(image);
    EXPECT_EQ(*image, a.appending(b.rows(250, 300)));
    EXPECT_EQ(recorder.events, QStringList({"spliced 0 50"}));
    EXPECT_TRUE(Stitcher::spliceIsConsistent(a, b, 2.0, 50));
    EXPECT_FALSE(Stitcher::spliceIsConsistent(a, b, 2.0, 0)); // the changed rows would overlap
    // Estimates beyond the frame are clamped to its last row.
    request.estimatedShifts = everyPair(1, 5000);
    const auto clamped = Stitcher::stitch({a, b}, request);
    ASSERT_TRUE(clamped);
    EXPECT_EQ(clamped->height(), frameHeight + 299);
}

// Frames of the tall page: runs of frames 100 rows apart, each run far from the last, so the
// pair that jumps between runs cannot be measured nor spliced consistently.
std::vector<Bitmap> runs(const std::vector<qint64>& runLengths)
{
    std::vector<qint64> offsets;
    qint64 start = 0;
    for (const qint64 length : runLengths) {
        for (qint64 i = 0; i < length; ++i) {
            offsets.push_back(start + 100 * i);
        }
        start += 100 * length + 1000;
    }
    return framesAt(tallNoise(), offsets);
}

std::optional<Bitmap> stitchRuns(const std::vector<qint64>& runLengths, std::set<qint64> stillPairs, Recorder& recorder)
{
    const auto frames = runs(runLengths);
    Stitcher::StitchRequest request;
    request.estimatedShifts = everyPair(static_cast<qint64>(frames.size()) - 1, 100);
    request.stillPairs = std::move(stillPairs);
    recorder.attach(request);
    return Stitcher::stitch(frames, request);
}

TEST(StitchTest, OneInconsistentSpliceBetweenTrustedSeamsIsTolerated)
{
    Recorder recorder;
    const auto image = stitchRuns({2, 2}, {}, recorder);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->height(), frameHeight + 300);
    EXPECT_EQ(recorder.events, QStringList({"measured 0 100", "spliced 1 100", "measured 2 100"}));
}

TEST(StitchTest, InconsistentSplicesThatCannotBeTolerated)
{
    Recorder first;
    EXPECT_FALSE(stitchRuns({1, 3}, {}, first)); // at the first pair
    Recorder last;
    EXPECT_FALSE(stitchRuns({3, 1}, {}, last)); // at the last pair
    Recorder ahead;
    EXPECT_FALSE(stitchRuns({2, 1, 2}, {}, ahead)); // the pair after it cannot be measured either
    EXPECT_EQ(ahead.events, QStringList({"measured 0 100"}));
    Recorder still;
    EXPECT_FALSE(stitchRuns({2, 3}, {2}, still)); // followed by a still pair
    EXPECT_EQ(still.events, QStringList({"measured 0 100"}));
}

TEST(StitchTest, InconsistentSpliceRightAfterAnEstimatedOneIsRefused)
{
    // Pair 1 is a consistent estimated splice (the page grew at its bottom); pair 2 jumps away.
    const Bitmap f0 = tallNoise().frameAt(0, frameHeight);
    const Bitmap f1 = tallNoise().frameAt(100, frameHeight);
    const Bitmap f2 = f1.rows(0, 280).appending(tallNoise().frameAt(4000, 20));
    const Bitmap f3 = tallNoise().frameAt(2000, frameHeight);
    const Bitmap f4 = tallNoise().frameAt(2100, frameHeight);
    Stitcher::StitchRequest request;
    request.estimatedShifts = everyPair(4, 50);
    Recorder recorder;
    recorder.attach(request);
    EXPECT_FALSE(Stitcher::stitch({f0, f1, f2, f3, f4}, request));
    EXPECT_EQ(recorder.events, QStringList({"measured 0 100", "spliced 1 50"}));
}

TEST(StitchTest, TheToleratedSpliceBudgetGrowsWithTheFrames)
{
    Recorder ten;
    EXPECT_FALSE(stitchRuns({3, 3, 4}, {}, ten)); // 10 frames: one tolerated, the second ends it
    Recorder twelve;
    const auto image = stitchRuns({3, 3, 6}, {}, twelve); // 12 frames: two tolerated
    ASSERT_TRUE(image);
    EXPECT_EQ(image->height(), frameHeight + 11 * 100);
    EXPECT_EQ(twelve.events.filter("spliced").size(), 2);
}

TEST(StitchTest, InterruptionGivesNoImage)
{
    ScrollDeadlineToken token;
    token.trip(ScrollScanInterrupt::deadline);
    Stitcher::StitchRequest request;
    request.deadline = &token;
    EXPECT_FALSE(Stitcher::stitch(framesAt(tallNoise(), {0, 100}), request));
    // Byte-identical frames need no measurement to be joined.
    EXPECT_TRUE(Stitcher::stitch(framesAt(tallNoise(), {0, 0}), request));
}

TEST(ResolveByClaimTest, NearestFitWithoutRivalsInsideTheTolerance)
{
    const auto ambiguous = OverlapVerdict::ambiguous(60, 100, false);
    const std::optional<std::vector<bool>> trusted = std::vector<bool>{true};
    const auto claim = [](qint64 c) { return Stitcher::ShiftList(std::vector<std::optional<qint64>>{c}); };
    const auto resolve = [&](const std::vector<qint64>& candidates, qint64 c) {
        return Stitcher::resolveByClaim(0, ambiguous, candidates, trusted, claim(c), std::nullopt);
    };
    EXPECT_EQ(resolve({60, 100, 140}, 100), 100);
    EXPECT_EQ(resolve({99, 100}, 100), 100); // a neighbour within 2 rows is the same fit
    EXPECT_FALSE(resolve({96, 100}, 100)); // a rival 4 rows away lies within the tolerance 8
    EXPECT_FALSE(resolve({100, 108}, 104)); // nearest is 108 (the larger); 100 rivals it
    EXPECT_FALSE(resolve({60, 140}, 100)); // nothing within the tolerance
    EXPECT_EQ(resolve({379, 419}, 400), 419); // the tolerance of 400 is 20
    EXPECT_FALSE(resolve({380, 419}, 400));
    EXPECT_FALSE(resolve({0, 3}, 1)); // a shift of 0 is never resolved by a claim
    EXPECT_FALSE(resolve({60, 100}, 0));
    EXPECT_FALSE(Stitcher::resolveByClaim(0, ambiguous, {100}, std::vector<bool>{false}, claim(100), std::nullopt));
    EXPECT_FALSE(Stitcher::resolveByClaim(0, OverlapVerdict::noAlignment(), {100}, trusted, claim(100), std::nullopt));
    // Without claimed shifts the anchors serve as claims.
    EXPECT_EQ(Stitcher::resolveByClaim(0, ambiguous, {100}, trusted, std::nullopt, claim(100)), 100);
}

} // namespace
} // namespace KestruneKit
