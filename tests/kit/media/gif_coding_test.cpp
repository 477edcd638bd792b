/*
 * Checks the three building blocks of a GIF separately, on small inputs with results worked out in
 * advance: LZW image data, the rectangle that changed between two pictures, and the plan of which
 * sample is shown for how long. The blocks share no state. Inputs are plain index arrays and lists
 * of times, so no movie or file is needed.
 */
#include "kit/media/GIFDelayPlan.h"
#include "kit/media/GIFFrameDiff.h"
#include "kit/media/GIFLZWEncoder.h"

#include <gtest/gtest.h>

#include <vector>

namespace KestruneKit {
namespace {

QByteArray lzw(const std::vector<uchar>& indices, int minimumCodeSize)
{
    QByteArray out;
    GIFLZWEncoder::encode(indices, minimumCodeSize, out);
    return out;
}

TEST(GIFLZWEncoderTest, GivesTheKnownImageData)
{
    struct Case {
        std::vector<uchar> indices;
        int size;
        QByteArray expected;
    };
    // Covers single indices, runs, alternation, a wider starting code and empty input, which still
    // yields a complete stream. The spaces inside some literals don't matter, because fromHex
    // skips characters that aren't hex digits.
    const Case cases[] = {
        {{0}, 2, QByteArray::fromHex("0202440100")},
        {{1, 1, 1, 1}, 2, QByteArray::fromHex("02028c5300")},
        {std::vector<uchar>(10, 0), 8, QByteArray::fromHex("0807000108 1c48302000")},
        {{0, 1, 0, 1, 0, 1}, 2, QByteArray::fromHex("0203446c0500")},
        {{3, 3, 3, 3, 3, 3, 3, 3}, 2, QByteArray::fromHex("02039c6f0500")},
        {{0, 1, 2, 3, 4, 5, 6, 7}, 3, QByteArray::fromHex("03060821436527 0100")},
        {{}, 2, QByteArray::fromHex("0201 2c00")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(lzw(c.indices, c.size).toHex(' '), c.expected.toHex(' '));
    }
}

TEST(GIFLZWEncoderTest, SplitsLongDataIntoSubBlocks)
{
    std::vector<uchar> noise(5000);
    // The fixed seed makes the noise the same on each run, and unsigned overflow wraps as defined.
    // The top byte is used because the low bits of such a generator repeat quickly. Noise hardly
    // compresses, so the data needs many sub-blocks.
    quint32 state = 12345;
    for (auto& index : noise) {
        state = state * 1103515245u + 12345u;
        index = static_cast<uchar>(state >> 24);
    }
    const QByteArray data = lzw(noise, 8);
    // Starts past the minimum code size byte. From there each sub-block is a length byte followed
    // by that many bytes, and a length of 0 ends the data. The casts matter where char is signed,
    // as 255 would read as -1.
    qsizetype at = 1;
    int blocks = 0;
    while (static_cast<uchar>(data[at]) != 0) {
        const int length = static_cast<uchar>(data[at]);
        at += 1 + length;
        ++blocks;
        if (static_cast<uchar>(data[at]) != 0) {
            EXPECT_EQ(length, 255) << "only the last sub-block is short";
        }
    }
    // The terminator has to be the last byte, with nothing written after it.
    EXPECT_EQ(at, data.size() - 1);
    EXPECT_GT(blocks, 2);
}

TEST(GIFFrameDiffTest, FindsTheChangedRectangle)
{
    const int width = 10;
    const int height = 6;
    std::vector<uchar> previous(width * height, 1);
    std::vector<uchar> current = previous;
    EXPECT_FALSE(GIFFrameDiff::changedRect(previous.data(), current.data(), width, height));
    current[1 * width + 2] = 4;
    EXPECT_EQ(GIFFrameDiff::changedRect(previous.data(), current.data(), width, height), QRect(2, 1, 1, 1));
    // The changes at column 2, row 1 and column 7, row 5 span columns 2 to 7 and rows 1 to 5,
    // hence 6 by 5.
    current[5 * width + 7] = 4;
    EXPECT_EQ(GIFFrameDiff::changedRect(previous.data(), current.data(), width, height), QRect(2, 1, 6, 5));
    std::vector<uchar> lastRow = previous;
    lastRow[5 * width + 0] = 9;
    lastRow[5 * width + 9] = 9;
    EXPECT_EQ(GIFFrameDiff::changedRect(previous.data(), lastRow.data(), width, height), QRect(0, 5, 10, 1));
    // The pictures do differ here, so the empty result comes from the zero width alone.
    EXPECT_FALSE(GIFFrameDiff::changedRect(previous.data(), current.data(), 0, height));

    // Three of six pixels changed: the others become transparent.
    std::vector<uchar> a{0, 0, 0, 0, 0, 0};
    std::vector<uchar> b{5, 0, 6, 0, 0, 7};
    const GIFFrame cut = GIFFrameDiff::crop(a.data(), b.data(), 3, QRect(0, 0, 3, 2), 9, 12);
    EXPECT_EQ(cut.indices, QByteArray::fromHex("050906090907"));
    EXPECT_EQ(cut.transparentIndex, 9);
    EXPECT_EQ(cut.delayCentiseconds, 12);
}

using Entries = QList<GIFDelayPlan::Entry>;

TEST(GIFDelayPlanTest, PlansFramesAndDelays)
{
    const auto times = [](int count, double rate) {
        QList<double> result;
        for (int i = 0; i < count; ++i) {
            result.append(i / rate);
        }
        return result;
    };
    struct Case {
        const char* name;
        QList<double> samples;
        double duration;
        int rate;
        Entries expected;
    };
    Entries alternate;
    const int starts[] = {0, 7, 13, 20, 27, 33, 40, 47, 53, 60, 67, 73, 80, 87, 93, 100, 107, 113, 120, 127, 133, 140, 147};
    // The starts are k / 15 s rounded to centiseconds, and a delay is the gap between two rounded
    // starts: 7, 6, 7 and so on. Rounding errors therefore don't add up, and the last frame gets
    // 150 - 147 = 3.
    for (int k = 0; k < 23; ++k) {
        alternate.append({2 * k, (k + 1 < 23 ? starts[k + 1] : 150) - starts[k]});
    }
    // Entries pair a sample index with a delay in centiseconds. At 0.41 s the last frame would get
    // 1, below the minimum of 2, so the one before gives up 1 and the delays become 9 and 2. At
    // 0.03 s the frame before has only 2 itself, so the last is dropped and its time kept: 3. For
    // 800 s, the remaining 79900 is split into 65535 + 14365 on the same sample.
    const Case cases[] = {
        {"every third sample at 10 per second", times(15, 30), 0.5, 10, {{0, 10}, {3, 10}, {6, 10}, {9, 10}, {12, 10}}},
        {"every second sample at 15 per second", times(45, 30), 1.5, 15, alternate},
        {"an empty stretch makes a long delay", {0, 0.1, 2.1}, 2.2, 10, {{0, 10}, {1, 200}, {2, 10}}},
        {"a short last delay borrows", {0, 0.1, 0.2, 0.3, 0.4}, 0.41, 10, {{0, 10}, {1, 10}, {2, 10}, {3, 9}, {4, 2}}},
        {"no slack drops the last frame", {0, 0.02}, 0.03, 50, {{0, 3}}},
        {"no duration", {0, 1, 2}, 0, 10, {{0, 2}}},
        {"not a number", {0, 1, 2}, std::nan(""), 10, {{0, 2}}},
        {"a late first sample shows from the start", {0.5}, 1.0, 10, {{0, 100}}},
        {"the later of two samples at the same time", {0, 0}, 0.2, 10, {{1, 20}}},
        {"a hold past what one image carries", {0, 1.0}, 800, 10, {{0, 100}, {1, 65535}, {1, 14365}}},
        {"120 samples at 60 per second, 15 per second", times(120, 60), 2.0, 15, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto plan = GIFDelayPlan::make(c.samples, c.duration, c.rate);
        ASSERT_TRUE(plan.has_value());
        // An empty expectation means only that a plan must exist; its frame count and total are
        // checked after the loop.
        if (!c.expected.isEmpty()) {
            EXPECT_EQ(plan->entries, c.expected);
        }
    }
    const auto sixty = GIFDelayPlan::make(times(120, 60), 2.0, 15);
    EXPECT_EQ(sixty->entries.size(), 30);
    EXPECT_EQ(sixty->totalCentiseconds(), 200);
}

TEST(GIFDelayPlanTest, RefusesRatesBeforeLookingAtSamples)
{
    // The samples are missing in all three calls, yet only the permitted rate reports that. The
    // table above shows 50 accepted, so 51 is the first rate too high.
    EXPECT_EQ(GIFDelayPlan::make({}, 1, 0).error(), GIFDelayPlan::Failure::rateRefused);
    EXPECT_EQ(GIFDelayPlan::make({}, 1, 51).error(), GIFDelayPlan::Failure::rateRefused);
    EXPECT_EQ(GIFDelayPlan::make({}, 1, 10).error(), GIFDelayPlan::Failure::noSamples);
}

} // namespace
} // namespace KestruneKit
