#pragma once

#include <QString>

#include <memory>
#include <optional>

namespace KestrunePlatform {

// An updater: checks for new versions on its own schedule and when the user asks, and reports
// through its delegate. Main thread only; the delegate is called on the main thread.
class SoftwareUpdater {
public:
    // The error code of a check that found no update.
    static constexpr int noUpdateErrorCode = 1001;

    // Both the updater's delegate and the delegate of its user interface.
    class Delegate {
    public:
        virtual ~Delegate() = default;
        // The updater finished an update cycle, with the code of the error that ended it, if any.
        virtual void updaterDidFinishUpdateCycle(std::optional<int> errorCode) = 0;
        virtual void updaterDidAbort(int errorCode) = 0;
        virtual void updaterDidNotFindUpdate(int errorCode) = 0;
        // The updater is about to show an update: whether its own interface will show it, the
        // update's display version and whether the user started the check.
        virtual void willHandleShowingUpdate(bool handleShowing, const QString& displayVersion, bool userInitiated) = 0;
        virtual void didReceiveAttention() = 0;
        virtual void willFinishUpdateSession() = 0;
        virtual bool supportsGentleScheduledUpdateReminders() const = 0;
        virtual bool shouldHandleShowingScheduledUpdate(bool immediateFocus) const = 0;
    };

    // The updater's own user interface: it shows the result of a check the user started.
    class UserDriver {
    public:
        virtual ~UserDriver() = default;
        // A check the user started found no update; `reason` says why, in a sentence or two.
        // Returns once the user has seen it.
        virtual void showUpdateNotFound(const QString& reason) = 0;
    };

    virtual ~SoftwareUpdater() = default;

    virtual bool automaticallyChecksForUpdates() const = 0;
    // A check the user started; the answer comes through the delegate.
    virtual void checkForUpdates() = 0;

    // The system's updater, started at once, reporting to the delegate and showing the result of
    // a user's check through the user driver, when there is one (the caller keeps both).
    static std::unique_ptr<SoftwareUpdater> createSystem(Delegate& delegate, UserDriver* userDriver = nullptr);
};

} // namespace KestrunePlatform
