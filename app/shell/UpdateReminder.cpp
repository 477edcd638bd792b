/*
 * Keeps what is known of updates (one available, its version, a check running) and tells the
 * registered observers when any of the three changes. The updater's callbacks arrive here and
 * either set a new state or settle the running check. A check the user starts marks the state as
 * checking, arms a timer called the belt, and only then asks the updater, so that a check without
 * a report does not show as running for ever.
 */
#include "app/shell/UpdateReminder.h"

#include "app/capture/CaptureFailure.h"
#include "platform/log/SystemLog.h"

#include <QTimer>

#include <algorithm>

namespace Kestrune {
namespace {

// The timer has no parent: whoever receives it must delete it, which cancelBelt() does.
QObject* preciseTimer(std::chrono::milliseconds length, std::function<void()> fire)
{
    auto* timer = new QTimer;
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer, &QTimer::timeout, timer, [fire = std::move(fire)] { fire(); });
    timer->start(length);
    return timer;
}

void log(const QString& message)
{
    KestrunePlatform::SystemLog::write(u"updates", message);
}

} // namespace

// An empty `timer` selects preciseTimer; any other decides itself when the belt's end runs.
UpdateReminder::UpdateReminder(Timer timer)
    : m_timer(timer ? std::move(timer) : Timer(preciseTimer))
{
}

UpdateReminder::~UpdateReminder()
{
    cancelBelt();
}

UpdateReminder& UpdateReminder::shared()
{
    static auto* reminder = new UpdateReminder;
    return *reminder;
}

void UpdateReminder::observe(QObject* owner, std::function<void()> action)
{
    // The action is not called on registering; it hears only of later changes, and only while its
    // owner lives.
    dropDeadObservations();
    m_observations.push_back({owner, std::move(action)});
}

void UpdateReminder::setState(bool available, const std::optional<QString>& version, bool checking)
{
    // Comes before the test for equal values, so a report that changes nothing still ends the
    // belt.
    if (!checking) {
        cancelBelt();
    }
    if (available == m_updateAvailable && version == m_availableVersion && checking == m_checking) {
        return;
    }
    m_updateAvailable = available;
    m_availableVersion = version;
    m_checking = checking;
    dropDeadObservations();
    // An action may register another observer; tell only those registered before the change.
    const std::vector<Observation> observations = m_observations;
    for (const Observation& observation : observations) {
        // Tested at each step, because an earlier action in this loop may have destroyed a later
        // owner.
        if (observation.owner) {
            observation.action();
        }
    }
}

void UpdateReminder::armCheckingBelt()
{
    cancelBelt();
    QPointer<UpdateReminder> self(this);
    // Read after cancelBelt() has raised it: from 4 it becomes 5 and the belt keeps 5. The next
    // cancel makes it 6, so a late end of this belt no longer matches.
    const quint64 generation = m_beltGeneration;
    QObject* belt = m_timer(checkingBeltLength, [self, generation] {
        // A cancelled or replaced belt, or a reminder that is gone, does nothing.
        if (!self || self->m_beltGeneration != generation) {
            return;
        }
        if (self->m_checking) {
            log(QStringLiteral("no report on the check after 90.0 seconds, Checking cleared"));
            self->settleChecking();
        }
        self->cancelBelt();
    });
    m_checkingBelt = belt;
}

void UpdateReminder::cancelBelt()
{
    ++m_beltGeneration;
    if (m_checkingBelt) {
        // Later, not at once: the belt may be the one whose end is running now.
        m_checkingBelt->deleteLater();
    }
    m_checkingBelt.clear();
}

void UpdateReminder::dropDeadObservations()
{
    std::erase_if(m_observations, [](const Observation& observation) { return observation.owner.isNull(); });
}

void UpdateReminder::updaterDidFinishUpdateCycle(std::optional<int> errorCode)
{
    log(errorCode ? QStringLiteral("update cycle finished (code %1)").arg(*errorCode)
                  : QStringLiteral("update cycle finished"));
    settleChecking();
}

void UpdateReminder::updaterDidAbort(int)
{
    settleChecking();
}

void UpdateReminder::updaterDidNotFindUpdate(int)
{
    settleChecking();
}

void UpdateReminder::willHandleShowingUpdate(bool handleShowing, const QString& displayVersion, bool userInitiated)
{
    // The user is already following this check, so only the checking state ends and no reminder is
    // raised.
    if (userInitiated) {
        settleChecking();
        return;
    }
    if (handleShowing) {
        return;
    }
    log(QStringLiteral("gentle reminder on (version %1)").arg(displayVersion));
    setState(true, displayVersion, false);
}

void UpdateReminder::didReceiveAttention()
{
    log(QStringLiteral("reminder cleared (update flow has attention)"));
    setState(false, std::nullopt, false);
}

void UpdateReminder::willFinishUpdateSession()
{
    log(QStringLiteral("update session finished"));
    setState(false, std::nullopt, false);
}

namespace {

// The updater's answer to a check the user started, shown through the one alert path.
class UpdateResultAlerts final : public KestrunePlatform::SoftwareUpdater::UserDriver {
public:
    void showUpdateNotFound(const QString& reason) override
    {
        CaptureFailure{QStringLiteral("No update available"), reason}.report();
    }
};

} // namespace

KestrunePlatform::SoftwareUpdater& updaterController()
{
    static UpdateResultAlerts alerts;
    static auto* updater = KestrunePlatform::SoftwareUpdater::createSystem(UpdateReminder::shared(), &alerts).release();
    return *updater;
}

void requestUserUpdateCheck()
{
    UpdateReminder& reminder = UpdateReminder::shared();
    // With an update already known the state stays as it is, since setting it here would clear the
    // reminder; the updater is asked either way.
    if (!reminder.updateAvailable()) {
        KestrunePlatform::SystemLog::write(u"updates", QStringLiteral("user check started"));
        reminder.setState(false, std::nullopt, true);
        // Armed before the updater is called, so a report made during that call finds the belt and
        // cancels it.
        reminder.armCheckingBelt();
    }
    updaterController().checkForUpdates();
}

} // namespace Kestrune
