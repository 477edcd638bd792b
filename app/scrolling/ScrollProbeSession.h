#pragma once

#include "app/scrolling/ScrollProbeBackends.h"

#include <QMutex>
#include <QRectF>

#include <functional>
#include <memory>
#include <optional>

namespace Kestrune {

// The position probe of one scrolling capture: asks the scroll bar first, and the first time the
// bar says nothing tries web content and, when the window is not web content, the geometry of a
// document view; it keeps what it chose for the rest of the capture and never goes back. Every
// sample carries the identity of the reader that produced it, since only samples of one reader
// compare. Readings are awaited one after another; the backends do their work on their own
// queues and the lock is never held while one is asked.
class ScrollProbeSession {
public:
    using Sample = KestruneKit::ScrollPositionSample;
    using BarProbe = std::function<std::optional<Sample>()>;

    // How the session makes its two other readers (the real ones by default).
    struct Backends {
        std::function<std::shared_ptr<WebContentBackend>(qint32 ownerPid, QRectF windowFrame)> webContent;
        std::function<std::shared_ptr<DocumentBackend>(qint32 ownerPid, QRectF windowFrame)> documentGeometry;
    };
    static Backends realBackends();

    ScrollProbeSession(qint32 ownerPid, BarProbe barProbe, QRectF windowFrame, Backends backends = realBackends());
    ScrollProbeSession(const ScrollProbeSession&) = delete;
    ScrollProbeSession& operator=(const ScrollProbeSession&) = delete;

    std::optional<Sample> read();

    // The web-content reader, once chosen; the capture gives its escalation back when the run ends.
    std::shared_ptr<WebContentBackend> chromium() const;
    std::shared_ptr<DocumentBackend> documentGeometry() const;

    KestruneKit::ScrollSampleSource barSource() const { return m_barSource; }
    KestruneKit::ScrollSampleSource documentSource() const { return m_documentSource; }
    KestruneKit::ScrollSampleSource chromiumSource() const { return m_chromiumSource; }

    // The coordinator's position probe: holds the session weakly and reads none once it is gone.
    static std::function<std::optional<Sample>()> positionProbe(std::weak_ptr<ScrollProbeSession> session);

private:
    const QRectF m_windowFrame;
    const qint32 m_ownerPid;
    const BarProbe m_barProbe;
    const Backends m_backends;
    mutable QMutex m_lock;
    std::shared_ptr<WebContentBackend> m_chromium;
    std::shared_ptr<DocumentBackend> m_documentGeometry;
    bool m_routed = false;
    KestruneKit::ScrollSampleSource m_barSource;
    KestruneKit::ScrollSampleSource m_documentSource;
    KestruneKit::ScrollSampleSource m_chromiumSource;
};

} // namespace Kestrune
