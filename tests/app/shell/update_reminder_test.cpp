#include "app/shell/UpdateReminder.h"

#include "platform/log/SystemLog.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

using namespace Kestrune;
using KestrunePlatform::SystemLog::Capture;

namespace {

// Waits that end only when the test says so.
struct ManualTimers {
    struct Wait {
        std::chrono::milliseconds length;
        std::function<void()> fire;
        QPointer<QObject> handle;
    };
    std::vector<Wait> waits;

    UpdateReminder::Timer timer()
    {
        return [this](std::chrono::milliseconds length, std::function<void()> fire) {
            auto* handle = new QObject;
            waits.push_back({length, std::move(fire), handle});
            return handle;
        };
    }
    // Ends the wait as a clock would, even when its handle was cancelled (a stale belt).
    void elapse(std::size_t index) { waits.at(index).fire(); }
};

const QString beltLine = QStringLiteral("Kestrune updates: no report on the check after 90.0 seconds, Checking cleared");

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
    EXPECT_EQ(order, (std::vector<int>{2, 3}));
}

TEST(UpdateReminderTest, ScheduledUpdateTheUpdaterWillNotShowBecomesAGentleReminder)
{
    Capture log;
    UpdateReminder reminder;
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
    EXPECT_EQ(log.lines(), (QStringList{QStringLiteral("Kestrune updates: update cycle finished (code 1001)"),
                                        QStringLiteral("Kestrune updates: update cycle finished")}));
}

TEST(UpdateReminderTest, SystemUpdaterChecksNothingAutomaticallyAndFindsNoUpdate)
{
    Capture log;
    UpdateReminder reminder;
    auto updater = KestrunePlatform::SoftwareUpdater::createSystem(reminder);
    EXPECT_FALSE(updater->automaticallyChecksForUpdates());
    startUserCheck(reminder);
    updater->checkForUpdates();
    QElapsedTimer timer;
    timer.start();
    while (reminder.checking() && timer.elapsed() < 2000) {
        QCoreApplication::processEvents();
    }
    EXPECT_FALSE(reminder.checking());
    EXPECT_FALSE(reminder.updateAvailable());
    EXPECT_TRUE(log.contains(QStringLiteral("Kestrune updates: update cycle finished (code 1001)")));
}
