// Converting a 10 s 1920 x 1080 movie at 60 frames per second to a 1280 x 720 GIF at 15 frames
// per second, side by side with ffmpeg's two-pass palettegen / paletteuse on the same movie.
#include "kit/media/GIFConversion.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

using namespace KestruneKit;

namespace {

QTemporaryDir& folder()
{
    static QTemporaryDir dir;
    return dir;
}

// A new file name for every run of the process: a repetition must not find an earlier run's GIF,
// which the conversion never replaces.
QString outputPath(const QString& prefix)
{
    static int runs = 0;
    return folder().filePath(QStringLiteral("%1%2.gif").arg(prefix).arg(runs++));
}

bool ffmpeg(const QStringList& arguments)
{
    QProcess process;
    process.start(QStringLiteral("ffmpeg"), QStringList{QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y")} + arguments);
    return process.waitForFinished(-1) && process.exitCode() == 0;
}

// A moving, colourful test picture with a scrolling counter, encoded like a recording.
const QString& movie()
{
    static const QString path = [] {
        const QString file = folder().filePath(QStringLiteral("movie.mov"));
        ffmpeg({QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                QStringLiteral("testsrc2=size=1920x1080:rate=60:duration=10"), QStringLiteral("-pix_fmt"),
                QStringLiteral("yuv420p"), QStringLiteral("-c:v"), QStringLiteral("libx264"), QStringLiteral("-preset"),
                QStringLiteral("ultrafast"), QStringLiteral("-bf"), QStringLiteral("0"), file});
        return file;
    }();
    return path;
}

void kestruneConversion(benchmark::State& state)
{
    const QString input = movie();
    qint64 bytes = 0;
    for (auto _ : state) {
        const QString output = outputPath(QStringLiteral("ours"));
        const auto summary = GIFConversion(input, output, 15, 1).run({});
        if (!summary) {
            state.SkipWithError(summary.error().text.toStdString().c_str());
            return;
        }
        bytes = summary->bytes;
    }
    state.counters["file_bytes"] = static_cast<double>(bytes);
}

void ffmpegPalettegen(benchmark::State& state)
{
    const QString input = movie();
    const QString palette = folder().filePath(QStringLiteral("palette.png"));
    const QString filters = QStringLiteral("fps=15,scale=1280:720:flags=lanczos");
    qint64 bytes = 0;
    for (auto _ : state) {
        const QString output = outputPath(QStringLiteral("ffmpeg"));
        const bool done = ffmpeg({QStringLiteral("-i"), input, QStringLiteral("-vf"), filters + QStringLiteral(",palettegen"), palette})
            && ffmpeg({QStringLiteral("-i"), input, QStringLiteral("-i"), palette, QStringLiteral("-lavfi"),
                       filters + QStringLiteral("[x];[x][1:v]paletteuse"), output});
        if (!done) {
            state.SkipWithError("ffmpeg failed");
            return;
        }
        bytes = QFileInfo(output).size();
    }
    state.counters["file_bytes"] = static_cast<double>(bytes);
}

} // namespace

BENCHMARK(kestruneConversion)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(ffmpegPalettegen)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
