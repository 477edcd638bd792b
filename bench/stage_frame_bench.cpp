// One frame of the editor's stage for a 5K capture with 50 marks (2 magnifiers, 5 redactions), at
// magnifications 0.25, 1 and 4: still, while scrolling and while a mark is dragged. 60 frames a
// second leave 16.7 ms a frame.
#include "app/editor/MagnifyingScrollArea.h"
#include "app/editor/StageCanvasView.h"
#include "app/editor/StageView.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QPainter>

#include <QLineF>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

using namespace Kestrune;
using K = KestruneKit::AnnotationKind;

namespace {

QImage fiveK()
{
    // QImage leaves its memory uninitialised. 5120 and 2880 are both multiples of 160, so the
    // tiles below write each pixel.
    QImage image(5120, 2880, QImage::Format_RGBA8888_Premultiplied);
    QPainter painter(&image);
    for (int y = 0; y < image.height(); y += 160) {
        for (int x = 0; x < image.width(); x += 160) {
            // The hue moves on by 37 a column and 11 a row, so neighbouring tiles differ. Column
            // 10, row 2 gives 370 + 22 = 392, which wraps to hue 32.
            painter.fillRect(x, y, 160, 160, QColor::fromHsv((x / 160 * 37 + y / 160 * 11) % 360, 120, 220));
        }
    }
    painter.setPen(Qt::black);
    for (int y = 20; y < image.height(); y += 40) {
        painter.drawText(20, y, QStringLiteral("Kestrune stage benchmark row %1 with some text on it").arg(y));
    }
    return image;
}

KestruneKit::EditorDocument fiftyMarks()
{
    KestruneKit::EditorDocument document(QSizeF(5120, 2880));
    const auto add = [&](const K& kind) {
        document.add(KestruneKit::AnnotationLayer(kind, KestruneKit::AnnotationColor::red, 6));
    };
    add(K::Magnifier{QPointF(1200, 800), 180});
    add(K::Magnifier{QPointF(3600, 2000), 140});
    for (int i = 0; i < 5; ++i) {
        add(K::Redaction{QRectF(300 + i * 900, 2400, 400, 120), std::nullopt});
    }
    // These 43 bring the 2 magnifiers and 5 redactions to 50. They fill a grid of nine columns: i
    // = 42 is column 6, row 4, at (3340, 2180), and 42 % 4 = 2 makes it a text. Boxes in that last
    // row end at y = 2380, just above the redactions at 2400.
    for (int i = 0; i < 43; ++i) {
        const double x = 100 + (i % 9) * 540;
        const double y = 100 + (i / 9) * 520;
        switch (i % 4) {
        case 0: add(K::Box{QRectF(x, y, 300, 200)}); break;
        case 1: add(K::Arrow{QPointF(x, y), QPointF(x + 320, y + 180)}); break;
        case 2: add(K::Text{QStringLiteral("Note %1").arg(i), QPointF(x, y), 36}); break;
        default: add(K::Ellipse{QRectF(x, y, 260, 180)}); break;
        }
    }
    return document;
}

struct Bench {
    Bench()
        : stage(fiveK(), 1)
    {
        stage.resize(1440, 900);
        stage.show();
        stage.canvas()->setDocument(fiftyMarks());
        // Taken after the resize, because render() paints the whole stage into this image and both
        // must have the same size. Keeping the image between frames leaves its allocation out of
        // the times.
        frame = QImage(stage.size(), QImage::Format_ARGB32_Premultiplied);
    }

    void render()
    {
        QPainter painter(&frame);
        // QWidget::render paints at once, without waiting for the event loop, so the time around
        // this call covers the painting itself.
        stage.render(&painter);
    }

    StageView stage;
    QImage frame;
};

// Made on first use and ended by main while the application still exists: a widget that outlives
// the application crashes the program at exit.
std::unique_ptr<Bench>& benchHolder()
{
    static std::unique_ptr<Bench> bench;
    return bench;
}

// The runs share one stage, so its magnification, scroll position and preview carry over from one
// to the next. Each benchmark therefore sets the magnification first, and the dragging one clears
// up after itself.
Bench& shared()
{
    auto& bench = benchHolder();
    if (!bench) {
        bench = std::make_unique<Bench>();
    }
    return *bench;
}

// Wall times of single frames: a stage that keeps up most of the time but misses a frame now and
// then shows in the 90th percentile, not in the mean.
class FrameTimes {
public:
    void start() { m_start = std::chrono::steady_clock::now(); }
    void stop() { m_seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count()); }
    void report(benchmark::State& state)
    {
        // With no samples, size() - 1 below would wrap around to a huge unsigned number.
        if (m_seconds.empty()) {
            return;
        }
        std::sort(m_seconds.begin(), m_seconds.end());
        // The index is rounded down: 100 samples give 89.1, so index 89, and a single sample gives
        // index 0.
        const auto at = static_cast<std::size_t>(0.9 * double(m_seconds.size() - 1));
        state.counters["p90_ms"] = m_seconds[at] * 1000;
    }

private:
    std::chrono::steady_clock::time_point m_start;
    std::vector<double> m_seconds;
};

double magnificationOf(const benchmark::State& state)
{
    // Benchmark arguments are whole numbers, so magnifications are passed in percent: 25 stands
    // for 0.25.
    return state.range(0) / 100.0;
}

void BM_StageFrameStill(benchmark::State& state)
{
    Bench& bench = shared();
    bench.stage.scrollArea()->setMagnification(magnificationOf(state), QPointF(2640, 1520));
    // An untimed frame first, so work put off until the first paint after the change of
    // magnification does not count.
    bench.render();
    FrameTimes times;
    for (auto _ : state) {
        times.start();
        bench.stage.canvas()->update();
        bench.render();
        times.stop();
    }
    times.report(state);
}

void BM_StageFrameScrolling(benchmark::State& state)
{
    Bench& bench = shared();
    MagnifyingScrollArea& scroller = *bench.stage.scrollArea();
    scroller.setMagnification(magnificationOf(state), QPointF(2640, 1520));
    bench.render();
    // The step is 160 at magnification 0.25, 40 at 1 and 10 at 4. The magnification is read back
    // from the scroller, so the step follows what it really uses.
    double step = 40 / scroller.magnification();
    FrameTimes times;
    for (auto _ : state) {
        times.start();
        const QRectF before = scroller.bounds();
        scroller.scrollToBoundsOrigin(before.topLeft() + QPointF(step, step / 2));
        // Unchanged bounds mean that neither direction could go further, so the next frame turns
        // back. While one of the two still moves, the scrolling goes on.
        if (scroller.bounds() == before) {
            step = -step;
        }
        bench.render();
        times.stop();
    }
    times.report(state);
}

void BM_StageFrameDraggingAMark(benchmark::State& state)
{
    Bench& bench = shared();
    StageCanvasView& canvas = *bench.stage.canvas();
    bench.stage.scrollArea()->setMagnification(magnificationOf(state), QPointF(2640, 1520));
    bench.render();
    // The mark nearest the middle of the view.
    const auto& layers = canvas.document().layers();
    const QPointF middle(2560, 1440);
    // A copy, which stays the fixed starting point for each offset below. min_element needs at
    // least one layer to dereference, and fiftyMarks() supplies them.
    const KestruneKit::AnnotationLayer mark =
        *std::min_element(layers.begin(), layers.end(), [&](const auto& a, const auto& b) {
            return QLineF(AnnotationInteraction::bounds(a.kind).center(), middle).length()
                   < QLineF(AnnotationInteraction::bounds(b.kind).center(), middle).length();
        });
    // The stored mark is hidden while its moved preview stands in for it, as otherwise both would
    // be drawn.
    canvas.setHiddenLayerID(mark.id);
    double dx = 0;
    FrameTimes times;
    for (auto _ : state) {
        times.start();
        dx += 3;
        KestruneKit::AnnotationLayer moved = mark;
        // Offset from the original mark and not from the last preview, so rounding does not build
        // up: the third frame is at (9, 4.5).
        moved.kind = AnnotationInteraction::offset(mark.kind, QPointF(dx, dx / 2));
        canvas.setPreviewAnnotation(moved);
        canvas.redrawAnnotationOverlay();
        bench.render();
        times.stop();
    }
    times.report(state);
    // The next run uses the same stage and would otherwise start with a leftover preview and a
    // hidden mark.
    canvas.setPreviewAnnotation(std::nullopt);
    canvas.setHiddenLayerID(std::nullopt);
}

} // namespace

BENCHMARK(BM_StageFrameStill)->Arg(25)->Arg(100)->Arg(400)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StageFrameScrolling)->Arg(25)->Arg(100)->Arg(400)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StageFrameDraggingAMark)->Arg(25)->Arg(100)->Arg(400)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    // Must come before the QApplication, whose constructor picks the platform plugin.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    benchHolder().reset();
    return 0;
}
