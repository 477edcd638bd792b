// The scrolling-capture engine's hot loops: row differences, the overlap search of one frame pair
// and the composition of a run's frames.
#include "kit/scrolling/RowMetrics.h"
#include "kit/scrolling/Stitcher.h"
#include "tests/kit/scrolling/support/SyntheticDocument.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

using namespace KestruneKit;

namespace {

// Two 16 MB runs compared as 1920-pixel rows, as a frame pair is.
void rowDifferences(benchmark::State& state)
{
    constexpr std::size_t total = 16u << 20;
    constexpr qint64 rowBytes = 1920 * 4;
    std::vector<std::uint8_t> a(total);
    std::vector<std::uint8_t> b(total);
    std::mt19937 engine(3);
    for (std::size_t i = 0; i < total; ++i) {
        a[i] = static_cast<std::uint8_t>(engine());
        b[i] = static_cast<std::uint8_t>(engine());
    }
    const qint64 rows = static_cast<qint64>(total) / rowBytes;
    for (auto _ : state) {
        qint64 sum = 0;
        for (qint64 r = 0; r < rows; ++r) {
            sum += RowMetrics::sumOfAbsoluteDifferences(a.data() + r * rowBytes, b.data() + r * rowBytes, rowBytes);
        }
        benchmark::DoNotOptimize(sum);
    }
    // Both runs are read.
    state.SetBytesProcessed(state.iterations() * rows * rowBytes * 2);
}
BENCHMARK(rowDifferences)->Unit(benchmark::kMillisecond);

const Testing::SyntheticDocument& page()
{
    static const Testing::SyntheticDocument document = Testing::textDocument(1920, 4000, 11);
    return document;
}

// A text-like 1920 x 1080 pair scrolled by 400 rows, searched around the commanded 400.
void measureOverlapAnchored(benchmark::State& state)
{
    const Bitmap a = page().frameAt(500, 1080);
    const Bitmap b = page().frameAt(900, 1080);
    Stitcher::OverlapRequest request;
    request.anchor = 400;
    for (auto _ : state) {
        const auto verdict = Stitcher::measureOverlap(a, b, request);
        if (verdict.alignedShift() != 400) {
            state.SkipWithError("the pair did not align at 400");
        }
        benchmark::DoNotOptimize(verdict);
    }
}
BENCHMARK(measureOverlapAnchored)->Unit(benchmark::kMillisecond);

// Six 1920 x 1080 frames 400 rows apart, every pair measured again and composed.
void stitchRun(benchmark::State& state)
{
    std::vector<Bitmap> frames;
    Stitcher::StitchRequest request;
    request.anchors = std::vector<std::optional<qint64>>(5, 400);
    for (qint64 i = 0; i < 6; ++i) {
        frames.push_back(page().frameAt(i * 400, 1080));
    }
    for (auto _ : state) {
        const auto image = Stitcher::stitch(frames, request);
        if (!image || image->height() != 1080 + 5 * 400) {
            state.SkipWithError("the run did not stitch");
        }
        benchmark::DoNotOptimize(image);
    }
}
BENCHMARK(stitchRun)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
