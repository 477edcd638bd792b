// The overlay on the fixture's display: covers frozen before they go up, the keyboard taken and
// let go, dismissal, refusal, mode switches and the hand-off of outcomes with the gate.
#include "app/capture/CaptureGate.h"
#include "app/overlay/OverlayController.h"
#include "app/overlay/OverlayPanel.h"
#include "platform/log/SystemLog.h"
#include "platform/x11/PrimaryButtonGrab.h"
#include "tests/support/TestWindow.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCursor>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWindow>

using namespace Kestrune;
using KestruneKit::OverlayMode;
using KestruneKit::OverlayOutcome;
using KestruneTest::TestWindow;
using KestruneTest::waitUntil;

namespace {

// Runs a real OverlayController against an X display and checks the covers, the keyboard grab, the
// capture gate and the log lines it leaves. A test first claims the gate and calls present(),
// waits for presentationSettled, then drives the covers with events or ends them with dismiss().
// The claim passes to the controller with present() and on to onOutcome with the result, so
// whoever receives the outcome has to release it. The gate is shared by the whole process, which
// is why tear-down frees it for the next test.
class OverlayControllerX11Test : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A known pointer position decides which cover gets the keyboard; the first test looks for
        // (300, 300) in the key cover's bounds.
        QCursor::setPos(300, 300);
        controller = std::make_unique<OverlayController>();
        controller->onOutcome = [this](const OverlayOutcome& outcome, const OverlayContext& context) {
            outcomes.emplace_back(outcome, context);
            // The router owns the claim from here.
            CaptureGate::release();
        };
    }
    void TearDown() override
    {
        // Never leave a cover with the keyboard behind.
        controller->dismiss();
        // The controller goes before the events are processed, so what its end leaves in the queue
        // is handled now and not during the next test.
        controller.reset();
        QApplication::processEvents();
        // A claim left over from a failed test would make the next claim() fail, so the gate is
        // released until it reports itself free.
        while (CaptureGate::isBusy()) {
            CaptureGate::release();
        }
    }

    // Returns true only if the gate was free, present() accepted the call and the overlay settled
    // within ten seconds. The claim comes first because present() takes over one that its caller
    // already holds.
    bool presentAndSettle(OverlayMode mode, OverlayIntent intent = OverlayIntent::capture)
    {
        if (!CaptureGate::claim()) {
            return false;
        }
        bool settled = false;
        // Connected before present() is called, so a signal sent during the call is not missed. It
        // is disconnected below because the handler refers to a local variable.
        auto connection = QObject::connect(controller.get(), &OverlayController::presentationSettled,
                                           [&] { settled = true; });
        const bool presented = controller->present(mode, intent);
        const bool done = waitUntil([&] { return settled; }, 10000);
        QObject::disconnect(connection);
        return presented && done;
    }

    // Sends the key straight to the root view, past the X server and the keyboard grab; the Escape
    // test uses xdotool where that route matters.
    void key(OverlayPanel* panel, int code, const QString& text = {})
    {
        QKeyEvent event(QEvent::KeyPress, code, Qt::NoModifier, text);
        QApplication::sendEvent(panel->rootView(), &event);
    }

    std::unique_ptr<OverlayController> controller;
    std::vector<std::pair<OverlayOutcome, OverlayContext>> outcomes;
    KestrunePlatform::SystemLog::Capture log;
};

TEST_F(OverlayControllerX11Test, EveryDisplayIsFrozenBeforeItsCoverGoesUp)
{
    TestWindow helper({QRect(100, 100, 400, 300), 0x00ff00});
    ASSERT_NE(helper.id(), 0u);
    ASSERT_TRUE(presentAndSettle(OverlayMode::area));
    EXPECT_TRUE(log.contains(QStringLiteral("Kestrune overlay: present mode area")));
    // Nothing was pressed while the screens froze: the first cover ends the tap.
    EXPECT_TRUE(log.contains(QStringLiteral("Kestrune overlay: trigger tap released (first install, nothing recorded)")));
    EXPECT_FALSE(log.contains(QStringLiteral("Kestrune overlay: trigger tap refused, panel-first delivery only")));
    const QList<OverlayPanel*> panels = controller->panels();
    // Each monitor of the fixture gets a cover, and each cover a frozen image of its own.
    ASSERT_EQ(panels.size(), KestruneTest::fixtureMonitors());
    ASSERT_TRUE(controller->context());
    EXPECT_EQ(controller->context()->frozenBackdrops.size(), panels.size());
    for (OverlayPanel* panel : panels) {
        EXPECT_TRUE(panel->isVisible());
        ASSERT_TRUE(panel->rootView()->backdrop);
    }
    // The cover under the pointer has the keyboard; the frozen image shows the helper, not a cover.
    ASSERT_NE(controller->keyPanel(), nullptr);
    EXPECT_TRUE(controller->keyPanel()->displayBounds.contains(QPoint(300, 300)));
    const QImage frozen = controller->context()->frozenBackdrops.value(0);
    // The point lies inside the helper, which spans 100 to 500 across and 100 to 400 down. Green
    // here means that the screen was read before a cover hid it.
    EXPECT_EQ(frozen.pixelColor(250, 250), QColor(0, 255, 0));
    const QStringList lines = log.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const QString& l) {
        return l.startsWith(QStringLiteral("Kestrune overlay: cover ")) && l.contains(QStringLiteral("ms, interactive "));
    }));

    // A change on screen after the freeze does not reach the frozen image.
    ASSERT_TRUE(helper.setColor(0x0000ff));
    // The helper is blue on screen by now, yet the stored image still has to give the green from
    // the time of the freeze.
    EXPECT_EQ(controller->context()->frozenBackdrops.value(0).pixelColor(250, 250), QColor(0, 255, 0));

    // A second present is refused and leaves the overlay's claim alone.
    EXPECT_FALSE(controller->present(OverlayMode::window, OverlayIntent::capture));
    EXPECT_TRUE(log.contains(QStringLiteral("Kestrune overlay: ignored present, overlay already active")));
    // If the refused call released the gate, another capture could start while the covers are
    // still up.
    EXPECT_TRUE(controller->holdsGate());
    EXPECT_TRUE(CaptureGate::isBusy());
}

TEST_F(OverlayControllerX11Test, AnotherWindowOfOursStaysOnScreenAndInTheFrozenImage)
{
    // Not a corner card: something the user may mean to capture, like any other window.
    QWidget window(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint);
    // The window covers 600 to 800 across and 500 to 620 down, so the pixel read at the end, (700,
    // 560), is its exact middle.
    window.setGeometry(600, 500, 200, 120);
    QPalette fill = window.palette();
    fill.setColor(QPalette::Window, QColor(0xc0, 0x30, 0x90));
    window.setPalette(fill);
    window.setAutoFillBackground(true);
    window.show();
    ASSERT_TRUE(waitUntil([&] { return window.windowHandle() && window.windowHandle()->isExposed(); }));
    // A condition that never comes true turns the wait into a pause of 200 ms; exposure alone does
    // not prove that the fill has reached the screen.
    waitUntil([] { return false; }, 200); // painted

    bool hiddenDuringFreeze = false;
    auto watch = QObject::connect(controller.get(), &OverlayController::presentationSettled, [&] {
        hiddenDuringFreeze = hiddenDuringFreeze || !window.isVisible();
    });
    ASSERT_TRUE(presentAndSettle(OverlayMode::area));
    QObject::disconnect(watch);
    EXPECT_FALSE(hiddenDuringFreeze);
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(controller->context()->frozenBackdrops.value(0).pixelColor(700, 560), QColor(0xc0, 0x30, 0x90));
}

TEST_F(OverlayControllerX11Test, EscapeHandsCancelledAndTheClaimToTheRouterAfterTheCoversGo)
{
    ASSERT_TRUE(presentAndSettle(OverlayMode::area));
    OverlayPanel* keyCover = controller->keyPanel();
    ASSERT_NE(keyCover, nullptr);
    bool coversGoneFirst = false;
    // Replaces the fixture's handler in order to look at the controller at the moment of the
    // hand-off. By then the covers have to be gone, while the gate is still claimed and now
    // belongs to this handler.
    controller->onOutcome = [&](const OverlayOutcome& outcome, const OverlayContext&) {
        coversGoneFirst = !controller->isActive() && controller->panels().isEmpty();
        outcomes.emplace_back(outcome, OverlayContext{});
        EXPECT_TRUE(CaptureGate::isBusy()) << "the claim passed, not released";
        CaptureGate::release();
    };
    // Through the X server, as the user presses it: the covers' keyboard grab must bring it to the
    // view that reads keys.
    ASSERT_TRUE(KestruneTest::xdotool({"key", "Escape"}));
    ASSERT_TRUE(waitUntil([&] { return !outcomes.empty(); }));
    // Checked again after the wait, which ends as soon as there is one outcome: a single Escape
    // must not be reported by several covers.
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].first, OverlayOutcome::cancelled());
    EXPECT_TRUE(coversGoneFirst);
    EXPECT_TRUE(log.contains(QStringLiteral("Kestrune overlay: dismiss")));
    EXPECT_FALSE(CaptureGate::isBusy());
    EXPECT_EQ(QWidget::keyboardGrabber(), nullptr);
}

TEST_F(OverlayControllerX11Test, DismissWithoutARouterReleasesTheGateOnceAndOnlyOnce)
{
    // With nobody to pass the claim to, the controller has to release the gate itself.
    controller->onOutcome = nullptr;
    ASSERT_TRUE(presentAndSettle(OverlayMode::window));
    const int generation = controller->generation();
    controller->dismiss();
    controller->dismiss();
    // The second dismiss() finds nothing to end. If the generation was 1, it is 2 afterwards and
    // not 3, and the log holds a single line.
    EXPECT_EQ(controller->generation(), generation + 1);
    EXPECT_EQ(log.lines().count(QStringLiteral("Kestrune overlay: dismiss")), 1);
    EXPECT_FALSE(CaptureGate::isBusy());
    EXPECT_FALSE(controller->holdsGate());
}

TEST_F(OverlayControllerX11Test, AtTheQuitTheCoversGoWithTheirGrabsAndNoPresentationComesBack)
{
    controller->onOutcome = nullptr;
    ASSERT_TRUE(presentAndSettle(OverlayMode::area));
    // Makes sure that a grab really exists first; otherwise finding none after endForQuit() would
    // prove nothing.
    ASSERT_NE(QWidget::keyboardGrabber(), nullptr);
    controller->endForQuit();
    EXPECT_FALSE(controller->isActive());
    EXPECT_TRUE(controller->panels().isEmpty());
    EXPECT_EQ(QWidget::keyboardGrabber(), nullptr);
    EXPECT_EQ(controller->triggerTap(), nullptr);
    EXPECT_FALSE(CaptureGate::isBusy());

    // Asked again during the quit (a countdown ending, the card's row): the claim is taken over
    // and given back, and nothing is grabbed.
    ASSERT_TRUE(CaptureGate::claim());
    // True although no cover appears: the result says that the claim was taken over, so the caller
    // must not release it too. A present() refused because an overlay is already active returns
    // false instead.
    EXPECT_TRUE(controller->present(OverlayMode::area, OverlayIntent::capture));
    EXPECT_FALSE(controller->isActive());
    EXPECT_TRUE(controller->panels().isEmpty());
    EXPECT_EQ(controller->triggerTap(), nullptr);
    EXPECT_FALSE(CaptureGate::isBusy());
    EXPECT_TRUE(log.contains(QStringLiteral("Kestrune overlay: ignored present, quitting")));
}

TEST_F(OverlayControllerX11Test, AModeLetterSwitchesEveryCoverAndADragYieldsTheRegion)
{
    ASSERT_TRUE(presentAndSettle(OverlayMode::window));
    OverlayPanel* keyCover = controller->keyPanel();
    ASSERT_NE(keyCover, nullptr);
    // Only the key cover gets the letter, but the loop below expects the new mode in each cover's
    // session and mode bar.
    key(keyCover, Qt::Key_A, QStringLiteral("a"));
    EXPECT_TRUE(log.contains(QStringLiteral("Kestrune overlay: mode -> area")));
    for (OverlayPanel* p : controller->panels()) {
        EXPECT_EQ(p->rootView()->session.mode(), OverlayMode::area);
        EXPECT_EQ(p->rootView()->modeBar()->activeMode(), OverlayMode::area);
    }
    OverlayRootView* view = keyCover->rootView();
    // A move carries no button of its own and names the held ones in buttons; a release has the
    // left button as its cause and nothing held any more.
    const auto send = [view](QEvent::Type type, QPointF at, Qt::MouseButtons buttons) {
        QMouseEvent event(type, at, view->mapToGlobal(at), type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton,
                          buttons, Qt::NoModifier);
        QApplication::sendEvent(view, &event);
    };
    send(QEvent::MouseButtonPress, {100, 100}, Qt::LeftButton);
    send(QEvent::MouseMove, {200, 200}, Qt::LeftButton);
    send(QEvent::MouseMove, {400, 300}, Qt::LeftButton);
    send(QEvent::MouseButtonRelease, {400, 300}, Qt::NoButton);
    ASSERT_EQ(outcomes.size(), 1u);
    // From (100, 100) to (400, 300) the region is 400 - 100 = 300 wide and 300 - 100 = 200 high.
    EXPECT_EQ(outcomes[0].first, OverlayOutcome::captureRegion(QRectF(100, 100, 300, 200)));
    EXPECT_EQ(outcomes[0].second.intent, OverlayIntent::capture);
    // The covers are gone by the time an outcome is handled, so the frozen images and the displays
    // have to travel with it in the context.
    EXPECT_FALSE(outcomes[0].second.frozenBackdrops.isEmpty());
    EXPECT_FALSE(outcomes[0].second.displays.isEmpty());
}

} // namespace

TEST_F(OverlayControllerX11Test, AButtonAnotherClientGrabsLeavesTheCoversAlone)
{
    // Another client holds the primary button on the root window: the server refuses a second grab.
    auto other = KestrunePlatform::PrimaryButtonGrab::create([](const KestrunePlatform::PrimaryButtonGrab::Event&) {
        return false;
    });
    // The grab lasts as long as this object, so it has to stay in scope until the overlay has
    // tried for its own.
    ASSERT_TRUE(other);
    ASSERT_TRUE(presentAndSettle(OverlayMode::area));
    EXPECT_TRUE(log.contains(QStringLiteral("Kestrune overlay: trigger tap refused, panel-first delivery only")));
    EXPECT_EQ(controller->triggerTap(), nullptr);
    EXPECT_EQ(controller->panels().size(), KestruneTest::fixtureMonitors());
    controller->dismiss();
    // Since no tap was ever taken, dismissing must not log a release.
    EXPECT_EQ(log.lines().filter(QStringLiteral("trigger tap released")).size(), 0);
}
