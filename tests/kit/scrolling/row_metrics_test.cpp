/*
 * Checks the row arithmetic against a plain byte loop, then the repeat test, which looks for the
 * shortest vertical shift at which a frame matches itself. For the latter, frameOf draws a frame
 * from a level function and repeat supplies the settings the tests have in common. The expected
 * periods follow from how each frame is drawn, mostly by taking the row number modulo the period.
 */
#include "kit/scrolling/RowMetrics.h"
#include "kit/scrolling/ScrollingCaptureCoordinator.h"
#include "support/SyntheticDocument.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace KestruneKit {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The oracle: one byte at a time.
qint64 plainSum(const Bytes& a, const Bytes& b)
{
    // Indexes b by the length of a, so b must be at least as long.
    qint64 total = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        total += std::abs(int(a[i]) - int(b[i]));
    }
    return total;
}

Bytes randomBytes(std::size_t n, unsigned seed)
{
    // A fixed seed gives the same bytes on each run, so a failing length can be reproduced. The
    // cast below keeps the low eight bits of each draw.
    std::mt19937 engine(seed);
    Bytes bytes(n);
    for (auto& byte : bytes) {
        byte = static_cast<std::uint8_t>(engine());
    }
    return bytes;
}

TEST(RowMetricsTest, SumMatchesTheByteLoopAtEveryLength)
{
    // The lengths fall on and around 16, 64 and 16384, with long remainders such as 127 = 64 + 63
    // and 16447 = 16384 + 63, so bytes left over after whole blocks must be counted too.
    for (const std::size_t n : {1u, 15u, 16u, 63u, 64u, 65u, 127u, 16384u, 16385u, 16447u, 100000u}) {
        const Bytes a = randomBytes(n, static_cast<unsigned>(n));
        // A different seed keeps b from equalling a, which would make the sum zero and prove
        // little.
        const Bytes b = randomBytes(n, static_cast<unsigned>(n) + 1);
        EXPECT_EQ(RowMetrics::sumOfAbsoluteDifferences(a.data(), b.data(), static_cast<qint64>(n)), plainSum(a, b))
            << n;
        qint64 bytes = 0;
        for (const auto byte : a) {
            bytes += byte;
        }
        EXPECT_EQ(RowMetrics::sumOfBytes(a.data(), static_cast<qint64>(n)), bytes) << n;
    }
}

TEST(RowMetricsTest, ExtremeDifferencesDoNotOverflowLanes)
{
    // 255 in every byte over a run far longer than any 16-bit lane could hold.
    const std::size_t n = 1 << 20;
    const Bytes zeros(n, 0);
    const Bytes full(n, 255);
    // The total is 255 * 1048576 = 267386880. Both orders are tried because an unsigned
    // subtraction without an absolute value would go wrong in one of them.
    EXPECT_EQ(RowMetrics::sumOfAbsoluteDifferences(zeros, full), qint64{255} * static_cast<qint64>(n));
    EXPECT_EQ(RowMetrics::sumOfAbsoluteDifferences(full, zeros), qint64{255} * static_cast<qint64>(n));
    EXPECT_EQ(RowMetrics::sumOfBytes(full.data(), static_cast<qint64>(n)), qint64{255} * static_cast<qint64>(n));
}

TEST(RowMetricsTest, MissingOrEmptyRunsSumToZero)
{
    const Bytes a(8, 1);
    // A null run gives zero even with a positive length, so it must be caught before a byte is
    // read.
    EXPECT_EQ(RowMetrics::sumOfAbsoluteDifferences(nullptr, a.data(), 8), 0);
    EXPECT_EQ(RowMetrics::sumOfAbsoluteDifferences(a.data(), a.data(), 0), 0);
    EXPECT_EQ(RowMetrics::sumOfAbsoluteDifferences(a.data(), a.data(), -3), 0);
}

TEST(RowMetricsTest, MeanAndMatch)
{
    const Bytes a(64, 100);
    const Bytes same(64, 100);
    const Bytes nextLevel(64, 101);
    EXPECT_EQ(RowMetrics::meanAbsoluteDifference(a, same), 0.0);
    EXPECT_EQ(RowMetrics::meanAbsoluteDifference(a, nextLevel), 1.0);
    // The tolerance is inclusive: a mean of 1.0 matches at 1.0 but not at 0.9.
    EXPECT_TRUE(RowMetrics::rowsMatch(a, nextLevel, 1.0));
    EXPECT_FALSE(RowMetrics::rowsMatch(a, nextLevel, 0.9));
    // Comparisons with NaN are false, so even identical rows do not match under a NaN tolerance.
    EXPECT_FALSE(RowMetrics::rowsMatch(a, same, std::numeric_limits<double>::quiet_NaN()));
}

TEST(RowMetricsDeathTest, MeanNeedsEqualNonEmptyRuns)
{
    const Bytes a(4, 0);
    const Bytes b(5, 0);
    // A mean divides by the run's length, so an empty run has none. Unlike the sums, which return
    // zero, this is a precondition that ends the process.
    EXPECT_DEATH(RowMetrics::meanAbsoluteDifference(a, b), "equal lengths");
    EXPECT_DEATH(RowMetrics::meanAbsoluteDifference(Bytes{}, Bytes{}), "non-empty");
}

// --- The repeat test ---

using Repeat = ScrollingCaptureCoordinator::RepeatTestResult;

// A frame whose row y is drawn by rowLevel(y, x) in grey.
Bitmap frameOf(qint64 width, qint64 height, const std::function<int(qint64 y, qint64 x)>& rowLevel)
{
    // Bitmap asks for x first while the level functions take y first, so the arguments are swapped
    // here.
    return Bitmap(width, height, [&](qint64 x, qint64 y) { return Testing::greyPixel(rowLevel(y, x)); });
}

Repeat repeat(const Bitmap& frame, std::set<qint64> skip = {}, std::optional<qint64> largest = std::nullopt,
              const ScrollDeadlineToken* token = nullptr)
{
    // The 8 is the smallest shift tried and 2.0 the tolerance. No stop token is passed, so a test
    // of cancellation has to call repeatPeriod itself.
    return ScrollingCaptureCoordinator::repeatPeriod(frame, skip, 8, 1, 2.0, largest, token);
}

TEST(RepeatPeriodTest, TooShortFramesHaveNoPeriod)
{
    EXPECT_EQ(repeat(frameOf(16, 16, Testing::noiseLevel)), Repeat::none());
    // 17 rows: periods 8 and 9 only; a frame repeating every 10 rows is not found.
    EXPECT_EQ(repeat(frameOf(16, 17, [](qint64 y, qint64 x) { return Testing::noiseLevel(y % 10, x); })), Repeat::none());
    // In 17 rows a shift of 9 still leaves 8 rows overlapping, while a shift of 10 would leave 7.
    EXPECT_EQ(repeat(frameOf(16, 17, [](qint64 y, qint64 x) { return Testing::noiseLevel(y % 9, x); })), Repeat::repeating(9));
}

TEST(RepeatPeriodTest, FramesThatCannotTellMovementGivePeriodOne)
{
    std::set<qint64> allButOne;
    for (qint64 y = 1; y < 40; ++y) {
        allButOne.insert(y);
    }
    // Only row 0 is left, so no two rows can be compared. The answer is 1, below the smallest
    // shift of 8, and not none: movement cannot be told at all.
    EXPECT_EQ(repeat(frameOf(16, 40, Testing::noiseLevel), allButOne), Repeat::repeating(1));
    EXPECT_EQ(repeat(frameOf(16, 40, [](qint64, qint64) { return 128; })), Repeat::repeating(1));
}

TEST(RepeatPeriodTest, FindsTheShortestPeriod)
{
    const Bitmap pattern = frameOf(32, 100, [](qint64 y, qint64 x) { return Testing::noiseLevel(y % 20, x); });
    // Shifts of 40, 60 and 80 fit this pattern as well, so the search must report the smallest.
    EXPECT_EQ(repeat(pattern), Repeat::repeating(20));
    EXPECT_EQ(repeat(pattern, {}, 40), Repeat::repeating(20));
    EXPECT_EQ(repeat(pattern, {}, 19), Repeat::none());
    EXPECT_EQ(repeat(frameOf(32, 100, Testing::noiseLevel)), Repeat::none());
}

TEST(RepeatPeriodTest, SlowGradientProvesNothing)
{
    // Each row one level darker than the one above: within tolerance at every small shift, but
    // never an exact copy and without texture.
    const Bitmap gradient = frameOf(32, 100, [](qint64 y, qint64) { return 200 - static_cast<int>(y); });
    EXPECT_EQ(repeat(gradient), Repeat::none());
}

TEST(RepeatPeriodTest, LargestBelowSmallestGivesNone)
{
    const Bitmap pattern = frameOf(32, 100, [](qint64 y, qint64 x) { return Testing::noiseLevel(y % 20, x); });
    // The range from 8 to 7 is empty, which means no period and is not an error.
    EXPECT_EQ(repeat(pattern, {}, 7), Repeat::none());
}

TEST(RepeatPeriodTest, TrippedTokenOrCancellationInterrupts)
{
    const Bitmap pattern = frameOf(32, 100, [](qint64 y, qint64 x) { return Testing::noiseLevel(y % 20, x); });
    ScrollDeadlineToken token;
    // The token is tripped before the call, so the period of 20 is never reported. An interrupted
    // search must stay distinct from one that found nothing.
    token.trip(ScrollScanInterrupt::deadline);
    EXPECT_EQ(repeat(pattern, {}, std::nullopt, &token), Repeat::interrupted());
    std::stop_source source;
    source.request_stop();
    EXPECT_EQ(ScrollingCaptureCoordinator::repeatPeriod(pattern, {}, 8, 1, 2.0, std::nullopt, nullptr, source.get_token()),
              Repeat::interrupted());
}

TEST(RepeatPeriodTest, SkippedRowsDoNotSpoilAPeriod)
{
    // A pattern of period 20 with a thumb drawn over rows 30 to 39: only a shift whose overlap
    // misses the thumb (80) repeats, until the thumb's rows are skipped.
    const Bitmap pattern = frameOf(32, 100, [](qint64 y, qint64 x) { return y >= 30 && y < 40 ? 0 : Testing::noiseLevel(y % 20, x); });
    // A shift of 20 compares row 10 with row 30, which the thumb covers. A shift of 80 compares
    // rows 0 to 19 with rows 80 to 99 and so avoids it.
    EXPECT_EQ(repeat(pattern), Repeat::repeating(80));
    std::set<qint64> thumb;
    for (qint64 y = 30; y < 40; ++y) {
        thumb.insert(y);
    }
    // At a shift of 20 the thumb is compared with rows 10 to 19 and with rows 50 to 59, so a pair
    // must be dropped when either of its rows is skipped.
    EXPECT_EQ(repeat(pattern, thumb), Repeat::repeating(20));
}

} // namespace
} // namespace KestruneKit
