/*
 * Routes each reading to one of three sources and stamps the sample with that source's identity. A
 * web content backend, once adopted, answers alone; otherwise a bound document comes first, then
 * the bar, then an unbound document. The backends are created only when the bar gives nothing and
 * no route has been chosen. The lock guards the chosen route and is not held while a backend or
 * the bar is being read.
 */
#include "app/scrolling/ScrollProbeSession.h"

#include "app/scrolling/ChromiumScrollSession.h"
#include "app/scrolling/DocumentGeometrySession.h"

#include <QMutexLocker>

namespace Kestrune {

using KestruneKit::ScrollSampleSource;

namespace {

// Identities are unique across the process: probe sessions of different captures may be made
// from different threads.
ScrollSampleSource nextSource()
{
    static QMutex lock;
    static quint64 counter = 0;
    const QMutexLocker locker(&lock);
    counter += 1;
    return ScrollSampleSource::backend(counter);
}

std::optional<ScrollProbeSession::Sample> stamped(const std::optional<ScrollProbeSession::Sample>& sample,
                                                  const ScrollSampleSource& source)
{
    return sample ? std::optional(sample->withSource(source)) : std::nullopt;
}

} // namespace

// The factories are merely stored here; a backend is constructed when read() calls its factory.
ScrollProbeSession::Backends ScrollProbeSession::realBackends()
{
    return Backends{[](qint32 pid, QRectF frame) -> std::shared_ptr<WebContentBackend> {
                        return std::make_shared<ChromiumScrollSession>(pid, frame);
                    },
                    [](qint32 pid, QRectF frame) -> std::shared_ptr<DocumentBackend> {
                        return std::make_shared<DocumentGeometrySession>(pid, frame);
                    }};
}

// The three identities are drawn once, so samples from one source carry the same identity
// throughout the session and differ from those of other sessions.
ScrollProbeSession::ScrollProbeSession(qint32 ownerPid, BarProbe barProbe, QRectF windowFrame, Backends backends)
    : m_windowFrame(windowFrame)
    , m_ownerPid(ownerPid)
    , m_barProbe(std::move(barProbe))
    , m_backends(std::move(backends))
    , m_barSource(nextSource())
    , m_documentSource(nextSource())
    , m_chromiumSource(nextSource())
{
}

std::shared_ptr<WebContentBackend> ScrollProbeSession::chromium() const
{
    const QMutexLocker locker(&m_lock);
    return m_chromium;
}

std::shared_ptr<DocumentBackend> ScrollProbeSession::documentGeometry() const
{
    const QMutexLocker locker(&m_lock);
    return m_documentGeometry;
}

std::optional<ScrollProbeSession::Sample> ScrollProbeSession::read()
{
    std::shared_ptr<WebContentBackend> chromium;
    std::shared_ptr<DocumentBackend> document;
    bool routed = false;
    {
        // Copying the pointers keeps the backends alive for this reading and frees the lock before
        // any blocking call, so the accessors above need not wait for it.
        const QMutexLocker locker(&m_lock);
        chromium = m_chromium;
        document = m_documentGeometry;
        routed = m_routed;
    }
    if (chromium) {
        return stamped(chromium->read(), m_chromiumSource);
    }
    if (document && document->isBound()) {
        return stamped(document->read(), m_documentSource);
    }
    // An empty probe function counts as a bar that gives nothing.
    if (const auto bar = m_barProbe ? m_barProbe() : std::nullopt) {
        return stamped(bar, m_barSource);
    }
    if (document) {
        return stamped(document->read(), m_documentSource);
    }
    if (routed) {
        return std::nullopt;
    }
    const auto web = m_backends.webContent(m_ownerPid, m_windowFrame);
    // The reading must come before classified(), whose answer is settled by it.
    const auto webSample = web->read();
    if (web->classified()) {
        const QMutexLocker locker(&m_lock);
        m_routed = true;
        m_chromium = web;
        // Recognition decides the route, not the sample: web content stays chosen even if this
        // first reading gave none.
        return stamped(webSample, m_chromiumSource);
    }
    // The escalation is given back before the document backend is created, since this web backend
    // will not be kept.
    web->finish();
    const auto geometry = m_backends.documentGeometry(m_ownerPid, m_windowFrame);
    const auto geometrySample = geometry->read();
    {
        const QMutexLocker locker(&m_lock);
        m_routed = true;
        // Kept whether or not it is bound; later readings check isBound() to decide if it goes
        // before the bar or after it.
        m_documentGeometry = geometry;
    }
    return stamped(geometrySample, m_documentSource);
}

std::function<std::optional<ScrollProbeSession::Sample>()>
ScrollProbeSession::positionProbe(std::weak_ptr<ScrollProbeSession> session)
{
    // The weak pointer lets the session end while the probe is still held, after which the probe
    // gives none. A reading under way keeps the session alive until it returns.
    return [session = std::move(session)]() -> std::optional<Sample> {
        const auto held = session.lock();
        return held ? held->read() : std::nullopt;
    };
}

} // namespace Kestrune
