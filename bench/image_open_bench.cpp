// Opening the largest image the decoder admits: a 20000 x 20000 PNG (1,600,000,000 bytes of
// pixels from a file of a few megabytes), decoded as "Open image file" decodes it. Besides the
// time, each run reports the peak resident memory the decode added over the image's own bytes
// (from the kernel's high-water mark, reset before each run): the target is at most 300 MB, one
// full-size copy of the pixels alive at a time.
#include "app/delivery/ImageFileDecoder.h"
#include "app/delivery/OpenedImageDelivery.h"
#include "platform/codecs/PngCodec.h"

#include "bench/ProcessStatus.h"

#include <benchmark/benchmark.h>

#include <QFile>
#include <QGuiApplication>
#include <QTemporaryDir>

#include <fstream>
#include <string>

using namespace Kestrune;
using KestruneBench::resetPeak;
using KestruneBench::statusKilobytes;

namespace {



// Written once a process, in a folder that lasts as long as the process, so that every
// repetition opens the same file.
const QString& largePng()
{
    static QTemporaryDir dir;
    static const QString path = [] {
        const QString file = dir.filePath(QStringLiteral("large.png"));
        QImage image(20000, 20000, QImage::Format_RGBA8888);
        image.fill(QColor(40, 120, 200, 255));
        for (int y = 0; y < image.height(); y += 97) {
            std::fill_n(reinterpret_cast<quint32*>(image.scanLine(y)), image.width(), 0xff2020e0U);
        }
        QFile out(file);
        out.open(QIODevice::WriteOnly);
        KestrunePlatform::PngCodec::encode(image, [&](const char* data, std::size_t size) {
            return out.write(data, qint64(size)) == qint64(size);
        });
        return file;
    }();
    return path;
}

void BM_OpenLargestPng(benchmark::State& state)
{
    const QString& path = largePng();
    ImageFileDecoder::applyAllocationLimit();
    double overImageMB = 0;
    for (auto _ : state) {
        resetPeak();
        const qint64 before = statusKilobytes("VmRSS");
        auto image = ImageFileDecoder::decode(path);
        const qint64 peak = statusKilobytes("VmHWM");
        if (!image) {
            state.SkipWithError("the image did not decode");
            return;
        }
        overImageMB = (double(peak - before) * 1024 - double(image->sizeInBytes())) / 1e6;
        benchmark::DoNotOptimize(image->constBits());
    }
    state.counters["peak_over_image_MB"] = overImageMB;
}
BENCHMARK(BM_OpenLargestPng)->Unit(benchmark::kMillisecond)->Iterations(2);

// The clipboard's vector pictures with a page of a million points, drawn by the vector rule
// (15625 x 15625 pixels, 976,562,500 bytes): the peak the drawing adds over the image's bytes.
void drawMillionPointPage(benchmark::State& state, const char* type, const char* file)
{
    QFile in(qEnvironmentVariable("KESTRUNE_SOURCE_DIR", QStringLiteral(KESTRUNE_SOURCE_DIR))
             + QStringLiteral("/tests/fuzz/corpus/vector_picture/") + QLatin1String(file));
    if (!in.open(QIODevice::ReadOnly)) {
        state.SkipWithError("the picture is missing");
        return;
    }
    const QByteArray bytes = in.readAll();
    double overImageMB = 0;
    for (auto _ : state) {
        resetPeak();
        const qint64 before = statusKilobytes("VmRSS");
        const std::optional<QImage> image = OpenedImageDelivery::fallbackImage(QLatin1String(type), bytes);
        const qint64 peak = statusKilobytes("VmHWM");
        if (!image) {
            state.SkipWithError("the picture was not drawn");
            return;
        }
        overImageMB = (double(peak - before) * 1024 - double(image->sizeInBytes())) / 1e6;
    }
    state.counters["peak_over_image_MB"] = overImageMB;
}
BENCHMARK_CAPTURE(drawMillionPointPage, svg, "image/svg+xml", "repro-million-point-page.svg")
    ->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(drawMillionPointPage, pdf, "application/pdf", "repro-million-point-page.pdf")
    ->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
