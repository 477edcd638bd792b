/*
 * Keeps the live capture sessions by id, counts their holders and passes scan results on to them.
 * A session is registered, then retained and released by whatever shows it, and the last release
 * drops it. Dropping removes only the store's own reference, so a session somebody still points to
 * lives on. Scan results arrive by id and may come after the drop, which is why the lookups accept
 * an unknown id.
 */
#include "app/capture/CaptureSessionStore.h"

#include "app/common/MainThread.h"
#include "kit/core/Precondition.h"
#include "platform/log/SystemLog.h"

#include <QCoreApplication>
#include <QThread>

namespace Kestrune {

namespace {

void log(const QString& message)
{
    KestrunePlatform::SystemLog::write(u"intelligence", message);
}

void requireMainThread()
{
    Kestrune::requireMainThread("capture sessions are used on the main thread only");
}

} // namespace

CaptureSessionStore& CaptureSessionStore::shared()
{
    static CaptureSessionStore* store = new CaptureSessionStore; // lives for the process
    return *store;
}

void CaptureSessionStore::setScanSubmitter(ScanSubmitter submitter)
{
    m_scanSubmitter = std::move(submitter);
}

void CaptureSessionStore::registerSession(std::shared_ptr<CaptureSession> session)
{
    requireMainThread();
    // Read before the pointer is moved into the map below, after which `session` is empty.
    const QUuid id = session->id();
    log(QStringLiteral("session %1 registered (%2 %3x%4)")
            .arg(session->id8(), KestruneKit::rawValue(session->kind()))
            .arg(session->image().width())
            .arg(session->image().height()));
    m_sessions.insert(id, std::move(session));
    // Registering is not holding: the count starts at 0, and the session stays until a release
    // even if nobody has retained it.
    m_holders.insert(id, 0);
}

void CaptureSessionStore::retain(const QUuid& id)
{
    requireMainThread();
    // Without this test, operator[] would create a count for a session that is already gone.
    if (m_sessions.contains(id)) {
        ++m_holders[id];
    }
}

void CaptureSessionStore::release(const QUuid& id)
{
    requireMainThread();
    if (!m_sessions.contains(id) || !m_holders.contains(id)) {
        return;
    }
    const int count = m_holders.value(id);
    // After registering and two retains the count is 2; the first release makes it 1 and the
    // second drops the session. A count of 0 drops it too, so a release without a retain ends a
    // session nobody holds.
    if (count <= 1) {
        m_sessions.remove(id);
        m_holders.remove(id);
        log(QStringLiteral("session %1 dropped (no holders)").arg(sessionId8(id)));
        return;
    }
    m_holders[id] = count - 1;
}

std::shared_ptr<CaptureSession> CaptureSessionStore::session(const QUuid& id) const
{
    requireMainThread();
    return m_sessions.value(id);
}

std::optional<int> CaptureSessionStore::holders(const QUuid& id) const
{
    requireMainThread();
    if (!m_holders.contains(id)) {
        return std::nullopt;
    }
    return m_holders.value(id);
}

void CaptureSessionStore::markSkipped(const QUuid& id)
{
    requireMainThread();
    log(QStringLiteral("session %1 skipped").arg(sessionId8(id)));
    // The local pointer keeps the session alive while its observers run, even if one of them
    // releases the last hold.
    if (const auto session = m_sessions.value(id)) {
        session->setScanState(CaptureSession::ScanState::skipped());
    }
}

void CaptureSessionStore::resolve(const QUuid& id, std::vector<KestruneKit::Finding> findings, double duration)
{
    requireMainThread();
    const auto session = m_sessions.value(id);
    if (!session) {
        log(QStringLiteral("session %1 resolved after drop, discarded").arg(sessionId8(id)));
        return;
    }
    log(QStringLiteral("session %1 scan completed (%2 findings, %3s)")
            .arg(sessionId8(id))
            .arg(findings.size())
            .arg(QString::asprintf("%.2f", duration)));
    session->setScanState(CaptureSession::ScanState::completed(std::move(findings), duration));
}

void CaptureSessionStore::requestRescan(const QUuid& id)
{
    requireMainThread();
    const auto session = m_sessions.value(id);
    if (!session) {
        return;
    }
    // A pending scan will still deliver and a completed one has its findings, so only a skipped
    // session is sent again.
    if (session->scanState().state != CaptureSession::ScanState::Case::skipped) {
        log(QStringLiteral("rescan ignored for session %1, scan not skipped").arg(sessionId8(id)));
        return;
    }
    log(QStringLiteral("rescan requested (session %1)").arg(sessionId8(id)));
    // Set before the submitter is called: a result delivered at once would otherwise be
    // overwritten by pending. It also makes a second request be ignored while this one runs.
    session->setScanState(CaptureSession::ScanState::pending());
    if (m_scanSubmitter) {
        m_scanSubmitter(id, session->image(), false);
    }
}

} // namespace Kestrune
