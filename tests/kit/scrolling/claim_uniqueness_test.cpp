/*
 * Tests how the coordinator decides whether a claimed shift between two frames is the only one
 * that fits. Frames are cut from made-up documents at known offsets, so the true shift is known,
 * and the finding is unique, rivals or unproven. The same question is then put to a list of pairs,
 * shared among worker threads under a time-out. Two helpers are checked as well: the search for a
 * repeat period in a crop, and the rows shown to stay fixed while content moves.
 */
#include "kit/core/Processors.h"
#include "kit/scrolling/ScrollingCaptureCoordinator.h"
#include "support/ScriptedScrolling.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace KestruneKit {
namespace {

using namespace std::chrono_literals;
using Testing::SyntheticDocument;
using Finding = ClaimUniquenessFinding;

// The tests pass their frames in themselves, so the blank document just serves to build a
// coordinator; its 40 rows less a 10-row frame give the travel of 30. The time-out also bounds the
// work on a list of pairs.
ScrollingCaptureCoordinator coordinator(std::chrono::nanoseconds timeout = 60s)
{
    static const SyntheticDocument blank(8, {{SyntheticDocument::Band::blank, 40}});
    auto state = std::make_shared<Testing::ScrollState>();
    ScrollingCaptureCoordinator::Settings settings;
    settings.captureTimeout = timeout;
    return ScrollingCaptureCoordinator(
        std::make_shared<Testing::ScriptedFrameSource>(blank, SyntheticDocument::Window{.frameHeight = 10}, state),
        std::make_shared<Testing::ScriptedScroller>(state, 30), settings);
}

const SyntheticDocument& noise()
{
    static const SyntheticDocument document(240, {{SyntheticDocument::Band::distinctRows, 3000}}, 4);
    return document;
}

TEST(ClaimUniquenessTest, TextAndNoiseAreUnique)
{
    const auto text = Testing::textDocument(800, 1400);
    EXPECT_EQ(coordinator().proveClaimUniqueness(137, text.frameAt(300, 300), text.frameAt(437, 300), {}, std::nullopt),
              Finding::unique());
    EXPECT_EQ(coordinator().proveClaimUniqueness(137, noise().frameAt(0, 300), noise().frameAt(137, 300), {},
                                                 std::nullopt),
              Finding::unique());
}

TEST(ClaimUniquenessTest, PeriodicContentHasRivals)
{
    const SyntheticDocument stripes(480, {{SyntheticDocument::Band::stripes, 1200}});
    const auto finding = coordinator().proveClaimUniqueness(100, stripes.frameAt(0, 300), stripes.frameAt(100, 300), {},
                                                            std::nullopt);
    EXPECT_EQ(finding.kind, Finding::Kind::rivals);
}

TEST(ClaimUniquenessTest, ScanAwayFromTheClaimNamesTheRival)
{
    // The frames are 137 rows apart. A claim of 134 is three rows off, so 137 stands as its rival;
    // the claim of 135 below is two rows off, which still counts as the same alignment.
    EXPECT_EQ(coordinator().proveClaimUniqueness(134, noise().frameAt(0, 300), noise().frameAt(137, 300), {},
                                                 std::nullopt),
              Finding::rivals(137, 134));
    EXPECT_EQ(coordinator().proveClaimUniqueness(135, noise().frameAt(0, 300), noise().frameAt(137, 300), {},
                                                 std::nullopt),
              Finding::unique());
}

TEST(ClaimUniquenessTest, IdenticalOrCancelledIsUnproven)
{
    const Bitmap frame = noise().frameAt(0, 300);
    EXPECT_EQ(coordinator().proveClaimUniqueness(100, frame, frame, {}, std::nullopt), Finding::unproven());
    std::stop_source cancelled;
    cancelled.request_stop();
    // The same pair without a stop is found unique above, so unproven comes from the cancellation,
    // which is reported as a finding and not thrown.
    EXPECT_EQ(coordinator().proveClaimUniqueness(137, frame, noise().frameAt(137, 300), {}, std::nullopt,
                                                 cancelled.get_token()),
              Finding::unproven());
    // Frames too short to scan give the standing rivals, here none.
    EXPECT_EQ(coordinator().proveClaimUniqueness(5, noise().frameAt(0, 23), noise().frameAt(5, 23), {}, std::nullopt),
              Finding::unproven());
}

TEST(ClaimUniquenessTest, RivalBoundLimitsTheRepeatTest)
{
    // 1000-row frames aligned at 300: periods from 677, up to the rival bound less the claim.
    const Bitmap a = noise().frameAt(0, 1000);
    const Bitmap b = noise().frameAt(300, 1000);
    // 900 - 300 = 600 lies below the first period of 677, so there is none to try. With 1100 the
    // periods reach 800, and the noise repeats at none of them.
    EXPECT_EQ(coordinator().proveClaimUniqueness(300, a, b, {}, 900), Finding::unique());
    EXPECT_EQ(coordinator().proveClaimUniqueness(300, a, b, {}, 1100), Finding::unique());
}

TEST(OverlapRepeatPeriodTest, ShortCropsAndRepeatingCrops)
{
    const auto c = coordinator();
    using Result = ScrollingCaptureCoordinator::RepeatTestResult;
    const auto side = ScrollingCaptureCoordinator::CropSide::earlier;
    EXPECT_EQ(c.overlapRepeatPeriod(noise().frameAt(0, 16), {}, 300, 100, 8, nullptr, 0, side), Result::none());
    // A crop that repeats every 10 rows exactly.
    const Bitmap repeating(64, 60, [](qint64 x, qint64 y) { return Testing::greyPixel(Testing::noiseLevel(y % 10, x)); });
    // Periods of 20, 30 and more fit too, but the shortest is given. With the limit lowered from
    // 58 to 9 further down, the period of 10 is out of reach and the answer is none.
    EXPECT_EQ(c.overlapRepeatPeriod(repeating, {}, 300, 58, 8, nullptr, 0, side), Result::repeating(10));
    EXPECT_EQ(c.overlapRepeatPeriod(noise().frameAt(0, 60), {}, 300, 58, 8, nullptr, 0, side), Result::none());
    EXPECT_EQ(c.overlapRepeatPeriod(repeating, {}, 300, 9, 8, nullptr, 0, side), Result::none());
}

TEST(ClaimUniquenessTest, EmptyPairListReturnsAtOnce)
{
    EXPECT_TRUE(coordinator().claimUniquenessFindings({}, {}, nullptr, std::nullopt).empty());
}

TEST(ClaimUniquenessTest, FindingsForEveryPair)
{
    std::vector<Bitmap> frames;
    std::vector<std::pair<qint64, qint64>> pairs;
    for (qint64 i = 0; i < 5; ++i) {
        frames.push_back(noise().frameAt(i * 60, 120));
        if (i > 0) {
            pairs.emplace_back(i - 1, 60);
        }
    }
    pairs.emplace_back(7, 60); // beyond the frames: skipped
    const auto findings = coordinator().claimUniquenessFindings(pairs, frames, nullptr, std::nullopt);
    ASSERT_EQ(findings.size(), 4u);
    for (const auto& [index, finding] : findings) {
        EXPECT_EQ(finding, Finding::unique()) << index;
    }
}

TEST(ClaimUniquenessTest, TimeOutKeepsProvenPairsAndOmitsUnstarted)
{
    // Has to equal the number of threads the coordinator uses, or the counts below are wrong. With
    // 8 processors it is 6: 9 frames make 8 pairs, pair 0 is proven, 1 to 6 are held and pair 7
    // never starts, which leaves 7 findings.
    const int workers = std::clamp(activeProcessorCount() - 2, 1, 6);
    std::vector<Bitmap> frames;
    std::vector<std::pair<qint64, qint64>> pairs;
    for (qint64 i = 0; i < workers + 3; ++i) {
        frames.push_back(noise().frameAt(i * 60, 120));
    }
    for (qint64 i = 0; i + 1 < static_cast<qint64>(frames.size()); ++i) {
        pairs.emplace_back(i, 60);
    }
    // Every pair after the first is held until well after the time-out: pair 0 is proven, the
    // first pair each worker holds is proven only after the time-out (unproven), and the rest
    // never start.
    const auto start = std::chrono::steady_clock::now();
    const auto hold = [&](qint64 index) {
        if (index > 0) {
            // An absolute time, so the held pairs wake together at 400 ms, twice the time-out,
            // however late each one started.
            std::this_thread::sleep_until(start + 400ms);
        }
        return std::set<qint64>{};
    };
    const auto findings = coordinator(200ms).claimUniquenessFindings(pairs, frames, hold, std::nullopt);
    EXPECT_EQ(findings.at(0), Finding::unique());
    for (qint64 i = 1; i <= workers; ++i) {
        EXPECT_EQ(findings.at(i), Finding::unproven()) << i;
    }
    EXPECT_EQ(findings.size(), static_cast<std::size_t>(workers) + 1);
}

TEST(ProvenFixedRowsTest, RowsStillOverEarlierPairs)
{
    // A 20-row header stays while the content below it moves.
    const auto frame = [](qint64 offset) {
        // The header takes its noise from other columns, so its rows differ from the content's.
        // Adding the offset to y moves the content up as the offset grows.
        return Bitmap(32, 80, [offset](qint64 x, qint64 y) {
            return Testing::greyPixel(y < 20 ? Testing::noiseLevel(y, x + 1000) : Testing::noiseLevel(y + offset, x));
        });
    };
    const std::vector<Bitmap> frames{frame(0), frame(30), frame(60), frame(62)};
    std::set<qint64> header;
    for (qint64 y = 0; y < 20; ++y) {
        header.insert(y);
    }
    using Shifts = std::vector<std::optional<qint64>>;
    // Pair 0 moved 30 rows, more than 80 / 8 = 10, and rows 0 to 19 are equal in its two frames,
    // which proves the header for position 1.
    EXPECT_EQ(ScrollingCaptureCoordinator::provenFixedRows(1, false, frames, Shifts{30, 30, 2}), header);
    // A pair that moved less than an eighth of the frame is not used.
    EXPECT_TRUE(ScrollingCaptureCoordinator::provenFixedRows(2, false, {frames[2], frames[3], frames[3]},
                                                             Shifts{2, std::nullopt, std::nullopt})
                    .empty());
    EXPECT_EQ(ScrollingCaptureCoordinator::provenFixedRows(2, false, frames, Shifts{30, 30, 2}), header);
    EXPECT_TRUE(ScrollingCaptureCoordinator::provenFixedRows(3, false, frames, Shifts{30, 30, 2}).empty());
    // Reversed lists are walked from the other end.
    const std::vector<Bitmap> reversedFrames(frames.rbegin(), frames.rend());
    // In capture order the pair before position 1 is now the last one, which moved 30. Walking the
    // usual way would meet the 2-row pair and find nothing.
    EXPECT_EQ(ScrollingCaptureCoordinator::provenFixedRows(1, true, reversedFrames, Shifts{2, 30, 30}), header);
}

} // namespace
} // namespace KestruneKit
