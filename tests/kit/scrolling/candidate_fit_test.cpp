#include "kit/scrolling/Stitcher.h"
#include "support/SyntheticDocument.h"

#include <gtest/gtest.h>

namespace KestruneKit {
namespace {

using Testing::greyPixel;
using Testing::noiseLevel;

// Document rows offset ..< offset + height of a page of noise, with the rows in `spoiled`
// (frame rows) inverted.
Bitmap page(qint64 width, qint64 height, qint64 offset, const std::set<qint64>& spoiled = {})
{
    return Bitmap(width, height, [&](qint64 x, qint64 y) {
        const int level = noiseLevel(y + offset, x);
        return greyPixel(spoiled.contains(y) ? 255 - level : level);
    });
}

std::set<qint64> rowsFrom(qint64 first, qint64 count)
{
    std::set<qint64> rows;
    for (qint64 y = first; y < first + count; ++y) {
        rows.insert(y);
    }
    return rows;
}

TEST(ChangeMaskTest, NeedsEnoughChangedAndSomeStillPixels)
{
    EXPECT_EQ(Stitcher::minimumComparablePixels(1000), 128);
    EXPECT_EQ(Stitcher::minimumComparablePixels(400), 100);
    EXPECT_EQ(Stitcher::minimumComparablePixels(16), 4);
    EXPECT_EQ(Stitcher::minimumComparablePixels(10000), 200);

    const Bitmap base(1000, 4, [](qint64, qint64) { return greyPixel(100); });
    const auto changed = [&](qint64 count) {
        return Bitmap(1000, 4, [count](qint64 x, qint64 y) { return greyPixel(y * 1000 + x < count ? 200 : 100); });
    };
    EXPECT_FALSE(Stitcher::changeMask(base, changed(1023), 2.0)); // fewer than 8 x 128
    const auto mask = Stitcher::changeMask(base, changed(1024), 2.0);
    ASSERT_TRUE(mask);
    EXPECT_FALSE(mask->isStill(0));
    EXPECT_FALSE(mask->isStill(1023));
    EXPECT_TRUE(mask->isStill(1024));
    EXPECT_FALSE(Stitcher::changeMask(base, changed(4000), 2.0)); // nothing still
    EXPECT_FALSE(Stitcher::changeMask(Bitmap(0, 0, QByteArray()), Bitmap(0, 0, QByteArray()), 2.0));
}

TEST(ChangeMaskTest, ChannelDifferencesSummingToFourTimesToleranceAreStill)
{
    const Bitmap a(64, 40, [](qint64, qint64) { return 0xFF646464u; });
    // Pixel 0: differences 3 + 3 + 2 + 0 = 8 (still at t = 2); pixel 1: 3 + 3 + 3 = 9 (changed).
    const Bitmap b(64, 40, [](qint64 x, qint64 y) {
        if (y == 0 && x == 0) {
            return 0xFF666767u;
        }
        if (y == 0 && x == 1) {
            return 0xFF676767u;
        }
        return y >= 20 ? 0xFF000000u : 0xFF646464u; // enough changed pixels for a mask
    });
    const auto mask = Stitcher::changeMask(a, b, 2.0);
    ASSERT_TRUE(mask);
    EXPECT_TRUE(mask->isStill(0));
    EXPECT_FALSE(mask->isStill(1));
    EXPECT_TRUE(mask->isStill(2));
}

TEST(MaskedRowTest, SignaturesAndDifferencesCountChangedColumnsOnly)
{
    // Changed pixels: columns 0..99 of row 0, columns 50..149 of row 1 and everything in rows 2..3.
    const Bitmap a(200, 4, [](qint64, qint64) { return greyPixel(10); });
    const Bitmap b(200, 4, [](qint64 x, qint64 y) {
        const bool changed = (y == 0 && x < 100) || (y == 1 && x >= 50 && x < 150) || y >= 2;
        return greyPixel(changed ? 30 : 10);
    });
    const auto mask = Stitcher::changeMask(a, b, 2.0);
    ASSERT_TRUE(mask);
    const auto signature = Stitcher::maskedRowSums(b, 200, *mask);
    EXPECT_EQ(signature.counts, (std::vector<qint64>{100, 100, 200, 200}));
    EXPECT_EQ(signature.sums[0], 100 * (30 * 3 + 255));
    EXPECT_EQ(signature.sums[2], 200 * (30 * 3 + 255));
    // Rows 0 and 1 share columns 50..99: 50 columns of a 20-level difference in three channels.
    EXPECT_EQ(Stitcher::maskedRowDifference(a.row(0).data(), b.row(0).data(), *mask, 0, 1, 200),
              (Stitcher::MaskedDifference{50, 50 * 60}));
    // Fewer than P(200) = 50 columns would make a masked row neutral; 50 are just enough.
    EXPECT_EQ(Stitcher::minimumComparablePixels(200), 50);
    EXPECT_EQ(Stitcher::rowSums(a), (std::vector<qint64>(4, 200 * (10 * 3 + 255))));
}

// The vector paths walk masks 16 and 64 columns at a time and fold byte counters every 8128
// columns: widths around those steps must count and sum exactly what a plain loop does.
TEST(MaskedRowTest, CountsAndSumsMatchAPlainLoopAtEveryWidth)
{
    for (const qint64 width : {1, 15, 16, 17, 63, 64, 65, 200, 1920, 8200}) {
        SCOPED_TRACE(width);
        constexpr qint64 height = 6;
        const Bitmap a(width, height, [](qint64 x, qint64 y) { return greyPixel(noiseLevel(y, x)); });
        const Bitmap b(width, height, [](qint64 x, qint64 y) { return greyPixel(noiseLevel(y + 3, x)); });
        std::vector<std::uint8_t> changed(static_cast<std::size_t>(width * height));
        for (qint64 i = 0; i < width * height; ++i) {
            changed[static_cast<std::size_t>(i)] = noiseLevel(i / width + 5, i % width) % 3 == 0 ? 0xFF : 0;
        }
        const Stitcher::ChangeMask mask(width, changed);
        const auto signature = Stitcher::maskedRowSums(b, width, mask);
        for (qint64 r = 0; r < height; ++r) {
            const std::uint8_t* m = mask.changedRow(r);
            qint64 count = 0;
            qint64 sum = 0;
            for (qint64 x = 0; x < width; ++x) {
                if (m[x] != 0) {
                    ++count;
                    for (int c = 0; c < 4; ++c) {
                        sum += b.row(r)[static_cast<std::size_t>(x * 4 + c)];
                    }
                }
            }
            EXPECT_EQ(mask.changedInRow(r), count);
            EXPECT_EQ(signature.counts[static_cast<std::size_t>(r)], count);
            EXPECT_EQ(signature.sums[static_cast<std::size_t>(r)], sum);
            const qint64 other = (r + 1) % height;
            const std::uint8_t* n = mask.changedRow(other);
            Stitcher::MaskedDifference expected;
            for (qint64 x = 0; x < width; ++x) {
                if (m[x] != 0 && n[x] != 0) {
                    ++expected.columns;
                    for (int c = 0; c < 4; ++c) {
                        expected.sum += std::abs(int(a.row(r)[static_cast<std::size_t>(x * 4 + c)])
                                                 - int(b.row(other)[static_cast<std::size_t>(x * 4 + c)]));
                    }
                }
            }
            EXPECT_EQ(Stitcher::maskedRowDifference(a.row(r).data(), b.row(other).data(), mask, r, other, width),
                      expected);
        }
    }
}

// The one-pass scan gives the same mask, row counts and both frames' signatures as the separate
// passes, at widths around its 16-pixel steps, and no mask where those give none.
TEST(MaskedRowTest, TheOnePassScanAgreesWithTheSeparatePasses)
{
    for (const qint64 width : {1, 15, 16, 17, 64, 200, 1921}) {
        for (const double tolerance : {0.0, 2.0, 40.0}) {
            SCOPED_TRACE(testing::Message() << width << " at " << tolerance);
            constexpr qint64 height = 12;
            const Bitmap a(width, height, [](qint64 x, qint64 y) { return greyPixel(noiseLevel(y, x)); });
            const Bitmap b(width, height, [](qint64 x, qint64 y) {
                return greyPixel(x % 3 == 0 ? noiseLevel(y, x) : noiseLevel(y + 4, x)); // a third still
            });
            const auto mask = Stitcher::changeMask(a, b, tolerance);
            const auto scan = Stitcher::maskedScan(a, b, tolerance);
            ASSERT_EQ(scan.has_value(), mask.has_value());
            if (!mask) {
                continue;
            }
            for (qint64 i = 0; i < width * height; ++i) {
                ASSERT_EQ(scan->mask.isStill(i), mask->isStill(i)) << i;
            }
            for (qint64 r = 0; r < height; ++r) {
                EXPECT_EQ(scan->mask.changedInRow(r), mask->changedInRow(r));
            }
            const auto previous = Stitcher::maskedRowSums(a, width, *mask);
            const auto next = Stitcher::maskedRowSums(b, width, *mask);
            EXPECT_EQ(scan->previous.sums, previous.sums);
            EXPECT_EQ(scan->previous.counts, previous.counts);
            EXPECT_EQ(scan->next.sums, next.sums);
            EXPECT_EQ(scan->next.counts, next.counts);
        }
    }
    const Bitmap still(40, 40, [](qint64, qint64) { return greyPixel(9); });
    EXPECT_FALSE(Stitcher::maskedScan(still, still, 2.0));
    EXPECT_FALSE(Stitcher::maskedScan(still, Bitmap(40, 39, [](qint64, qint64) { return greyPixel(9); }), 2.0));
}

// A row whose mean difference over the shared columns is exactly the tolerance matches; one more
// level in one byte at its far end makes it a mismatch.
TEST(CandidateFitTest, MaskedRowAtExactlyTheToleranceMatches)
{
    constexpr qint64 width = 256;
    constexpr qint64 height = 40;
    const Bitmap a(width, height, [](qint64 x, qint64 y) { return greyPixel(100 + noiseLevel(y, x) % 50); });
    // Every column of b is 2 levels lighter in its three colour channels: a mean of 1.5 per byte.
    const Stitcher::ChangeMask mask(width, std::vector<std::uint8_t>(width * height, 0xFF));
    for (const quint32 extra : {0u, 1u}) {
        SCOPED_TRACE(extra);
        const Bitmap b(width, height, [extra](qint64 x, qint64 y) {
            return greyPixel(102 + noiseLevel(y, x) % 50) + (x == width - 1 ? extra : 0u);
        });
        const auto d = Stitcher::maskedRowDifference(a.row(5).data(), b.row(5).data(), mask, 5, 5, width);
        EXPECT_EQ(d, (Stitcher::MaskedDifference{width, 6 * width + qint64(extra)}));
        const auto fit = Stitcher::maskedFit(a, b, width, 1.5, 0.08, mask, 0, 0, 24);
        if (extra == 0) {
            ASSERT_TRUE(fit);
            EXPECT_EQ(fit->score, height);
        } else {
            EXPECT_FALSE(fit);
        }
    }
}

TEST(TransitionCountTest, SuffixAndPrefixCounts)
{
    // Rows: 0 0 9 9 0 (levels in tens): transitions between rows 1-2 and 3-4.
    const int levels[] = {0, 0, 90, 90, 0};
    const Bitmap frame(8, 5, [&](qint64, qint64 y) { return greyPixel(levels[y]); });
    EXPECT_EQ(Stitcher::transitionsFrom(frame, 2.0), (std::vector<qint64>{2, 2, 1, 1, 0}));
    EXPECT_EQ(Stitcher::transitionsBefore(frame, 2.0), (std::vector<qint64>{0, 0, 0, 1, 1, 2}));
    const Bitmap single(8, 1, [](qint64, qint64) { return greyPixel(0); });
    EXPECT_EQ(Stitcher::transitionsFrom(single, 2.0), (std::vector<qint64>{0}));
    EXPECT_EQ(Stitcher::transitionsBefore(single, 2.0), (std::vector<qint64>{0, 0}));
}

TEST(CandidateFitTest, WindowOfFiveHundredRowsHoldsNinetyNineMismatches)
{
    // 1000-row frames scrolled by 500: B's rows 0..499 are A's rows 500..999.
    const Bitmap a = page(16, 1000, 0);
    const auto fitWith = [&](qint64 spoiledRows) {
        const Bitmap b = page(16, 1000, 500, rowsFrom(200, spoiledRows));
        return Stitcher::fit(a, b, 500, 2.0, 0.08, 99, 24, false);
    };
    const auto fit = fitWith(99);
    ASSERT_TRUE(fit);
    EXPECT_EQ(fit->score, 401);
    EXPECT_EQ(fit->interiorMismatches, 99);
    EXPECT_FALSE(fitWith(100));
}

TEST(CandidateFitTest, InformativeRowsAreMatchedTransitionsOfTheNextFrame)
{
    const Bitmap a = page(16, 200, 0);
    const Bitmap b = page(16, 200, 50, {100});
    const auto fit = Stitcher::fit(a, b, 50, 2.0, 0.08, 19, 24, false);
    ASSERT_TRUE(fit);
    EXPECT_EQ(fit->score, 149);
    // Row y is informative when rows y - 1 and y both match: every row but 100 and 101.
    EXPECT_EQ(fit->informativeMatchedNextRows.count, 147);
    EXPECT_TRUE(fit->informativeMatchedNextRows.contains(99));
    EXPECT_FALSE(fit->informativeMatchedNextRows.contains(100));
    EXPECT_FALSE(fit->informativeMatchedNextRows.contains(101));
    EXPECT_TRUE(fit->informativeMatchedNextRows.contains(102));
    EXPECT_FALSE(fit->informativeMatchedNextRows.contains(0));
    EXPECT_EQ(fit->informativeMatchedNextRows.words.size(), 3u); // ceil(150 / 64)
}

TEST(CandidateFitTest, StrictFitAtZeroTrimsOnlyBandMismatches)
{
    const Bitmap a = page(16, 1000, 0);
    // A mismatch in the top band is trimmed: the window starts right after it.
    const auto trimmed = Stitcher::fit(a, page(16, 1000, 0, {5}), 0, 2.0, 0.08, 0, 24, true);
    ASSERT_TRUE(trimmed);
    EXPECT_EQ(trimmed->score, 994);
    EXPECT_EQ(trimmed->interiorMismatches, 0);
    // One mismatch in the interior cannot be trimmed away.
    EXPECT_FALSE(Stitcher::fit(a, page(16, 1000, 0, {500}), 0, 2.0, 0.08, 0, 24, true));
    // A loose fit tolerates it.
    EXPECT_TRUE(Stitcher::fit(a, page(16, 1000, 0, {500}), 0, 2.0, 0.08, 99, 24, false));
}

TEST(CandidateFitTest, TexturelessOverlapHasNoFit)
{
    // Steps every 20 rows: seven transitions are not enough, however well the rows match.
    const auto steps = [](qint64 count) {
        return Bitmap(16, 200, [count](qint64, qint64 y) { return greyPixel(20 + 25 * static_cast<int>(std::min(y / 20, count))); });
    };
    EXPECT_FALSE(Stitcher::fit(steps(7), steps(7), 0, 2.0, 0.08, 19, 24, false));
    EXPECT_TRUE(Stitcher::fit(steps(8), steps(8), 0, 2.0, 0.08, 19, 24, false));
}

TEST(CandidateFitTest, MaskedFitLeavesNeutralRowsOutOfScoreAndBudget)
{
    // Noise scrolled by 40 over a page whose rows 100..199 are flat grey: frame rows 100..159 are
    // flat in both frames, so overlap rows 60..159 pair with a mask row of too few changed columns.
    const auto doc = [](qint64 offset) {
        return Bitmap(256, 200, [offset](qint64 x, qint64 y) {
            const qint64 row = y + offset;
            return greyPixel(row >= 100 && row < 200 ? 128 : noiseLevel(row, x));
        });
    };
    const Bitmap a = doc(0);
    const Bitmap b = doc(40);
    const auto mask = Stitcher::changeMask(a, b, 2.0);
    ASSERT_TRUE(mask);
    const auto fit = Stitcher::maskedFit(a, b, 256, 2.0, 0.08, *mask, 40, 19, 24);
    ASSERT_TRUE(fit);
    EXPECT_EQ(fit->interiorMismatches, 0);
    EXPECT_EQ(fit->score, 60);
}

TEST(RowBitSetTest, SharedCountUsesTheWordsBothHave)
{
    auto a = Stitcher::RowBitSet::forRowsBelow(130);
    auto b = Stitcher::RowBitSet::forRowsBelow(64);
    EXPECT_EQ(a.words.size(), 3u);
    EXPECT_EQ(b.words.size(), 1u);
    a.insert(3);
    a.insert(3);
    a.insert(70);
    b.insert(3);
    EXPECT_EQ(a.count, 2);
    EXPECT_EQ(Stitcher::RowBitSet::sharedCount(a, b), 1);
    EXPECT_EQ(Stitcher::RowBitSet::sharedCount(b, a), 1);
}

TEST(RowBitSetTest, SharedCountCountsWholeWords)
{
    auto a = Stitcher::RowBitSet::forRowsBelow(200);
    auto b = Stitcher::RowBitSet::forRowsBelow(200);
    for (qint64 row = 0; row < 200; ++row) {
        a.insert(row);
        if (row % 3 == 0 || row >= 128) {
            b.insert(row);
        }
    }
    // Rows 0..127 divisible by 3 (43 of them) and all 72 rows from 128.
    EXPECT_EQ(Stitcher::RowBitSet::sharedCount(a, b), 43 + 72);
    EXPECT_EQ(Stitcher::RowBitSet::sharedCount(a, a), 200);
}

} // namespace
} // namespace KestruneKit
