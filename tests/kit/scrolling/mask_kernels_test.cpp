#include "kit/scrolling/MaskKernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace KestruneKit {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Words = std::vector<quint64>;

// Widths that leave every kind of tail behind the wide steps (8, 16, 32 and 64 columns), and a
// frame's width.
const qint64 widths[] = {1, 7, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 129, 200, 1920, 1923};

// Every set this machine runs: the baseline, the one the search uses and the wide one if any. On a
// processor without AVX2 the wide set is absent and only the baseline is checked.
std::vector<const MaskKernels*> sets()
{
    std::vector<const MaskKernels*> all{&MaskKernels::baseline(), &MaskKernels::best()};
    if (const MaskKernels* wide = MaskKernels::wide()) {
        all.push_back(wide);
    }
    return all;
}

// Pixel bytes where every value occurs, with runs of equal and nearly equal pixels so that the
// change threshold is met on both sides.
struct PixelRuns {
    Bytes a;
    Bytes b;
};

PixelRuns pixelRuns(qint64 pixels, unsigned seed)
{
    std::mt19937 engine(seed);
    PixelRuns runs{Bytes(static_cast<std::size_t>(pixels * 4)), Bytes(static_cast<std::size_t>(pixels * 4))};
    for (qint64 i = 0; i < pixels * 4; ++i) {
        const auto byte = static_cast<std::uint8_t>(engine());
        runs.a[static_cast<std::size_t>(i)] = byte;
        switch (engine() % 4) {
        case 0: // equal
            runs.b[static_cast<std::size_t>(i)] = byte;
            break;
        case 1: // within a step or two
            runs.b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(std::clamp(int(byte) + int(engine() % 5) - 2, 0, 255));
            break;
        case 2: // the extremes
            runs.b[static_cast<std::size_t>(i)] = byte < 128 ? 255 : 0;
            break;
        default:
            runs.b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(engine());
        }
    }
    return runs;
}

// A packed mask row of `width` columns, each set with the given chance in percent, in 64-column
// words with the bits past the width clear; the bytes of the same row beside it.
struct MaskRow {
    Bytes bytes;
    Words bits;
};

MaskRow maskRow(qint64 width, unsigned percent, unsigned seed)
{
    std::mt19937 engine(seed);
    MaskRow row{Bytes(static_cast<std::size_t>(width)), Words(static_cast<std::size_t>((width + 127) / 128 * 2), 0)};
    for (qint64 x = 0; x < width; ++x) {
        // Stretches of 40 columns left wholly clear, so that empty words and blocks are skipped.
        const bool set = (x / 40) % 3 != 1 && engine() % 100 < percent;
        row.bytes[static_cast<std::size_t>(x)] = set ? 0xFF : 0;
        if (set) {
            row.bits[static_cast<std::size_t>(x / 64)] |= quint64{1} << (x % 64);
        }
    }
    return row;
}

// The oracles: one pixel, one column at a time.
struct Marked {
    qint64 changed = 0;
    Bytes out;
    Words bits;
    MaskKernels::ChangedSums sums;
};

Marked markOracle(const PixelRuns& runs, qint64 pixels, int threshold)
{
    Marked marked{0, Bytes(static_cast<std::size_t>(pixels)), Words(static_cast<std::size_t>((pixels + 63) / 64), 0), {}};
    for (qint64 i = 0; i < pixels; ++i) {
        int d = 0;
        qint64 sumA = 0;
        qint64 sumB = 0;
        for (int c = 0; c < 4; ++c) {
            const auto k = static_cast<std::size_t>(i * 4 + c);
            d += std::abs(int(runs.a[k]) - int(runs.b[k]));
            sumA += runs.a[k];
            sumB += runs.b[k];
        }
        if (d > threshold) {
            ++marked.changed;
            marked.out[static_cast<std::size_t>(i)] = 0xFF;
            marked.bits[static_cast<std::size_t>(i / 64)] |= quint64{1} << (i % 64);
            marked.sums.a += sumA;
            marked.sums.b += sumB;
        }
    }
    return marked;
}

MaskKernels::Walk walkOracle(const Bytes& a, const Bytes* b, const MaskRow& maskA, const MaskRow& maskB, qint64 width)
{
    MaskKernels::Walk walk;
    for (qint64 x = 0; x < width; ++x) {
        if (maskA.bytes[static_cast<std::size_t>(x)] == 0 || maskB.bytes[static_cast<std::size_t>(x)] == 0) {
            continue;
        }
        ++walk.columns;
        for (int c = 0; c < 4; ++c) {
            const auto k = static_cast<std::size_t>(x * 4 + c);
            walk.sum += b ? std::abs(int(a[k]) - int((*b)[k])) : a[k];
        }
    }
    return walk;
}

TEST(MaskKernelsTest, MarkingMatchesThePixelLoopInEverySet)
{
    for (const qint64 pixels : widths) {
        const PixelRuns runs = pixelRuns(pixels, static_cast<unsigned>(pixels));
        // -1 marks every pixel, 1020 none; 8 is the search's own threshold.
        for (const int threshold : {-1, 0, 3, 8, 400, 1020}) {
            const Marked expected = markOracle(runs, pixels, threshold);
            for (const MaskKernels* set : sets()) {
                SCOPED_TRACE(std::string(set->name) + " pixels " + std::to_string(pixels) + " threshold "
                             + std::to_string(threshold));
                // Stale bytes in the output, to show that every one is written.
                Bytes out(static_cast<std::size_t>(pixels), 0x5A);
                Words bits(expected.bits.size(), 0);
                EXPECT_EQ(set->markChanged(runs.a.data(), runs.b.data(), pixels, threshold, out.data(), bits.data()),
                          expected.changed);
                EXPECT_EQ(out, expected.out);
                EXPECT_EQ(bits, expected.bits);

                Bytes summedOut(static_cast<std::size_t>(pixels), 0x5A);
                Words summedBits(expected.bits.size(), 0);
                MaskKernels::ChangedSums sums{7, 9}; // added to, not replaced
                EXPECT_EQ(set->markChangedSumming(runs.a.data(), runs.b.data(), pixels, threshold, summedOut.data(),
                                                  summedBits.data(), sums),
                          expected.changed);
                EXPECT_EQ(summedOut, expected.out);
                EXPECT_EQ(summedBits, expected.bits);
                EXPECT_EQ(sums, (MaskKernels::ChangedSums{expected.sums.a + 7, expected.sums.b + 9}));

                Bytes unpacked(static_cast<std::size_t>(pixels), 0x5A);
                EXPECT_EQ(set->markChanged(runs.a.data(), runs.b.data(), pixels, threshold, unpacked.data(), nullptr),
                          expected.changed);
                EXPECT_EQ(unpacked, expected.out);

                Words packedOnly(expected.bits.size(), 0);
                MaskKernels::ChangedSums packedSums;
                EXPECT_EQ(set->markChangedSumming(runs.a.data(), runs.b.data(), pixels, threshold, nullptr,
                                                  packedOnly.data(), packedSums),
                          expected.changed);
                EXPECT_EQ(packedOnly, expected.bits);
                EXPECT_EQ(packedSums, expected.sums);
            }
        }
    }
}

TEST(MaskKernelsTest, WalksMatchTheColumnLoopInEverySet)
{
    for (const qint64 width : widths) {
        const PixelRuns runs = pixelRuns(width, static_cast<unsigned>(width) + 100);
        for (const unsigned percent : {0u, 3u, 50u, 100u}) {
            const MaskRow maskA = maskRow(width, percent, static_cast<unsigned>(width) * 3);
            const MaskRow maskB = maskRow(width, percent == 3 ? 100 : percent, static_cast<unsigned>(width) * 5);
            const auto difference = walkOracle(runs.a, &runs.b, maskA, maskB, width);
            const auto bytes = walkOracle(runs.a, nullptr, maskA, maskB, width);
            for (const MaskKernels* set : sets()) {
                SCOPED_TRACE(std::string(set->name) + " width " + std::to_string(width) + " percent "
                             + std::to_string(percent));
                const quint64* bitsA = maskA.bits.data();
                const quint64* bitsB = maskB.bits.data();
                EXPECT_EQ(set->maskedDifference(runs.a.data(), runs.b.data(), bitsA, bitsB, width), difference);
                EXPECT_EQ(set->maskedBytes(runs.a.data(), bitsA, bitsB, width), bytes);
                EXPECT_EQ(set->sharedBits(bitsA, bitsB, static_cast<qint64>(maskA.bits.size())), difference.columns);
                // Limits around the whole sum: at or above it the walk is whole; below it, it
                // stops somewhere past the limit and never beyond the whole row's figures.
                for (const qint64 limit : {qint64{-1}, qint64{0}, difference.sum / 3, difference.sum - 1, difference.sum,
                                           difference.sum + 1, std::numeric_limits<qint64>::max()}) {
                    const auto walk = set->maskedDifferenceUpTo(runs.a.data(), runs.b.data(), bitsA, bitsB, width, limit);
                    if (difference.sum <= limit) {
                        EXPECT_EQ(walk, difference) << limit;
                    } else {
                        EXPECT_GT(walk.sum, limit);
                        EXPECT_LE(walk.sum, difference.sum);
                        EXPECT_LE(walk.columns, difference.columns);
                    }
                }
            }
        }
    }
}

TEST(MaskKernelsTest, SharedBitsCountEveryWordCount)
{
    std::mt19937 engine(11);
    for (const qint64 words : {0, 1, 2, 3, 4, 5, 7, 8, 9, 30, 31}) {
        Words a(static_cast<std::size_t>(words));
        Words b(static_cast<std::size_t>(words));
        qint64 expected = 0;
        for (qint64 i = 0; i < words; ++i) {
            a[static_cast<std::size_t>(i)] = (quint64{engine()} << 32) | engine();
            // All bits in some words, to reach the largest counts.
            b[static_cast<std::size_t>(i)] = i % 3 == 0 ? ~quint64{0} : (quint64{engine()} << 32) | engine();
            for (int bit = 0; bit < 64; ++bit) {
                expected += (a[static_cast<std::size_t>(i)] & b[static_cast<std::size_t>(i)]) >> bit & 1;
            }
        }
        for (const MaskKernels* set : sets()) {
            EXPECT_EQ(set->sharedBits(a.data(), b.data(), words), expected) << set->name << " words " << words;
        }
    }
}

TEST(MaskKernelsTest, TheSearchUsesTheWideSetWhereTheProcessorHasOne)
{
    const MaskKernels* wide = MaskKernels::wide();
    EXPECT_EQ(&MaskKernels::best(), wide ? wide : &MaskKernels::baseline());
}

} // namespace
} // namespace KestruneKit
