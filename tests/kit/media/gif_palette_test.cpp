#include "kit/media/GIFPalette.h"

#include <gtest/gtest.h>

#include <QtEndian>

#include <array>
#include <vector>

namespace KestruneKit {
namespace {

using Colors = std::vector<std::array<uchar, 3>>;

// BGRA pixels from (R, G, B) colours.
std::vector<uchar> frame(const Colors& colors)
{
    std::vector<uchar> bytes;
    for (const auto& c : colors) {
        bytes.insert(bytes.end(), {c[2], c[1], c[0], 255});
    }
    return bytes;
}

GIFPalette paletteOf(const Colors& pixels, int maxColors)
{
    GIFHistogram histogram;
    const auto bytes = frame(pixels);
    histogram.add(bytes.data(), static_cast<int>(pixels.size()), 1, static_cast<qsizetype>(bytes.size()));
    return GIFPalette(histogram, maxColors);
}

const std::array<uchar, 3> black{0, 0, 0}, white{255, 255, 255}, red{255, 0, 0};

TEST(GIFHistogramTest, CountsRunsOfOneColour)
{
    GIFHistogram histogram;
    std::vector<uchar> flat(20 * 4 * 3);
    for (std::size_t i = 0; i < flat.size(); i += 4) {
        flat[i] = 10, flat[i + 1] = 20, flat[i + 2] = 30, flat[i + 3] = 255;
    }
    histogram.add(flat.data(), 20, 3, 80);
    const auto entries = histogram.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0], (GIFHistogram::Entry{30u * 65536 + 20 * 256 + 10, 60, 1800, 1200, 600}));
    histogram.add(flat.data(), 0, 3, 80);
    EXPECT_EQ(histogram.entries()[0].count, 60u);
}

TEST(GIFHistogramTest, CoarsensBeyondTheKeyLimitAndKeepsExactSums)
{
    GIFHistogram histogram;
    // 131,073 distinct colours: the last one forces every channel to drop a bit.
    for (quint32 c = 0; c <= 131072; ++c) {
        histogram.insert(c * 2, 1);
    }
    EXPECT_EQ(histogram.shift(), 1u);
    EXPECT_LE(histogram.used(), GIFHistogram::maxKeys);
    // Colours 0x000000 and 0x000001 share a key once the lowest bit is dropped.
    GIFHistogram pair = histogram;
    pair.insert(1, 1);
    EXPECT_EQ(pair.used(), histogram.used());
    const auto entries = histogram.entries();
    quint64 pixels = 0;
    quint64 blue = 0;
    for (const auto& e : entries) {
        pixels += e.count;
        blue += e.blue;
    }
    EXPECT_EQ(pixels, 131073u);
    quint64 expectedBlue = 0;
    for (quint32 c = 0; c <= 131072; ++c) {
        expectedBlue += (c * 2) & 0xFF;
    }
    EXPECT_EQ(blue, expectedBlue);
}

TEST(GIFPaletteTest, MedianCutSplitsByPopulationAndAxis)
{
    EXPECT_EQ(paletteOf({black, white, red, red}, 255).colors(), (Colors{black, white, red}));
    // Equal ranges on every axis split on green: black and red below, white above.
    EXPECT_EQ(paletteOf({black, white, red, red}, 2).colors(), (Colors{{170, 0, 0}, white}));
    // One colour: the count-weighted average, 765 / 4 = 191.25 red.
    EXPECT_EQ(paletteOf({black, white, red, red}, 1).colors(), (Colors{{191, 64, 64}}));
    EXPECT_EQ(paletteOf({black, white, red, red}, 0).count(), 1);
    EXPECT_EQ(paletteOf({black, white, red, red}, 999).count(), 3);

    GIFHistogram empty;
    EXPECT_EQ(GIFPalette(empty, 256).colors(), (Colors{black}));

    // Points that differ only in blue split on blue; equal red and green ranges split on green.
    EXPECT_EQ(paletteOf({{10, 10, 0}, {10, 10, 200}}, 2).colors(), (Colors{{10, 10, 0}, {10, 10, 200}}));
    EXPECT_EQ(paletteOf({{0, 0, 0}, {100, 0, 0}, {0, 100, 0}, {100, 100, 0}}, 2).colors(),
              (Colors{{50, 0, 0}, {50, 100, 0}}));
    // Halves round up: two pixels of red 1 and 2 average to 2 (3 / 2 = 1.5).
    EXPECT_EQ(paletteOf({{1, 0, 0}, {2, 0, 0}}, 1).colors(), (Colors{{2, 0, 0}}));
}

TEST(GIFPaletteTest, IndexesEveryPixelToTheNearestColour)
{
    // A palette of 255 spread colours.
    Colors pixels;
    for (int i = 0; i < 255; ++i) {
        pixels.push_back({static_cast<uchar>((i * 37) % 256), static_cast<uchar>((i * 91) % 256), static_cast<uchar>(i)});
    }
    const GIFPalette palette = paletteOf(pixels, 255);
    ASSERT_EQ(palette.count(), 255);
    ASSERT_EQ(palette.cellStarts().size(), 32769u);
    const auto colors = palette.colors();
    quint32 state = 99;
    for (int n = 0; n < 20000; ++n) {
        state = state * 1664525u + 1013904223u;
        const uchar r = static_cast<uchar>(state >> 24), g = static_cast<uchar>(state >> 16), b = static_cast<uchar>(state >> 8);
        int best = 0;
        int bestDistance = 1 << 30;
        for (int j = 0; j < 255; ++j) {
            const int d = (r - colors[j][0]) * (r - colors[j][0]) + (g - colors[j][1]) * (g - colors[j][1])
                + (b - colors[j][2]) * (b - colors[j][2]);
            if (d < bestDistance) {
                bestDistance = d;
                best = j;
            }
        }
        ASSERT_EQ(palette.index(r, g, b), best) << int(r) << "," << int(g) << "," << int(b);
    }
    // An equidistant colour takes the lower index.
    const GIFPalette two = paletteOf({{0, 0, 0}, {0, 0, 0}, {0, 0, 20}, {0, 0, 20}}, 2);
    EXPECT_EQ(two.index(0, 0, 10), 0);

    // Whole frames give the same indices as one colour at a time, the caches notwithstanding.
    std::vector<uchar> bgra;
    for (int n = 0; n < 64 * 8; ++n) {
        const auto& c = colors[static_cast<std::size_t>((n / 3) % 255)];
        bgra.insert(bgra.end(), {c[2], static_cast<uchar>(c[1] ^ (n % 5)), c[0], 0});
    }
    std::vector<uchar> out(64 * 8);
    palette.indices(bgra.data(), 64, 8, 64 * 4, out.data());
    for (int n = 0; n < 64 * 8; ++n) {
        EXPECT_EQ(out[n], palette.index(bgra[n * 4 + 2], bgra[n * 4 + 1], bgra[n * 4])) << n;
    }
}

} // namespace
} // namespace KestruneKit
