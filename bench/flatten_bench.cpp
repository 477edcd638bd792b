// Flattening a 2880 x 1800 capture with 20 annotations (redactions, a magnifier, text, badges,
// strokes) onto a framed backdrop, and framing a 12000-pixel-wide capture on its own.
#include "kit/image/FlattenRenderer.h"

#include <benchmark/benchmark.h>

#include <QGuiApplication>
#include <QPainter>

using namespace KestruneKit;

namespace {

// Draws a synthetic page, lays annotations and a frame over it, and times how long FlattenRenderer
// takes to turn them into one picture. Both benchmarks build their inputs before the timing loop,
// so the flatten or applyFrame call is what gets measured. The Qt application object is made in
// main before the registered benchmarks run and outlives them.
QImage capture(int width, int height)
{
    QImage image(width, height, QImage::Format_RGBA8888_Premultiplied);
    image.fill(QColor(246, 246, 246));
    QPainter painter(&image);
    painter.fillRect(0, 0, width, 56, QColor(38, 42, 52));
    for (int y = 90; y < height - 20; y += 15) {
        // Bar lengths vary with y but are the same in each run: in the 2880-pixel capture the
        // first bar, at y = 90, is 1440 + 3330 % 960 = 1890 wide. The longest possible one ends at
        // 120 + 1440 + 959 = 2519, inside the image. A width below 3 would make the remainder
        // divide by zero.
        painter.fillRect(120, y, width / 2 + (y * 37) % (width / 3), 9, QColor(30, 30, 30));
    }
    return image;
}

EditorDocument twentyLayers(const QImage& image, const FrameStyle& frame)
{
    EditorDocument document(QSizeF(image.size()));
    const auto add = [&](AnnotationKind kind, AnnotationColor color) {
        document.add(AnnotationLayer(std::move(kind), color, 4));
    };
    // Four rounds of three layers give 12, and the eight single layers below bring the total to
    // 20.
    for (int i = 0; i < 4; ++i) {
        add(AnnotationKind::Redaction{QRectF(200.3 + i * 500, 400.6, 380.2, 44.5), FindingType::email}, AnnotationColor::optic);
        add(AnnotationKind::Arrow{QPointF(300 + i * 500, 1200), QPointF(500 + i * 500, 900)}, AnnotationColor::red);
        add(AnnotationKind::Number{QPointF(250 + i * 500, 1500), 1, 20}, AnnotationColor::yellow);
    }
    add(AnnotationKind::Magnifier{QPointF(400, 420), 120}, AnnotationColor::optic);
    add(AnnotationKind::Text{QStringLiteral("Check this total"), QPointF(1600, 1300), 36}, AnnotationColor::red);
    add(AnnotationKind::Box{QRectF(1500, 200, 600, 300)}, AnnotationColor::optic);
    add(AnnotationKind::Ellipse{QRectF(2200, 200, 400, 250)}, AnnotationColor::green);
    add(AnnotationKind::Highlight{QRectF(120, 700, 1400, 30)}, AnnotationColor::yellow);
    add(AnnotationKind::Line{QPointF(100, 1700), QPointF(2700, 1700)}, AnnotationColor::paper);
    add(AnnotationKind::Pen{{QPointF(2000, 1000), QPointF(2050, 1080), QPointF(2150, 1020), QPointF(2260, 1110)}},
        AnnotationColor::green);
    add(AnnotationKind::Spotlight{QRectF(1400, 150, 1300, 500)}, AnnotationColor::optic);
    document.setFrame(frame);
    return document;
}

void BM_FlattenFramed(benchmark::State& state)
{
    const QImage image = capture(2880, 1800);
    const EditorDocument document = twentyLayers(
        image, FrameStyle(FrameGround::gradient(FrameGradient::night), FramePadding::medium, FrameRatio::sixteenNine));
    for (auto _ : state) {
        benchmark::DoNotOptimize(FlattenRenderer::flatten(image, document));
    }
}
BENCHMARK(BM_FlattenFramed)->Unit(benchmark::kMillisecond);

void BM_FrameWide(benchmark::State& state)
{
    const QImage image = capture(12000, 3000);
    const FrameStyle style(FrameGround::fill(FrameBackground::bench), FramePadding::medium, FrameRatio::automatic);
    for (auto _ : state) {
        benchmark::DoNotOptimize(FlattenRenderer::applyFrame(image, style));
    }
}
BENCHMARK(BM_FrameWide)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    // Qt chooses its platform plugin while the application object is constructed, so this has to
    // be set first. The offscreen plugin needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
