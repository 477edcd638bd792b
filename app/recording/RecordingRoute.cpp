/*
 * Turns the overlay's outcome into a recording plan and starts the shared recorder with it. The
 * caller arrives holding the capture gate's claim, and each path settles it once: either the
 * recorder accepts it with the plan or CaptureGate::release() gives it back. Regions and displays
 * are planned from the overlay's own display list, while a window is first looked up again in a
 * coroutine.
 */
#include "app/recording/RecordingRoute.h"

#include "app/capture/CaptureFailure.h"
#include "app/capture/CaptureGate.h"
#include "app/capture/WindowCaptureService.h"
#include "app/common/Preferences.h"
#include "app/flows/SingleFrameDelivery.h"
#include "app/recording/ScreenRecorder.h"
#include "platform/log/SystemLog.h"

#include <QtConcurrent/QtConcurrentRun>

#include <QCoro/QCoroFuture>

namespace Kestrune::RecordingRoute {

namespace {

using KestruneKit::OverlayOutcome;

void log(const QString& message)
{
    KestrunePlatform::SystemLog::write(u"recording", message);
}

// The claim is settled when this returns, started or not, so callers must not release it
// afterwards.
void startRecording(const RecordingPlan& plan, const QList<CapturableDisplay>& displays, RecordingOutput output,
                    std::optional<QString> appName)
{
    // A refused start hands the claim back: the recorder keeps only the claims it accepts.
    if (!ScreenRecorder::shared().start(plan, displays, output, std::move(appName))) {
        CaptureGate::release();
    }
}

} // namespace

void recordFromOverlay(const OverlayOutcome& outcome, const OverlayContext& context)
{
    if (outcome.as<OverlayOutcome::Cancelled>()) {
        CaptureGate::release();
        return;
    }
    const RecordingOutput output = context.intent == OverlayIntent::recordGIF
                                       ? RecordingOutput::gif(Preferences::gifFramesPerSecond())
                                       : RecordingOutput::movie();
    // List order is kept, because forRegion() takes the first display that holds the region.
    QList<RecordingPlan::DisplayEntry> entries;
    for (const CapturableDisplay& display : context.displays) {
        entries.append({display.index, display.frame, display.scale});
    }
    if (const auto* region = outcome.as<OverlayOutcome::CaptureRegion>()) {
        const auto plan = RecordingPlan::forRegion(region->rect, entries);
        if (!plan) {
            log(QStringLiteral("no display contains region %1, ignored").arg(SingleFrameDelivery::rectText(region->rect)));
            CaptureGate::release();
            return;
        }
        startRecording(*plan, context.displays, output, std::nullopt);
        return;
    }
    if (const auto* window = outcome.as<OverlayOutcome::CaptureWindow>()) {
        // The task is not awaited: the coroutine runs on by itself and settles the claim, so
        // nothing is released here.
        recordWindow(window->windowID, output);
        return;
    }
    if (const auto* screen = outcome.as<OverlayOutcome::CaptureScreen>()) {
        const auto display = std::find_if(context.displays.begin(), context.displays.end(),
                                          [&](const CapturableDisplay& d) { return d.index == screen->displayIndex; });
        // None covers both an index missing from the list and a display whose size gives no plan.
        const auto plan = display != context.displays.end()
                              ? RecordingPlan::forDisplay(display->index, display->frame, display->scale)
                              : std::nullopt;
        if (!plan) {
            log(QStringLiteral("display %1 not in the overlay's list, ignored").arg(screen->displayIndex));
            CaptureGate::release();
            return;
        }
        startRecording(*plan, context.displays, output, std::nullopt);
        return;
    }
    log(QStringLiteral("a scroll outcome names nothing to film, ignored"));
    CaptureGate::release();
}

// Both parameters are taken by value, since the coroutine can outlive the caller's outcome once it
// suspends.
QCoro::Task<> recordWindow(quint32 windowID, RecordingOutput output)
{
    // The lookup runs on a pool thread and is awaited, so the calling thread stays free meanwhile.
    auto resolving = QtConcurrent::run([windowID] { return WindowCaptureService().resolveWindow(windowID); });
    const auto resolved = co_await resolving;
    if (!resolved) {
        const QString description = resolved.error().text();
        log(QStringLiteral("window resolution failed: ") + description);
        QString detail = QStringLiteral("the window could not be found: ") + description;
        // The text starts with a literal, so index 0 exists even when the description is empty.
        detail[0] = detail[0].toUpper();
        CaptureFailure{QStringLiteral("The screen recording could not be saved"), detail + QStringLiteral(". Try again.")}
            .report();
        CaptureGate::release();
        co_return;
    }
    const auto plan = RecordingPlan::forWindow(windowID, resolved->frame, resolved->scale);
    if (!plan) {
        log(QStringLiteral("window %1 has no size, ignored").arg(windowID));
        CaptureGate::release();
        co_return;
    }
    // Frame, scale and displays all come from the same fresh lookup, not from the overlay's
    // earlier list.
    startRecording(*plan, resolved->displays, output, resolved->appName);
}

} // namespace Kestrune::RecordingRoute
