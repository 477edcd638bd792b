// Opening the crafted hostile files of the fuzzing corpus as "Open image file" opens them: each is
// decoded or refused once, with its time and the peak resident memory the attempt added (from the
// kernel's high-water mark, reset before each). A 1 GiB sparse PNG (a header, then zeros) is made
// in a temporary folder first. Every row should be refused at once, at no memory to speak of; a
// normal 12-megapixel JPEG, opened whole and as a thumbnail, gives the cost of a file that opens.
#include "app/delivery/ImageFileDecoder.h"

#include "bench/ProcessStatus.h"

#include <benchmark/benchmark.h>

#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QTemporaryDir>

#include <fstream>
#include <string>

using namespace Kestrune;
using KestruneBench::resetPeak;
using KestruneBench::statusKilobytes;

namespace {


void open(benchmark::State& state, const QString& path, bool thumbnail)
{
    for (auto _ : state) {
        resetPeak();
        const qint64 before = statusKilobytes("VmRSS");
        const auto result = thumbnail ? ImageFileDecoder::decodeFitting(path, QSize(36, 36)) : ImageFileDecoder::decode(path);
        state.counters["peak_added_MB"] = double(statusKilobytes("VmHWM") - before) / 1024.0;
        state.counters["refused"] = result ? 0 : 1;
        state.counters["refusal_kind"] = result ? -1 : int(result.error().kind);
    }
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication application(argc, argv);
    QTemporaryDir dir;
    const QString corpus = QStringLiteral(KESTRUNE_SOURCE_DIR "/tests/fuzz/corpus/image_file_path/");
    const QString sparse = dir.filePath(QStringLiteral("zeros.png"));
    {
        QFile source(corpus + QStringLiteral("repro-png-zeros-after-header.png"));
        QFile file(sparse);
        if (!source.open(QIODevice::ReadOnly) || !file.open(QIODevice::WriteOnly) || file.write(source.read(33)) != 33
            || !file.resize(qint64(1) << 30)) {
            return 1;
        }
    }
    // A normal 12-megapixel photo for comparison: the JPEG decoder that refuses data running out
    // must cost no more than Qt's reader did.
    const QString photo = dir.filePath(QStringLiteral("photo.jpg"));
    {
        QImage image(4000, 3000, QImage::Format_RGB32);
        for (int y = 0; y < image.height(); ++y) {
            auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
            for (int x = 0; x < image.width(); ++x) {
                row[x] = qRgb((x / 7 + y / 5) % 256, (x * y / 97) % 256, ((x ^ y) / 3) % 256);
            }
        }
        if (!image.save(photo, "JPEG", 90)) {
            return 1;
        }
    }
    for (int i = 0; i < 2; ++i) {
        benchmark::RegisterBenchmark("open/photo-12MP-jpeg", open, photo, false)->Iterations(5)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("thumbnail/photo-12MP-jpeg", open, photo, true)->Iterations(5)->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("open/sparse-1GiB-png", open, sparse, false)->Iterations(1)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("thumbnail/sparse-1GiB-png", open, sparse, true)->Iterations(1)->Unit(benchmark::kMillisecond);
    for (const char* name : {"repro-heic-grid-split-into-two-extents.heic", "repro-heic-second-iloc.heic",
                             "repro-heic-second-idat.heic", "repro-jpeg-data-runs-out.jpg",
                             "repro-ico-directory-smaller-than-png.ico"}) {
        benchmark::RegisterBenchmark((std::string("open/") + name).c_str(), open, corpus + QLatin1String(name), false)
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
