#include "platform/updates/SoftwareUpdater.h"

#include <QObject>
#include <QPointer>
#include <QTimer>

namespace KestrunePlatform {
namespace {

// Linux has no self-update service for applications (the package manager updates them), and
// Kestrune runs no downloaded code: automatic checks are off, and a check the user starts ends at
// once, on the next turn of the event loop, with no update found; the user is told so, and why.
class SystemSoftwareUpdater final : public SoftwareUpdater {
public:
    SystemSoftwareUpdater(Delegate& delegate, UserDriver* userDriver)
        : m_delegate(delegate)
        , m_userDriver(userDriver)
    {
    }

    bool automaticallyChecksForUpdates() const override { return false; }

    void checkForUpdates() override
    {
        QTimer::singleShot(0, &m_context, [this] {
            m_delegate.updaterDidNotFindUpdate(noUpdateErrorCode);
            if (m_userDriver != nullptr) {
                m_userDriver->showUpdateNotFound(
                    QStringLiteral("Kestrune never updates itself, so a check finds no update. A newer version comes "
                                   "as a new build or package, installed the way this one was."));
            }
            m_delegate.updaterDidFinishUpdateCycle(noUpdateErrorCode);
        });
    }

private:
    Delegate& m_delegate;
    UserDriver* m_userDriver;
    QObject m_context; // ends pending answers with the updater
};

} // namespace

std::unique_ptr<SoftwareUpdater> SoftwareUpdater::createSystem(Delegate& delegate, UserDriver* userDriver)
{
    return std::make_unique<SystemSoftwareUpdater>(delegate, userDriver);
}

} // namespace KestrunePlatform
