// Capturing a 1920 x 1080 display and a 1280 x 800 window on a real X display (run it with
// DISPLAY set, for example under the test fixture's Xvfb; compare with `import -window root`).
#include "app/capture/WindowCaptureService.h"
#include "platform/x11/X11ScreenServer.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QWidget>

#include <cstdio>

using namespace Kestrune;

namespace {

struct Scene {
    WindowCaptureService service;
    // The same service with shared memory turned off, so the two display benchmarks differ only in
    // that option.
    WindowCaptureService protocolOnly{std::make_shared<KestrunePlatform::X11ScreenServer>(
        QByteArray(), KestrunePlatform::X11ScreenServer::Options{.sharedMemory = false})};
    QWidget window;
    CapturableDisplay display;
    CapturableWindow target;

    // Shows the window and asks for the listing about every 10 ms until the window is in it, for
    // at most 5 seconds. False when it never appears, and then display and target are not filled
    // in.
    bool prepare()
    {
        window.setStyleSheet(QStringLiteral("background: #3060c0"));
        window.setGeometry(100, 100, 1280, 800);
        window.show();
        const auto id = std::uint32_t(window.winId());
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 5000) {
            // No event loop runs yet, so the window's own events have to be handled here for it to
            // get onto the screen.
            QApplication::processEvents();
            const auto content = service.fetchContent();
            // A failed listing counts as "not there yet" and is tried again.
            if (content && content->window(id) != nullptr) {
                const auto displays = WindowCaptureService::displays(*content);
                display = displays.front();
                target.id = id;
                return true;
            }
            QThread::msleep(10);
        }
        return false;
    }
};

// Set by main once the scene is prepared and before the benchmarks run, which use it without a
// check. It points to a local of main and owns nothing.
Scene* scene = nullptr;

void displayCapture(benchmark::State& state)
{
    for (auto _ : state) {
        benchmark::DoNotOptimize(scene->service.captureDisplay(scene->display));
    }
}

void displayCaptureWithoutSharedMemory(benchmark::State& state)
{
    for (auto _ : state) {
        benchmark::DoNotOptimize(scene->protocolOnly.captureDisplay(scene->display));
    }
}

// A single-frame window capture as the window delivery asks for it (listing included).
void windowCapture(benchmark::State& state)
{
    for (auto _ : state) {
        benchmark::DoNotOptimize(scene->service.captureWindow(scene->target.id, true));
    }
}

// One frame of a scrolling capture.
void frameSourceFrame(benchmark::State& state)
{
    // Made once outside the loop, so the times hold the frames and not the setting up of the
    // source.
    const auto source = scene->service.frameSource(scene->target);
    if (!source) {
        state.SkipWithError("no frame source");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(source->captureFrame());
    }
}

void listing(benchmark::State& state)
{
    for (auto _ : state) {
        benchmark::DoNotOptimize(scene->service.shareableTargets(20));
    }
}

} // namespace

BENCHMARK(displayCapture)->Unit(benchmark::kMillisecond);
BENCHMARK(displayCaptureWithoutSharedMemory)->Unit(benchmark::kMillisecond);
BENCHMARK(windowCapture)->Unit(benchmark::kMillisecond);
BENCHMARK(frameSourceFrame)->Unit(benchmark::kMillisecond);
BENCHMARK(listing)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    // Checked before the QApplication is made, because Qt ends the process itself when the xcb
    // plugin finds no display.
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        std::fprintf(stderr, "window_capture_bench needs an X display (DISPLAY is not set)\n");
        return 1;
    }
    // Forces an X11 window even in a Wayland session: the captures look for it by its X window id.
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    // Declared after the application, so its widget is destroyed before the application is.
    Scene prepared;
    if (!prepared.prepare()) {
        std::fprintf(stderr, "window_capture_bench: the window did not appear\n");
        return 1;
    }
    scene = &prepared;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
