// Real-time recording of a 1920 x 1080 screen at 60 frames per second for 10 s with both sound
// sources: pictures are handed over at their due times, as the screen stream would, and the
// writer drops those its encoder cannot take in time. Run on two cores to see the figures a
// small machine gives:  taskset -c 0,1 build/bench/video_file_writer_bench
#include "kit/media/VideoFileWriter.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QImage>
#include <QPainter>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

using namespace KestruneKit;
using KestrunePlatform::AudioSampleBuffer;
using KestrunePlatform::MediaTime;
using KestrunePlatform::PixelBuffer;

namespace {

constexpr int width = 1920;
constexpr int height = 1080;
constexpr int fps = 60;

// A desktop-like picture (panels, lines of text-like strokes, a gradient) with a window that
// moves and scrolls from frame to frame.
std::vector<PixelBuffer> pictures(int count)
{
    QImage base(width, height, QImage::Format_ARGB32);
    base.fill(QColor(246, 246, 246));
    {
        QPainter p(&base);
        p.fillRect(0, 0, width, 36, QColor(38, 42, 52));
        QLinearGradient g(1200, 500, 1900, 1060);
        g.setColorAt(0, QColor(250, 120, 40));
        g.setColorAt(1, QColor(30, 80, 200));
        p.fillRect(1200, 500, 700, 560, g);
    }
    std::vector<PixelBuffer> result;
    QRandomGenerator random(11);
    for (int i = 0; i < count; ++i) {
        QImage frame = base;
        QPainter p(&frame);
        const int left = 100 + i * 6;
        p.fillRect(left, 80, 1000, 900, Qt::white);
        for (int line = 0; line < 56; ++line) {
            const int y = 100 + line * 15 - (i * 3) % 15;
            int x = left + 20;
            while (x < left + 960) {
                const int word = 20 + random.bounded(70);
                p.fillRect(x, y, word, 8, QColor(30, 30, 30));
                x += word + 10;
            }
        }
        p.end();
        PixelBuffer buffer = PixelBuffer::make(width, height);
        // ARGB32 in memory is B, G, R, A on little-endian machines: the writer's BGRA.
        for (int y = 0; y < height; ++y) {
            std::memcpy(buffer.row(y), frame.constScanLine(y), static_cast<std::size_t>(width) * 4);
        }
        result.push_back(std::move(buffer));
    }
    return result;
}

AudioSampleBuffer quiet(RecordingAudioSource source, qint64 position, qint64 frames)
{
    AudioSampleBuffer buffer;
    buffer.format = pcmFormat(source);
    buffer.presentationTime = MediaTime::make(position, recordingSampleRate);
    buffer.frameCount = frames;
    const int buffers = source == RecordingAudioSource::system ? 2 : 1;
    for (int i = 0; i < buffers; ++i) {
        buffer.buffers.append(QByteArray(static_cast<qsizetype>(frames * 4), '\0'));
    }
    return buffer;
}

void recordInRealTime(benchmark::State& state)
{
    const auto frames = pictures(32);
    const int total = static_cast<int>(state.range(0)) * fps;
    double appended = 0;
    double dropped = 0;
    for (auto _ : state) {
        QTemporaryDir folder;
        auto writer = VideoFileWriter::create(folder.filePath(QStringLiteral("bench.mov")), width, height, fps,
                                              RecordingColorSpace::sRGB,
                                              {RecordingAudioSource::microphone, RecordingAudioSource::system});
        if (!writer) {
            state.SkipWithError(writer.error().text.toStdString().c_str());
            return;
        }
        const auto start = std::chrono::steady_clock::now();
        qint64 sound = 0;
        for (int i = 0; i < total; ++i) {
            std::this_thread::sleep_until(start + std::chrono::microseconds(static_cast<qint64>(i) * 1000000 / fps));
            (*writer)->appendVideo(frames[static_cast<std::size_t>(i) % frames.size()], MediaTime::make(i, fps));
            const qint64 until = static_cast<qint64>(i + 1) * recordingSampleRate / fps;
            for (auto source : {RecordingAudioSource::microphone, RecordingAudioSource::system}) {
                (*writer)->appendAudio(quiet(source, sound, until - sound), source);
            }
            sound = until;
        }
        const auto outcome = (*writer)->finish();
        if (!outcome || !outcome->movie) {
            state.SkipWithError("the movie was not finished");
            return;
        }
        appended = static_cast<double>(outcome->movie->appended);
        dropped = static_cast<double>(outcome->movie->dropped);
    }
    state.counters["appended"] = appended;
    state.counters["dropped"] = dropped;
    state.counters["dropped_percent"] = 100.0 * dropped / std::max(1.0, appended + dropped);
}

} // namespace

BENCHMARK(recordInRealTime)->Arg(10)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
