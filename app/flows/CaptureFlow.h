#pragma once

#include "app/capture/CapturableWindow.h"
#include "kit/scrolling/ScrollingCaptureCoordinator.h"

#include <QImage>
#include <QRectF>
#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

namespace Kestrune {

// A scrolling capture of one window, end to end: one run in the asked direction, a turn-around
// when nothing lay beyond the start going down, then the chosen run delivered as a scrolling
// capture (or the one failure alert). Driven from the GUI thread; the blocking work (bringing the
// window forward, scrolling, capturing and stitching) runs on worker threads. Never claims or
// releases the capture gate.
namespace CaptureFlow {

using KestruneKit::ScrollDirection;
using KestruneKit::ScrollingCaptureCoordinator;

// What the caller hears of the capture.
struct Closures {
    // Any thread.
    std::function<void(const KestruneKit::ScrollProgress&)> onProgress;
    // Any thread.
    std::function<void()> onStitchingStarted;
    // A worker thread; blocking.
    std::function<std::optional<qint64>(ScrollDirection)> pageEstimator;
    // GUI thread: each run's coordinator before it runs.
    std::function<void(std::shared_ptr<ScrollingCaptureCoordinator>)> onCoordinator;
    // GUI thread: once, when no further run will start.
    std::function<void()> onRunsEnded;
    // GUI thread: before the second run.
    std::function<void()> onTurnAround;
};

// One finished run.
struct ScrollRun {
    KestruneKit::ScrollingCaptureResult result;
    QRectF windowFrame;
    bool scaleCorroborated = false;
};

// Why a run failed: the error's plain description for the log and its text for the user.
struct RunFailure {
    QString description;
    QString localizedDescription;
};
using RunResult = std::expected<ScrollRun, RunFailure>;

// What the delivery of the chosen run is given.
struct Delivery {
    QImage image;
    KestruneKit::ScrollingCaptureLabel label;
    std::optional<quint32> displayID;
    QRectF sourceRect;
};

// The services the flow uses; the real ones unless a test hands others.
struct Environment {
    std::function<QCoro::Task<RunResult>(CapturableWindow, ScrollDirection, Closures)> scrollRun;
    std::chrono::milliseconds turnAroundPause{1000};
    // The display holding a point; none when no display does.
    std::function<std::optional<quint32>(QPointF)> displayAt;
    std::function<QCoro::Task<>(Delivery)> deliver;
    // The stitched bitmap as an image; none when it cannot be made.
    std::function<std::optional<QImage>(const KestruneKit::Bitmap&)> makeImage;
    static Environment system();
};

// The coordinator's fixed settings for one run.
constexpr qint64 stepPixels = 400;
constexpr qint64 maxFrames = 80;
constexpr std::chrono::seconds captureTimeout{20};
constexpr std::chrono::seconds stitchDeadline{120};
constexpr quint64 settleMilliseconds = 180;
// After the settle pause the driver looks at the window this often until its content is at
// rest, for at most this many looks (a second and a half): a page that glides to each new position
// (as browsers do by default) is caught still, while one that never rests (an animation)
// costs each step no more than that.
constexpr std::chrono::milliseconds settleLookInterval{50};
constexpr int settleMostLooks = 30;

// The whole capture; reports its own failures.
QCoro::Task<> runScrollingCapture(CapturableWindow window, ScrollDirection direction, Closures closures,
                                  Environment environment = Environment::system());

// One run against the real desktop.
QCoro::Task<RunResult> scrollRun(CapturableWindow window, ScrollDirection direction, Closures closures);

// Whether a run found nothing beyond where it started (so the other direction is worth a try).
bool foundNothing(const KestruneKit::ScrollingCaptureResult& result);

// The summary line's texts of the outcome's parts: the case name and any payload.
QString terminationText(KestruneKit::ScrollingCaptureTermination termination);
QString integrityText(const KestruneKit::ScrollingCaptureIntegrity& integrity);
QString endpointText(const KestruneKit::ScrollingCaptureLedger::EndpointCorroboration& endpoint);

} // namespace CaptureFlow
} // namespace Kestrune
