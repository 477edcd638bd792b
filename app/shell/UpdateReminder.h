#pragma once

#include "platform/updates/SoftwareUpdater.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

namespace Kestrune {

// Turns the updater's callbacks into three pieces of state (an update is available, its version,
// a check the user started is running) and tells whoever observes it: the tray item's badge and
// update row, and the settings window. Scheduled checks never interrupt the user; a check the user
// starts is held by a 90-second belt so that "Checking" cannot hang. Main thread only.
class UpdateReminder final : public QObject, public KestrunePlatform::SoftwareUpdater::Delegate {
    Q_OBJECT

public:
    // Starts a one-shot wait of the given length that calls `fire` at its end; deleting the
    // returned object cancels it. The default is a precise QTimer (a monotonic clock).
    using Timer = std::function<QObject*(std::chrono::milliseconds, std::function<void()> fire)>;

    static constexpr std::chrono::seconds checkingBeltLength{90};

    explicit UpdateReminder(Timer timer = {});
    ~UpdateReminder() override;

    static UpdateReminder& shared();

    struct Observation {
        QPointer<QObject> owner;
        std::function<void()> action;
    };

    // Registers an action run after every change while the owner lives. It is not run now.
    void observe(QObject* owner, std::function<void()> action);
    // The one way the state changes; observers are told only when something changed.
    void setState(bool available, const std::optional<QString>& version, bool checking);
    // Starts, or restarts, the 90-second belt of a user check.
    void armCheckingBelt();

    bool updateAvailable() const { return m_updateAvailable; }
    const std::optional<QString>& availableVersion() const { return m_availableVersion; }
    bool checking() const { return m_checking; }
    bool beltArmed() const { return !m_checkingBelt.isNull(); }

    // Delegate callbacks of the updater.
    void updaterDidFinishUpdateCycle(std::optional<int> errorCode) override;
    void updaterDidAbort(int errorCode) override;
    void updaterDidNotFindUpdate(int errorCode) override;
    void willHandleShowingUpdate(bool handleShowing, const QString& displayVersion, bool userInitiated) override;
    void didReceiveAttention() override;
    void willFinishUpdateSession() override;
    bool supportsGentleScheduledUpdateReminders() const override { return true; }
    bool shouldHandleShowingScheduledUpdate(bool) const override { return false; }

private:
    void dropDeadObservations();
    void cancelBelt();
    void settleChecking() { setState(m_updateAvailable, m_availableVersion, false); }

    std::vector<Observation> m_observations;
    bool m_updateAvailable = false;
    std::optional<QString> m_availableVersion;
    bool m_checking = false;
    QPointer<QObject> m_checkingBelt;
    quint64 m_beltGeneration = 0;
    Timer m_timer;
};

// The process's updater, created and started on first use with the shared reminder as its
// delegate.
KestrunePlatform::SoftwareUpdater& updaterController();

// A check the user asked for: unless an update is already known, the reminder shows it checking
// (with its belt), then the updater checks.
void requestUserUpdateCheck();

} // namespace Kestrune
