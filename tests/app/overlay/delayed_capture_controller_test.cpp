/*
 * Drives the delayed capture's countdown by hand: a manual clock and a fake Escape monitor are
 * injected, and the tests call tick() themselves. A trigger claims the capture gate, shows the
 * panel and counts down; at zero the panel goes away and onFire is asked to take over the claim.
 * The gate is shared by the whole process, so each test has to leave it free for the next. The
 * last two tests check the panel and its plate without a controller.
 */
#include "app/capture/CaptureGate.h"
#include "app/overlay/DelayedCaptureController.h"
#include "tests/app/common/PreferencesFixture.h"

#include <QApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>
#include <QWidget>

#include <map>

using Kestrune::CountdownHUDPanel;
using Kestrune::DelayedCaptureController;
namespace CaptureGate = Kestrune::CaptureGate;

namespace {

// The global Escape monitor, pressed by the test.
class FakeEscapeMonitor final : public KestrunePlatform::EscapeKeyMonitor {
public:
    FakeEscapeMonitor()
        : EscapeKeyMonitor(nullptr)
    {
    }
    void press() { emit escapePressed(); }
};

// Records what the successor sees at the moment of the hand-off, since the order of closing the
// panel and passing on the claim can't be read from the state afterwards.
class DelayedCaptureTest : public PreferencesFixture {
protected:
    void SetUp() override
    {
        PreferencesFixture::SetUp();
        ASSERT_FALSE(CaptureGate::isBusy());
        // Stands in for the overlay. Returning true takes over the claim, and the controller no
        // longer releases it; returning false leaves the release to the controller.
        controller.onFire = [this] {
            ++fired;
            gateBusyAtFire = CaptureGate::isBusy();
            hudAtFire = controller.hud() != nullptr;
            return accept;
        };
    }

    void TearDown() override
    {
        // Cancelling comes first, so that a countdown still armed gives up its own claim. What is
        // held after that was handed over by a firing, and nobody else in the test would release
        // it.
        controller.cancel();
        if (CaptureGate::isBusy()) {
            CaptureGate::release();
        }
        PreferencesFixture::TearDown();
    }

    // Ticks every 0.1 s of the manual clock for `seconds`, noting what the plate shows. The clock is
    // worked out from the tick count, so no rounding error builds up.
    void run(double seconds)
    {
        // Adding 0.5 rounds to the nearest tick, as a product of a decimal fraction and 10 may
        // land just below the whole number and lose a tick.
        for (int i = 0; i < static_cast<int>(seconds * 10 + 0.5); ++i) {
            // The tick count goes on across calls, so run(2.9) followed by run(0.2) ends at tick
            // 31. The clock is set anew from start, so time a test added to it directly is
            // overwritten here.
            now = start + ++ticks / 10.0;
            controller.tick();
            // The panel is gone once the countdown fires or is cancelled, so the firing tick is
            // not counted.
            if (controller.hud()) {
                ++shown[controller.hud()->plate()->secondsRemaining()];
            }
        }
    }

    QString capture(const QString& line) const { return QStringLiteral("Kestrune capture: ") + line; }

    const double start = 5000.25;
    double now = start;
    int ticks = 0;
    // Borrowed: the monitor belongs to the side that received it from the factory and goes away
    // when the panel is dismissed, so it may be used only while a countdown is armed.
    FakeEscapeMonitor* monitor = nullptr;
    bool withMonitor = true;
    // Both callbacks read the fixture's members when they are called, so a test can move the clock
    // at any time and withhold the monitor up to the trigger.
    DelayedCaptureController controller{[this] { return now; },
                                        [this]() -> std::unique_ptr<KestrunePlatform::EscapeKeyMonitor> {
                                            if (!withMonitor) {
                                                return nullptr;
                                            }
                                            auto made = std::make_unique<FakeEscapeMonitor>();
                                            monitor = made.get();
                                            return made;
                                        }};
    bool accept = true;
    int fired = 0;
    // This flag and the next start at the value the tests don't expect, so a firing that never
    // happened can't pass for a good one.
    bool gateBusyAtFire = false;
    bool hudAtFire = true;
    std::map<qint64, int> shown;
};

} // namespace

TEST_F(DelayedCaptureTest, CountsThreeTwoOneAboutASecondEachThenHandsTheClaimToTheOverlay)
{
    controller.trigger();
    ASSERT_TRUE(controller.isArmed());
    ASSERT_NE(controller.hud(), nullptr);
    EXPECT_TRUE(controller.hud()->isVisible());
    EXPECT_EQ(controller.hud()->plate()->secondsRemaining(), 3);
    EXPECT_EQ(controller.hud()->plate()->cancelHint(), QStringLiteral("ESC TO CANCEL"));
    EXPECT_TRUE(controller.timerRunning());
    EXPECT_TRUE(CaptureGate::isBusy());
    EXPECT_EQ(logCount(capture("delayed capture armed for 3s")), 1);

    // Ticks 1 to 29 leave 2.9 down to 0.1 s. The plate rounds up, so 3 shows for 9 ticks (2.9 to
    // 2.1), 2 for 10 (2.0 to 1.1) and 1 for 10 (1.0 to 0.1). Tick 30 fires, and tick 31 shows that
    // it fires only once.
    run(2.9);
    EXPECT_EQ(fired, 0);
    run(0.2);
    EXPECT_EQ(fired, 1);
    EXPECT_TRUE(gateBusyAtFire) << "the claim is handed over, not dropped first";
    EXPECT_FALSE(hudAtFire) << "the panel is gone before the overlay opens";
    EXPECT_EQ((std::map<qint64, int>{{1, 10}, {2, 10}, {3, 9}}), shown) << "never 0";
    EXPECT_TRUE(CaptureGate::isBusy()) << "the overlay owns the claim now";
    EXPECT_FALSE(controller.holdsGate());
    EXPECT_FALSE(controller.isArmed());
    EXPECT_FALSE(controller.timerRunning());
    EXPECT_EQ(logCount(capture("delayed capture firing")), 1);
}

TEST_F(DelayedCaptureTest, ALateTimerShowsTheSecondTheClockSays)
{
    // The setting has to be written before the trigger, which starts the countdown with it.
    writeSettings({{"delayedCaptureSeconds", 5}});
    controller.trigger();
    ASSERT_EQ(controller.hud()->plate()->secondsRemaining(), 5);
    // 5 - 3.4 leaves 1.6 s, shown as 2: the number follows the clock and skips 4 and 3 rather than
    // dropping by one each tick. Another 2.0 s goes past the end, and the late tick still fires.
    now += 3.4;
    controller.tick();
    EXPECT_EQ(controller.hud()->plate()->secondsRemaining(), 2);
    now += 2.0;
    controller.tick();
    EXPECT_EQ(fired, 1);
}

TEST_F(DelayedCaptureTest, TriggeringAgainCancelsWithBothLinesAndFreesTheGate)
{
    controller.trigger();
    // The cancel may delete the panel or only dismiss it; the guarded pointer lets the check below
    // accept both.
    QPointer<CountdownHUDPanel> hud = controller.hud();
    run(1.0);
    controller.trigger();
    EXPECT_FALSE(controller.isArmed());
    EXPECT_FALSE(CaptureGate::isBusy());
    EXPECT_TRUE(!hud || hud->dismissed());
    EXPECT_FALSE(controller.timerRunning());
    const QStringList lines = m_log.lines().filter(QStringLiteral("delayed capture cancelled"));
    EXPECT_EQ(lines, (QStringList{capture("delayed capture cancelled by re-trigger"), capture("delayed capture cancelled")}));
    // This takes the clock to 4 s after the first trigger, past the moment at which the cancelled
    // countdown would have fired.
    run(3.0);
    EXPECT_EQ(fired, 0);
}

TEST_F(DelayedCaptureTest, EscapeInAnotherApplicationCancels)
{
    controller.trigger();
    ASSERT_NE(monitor, nullptr);
    monitor->press();
    EXPECT_FALSE(controller.isArmed());
    EXPECT_FALSE(CaptureGate::isBusy());
    EXPECT_EQ(logCount(capture("delayed capture cancelled")), 1);
    EXPECT_EQ(logCount(capture("delayed capture cancelled by re-trigger")), 0);
}

TEST_F(DelayedCaptureTest, EscapeInThisApplicationCancelsAndGoesNoFurther)
{
    // Counts the keys that get through to an ordinary window, to show that Escape is swallowed
    // while the countdown is armed and other keys pass untouched.
    struct KeyCounter : QWidget {
        int escapes = 0;
        int others = 0;
        void keyPressEvent(QKeyEvent* event) override { ++(event->key() == Qt::Key_Escape ? escapes : others); }
    } window;
    controller.trigger();
    QKeyEvent other(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, QStringLiteral("a"));
    QApplication::sendEvent(&window, &other);
    EXPECT_TRUE(controller.isArmed());
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(&window, &escape);
    EXPECT_FALSE(controller.isArmed());
    EXPECT_EQ(window.escapes, 0);
    EXPECT_EQ(window.others, 1);
    // The panel listens no more: a later Escape reaches the window.
    QApplication::sendEvent(&window, &escape);
    EXPECT_EQ(window.escapes, 1);
}

TEST_F(DelayedCaptureTest, ABusyGateShowsNothing)
{
    // This claim belongs to somebody else, so the trigger must neither arm nor release it.
    ASSERT_TRUE(CaptureGate::claim());
    controller.trigger();
    EXPECT_FALSE(controller.isArmed());
    EXPECT_EQ(controller.hud(), nullptr);
    EXPECT_EQ(logCount(capture("gate busy, ignored")), 1);
    EXPECT_EQ(logCount(capture("delayed capture armed for 3s")), 0);
    CaptureGate::release();
}

TEST_F(DelayedCaptureTest, ARefusedHandOffReleasesTheGate)
{
    accept = false;
    controller.trigger();
    // The thirtieth tick fires. The refused claim must not stay behind, or every later capture
    // would find the gate busy.
    run(3.0);
    EXPECT_EQ(fired, 1);
    EXPECT_FALSE(CaptureGate::isBusy());
    EXPECT_EQ(logCount(capture("handoff refused by successor, releasing")), 1);
}

TEST_F(DelayedCaptureTest, FiringWithoutAClaimClaimsAnewOrStaysQuiet)
{
    // Nobody holds the gate: the overlay opens on a claim of its own.
    controller.fire();
    // The missing claim is only logged; the firing then takes a claim of its own before calling
    // onFire, which is why the gate is busy there.
    EXPECT_EQ(logCount(capture("handoff with no claim held, ignored")), 1);
    EXPECT_EQ(fired, 1);
    EXPECT_TRUE(gateBusyAtFire);
    CaptureGate::release();

    // Someone else holds it: their claim is not taken from them.
    ASSERT_TRUE(CaptureGate::claim());
    controller.fire();
    EXPECT_EQ(fired, 1);
    EXPECT_TRUE(CaptureGate::isBusy());
    CaptureGate::release();
}

TEST_F(DelayedCaptureTest, WithoutAGlobalMonitorTheHintSaysTriggerAgain)
{
    // The factory now returns null, so Escape pressed in another application can't be heard. The
    // hint must not promise it and names the second trigger instead.
    withMonitor = false;
    controller.trigger();
    ASSERT_NE(controller.hud(), nullptr);
    EXPECT_EQ(controller.hud()->plate()->cancelHint(), QStringLiteral("TRIGGER AGAIN TO CANCEL"));
}

TEST(CountdownHUDPanel, SitsAtTheTopCentreOfTheScreenAndDismissesOnce)
{
    auto monitor = std::make_unique<FakeEscapeMonitor>();
    // The panel takes ownership of the monitor in the next line; this pointer turns null when the
    // panel destroys it.
    QPointer<FakeEscapeMonitor> watched(monitor.get());
    CountdownHUDPanel panel(3, true, std::move(monitor));
    int cancels = 0;
    panel.onCancel = [&] { ++cancels; };
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_EQ(panel.width(), 200);
    // Centred within the available area, not the full screen: an area 1920 wide starting at 0
    // gives x = 860.
    EXPECT_EQ(panel.x(), area.x() + (area.width() - 200) / 2);
    EXPECT_EQ(panel.y(), area.y() + 16);
    EXPECT_TRUE(panel.testAttribute(Qt::WA_ShowWithoutActivating));
    EXPECT_TRUE(panel.windowFlags() & Qt::X11BypassWindowManagerHint);

    panel.show();
    EXPECT_TRUE(panel.monitorsInstalled());
    watched->press();
    EXPECT_EQ(cancels, 1);
    panel.dismiss();
    EXPECT_TRUE(panel.dismissed());
    EXPECT_FALSE(panel.isVisible());
    EXPECT_FALSE(panel.monitorsInstalled());
    EXPECT_TRUE(watched.isNull()) << "the global monitor is removed at dismissal";
    // A second dismissal has to be harmless, with the monitor already gone.
    panel.dismiss();
    EXPECT_TRUE(panel.dismissed());
}

TEST(CountdownPlateView, KeepsItsHeightWhateverTheNumber)
{
    Kestrune::CountdownPlateView plate(10, QStringLiteral("ESC TO CANCEL"));
    // Measured with two digits on the plate, then compared after the change to one, so the panel
    // doesn't jump while counting from 10 to 9.
    const QSize size = plate.size();
    plate.setSecondsRemaining(1);
    EXPECT_EQ(plate.size(), size);
    EXPECT_EQ(size.width(), 200);
    EXPECT_GT(size.height(), 12 + 8 + 26 + 8 + 12);
    // It draws the dark plate, not a blank.
    const QImage image = plate.grab().toImage();
    EXPECT_EQ(image.pixelColor(size.width() / 2, 4).rgb(), Kestrune::InstrumentTheme::plate.rgb());
}
