/*
 * Runs a capture overlay from the request to its outcome. present builds one cover for each screen
 * without showing it, finishPresentation matches the covers to the displays the capture service
 * lists, freezeDisplays reads each display on a worker, and adoptTriggerGesture shows a cover once
 * its image is there. The slow steps run off this thread and come back to it, carrying the
 * generation number they started with; a step whose number no longer matches m_generation stops.
 * From then on the views report through callbacks, and the controller keeps hover, element snap
 * and keyboard consistent across the covers. dismiss and teardownPresentation move the generation
 * on and share endPresentation.
 */
#include "app/overlay/OverlayController.h"

#include "app/panels/CornerCardPanel.h"
#include "app/panels/PinnedCaptureCenter.h"
#include "app/panels/PinnedCapturePanel.h"
#include "kit/core/RectMath.h"
#include "platform/x11/ApplicationDisplay.h"

#include "app/capture/CaptureFailure.h"
#include "app/capture/CaptureGate.h"
#include "app/overlay/OverlayPanel.h"
#include "app/overlay/ScrollHUDPanel.h"
#include "kit/core/Rounding.h"
#include "platform/log/SystemLog.h"

#include <QApplication>
#include <QCursor>
#include <QFuture>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <QWindow>
#include <QtConcurrent/QtConcurrentRun>

namespace Kestrune {

using KestruneKit::OverlayMode;
using KestruneKit::OverlayOutcome;
using KestruneKit::OverlayPhase;

namespace {

void log(const QString& message) { KestrunePlatform::SystemLog::write(u"overlay", message); }

// A function-local static is built on first use, so a hook may be set before a controller exists.
// All controllers share it.
std::function<void()>& beforeCoversHook()
{
    static std::function<void()> hook;
    return hook;
}

// How often, 20 ms apart, a freshly mapped cover asks again for the keyboard before giving up.
constexpr int keyboardGrabAttempts = 25;

// Example: 1,500,000 ns is 1.5 ms and is logged as 2.
qint64 roundedMilliseconds(qint64 nanoseconds)
{
    return static_cast<qint64>(KestruneKit::roundHalfAwayFromZero(static_cast<double>(nanoseconds) / 1e6));
}

} // namespace

// Replaces the earlier hook. An empty function switches it off, as present tests the hook before
// calling it.
void OverlayController::setBeforeCovers(std::function<void()> hook)
{
    beforeCoversHook() = std::move(hook);
}

OverlayController& OverlayController::shared()
{
    // Allocated once and never deleted, so the destructor does not run for this instance at
    // process exit, when the QApplication may already be gone.
    static OverlayController* controller = new OverlayController;
    return *controller;
}

OverlayController::OverlayController(std::shared_ptr<KestrunePlatform::ScreenServer> server)
    : m_captureService(std::make_shared<WindowCaptureService>(std::move(server)))
{
}

OverlayController::~OverlayController()
{
    // The entries are weak pointers, so a cover that was already deleted is skipped. The others
    // are deleted on the spot instead of through deleteLater as elsewhere.
    for (const auto& panel : m_panels) {
        if (panel) {
            panel->orderOut();
            delete panel.data();
        }
    }
}

// Builds a new list on each call, leaving out covers that have been deleted. Callers may therefore
// change m_panels while they loop over the result, but should not keep the raw pointers past a
// return to the event loop.
QList<OverlayPanel*> OverlayController::panels() const
{
    QList<OverlayPanel*> result;
    for (const auto& p : m_panels) {
        if (p) {
            result.append(p.data());
        }
    }
    return result;
}

OverlayPanel* OverlayController::keyPanel() const
{
    for (OverlayPanel* p : panels()) {
        if (p->isKey()) {
            return p;
        }
    }
    return nullptr;
}

void OverlayController::releaseGateIfHeld()
{
    // The flag goes down before the release, so a second call does nothing and one claim is given
    // back once.
    if (m_holdsGate) {
        m_holdsGate = false;
        CaptureGate::release();
    }
}

// The caller must hold a claim on CaptureGate. True means the claim was taken over, even when the
// overlay could not open and the claim has been given back already; false means that the caller
// still has it and must release it.
bool OverlayController::present(OverlayMode mode, OverlayIntent intent)
{
    if (m_quitting) {
        // Taken over and given back: nothing grabs the desktop while the process ends.
        log(QStringLiteral("ignored present, quitting"));
        CaptureGate::release();
        return true;
    }
    if (m_isActive) {
        // The caller cannot hold a claim while the overlay holds the gate; the overlay's own claim
        // stays where it is.
        log(QStringLiteral("ignored present, overlay already active"));
        return false;
    }
    // A tap left from an earlier presentation never watches this one.
    tearDownTriggerTap(QStringLiteral("superseded by a new presentation"));
    m_holdsGate = true;
    m_startedAt.start();
    m_isActive = true;
    // Retires what an earlier presentation still has under way: its timers and futures compare the
    // number they captured with this one and stop.
    ++m_generation;
    m_currentMode = mode;
    m_hoverTrace.reset();
    // Alt may have gone down before the overlay opened, and then no key press tells the covers.
    // The query asks for the state at this moment, not the state at the last event.
    m_elementSnapHeld = QGuiApplication::queryKeyboardModifiers() & Qt::AltModifier;
    m_elementSnapToggled = false;
    m_backdropsInstalled = 0;
    // The tap listens before anything else happens, so a press made straight after the hot key,
    // while the screens freeze, is kept for the cover instead of reaching the window beneath. After
    // a capture hot key it takes over the pointer the hot-key service has held since the chord,
    // with what was pressed meanwhile, however long this thread took to get here (up to a second).
    auto tap = std::make_unique<TriggerGestureTap>(triggerTapPort);
    const bool tapInstalled = tap->install();
    log(QStringLiteral("present mode ") + KestruneKit::rawValue(mode));
    // Only the intent is known yet. finishPresentation fills in the displays, and
    // adoptTriggerGesture the backdrops one by one.
    m_context = OverlayContext{intent, {}, {}};
    if (tapInstalled) {
        // Stored only when installed, so a null m_triggerTap is how the later steps know there is
        // no tap to consult.
        m_triggerTap = std::move(tap);
    } else {
        // Another client holds the button: the covers take the pointer once they are up.
        log(QStringLiteral("trigger tap refused, panel-first delivery only"));
    }

    if (const std::function<void()>& hook = beforeCoversHook()) {
        hook();
    }
    for (QScreen* screen : QGuiApplication::screens()) {
        const QRectF bounds = screen->geometry();
        std::optional<ModeBarAudioControls> audio;
        if (intent == OverlayIntent::record && audioControlsProvider) {
            audio = audioControlsProvider();
        }
        // The index is provisional: two screens give 0 and 1 here, and finishPresentation replaces
        // them with the indices of the listed displays. The cover is not shown yet, or it would be
        // in the frozen image.
        auto* view = new OverlayRootView(mode, static_cast<int>(m_panels.size()), audio, bounds);
        // The display id is known once the displays are listed.
        auto* panel = new OverlayPanel(0, bounds, view);
        wireRootView(view, panel);
        m_panels.append(panel);
    }
    // Nothing has been built at this point, so the state is undone by hand. The result is still
    // true because the claim was taken over and has been released here.
    if (m_panels.isEmpty()) {
        log(QStringLiteral("present failed: no screens to cover"));
        tearDownTriggerTap(QStringLiteral("present failed"));
        m_context.reset();
        m_isActive = false;
        releaseGateIfHeld();
        return true;
    }
    if (elementSnapEngaged()) {
        broadcastElementSnap();
    }
    for (OverlayPanel* p : panels()) {
        p->rootView()->refreshFromMouseLocation();
    }
    const QPoint pointer = QCursor::pos();
    // The first cover is the fallback when the pointer is on none. The half-open test gives a
    // shared edge to one cover only: with covers from x 0 to 1920 and from 1920 to 3840, a pointer
    // at 1920 belongs to the second.
    OverlayPanel* key = panels().first();
    for (OverlayPanel* p : panels()) {
        if (KestruneKit::RectMath::containsHalfOpen(p->displayBounds, pointer)) {
            key = p;
            break;
        }
    }
    const qint64 coverMilliseconds = roundedMilliseconds(m_startedAt.nsecsElapsed());
    const int generation = m_generation;
    QPointer<OverlayPanel> keyPanel(key);
    m_keyCandidate = key;
    // The rest starts from the event loop, after present has returned to its caller. By then the
    // overlay may have been dismissed or the cover deleted, hence the generation and the weak
    // pointer.
    QTimer::singleShot(0, this, [this, generation, keyPanel, coverMilliseconds] {
        finishPresentation(generation, keyPanel, coverMilliseconds);
    });
    return true;
}

// Connects a cover's view to the controller. The callbacks hold the controller, the view and the
// panel weakly and do nothing once one they need is gone. They stay in place until
// clearControllerCallbacks, which is called before a cover is taken down.
void OverlayController::wireRootView(OverlayRootView* view, OverlayPanel* panel)
{
    QPointer<OverlayController> self(this);
    QPointer<OverlayRootView> weakView(view);
    QPointer<OverlayPanel> weakPanel(panel);
    view->onOutcome = [self](const OverlayOutcome& outcome) {
        if (self) {
            self->handleOutcome(outcome);
        }
    };
    view->onModeSelect = [self](OverlayMode mode, quint64 timestamp) {
        if (self) {
            self->switchMode(mode, timestamp);
        }
    };
    view->onHoverChange = [self, weakView](std::optional<QRectF> frame, bool isElement) {
        if (self && weakView) {
            self->traceHover(frame, isElement, weakView);
        }
    };
    // The flag is ignored, because applySharedHover asks every session itself whether a region is
    // being dragged.
    view->onRegionDragChange = [self](bool) {
        if (self) {
            self->applySharedHover();
        }
    };
    view->onElementSnapIntent = [self](OverlayRootView::ElementSnapIntent intent) {
        if (self) {
            self->applyElementSnapIntent(intent);
        }
    };
    view->onSelectionBegin = [self, weakPanel] {
        if (self && weakPanel) {
            self->beginSelection(weakPanel);
        }
    };
    view->onKeyClaim = [self, weakPanel] {
        if (self && weakPanel) {
            self->claimKey(weakPanel);
        }
    };
    view->onMicrophoneChange = [self](const ModeBarAudioControls::Microphone& choice) {
        if (self && self->onMicrophoneChange) {
            self->onMicrophoneChange(choice);
        }
    };
    view->onComputerAudioChange = [self](bool on) {
        if (self && self->onComputerAudioChange) {
            self->onComputerAudioChange(on);
        }
    };
}

void OverlayController::finishPresentation(int generation, QPointer<OverlayPanel> keyPanel, qint64 coverMilliseconds)
{
    if (generation != m_generation) {
        return;
    }
    const auto service = m_captureService;
    // The listing runs on a pool thread with its own share of the service, so the service outlives
    // the controller if need be. The continuation runs on the controller's thread and may touch
    // the covers.
    QtConcurrent::run([service] { return service->shareableTargets(20); })
        .then(this, [this, generation, keyPanel, coverMilliseconds](
                        std::expected<WindowCaptureService::Targets, CaptureServiceError> targets) {
            // Checked again because the overlay can be dismissed or reopened while the listing
            // runs.
            if (generation != m_generation) {
                return;
            }
            if (!targets) {
                failPresentation(generation, targets.error().text());
                return;
            }
            // The intent is read from the old context before the assignment replaces it. A
            // matching generation means the context is still set, since it is cleared only
            // together with a move to a new generation or before this step is ever scheduled.
            m_context = OverlayContext{m_context->intent, {}, targets->displays};
            QList<std::pair<QPointer<OverlayPanel>, CapturableDisplay>> order;
            QList<QPointer<OverlayPanel>> kept;
            for (const auto& panel : m_panels) {
                if (!panel) {
                    continue;
                }
                // A cover is its toolkit screen; the listed display with the same frame (the later
                // of two alike) is the one it covers.
                std::optional<CapturableDisplay> match;
                for (const CapturableDisplay& d : targets->displays) {
                    if (d.frame == panel->displayBounds) {
                        match = d;
                    }
                }
                if (!match) {
                    log(QStringLiteral("no screen display for cover %1, removing").arg(panel->rootView()->displayIndex));
                    if (m_triggerTap) {
                        m_triggerTap->releaseIfDown({panel->displayBounds}, QStringLiteral("display lost"));
                    }
                    // The callbacks go first, so that hiding the cover cannot call back into the
                    // controller while the list is being rebuilt.
                    panel->rootView()->clearControllerCallbacks();
                    panel->orderOut();
                    panel->deleteLater();
                    continue;
                }
                // adoptTriggerGesture finds the cover for a finished image by this id.
                panel->displayID = match->screenDisplay.id;
                OverlayRootView* view = panel->rootView();
                // The view now carries the number under which its backdrop is filed in the
                // context, and by which the hover trace names its owner.
                view->displayIndex = static_cast<int>(match->index);
                view->windows = targets->windows;
                view->session.hover(std::nullopt, view->displayIndex);
                kept.append(panel);
                // The cover meant for the keyboard goes first, so its capture is started first:
                // covers A, B and C with B as key give B, A, C. The captures may still finish in
                // another order.
                if (panel == keyPanel) {
                    order.prepend({panel, *match});
                } else {
                    order.append({panel, *match});
                }
            }
            m_panels = kept;
            // A second pass, because tracing a hover can reach the controller, which compares
            // display indices over all covers; every view needs its final index and window list by
            // then.
            for (OverlayPanel* p : panels()) {
                OverlayRootView* view = p->rootView();
                view->traceHover(view->cursorLocation ? std::optional(view->toGlobal(*view->cursorLocation))
                                                      : std::nullopt);
                view->refreshChrome();
            }
            if (order.isEmpty()) {
                log(QStringLiteral("present failed: no capturable displays under covers"));
                teardownPresentation(QStringLiteral("presentation teardown"));
                return;
            }
            // Has to come before the captures start, or our own cards and pins would be in the
            // images.
            hideCardsAndPins();
            freezeDisplays(generation, order, keyPanel, coverMilliseconds);
        });
}

void OverlayController::freezeDisplays(int generation,
                                       QList<std::pair<QPointer<OverlayPanel>, CapturableDisplay>> order,
                                       QPointer<OverlayPanel> keyPanel, qint64 coverMilliseconds)
{
    // Shared by the continuations of all displays. These run one after another on the controller's
    // thread, so a plain int and bool are enough. With three displays the count goes 3, 2, 1, 0,
    // and the last success settles the presentation.
    auto remaining = std::make_shared<int>(static_cast<int>(order.size()));
    auto failed = std::make_shared<bool>(false);
    const auto service = m_captureService;
    for (const auto& [panel, display] : order) {
        const CapturableDisplay d = display;
        const quint32 displayID = d.screenDisplay.id;
        const bool isKeyDisplay = panel == keyPanel;
        QtConcurrent::run([service, d] { return service->captureDisplay(d); })
            .then(this, [this, generation, d, displayID, isKeyDisplay, remaining, failed,
                         coverMilliseconds](std::expected<QImage, CaptureServiceError> image) {
                --*remaining;
                // After one failure the images still on their way are dropped, so the failure is
                // reported once.
                if (generation != m_generation || *failed) {
                    return;
                }
                if (!image) {
                    *failed = true;
                    // Must precede failPresentation, which moves the generation on;
                    // refrontCardsAndPins would then return without bringing anything back.
                    refrontCardsAndPins(generation);
                    failPresentation(generation, image.error().text());
                    return;
                }
                // Each cover goes up as soon as its own image is ready, without waiting for the
                // other displays.
                adoptTriggerGesture(*image, d.index, displayID);
                if (isKeyDisplay) {
                    log(QStringLiteral("cover %1ms, interactive %2ms")
                            .arg(coverMilliseconds)
                            .arg(roundedMilliseconds(m_startedAt.nsecsElapsed())));
                }
                if (*remaining == 0) {
                    refrontCardsAndPins(generation);
                    emit presentationSettled();
                }
            });
    }
}

// Files one display's image in the context and brings up the cover that belongs to it. The order
// matters: show the cover, settle with the tap who owns the pointer, take over a gesture already
// begun, install the image, and only then give out the keyboard.
void OverlayController::adoptTriggerGesture(const QImage& backdrop, qint64 displayIndex, quint32 displayID)
{
    if (m_context) {
        m_context->frozenBackdrops.insert(displayIndex, backdrop);
    }
    for (OverlayPanel* panel : panels()) {
        if (panel->displayID != displayID) {
            continue;
        }
        // The frozen image is taken; only now may the cover go up over the display.
        panel->show();
        OverlayRootView* view = panel->rootView();
        // The count is read before it is raised, so only the first cover of a presentation sees 0
        // and is treated as the first install.
        const bool firstInstall = m_backdropsInstalled++ == 0;
        if (m_triggerTap) {
            // The tap may let go of the pointer below, on a connection of its own: the cover has to
            // be on the screen by then, or a press made in between reaches the window beneath.
            if (firstInstall) {
                KestrunePlatform::ApplicationDisplay::sync();
            }
            QList<QRectF> covered;
            for (OverlayPanel* p : panels()) {
                covered.append(p->displayBounds);
            }
            // The covered list names every cover, shown or not, while modeBarAreas counts only
            // bars on visible covers. This is why the call comes after show().
            m_triggerTap->publishOwnership(covered, modeBarAreas());
            QPointer<OverlayRootView> weakView(view);
            // The tap may deliver samples after this call returns, so the callback holds the view
            // weakly.
            const TriggerGestureTap::Handoff answer = m_triggerTap->handoff(
                panel->displayBounds,
                [weakView](const TriggerGestureTap::TapSample& sample) {
                    if (weakView) {
                        weakView->applyTapSample(sample);
                    }
                },
                firstInstall);
            // A finished gesture and one with the button still down are both handed to the view,
            // provided the tap recorded them. Other answers leave the view as it is.
            if (answer.record && (answer.kind == TriggerGestureTap::Handoff::Kind::complete
                                  || answer.kind == TriggerGestureTap::Handoff::Kind::held)) {
                view->adoptPendingGesture(*answer.record);
                log(answer.kind == TriggerGestureTap::Handoff::Kind::complete
                        ? QStringLiteral("trigger tap gesture adopted (complete)")
                        : QStringLiteral("trigger tap gesture adopted (held)"));
            }
        }
        view->installBackdrop(backdrop);
        // The cover under the pointer (chosen when the overlay opened) takes the keyboard; when it
        // was lost, the first cover to go up does.
        if (panel == m_keyCandidate || (!m_keyCandidate && !keyPanel())) {
            makeKey(panel);
        }
        return;
    }
}

void OverlayController::makeKey(OverlayPanel* panel)
{
    // The others resign before the new cover takes over, so keyPanel, which returns the first
    // cover that calls itself key, has one answer.
    for (OverlayPanel* other : panels()) {
        if (other != panel) {
            other->resignKey();
        }
    }
    panel->makeKey();
    // A cover mapped a moment ago may not be viewable yet; the grab is asked for again until the
    // server grants it.
    if (QWindow* window = panel->windowHandle(); window && !window->setKeyboardGrabEnabled(true)) {
        auto attempts = std::make_shared<int>(0);
        QPointer<OverlayPanel> weak(panel);
        const int generation = m_generation;
        auto* timer = new QTimer(this);
        timer->setInterval(20);
        connect(timer, &QTimer::timeout, this, [this, weak, attempts, generation, timer] {
            // Tested from left to right, with the grab last: it is tried only while the cover
            // exists, the presentation is the same and the cover is still key. The counter ends
            // the timer on tick 26, so there are up to 25 more tries, from 20 ms to about 500 ms
            // after the first.
            if (!weak || generation != m_generation || !weak->isKey() || ++*attempts > keyboardGrabAttempts
                || weak->windowHandle()->setKeyboardGrabEnabled(true)) {
                timer->deleteLater();
            }
        });
        timer->start();
    }
}

void OverlayController::failPresentation(int generation, const QString& description)
{
    if (generation != m_generation) {
        return;
    }
    // The description goes only to the log; the user is shown the fixed texts below.
    log(QStringLiteral("present failed: ") + description);
    teardownPresentation(QStringLiteral("present failed"));
    // X11 asks no permission to read the screen, so the failure is never one of access.
    const CaptureFailure failure{QStringLiteral("The capture overlay could not open"),
                                 QStringLiteral("Kestrune could not freeze the screen to capture it. Try again.")};
    // Reported from the event loop, once the teardown has returned and the covers are off the
    // screen. The failure is captured by value, so the report does not depend on the controller.
    QTimer::singleShot(0, [failure] { failure.report(); });
}

QList<QRectF> OverlayController::modeBarAreas() const
{
    QList<QRectF> areas;
    for (OverlayPanel* panel : panels()) {
        OverlayRootView* view = panel->rootView();
        if (panel->isVisible() && view->modeBar()->isVisible()) {
            const QRect bar = view->modeBar()->geometry();
            // The bar's origin is mapped through the view to global coordinates. geometry() serves
            // only for the size, as its position is relative to the bar's parent.
            areas.append(QRectF(view->toGlobal(view->modeBar()->mapTo(view, QPoint(0, 0))), bar.size()));
        }
    }
    return areas;
}

void OverlayController::tearDownTriggerTap(const QString& reason)
{
    // Does nothing without a tap, so the ending paths may call it in any state and more than once.
    if (m_triggerTap) {
        m_triggerTap->tearDown(reason);
        m_triggerTap.reset();
    }
}

// Callers move m_generation on first, so that steps still under way do not act on the cleared
// state. The covers are hidden at once but deleted later, because the call may come from a
// callback of one of their own views.
void OverlayController::endPresentation(const QString& tapReason)
{
    tearDownTriggerTap(tapReason);
    for (OverlayPanel* panel : panels()) {
        panel->rootView()->clearControllerCallbacks();
        panel->orderOut();
        panel->deleteLater();
    }
    m_panels.clear();
    m_context.reset();
    m_hoverTrace.reset();
    m_isActive = false;
    // Releases nothing when handleOutcome has already passed the claim on to the outcome handler.
    releaseGateIfHeld();
    emit presentationSettled();
}

void OverlayController::teardownPresentation(const QString& tapReason)
{
    ++m_generation;
    endPresentation(tapReason);
}

void OverlayController::hideCardsAndPins()
{
    // Only our own floating captures go (X11 cannot leave a window out of another client's grab):
    // any other window of ours on screen is content the user may mean to capture.
    m_hiddenForFreeze.clear();
    // Cards already released are left alone, and so are hidden ones, which must not appear when
    // the list is shown again.
    for (QWidget* w : QApplication::topLevelWidgets()) {
        const auto* card = qobject_cast<CornerCardPanel*>(w);
        if (card && !card->released() && card->isVisible()) {
            m_hiddenForFreeze.append(w);
            w->hide();
        }
    }
    // Pins after the cards, in pin order, so they come back in that order too.
    for (PinnedCapturePanel* pin : PinnedCaptureCenter::shared().pins()) {
        if (pin->isVisible()) {
            m_hiddenForFreeze.append(pin);
            pin->hide();
        }
    }
    // The screen is read on another connection: the cards must be off it before that read, frames
    // of the window manager included.
    if (!m_hiddenForFreeze.isEmpty()) {
        KestrunePlatform::ApplicationDisplay::sync();
        QList<quint32> windows;
        for (const auto& w : m_hiddenForFreeze) {
            windows.append(quint32(w->winId()));
        }
        // Running out of time is logged but does not stop the freeze; the images may then contain
        // our windows.
        if (!KestrunePlatform::ApplicationDisplay::waitUntilOffScreen(windows, 500)) {
            log(QStringLiteral("our floating windows were still on screen at the freeze"));
        }
    }
}

void OverlayController::refrontCardsAndPins(int generation)
{
    if (generation != m_generation) {
        return;
    }
    // Raised in list order, cards before pins: with cards C1 and C2 and pins P1 and P2, P2 ends on
    // top.
    for (const auto& w : m_hiddenForFreeze) {
        if (w) {
            w->show();
            w->raise();
        }
    }
    // Emptied so that a later dismiss does not show again a window that was closed or hidden in
    // the meantime.
    m_hiddenForFreeze.clear();
    // The covers stay above whatever came back.
    for (OverlayPanel* p : panels()) {
        if (p->isVisible()) {
            p->raise();
        }
    }
}

void OverlayController::handleOutcome(const OverlayOutcome& outcome)
{
    // Without a context the presentation is already over, so a second outcome from the same
    // overlay is dropped.
    if (!m_context) {
        return;
    }
    if (onOutcome) {
        // Lowering the flag before dismiss keeps endPresentation from releasing the gate: the
        // claim passes to the outcome handler. Without a handler, the dismiss at the end gives it
        // back.
        m_holdsGate = false;
        // Copied because dismiss clears m_context, and with it the frozen images the handler
        // needs.
        const OverlayContext context = *m_context;
        dismiss();
        // Called last, when the covers are down and m_isActive is false.
        onOutcome(outcome, context);
        return;
    }
    dismiss();
}

void OverlayController::dismiss()
{
    if (!m_isActive) {
        return;
    }
    ++m_generation;
    log(QStringLiteral("dismiss"));
    // The list has entries only when the dismissal falls between hiding the windows and
    // refrontCardsAndPins. They are just shown here; the loops below raise them along with the
    // others.
    for (const auto& w : m_hiddenForFreeze) {
        if (w) {
            w->show();
        }
    }
    m_hiddenForFreeze.clear();
    // Live cards come to the front again, over whatever came up while the overlay was open.
    for (QWidget* w : QApplication::topLevelWidgets()) {
        const auto* card = qobject_cast<CornerCardPanel*>(w);
        if (card && !card->released() && card->isVisible()) {
            w->raise();
        }
    }
    // Then the pins, oldest first, so the newest ends on top.
    for (PinnedCapturePanel* pin : PinnedCaptureCenter::shared().pins()) {
        if (pin->isVisible()) {
            pin->raise();
        }
    }
    endPresentation(QStringLiteral("dismiss"));
}

void OverlayController::endForQuit()
{
    // Set before anything is taken down, so a present arriving from now on gives its claim back
    // and opens nothing. Nothing here lowers it again.
    m_quitting = true;
    dismiss();
    // A tap may outlive its presentation until its hard stop.
    tearDownTriggerTap(QStringLiteral("quit"));
    // A scrolling capture under way ends with what it has, as its Escape would end it, and gives
    // back Escape, which it holds from every other application.
    for (QWidget* w : QApplication::topLevelWidgets()) {
        // Done whether or not an overlay was open, since dismiss returns early without one and a
        // scrolling capture has its own panel.
        if (auto* hud = qobject_cast<ScrollHUDPanel*>(w)) {
            hud->requestEnd();
            hud->giveEscapeBack();
        }
    }
}

void OverlayController::switchMode(OverlayMode mode, quint64 timestamp)
{
    if (m_triggerTap) {
        // The tap gets the event time of the switch, not the time of this call, so it can place
        // the switch among the presses it recorded.
        m_triggerTap->noteModeSwitch(timestamp);
    }
    m_currentMode = mode;
    log(QStringLiteral("mode -> ") + KestruneKit::rawValue(mode));
    m_hoverTrace.reset();
    applySharedHover();
    // Only the toggle is dropped on a mode change. The held flag stays, because Alt may still be
    // down.
    m_elementSnapToggled = false;
    broadcastElementSnap();
    for (OverlayPanel* p : panels()) {
        p->rootView()->reset(mode);
    }
    // Comes after the resets, as claimKey decides by the phase each session is in. The first
    // visible cover with the pointer on it makes the claim.
    for (OverlayPanel* p : panels()) {
        if (p->rootView()->cursorLocation && p->isVisible()) {
            claimKey(p);
            break;
        }
    }
}

void OverlayController::traceHover(std::optional<QRectF> frame, bool isElement, OverlayRootView* from)
{
    if (frame) {
        m_hoverTrace = HoverTrace{*frame, from->displayIndex, isElement};
    } else if (m_hoverTrace && m_hoverTrace->ownerIndex == from->displayIndex) {
        m_hoverTrace.reset();
    } else {
        return;
    }
    applySharedHover();
}

void OverlayController::applySharedHover()
{
    const QList<OverlayPanel*> all = panels();
    // One region drag on any cover hides the hover on all of them.
    const bool suppressed =
        std::any_of(all.begin(), all.end(), [](OverlayPanel* p) { return p->rootView()->session.isDraggingRegion(); });
    for (OverlayPanel* p : all) {
        OverlayRootView* view = p->rootView();
        view->sharedHoverFrame.reset();
        view->sharedHoverShowsReadout = false;
        view->sharedHoverIsElement = false;
        if (m_hoverTrace && !suppressed) {
            const bool owner = m_hoverTrace->ownerIndex == view->displayIndex;
            view->sharedHoverShowsReadout = owner;
            // A window frame goes to every cover, since a window can span displays, while an
            // element frame goes to the owner alone. With owner 0 and two covers, a hovered window
            // is marked on both but has its readout only on cover 0.
            if (!m_hoverTrace->isElement) {
                view->sharedHoverFrame = m_hoverTrace->frame;
            } else if (owner) {
                view->sharedHoverFrame = m_hoverTrace->frame;
                view->sharedHoverIsElement = true;
            }
        }
    }
    // Redrawn in a second pass, once every view has its new values.
    for (OverlayPanel* p : all) {
        p->rootView()->refreshChrome();
    }
}

void OverlayController::applyElementSnapIntent(OverlayRootView::ElementSnapIntent intent)
{
    // The key and the toggle feed one combined state. It is compared before and after, so the
    // covers are told only when the result changes.
    const bool before = elementSnapEngaged();
    switch (intent) {
    case OverlayRootView::ElementSnapIntent::toggle:
        m_elementSnapToggled = !m_elementSnapToggled;
        break;
    case OverlayRootView::ElementSnapIntent::optionHeld:
        m_elementSnapHeld = true;
        break;
    case OverlayRootView::ElementSnapIntent::optionReleased:
        m_elementSnapHeld = false;
        break;
    }
    if (elementSnapEngaged() != before) {
        broadcastElementSnap();
    }
}

void OverlayController::broadcastElementSnap()
{
    const bool engaged = elementSnapEngaged();
    for (OverlayPanel* p : panels()) {
        OverlayRootView* view = p->rootView();
        // Covers that already agree are skipped, which spares them a new trace and redraw.
        if (view->sharedElementSnapEngaged == engaged) {
            continue;
        }
        view->sharedElementSnapEngaged = engaged;
        // The target under a resting pointer may differ under the new setting, so it is traced
        // again without waiting for a move. The flag has to be set first.
        view->traceHover(view->cursorLocation ? std::optional(view->toGlobal(*view->cursorLocation)) : std::nullopt);
        view->refreshChrome();
    }
}

void OverlayController::beginSelection(OverlayPanel* panel)
{
    for (OverlayPanel* p : panels()) {
        if (p == panel) {
            continue;
        }
        // There is one selection across all covers: starting one here clears those on the others,
        // along with any gesture waiting there.
        p->rootView()->session.clearSelection();
        p->rootView()->pendingCoverGesture.reset();
        p->rootView()->refreshChrome();
    }
    if (!panel->isKey()) {
        makeKey(panel);
    }
}

void OverlayController::claimKey(OverlayPanel* panel)
{
    for (OverlayPanel* p : panels()) {
        const OverlayPhase phase = p->rootView()->session.phase();
        // A cover with a drag or a selection keeps the keyboard. With a selection on cover 0, a
        // claim from cover 1 is ignored, while cover 0 may still take the keyboard back.
        if (phase == OverlayPhase::dragging || phase == OverlayPhase::selected) {
            if (p == panel && !panel->isKey()) {
                makeKey(panel);
            }
            return;
        }
    }
    if (!panel->isKey()) {
        makeKey(panel);
    }
}

void OverlayController::refreshAudioControls()
{
    if (!audioControlsProvider || !m_isActive) {
        return;
    }
    const std::optional<ModeBarAudioControls> controls = audioControlsProvider();
    if (!controls) {
        return;
    }
    for (OverlayPanel* p : panels()) {
        ModeBarView* bar = p->rootView()->modeBar();
        // A bar built without audio segments stays without them, and a bar whose controls are
        // unchanged is not laid out again.
        if (bar->audio && *bar->audio != *controls) {
            bar->audio = *controls;
            bar->refreshAudio();
        }
    }
}

} // namespace Kestrune
