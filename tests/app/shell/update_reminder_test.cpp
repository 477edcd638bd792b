/*
 * Tests the state an UpdateReminder holds (an update waiting, its version, a check in progress)
 * and the timed belt that ends a check which never reports back. Tests of the belt inject
 * ManualTimers, so its wait ends when the test calls elapse and nobody sits through ninety
 * seconds. The last two tests run an updater, first against a local reminder and a recording
 * driver, then through the settings window and the shared reminder, spinning the event loop until
 * the result arrives. Log lines are matched word for word, so rewording a message breaks these
 * tests.
 */
#include "app/shell/UpdateReminder.h"

#include "tests/app/common/PreferencesFixture.h"
#include "app/capture/CaptureFailure.h"
#include "app/capture/CaptureGate.h"
#include "app/common/InstrumentControls.h"
#include "app/common/MicrophoneDevice.h"
#include "app/settings/SettingsView.h"
#include "app/settings/SettingsWindowController.h"
#include "app/shell/SettingsWiring.h"
#include "platform/log/SystemLog.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMessageBox>

using namespace Kestrune;
using KestrunePlatform::SystemLog::Capture;

namespace {

// Waits that end only when the test says so.
struct ManualTimers {
    // One requested wait. Entries are never removed, so an index names the same wait for the whole
    // test, in the order the waits were asked for.
    struct Wait {
        std::chrono::milliseconds length;
        std::function<void()> fire;
        // Turns null if the handle is deleted elsewhere, so the record never dangles.
        QPointer<QObject> handle;
    };
    std::vector<Wait> waits;

    UpdateReminder::Timer timer()
    {
        // The returned function keeps a pointer to this object, so the ManualTimers must outlive
        // the reminder; the tests declare it first.
        return [this](std::chrono::milliseconds length, std::function<void()> fire) {
            // Made without a parent and tracked here only weakly, so its lifetime is up to whoever
            // receives it.
            auto* handle = new QObject;
            waits.push_back({length, std::move(fire), handle});
            return handle;
        };
    }
    // Ends the wait as a clock would, even when its handle was cancelled (a stale belt).
    void elapse(std::size_t index) { waits.at(index).fire(); }
};

const QString beltLine = QStringLiteral("Kestrune updates: no report on the check after 90.0 seconds, Checking cleared");

// What a check that finds no update tells the user.
const QString noUpdateTitle = QStringLiteral("No update available");
const QString noUpdateReason = QStringLiteral("Kestrune never updates itself, so a check finds no update. A newer "
                                              "version comes as a new build or package, installed the way this one was.");

// The updater's user interface in a test: what it was asked to show.
struct ShownResults : KestrunePlatform::SoftwareUpdater::UserDriver {
    QStringList reasons;
    void showUpdateNotFound(const QString& reason) override { reasons << reason; }
};

// Alerts answered at once, as a user who reads and closes them.
struct RecordedAlerts : CaptureFailure::AlertPresenter {
    QList<QPair<QString, QString>> shown;
    void runModal(QMessageBox& alert) override { shown.append({alert.text(), alert.informativeText()}); }
};

// Turns the event loop until the condition holds or about five seconds have passed. The condition
// is asked before the first turn, so one that already holds processes no events.
bool spinUntil(const std::function<bool()>& done)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < 5000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    // Asked once more, so a condition met during the last turn still counts; after a timeout this
    // gives false.
    return done();
}

// The state of a running user check: no update, checking on, belt armed. With ManualTimers, each
// call adds one entry to waits.
void startUserCheck(UpdateReminder& reminder)
{
    reminder.setState(false, std::nullopt, true);
    reminder.armCheckingBelt();
}

} // namespace

TEST(UpdateReminderTest, SameStateTwiceNotifiesOnce)
{
    UpdateReminder reminder;
    QObject owner;
    int calls = 0;
    reminder.observe(&owner, [&] { ++calls; });
    EXPECT_EQ(calls, 0);
    reminder.setState(true, QStringLiteral("2.1"), false);
    reminder.setState(true, QStringLiteral("2.1"), false);
    EXPECT_EQ(calls, 1);
    // Only the version changes here, from 2.1 to none, and that alone must notify again.
    reminder.setState(true, std::nullopt, false);
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(reminder.updateAvailable());
    EXPECT_EQ(reminder.availableVersion(), std::nullopt);
}

TEST(UpdateReminderTest, ObserverWhoseOwnerIsGoneIsNeverCalled)
{
    UpdateReminder reminder;
    auto owner = std::make_unique<QObject>();
    QObject survivor;
    std::vector<int> order;
    reminder.observe(owner.get(), [&] { order.push_back(1); });
    reminder.observe(&survivor, [&] { order.push_back(2); });
    reminder.observe(&survivor, [&] { order.push_back(3); });
    owner.reset();
    reminder.setState(false, std::nullopt, true);
    // The remaining observers run in the order they were added, and one owner may have several.
    EXPECT_EQ(order, (std::vector<int>{2, 3}));
}

TEST(UpdateReminderTest, ScheduledUpdateTheUpdaterWillNotShowBecomesAGentleReminder)
{
    Capture log;
    UpdateReminder reminder;
    // With true as the first argument the updater shows the update itself, so no reminder may
    // appear.
    reminder.willHandleShowingUpdate(true, QStringLiteral("3.0"), false);
    EXPECT_FALSE(reminder.updateAvailable());

    reminder.willHandleShowingUpdate(false, QStringLiteral("3.0"), false);
    EXPECT_TRUE(reminder.updateAvailable());
    EXPECT_EQ(reminder.availableVersion(), QStringLiteral("3.0"));
    EXPECT_TRUE(log.contains(QStringLiteral("Kestrune updates: gentle reminder on (version 3.0)")));

    reminder.didReceiveAttention();
    EXPECT_FALSE(reminder.updateAvailable());
    EXPECT_TRUE(log.contains(QStringLiteral("Kestrune updates: reminder cleared (update flow has attention)")));
}

TEST(UpdateReminderTest, UpdateFoundByAUserCheckOnlyClearsChecking)
{
    ManualTimers timers;
    UpdateReminder reminder(timers.timer());
    startUserCheck(reminder);
    // The same call as for the gentle reminder except for the last argument, which marks a check
    // the user asked for: no reminder is left behind.
    reminder.willHandleShowingUpdate(false, QStringLiteral("3.0"), true);
    EXPECT_FALSE(reminder.checking());
    EXPECT_FALSE(reminder.updateAvailable());
    EXPECT_FALSE(reminder.beltArmed());
}

TEST(UpdateReminderTest, BeltClearsACheckThatNeverReportsAfterNinetySeconds)
{
    Capture log;
    ManualTimers timers;
    UpdateReminder reminder(timers.timer());
    QObject owner;
    int calls = 0;
    reminder.observe(&owner, [&] { ++calls; });
    startUserCheck(reminder);
    ASSERT_EQ(timers.waits.size(), 1u);
    EXPECT_EQ(timers.waits[0].length, std::chrono::seconds(90));
    EXPECT_TRUE(reminder.checking());

    timers.elapse(0);
    EXPECT_FALSE(reminder.checking());
    // One call for the start of the check, one for the belt clearing it.
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(log.lines().count(beltLine), 1);
}

TEST(UpdateReminderTest, AnswerBeforeTheBeltCancelsIt)
{
    Capture log;
    ManualTimers timers;
    UpdateReminder reminder(timers.timer());
    startUserCheck(reminder);
    reminder.updaterDidNotFindUpdate(1001);
    EXPECT_FALSE(reminder.checking());
    EXPECT_FALSE(reminder.beltArmed());
    // A newer check is running when the stale belt's wait ends: it must stay checking.
    startUserCheck(reminder);
    timers.elapse(0);
    EXPECT_TRUE(reminder.checking());
    EXPECT_FALSE(log.contains(beltLine));
    // Re-arming replaces the belt: only the newest one acts.
    reminder.armCheckingBelt();
    // Wait 0 belongs to the answered check, wait 1 to the second check and wait 2 to the
    // re-arming.
    ASSERT_EQ(timers.waits.size(), 3u);
    timers.elapse(1);
    EXPECT_TRUE(reminder.checking());
    timers.elapse(2);
    EXPECT_FALSE(reminder.checking());
}

TEST(UpdateReminderTest, CycleFinishedLogsTheErrorCode)
{
    Capture log;
    UpdateReminder reminder;
    reminder.updaterDidFinishUpdateCycle(1001);
    reminder.updaterDidFinishUpdateCycle(std::nullopt);
    // Compares the whole log, so an extra line fails too. Without a code the parenthesis is left
    // out.
    EXPECT_EQ(log.lines(), (QStringList{QStringLiteral("Kestrune updates: update cycle finished (code 1001)"),
                                        QStringLiteral("Kestrune updates: update cycle finished")}));
}

TEST(UpdateReminderTest, SystemUpdaterChecksNothingAutomaticallyAndFindsNoUpdate)
{
    Capture log;
    UpdateReminder reminder;
    ShownResults shown;
    // Declared after the reminder and the driver it is given, so it is destroyed before them.
    auto updater = KestrunePlatform::SoftwareUpdater::createSystem(reminder, &shown);
    EXPECT_FALSE(updater->automaticallyChecksForUpdates());
    // Checking must be on before the updater runs, or the wait below would be satisfied at once
    // and prove nothing.
    startUserCheck(reminder);
    updater->checkForUpdates();
    EXPECT_TRUE(spinUntil([&] { return !reminder.checking(); }));
    EXPECT_FALSE(reminder.updateAvailable());
    EXPECT_TRUE(log.contains(QStringLiteral("Kestrune updates: update cycle finished (code 1001)")));
    EXPECT_EQ(shown.reasons, QStringList{noUpdateReason});
}

class UpdateCheckOnScreenTest : public PreferencesFixture {
protected:
    void SetUp() override
    {
        PreferencesFixture::SetUp();
        CaptureFailure::setAlertPresenter(&alerts);
        // The shared reminder outlives a single test, so whatever an earlier one left in it is
        // reset.
        UpdateReminder::shared().setState(false, std::nullopt, false);
        // No sound server in unit tests: a machine without inputs.
        MicrophoneDevice::setDiscoverer([] { return MicrophoneDiscovery{}; });
    }
    void TearDown() override
    {
        // The window closes, and the event loop turns once, while the replaced discoverer and
        // presenter are still in place.
        if (SettingsWindowController* controller = SettingsWindowController::current()) {
            controller->performClose();
            QCoreApplication::processEvents();
        }
        MicrophoneDevice::setDiscoverer({});
        // The presenter is a member of this fixture, so the pointer to it must be withdrawn before
        // the fixture is destroyed.
        CaptureFailure::setAlertPresenter(nullptr);
        if (CaptureGate::isBusy()) {
            CaptureGate::release();
        }
        PreferencesFixture::TearDown();
    }

    RecordedAlerts alerts;
};

TEST_F(UpdateCheckOnScreenTest, TheSettingsButtonShowsThatNoUpdateWasFound)
{
    wireSettingsWindow();
    SettingsWindowController::show();
    SettingsWindowController* controller = SettingsWindowController::current();
    ASSERT_NE(controller, nullptr);
    InstrumentButton* button = controller->view()->checkNowButton;
    ASSERT_NE(button, nullptr);
    ASSERT_TRUE(button->accessibilityPerformPress());
    ASSERT_TRUE(spinUntil([&] { return !alerts.shown.isEmpty(); }));
    EXPECT_EQ(alerts.shown, (QList<QPair<QString, QString>>{{noUpdateTitle, noUpdateReason}}));
    // Waited for separately, since the alert being recorded does not prove that checking has
    // already been cleared.
    EXPECT_TRUE(spinUntil([] { return !UpdateReminder::shared().checking(); }));
    EXPECT_TRUE(m_log.contains(QStringLiteral("Kestrune settings: manual update check requested")));
}
