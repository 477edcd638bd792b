#pragma once

#include "app/capture/CaptureSession.h"

#include <QHash>
#include <QUuid>

#include <functional>
#include <memory>

namespace Kestrune {

// The registry of live capture sessions with a count of holders each. A session is registered
// with no holder, its creator takes the first hold at once, and the release that finds one holder
// drops it. Main thread only.
class CaptureSessionStore {
public:
    static CaptureSessionStore& shared();

    // Queues a content scan of an image (the content-scan queue installs itself here at start-up).
    using ScanSubmitter = std::function<void(const QUuid& sessionID, const QImage& image, bool landedOnDisk)>;
    void setScanSubmitter(ScanSubmitter submitter);

    void registerSession(std::shared_ptr<CaptureSession> session);
    void retain(const QUuid& id);
    void release(const QUuid& id);
    std::shared_ptr<CaptureSession> session(const QUuid& id) const;
    // The holders of a registered session; none when it is not registered.
    std::optional<int> holders(const QUuid& id) const;

    void markSkipped(const QUuid& id);
    void resolve(const QUuid& id, std::vector<KestruneKit::Finding> findings, double duration);
    // Queues the scan of a session whose scan was skipped again; refuses any other.
    void requestRescan(const QUuid& id);

private:
    CaptureSessionStore() = default;

    QHash<QUuid, std::shared_ptr<CaptureSession>> m_sessions;
    QHash<QUuid, int> m_holders;
    ScanSubmitter m_scanSubmitter;
};

} // namespace Kestrune
