#pragma once

#include <QObject>
#include <QPointer>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>

namespace Kestrune {

class StatusPopoverController;

// The application's spine after the entry point: wires the subsystems together when launching
// has finished, and at quit decides whether the process may end at once or must first wait, with
// fixed limits, for a recording being saved, exports being written and trims running. Main thread
// only; lives as long as the process.
class AppDelegate final : public QObject {
    Q_OBJECT

public:
    enum class TerminateReply { now, later };

    // How the quit's waits tell time and sleep: a monotonic clock and a sleep of a given length.
    // Tests give a clock whose sleep advances it.
    struct QuitClock {
        std::function<std::chrono::nanoseconds()> now;
        std::function<QCoro::Task<>(std::chrono::milliseconds)> sleep;
        static QuitClock steady();
    };

    static constexpr std::chrono::milliseconds quitPollInterval{25};
    static constexpr std::chrono::seconds recordingWaitLimit{30};
    // How long the recording's folder may go without answering before the quit stops waiting
    // for it: a file system silent that long is hung, not slow.
    static constexpr std::chrono::seconds silentFolderLimit{2};
    static constexpr std::chrono::seconds exportWaitLimit{10};
    // The longest the quit waits for files of the user's (captures, exports) still being written
    // to folders that answer.
    static constexpr std::chrono::seconds writeWaitLimit{60};
    static constexpr std::chrono::seconds trimWaitLimit{10};
    static constexpr std::chrono::seconds cancelledTrimWaitLimit{2};

    // `terminate` ends the process (the answer true to a deferred quit); by default it leaves the
    // event loop.
    explicit AppDelegate(QuitClock clock = QuitClock::steady(), std::function<void()> terminate = {});
    ~AppDelegate() override;

    // Schedules the launch steps, which run once the event loop turns.
    void applicationDidFinishLaunching();

    // A quit request from anywhere (the card's Quit row, SIGTERM, SIGINT, the session manager):
    // ends the process now or once the quit's waits are over.
    void requestTermination();
    TerminateReply applicationShouldTerminate();
    QCoro::Task<> finishQuit(bool recordingPending, int exportCount, int trimCount, int writeCount = 0);
    // Gives back what the process still holds of other applications, then ends it.
    void terminateNow();

    bool waitingToTerminate() const { return m_waitingToTerminate; }

    // Threads of the shared pool inside a write's folder that has not answered for the silent
    // limit: they end only once it answers, which the end of the process does not wait for.
    // Polled: each call may ask the folders anew.
    int poolThreadsInSilentFolders() const;

signals:
    // The first quit request was taken: whatever holds other applications' input or answers
    // other processes lets go now, before any wait.
    void quitBegan();

public:
    StatusPopoverController* shell() const { return m_shell.get(); }

    // Applies the stored appearance to the whole application; "system" puts back the palette the
    // desktop gave at start-up.
    static void applyAppearance();

private:
    void runLaunchTask();
    void installSettingsShortcut();
    QCoro::Task<bool> waitWhile(std::function<bool()> condition, std::chrono::nanoseconds limit);
    QCoro::Task<> waitForWrites();

    std::unique_ptr<StatusPopoverController> m_shell;
    QObject* m_settingsKeyMonitor = nullptr;
    bool m_waitingToTerminate = false;
    bool m_quitBegan = false;
    QuitClock m_clock;
    std::function<void()> m_terminate;
};

} // namespace Kestrune
