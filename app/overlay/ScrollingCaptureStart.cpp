/*
 * Carries a scrolling capture from a window id to its end. The coroutine fetches the window list
 * off the GUI thread, finds the id in it, puts up the heads-up panel and waits for the capture
 * flow, which reports back through closures. These share a guarded panel pointer, because the
 * panel can be gone when they run. Both failure exits report a message and call done, as the
 * normal end does.
 */
#include "app/overlay/ScrollingCaptureStart.h"

#include "app/capture/CaptureFailure.h"
#include "app/capture/WindowCaptureService.h"
#include "app/flows/CaptureFlow.h"
#include "app/overlay/ScrollEndElement.h"
#include "app/overlay/ScrollHUDPanel.h"
#include "app/scrolling/PageEstimate.h"
#include "platform/log/SystemLog.h"

#include <QCoreApplication>
#include <QPointer>
#include <QtConcurrent>

#include <qcoro/qcorofuture.h>

namespace Kestrune {

namespace {

void log(const QString& message) { KestrunePlatform::SystemLog::write(u"capture", message); }

// The smallest height, in points, of a window worth scrolling.
constexpr double minimumScrollHeight = 100;

std::function<void()>& stitchingHold()
{
    static std::function<void()> hold;
    return hold;
}

} // namespace

void setStitchingHold(std::function<void()> hold) { stitchingHold() = std::move(hold); }

QCoro::Task<> startScrollingCapture(quint32 windowID, std::function<void()> done)
{
    auto fetching = QtConcurrent::run([] { return WindowCaptureService().fetchContent(); });
    const auto content = co_await fetching;
    if (!content) {
        log(QStringLiteral("scroll window resolution failed: ") + content.error().text());
        // X11 asks no permission to read the screen.
        CaptureFailure::windowNotCaptured(content.error().text(), true).report();
        done();
        co_return;
    }
    std::optional<CapturableWindow> window;
    // The list is filtered by minimum height, so a window that has shrunk below 100 points counts
    // as gone too.
    for (const CapturableWindow& candidate : WindowCaptureService::windows(*content, minimumScrollHeight)) {
        if (candidate.id == windowID) {
            window = candidate;
            break;
        }
    }
    if (!window) {
        log(QStringLiteral("scroll target window %1 gone, ignored").arg(windowID));
        CaptureFailure{QStringLiteral("That window is no longer available to capture"),
                       QStringLiteral("It closed, moved off screen, or became too small to scroll before the capture "
                                      "could start. Pick it again.")}
            .report();
        done();
        co_return;
    }

    auto* panel = new ScrollHUDPanel(window->frame);
    panel->show();
    const QPointer<ScrollHUDPanel> hud(panel);
    // Shared ownership lets the worker-thread closure mark the latch even after the panel is
    // deleted.
    const std::shared_ptr<ScrollHUDPanel::StitchLatch> latch = panel->stitchLatch();

    CaptureFlow::Closures closures;
    // The engine calls these two from its worker threads: the panel is touched only on the GUI
    // thread, through the guarded pointer.
    closures.onProgress = [hud](const KestruneKit::ScrollProgress& progress) {
        // The record is copied into the queued call, since the reference may be dead when the GUI
        // thread runs it.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [hud, progress] {
                if (hud) {
                    hud->hudView()->update(progress);
                    hud->fitWidth();
                    hud->keepOnScreen();
                }
            },
            Qt::QueuedConnection);
    };
    // The hold is copied now, so a later setStitchingHold does not reach this capture. The latch
    // is marked at once on the worker and read again in the queued call: if it is no longer set by
    // then, the display stays as it is.
    closures.onStitchingStarted = [hud, latch, hold = stitchingHold()] {
        latch->markBegan();
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [hud, latch] {
                if (hud && latch->began()) {
                    hud->beginStitching();
                }
            },
            Qt::QueuedConnection);
        if (hold) {
            hold();
        }
    };
    const qint32 ownerPid = window->ownerPid;
    const QRectF frame = window->frame;
    closures.pageEstimator = [ownerPid, frame](KestruneKit::ScrollDirection direction) {
        return estimatedScrollPages(ownerPid, direction, frame);
    };
    // This closure and the two below touch the panel without queueing, so they have to be called
    // on the GUI thread.
    closures.onCoordinator = [hud](std::shared_ptr<KestruneKit::ScrollingCaptureCoordinator> coordinator) {
        if (hud) {
            // An end asked for before this coordinator existed reaches it as the callback is set.
            hud->setOnEndRequest([coordinator] { coordinator->requestUserEnd(); });
        }
    };
    closures.onRunsEnded = [hud] {
        if (hud) {
            hud->dismiss();
        }
    };
    closures.onTurnAround = [hud] {
        if (hud && !hud->dismissed()) {
            hud->resumeCapturing();
        }
    };

    auto flow = CaptureFlow::runScrollingCapture(*window, KestruneKit::ScrollDirection::down, std::move(closures));
    co_await flow;
    // onRunsEnded may have dismissed the panel already, so dismiss has to bear a second call.
    if (hud) {
        hud->dismiss();
        hud->deleteLater();
    }
    done();
}

} // namespace Kestrune
