#include "platform/updates/SoftwareUpdater.h"

#include <QObject>
#include <QPointer>
#include <QTimer>

namespace KestrunePlatform {
namespace {

// Linux has no self-update service for applications (the package manager updates them), and
// Kestrune runs no downloaded code: automatic checks are off, and a check the user starts ends at
// once, on the next turn of the event loop, with no update found.
class SystemSoftwareUpdater final : public SoftwareUpdater {
public:
    explicit SystemSoftwareUpdater(Delegate& delegate)
        : m_delegate(delegate)
    {
    }

    bool automaticallyChecksForUpdates() const override { return false; }

    void checkForUpdates() override
    {
        QTimer::singleShot(0, &m_context, [this] {
            m_delegate.updaterDidNotFindUpdate(noUpdateErrorCode);
            m_delegate.updaterDidFinishUpdateCycle(noUpdateErrorCode);
        });
    }

private:
    Delegate& m_delegate;
    QObject m_context; // ends pending answers with the updater
};

} // namespace

std::unique_ptr<SoftwareUpdater> SoftwareUpdater::createSystem(Delegate& delegate)
{
    return std::make_unique<SystemSoftwareUpdater>(delegate);
}

} // namespace KestrunePlatform
