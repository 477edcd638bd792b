// Encoding a 2880 x 1800 screenshot-like image (flat panels, text-like strokes, a photo-like
// gradient) to each capture container, and to PNG also as a window capture with translucent
// rounded corners and shadow (premultiplied alpha, which the PNG writer converts as it writes).
#include "kit/image/ExportEncoder.h"

#include <benchmark/benchmark.h>

#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QRandomGenerator>

using namespace KestruneKit;

namespace {

const QImage& screenshot()
{
    // Drawn once and kept, so both containers and the window capture encode the same pixels; the
    // fixed seed repeats them on every run.
    static const QImage image = [] {
        QImage img(2880, 1800, QImage::Format_RGBA8888_Premultiplied);
        img.fill(QColor(246, 246, 246));
        QPainter p(&img);
        p.fillRect(0, 0, 2880, 56, QColor(38, 42, 52));
        p.fillRect(0, 56, 480, 1744, QColor(228, 230, 234));
        QRandomGenerator random(7);
        // The strokes run from y = 90 to 90 + 109 * 15 = 1725, each 9 pixels high, so they end
        // above the bottom edge.
        for (int line = 0; line < 110; ++line) {
            const int y = 90 + line * 15;
            int x = 520;
            // Only a word's start is held below 2700: the widest, 109 pixels, ends by 2808, still
            // inside the 2880-pixel width.
            while (x < 2700) {
                const int word = 20 + random.bounded(90);
                p.fillRect(x, y, word, 9, QColor(30, 30, 30));
                x += word + 12;
            }
        }
        // The gradient's ends are the opposite corners of the panel filled below, so it varies
        // both across and down. The panel hides the strokes under it.
        QLinearGradient g(1800, 900, 2800, 1700);
        g.setColorAt(0, QColor(250, 120, 40));
        g.setColorAt(1, QColor(30, 80, 200));
        p.fillRect(1800, 900, 1000, 800, g);
        return img;
    }();
    return image;
}

// The screenshot inside a 60-pixel translucent shadow margin, its corners rounded.
const QImage& windowCapture()
{
    static const QImage image = [] {
        QImage img(2880 + 120, 1800 + 120, QImage::Format_RGBA8888_Premultiplied);
        img.fill(Qt::transparent);
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        // Fifteen nested shapes, from 60 pixels out to 4, each nearly transparent. They add up
        // towards the window, so the shadow is one layer deep at the outer edge and fifteen beside
        // the window.
        for (int ring = 60; ring > 0; ring -= 4) {
            p.setBrush(QColor(0, 0, 0, 4));
            p.setPen(Qt::NoPen);
            p.drawRoundedRect(QRectF(60 - ring, 60 - ring, 2880 + 2 * ring, 1800 + 2 * ring), 12 + ring, 12 + ring);
        }
        QPainterPath rounded;
        rounded.addRoundedRect(QRectF(60, 60, 2880, 1800), 12, 12);
        // Clipping starts only after the shadow is drawn, otherwise the margin would stay empty.
        // It cuts the opaque screenshot's corners and lets the shadow show there.
        p.setClipPath(rounded);
        p.drawImage(60, 60, screenshot());
        return img;
    }();
    return image;
}

void encodeTo(benchmark::State& state, ExportEncoder::Container container, bool translucent)
{
    const QImage& image = translucent ? windowCapture() : screenshot();
    qint64 bytes = 0;
    for (auto _ : state) {
        const auto encoded = ExportEncoder::encode(image, container);
        // A failed encoding reports -1 as its file size, which sets it apart from any real output.
        bytes = encoded ? encoded->size() : -1;
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["file_bytes"] = static_cast<double>(bytes);
}

} // namespace

BENCHMARK_CAPTURE(encodeTo, png, ExportEncoder::Container::png, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encodeTo, jpeg, ExportEncoder::Container::jpeg, false)->Unit(benchmark::kMillisecond);
// The same container as the first row but a slightly larger image, 3000 x 1920 against 2880 x
// 1800, so part of the difference is pixel count.
BENCHMARK_CAPTURE(encodeTo, png_translucent_window, ExportEncoder::Container::png, true)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
