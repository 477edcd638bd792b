/*
 * Checks PixelSampler against bitmaps whose pixels encode their own coordinates, so a sampled
 * block shows which source pixel each cell came from. A colour read outside the bitmap gives no
 * value, while grid sampling falls back to the nearest edge pixel. sourceOf unpacks what
 * coordinateBitmap packs, so both must agree on the byte order.
 */
#include "kit/overlay/PixelSampler.h"

#include <gtest/gtest.h>

#include <limits>

namespace KestruneKit {

namespace {

// Each pixel carries its own coordinates: R = x, G = y, B = 16, A = 255.
Bitmap coordinateBitmap(qint64 width, qint64 height)
{
    // Coordinates must stay below 256, since each gets one byte; x = 256 would set a bit of G.
    return Bitmap(width, height, [](qint64 x, qint64 y) {
        return std::uint32_t(x) | std::uint32_t(y) << 8 | 16u << 16 | 0xFFu << 24;
    });
}

std::pair<int, int> sourceOf(const Bitmap& block, qint64 column, qint64 row)
{
    const auto pixel = block.row(row).subspan(std::size_t(column) * 4, 4);
    return {pixel[0], pixel[1]};
}

} // namespace

TEST(PixelSamplerTest, HexColor)
{
    const Bitmap bitmap = coordinateBitmap(20, 10);
    EXPECT_EQ(PixelSampler::hexColor(0, 0, Bitmap(1, 1, [](qint64, qint64) { return 0xFF1000FFu; })),
              QStringLiteral("FF0010"));
    EXPECT_EQ(PixelSampler::hexColor(19, 9, bitmap), QStringLiteral("130910"));
    EXPECT_EQ(PixelSampler::hexColor(20, 0, bitmap), std::nullopt);
    EXPECT_EQ(PixelSampler::hexColor(0, 10, bitmap), std::nullopt);
    EXPECT_EQ(PixelSampler::hexColor(-1, 0, bitmap), std::nullopt);
    EXPECT_EQ(PixelSampler::hexColor(0, -1, bitmap), std::nullopt);
}

TEST(PixelSamplerTest, SampleGridCentresThePointAndRepeatsEdges)
{
    const Bitmap bitmap = coordinateBitmap(20, 10);

    const Bitmap corner = PixelSampler::sampleGrid(0, 0, 15, bitmap);
    ASSERT_EQ(corner.width(), 15);
    ASSERT_EQ(corner.height(), 15);
    for (qint64 row = 0; row < 15; ++row) {
        for (qint64 column = 0; column < 15; ++column) {
            const std::pair<int, int> expected{std::max<qint64>(column - 7, 0), std::clamp<qint64>(row - 7, 0, 9)};
            EXPECT_EQ(sourceOf(corner, column, row), expected) << column << ", " << row;
        }
    }

    // An even block has no middle cell, so the point lands at index 4 / 2 = 2 and column 0 reads x
    // = 10 - 2 = 8.
    const Bitmap even = PixelSampler::sampleGrid(10, 5, 4, bitmap);
    EXPECT_EQ(sourceOf(even, 2, 2), (std::pair<int, int>{10, 5}));
    EXPECT_EQ(sourceOf(even, 0, 0), (std::pair<int, int>{8, 3}));
    EXPECT_EQ(sourceOf(even, 3, 3), (std::pair<int, int>{11, 6}));
    EXPECT_EQ(even.row(0)[3], 255); // alpha copied too

    // Neither max + 1 nor min - 1 fits in qint64, so neighbouring cells must be clamped without
    // overflowing.
    const Bitmap farOut = PixelSampler::sampleGrid(std::numeric_limits<qint64>::max(),
                                                   std::numeric_limits<qint64>::min(), 3, bitmap);
    EXPECT_EQ(sourceOf(farOut, 1, 1), (std::pair<int, int>{19, 0}));
}

TEST(PixelSamplerTest, SampleGridOfNothing)
{
    EXPECT_EQ(PixelSampler::sampleGrid(0, 0, 0, coordinateBitmap(3, 3)).width(), 0);
    const Bitmap empty(0, 0, QByteArray());
    const Bitmap block = PixelSampler::sampleGrid(0, 0, 2, empty);
    // With no edge pixel to repeat, the block keeps its size as 2 x 2 x 4 = 16 zero bytes.
    EXPECT_EQ(block, Bitmap(2, 2, QByteArray(16, '\0')));
}

} // namespace KestruneKit
