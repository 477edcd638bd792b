#pragma once

#include "app/common/AXRead.h"
#include "app/scrolling/ChromiumEscalationLedger.h"
#include "app/scrolling/ScrollBarPositionProbe.h"
#include "app/scrolling/ScrollProbeBackends.h"
#include "kit/core/SerialQueue.h"

#include <QRectF>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

namespace Kestrune {

// Where web content stands, for a scroll area under the window's centre that has no vertical
// scroll bar (a web document scrolls itself). Switches the target's accessibility on through the
// escalation ledger, then reads either the bounds of the document's whole text (the marker
// route) or two text anchors, the topmost and the bottommost text element (the anchor route).
// All its work runs on its own serial queue, which its waits (up to ten seconds for anchors)
// occupy; they never block the caller's GUI thread.
class ChromiumScrollSession final : public WebContentBackend {
public:
    // Time as the session sees it, so that tests can run its waits on a clock of their own.
    struct Clock {
        std::function<double()> now;           // seconds
        std::function<void(double)> pause;     // blocks the queue for that many seconds
        static Clock real();
    };

    struct AwaitingAnchors {
        double deadline = 0;
    };
    struct Unbound {};
    struct Reading {};
    struct Dead {};
    using State = std::variant<AwaitingAnchors, Unbound, Reading, Dead>;

    ChromiumScrollSession(qint32 ownerPid, QRectF windowFrame,
                          std::shared_ptr<AXRead::Reader> reader = AXRead::sharedReader(), Clock clock = Clock::real());
    ChromiumScrollSession(const ChromiumScrollSession&) = delete;
    ChromiumScrollSession& operator=(const ChromiumScrollSession&) = delete;

    std::optional<KestruneKit::ScrollPositionSample> read() override;
    bool classified() const override { return m_classified.load(); }
    void finish() override;

    // Whether the session has gone quiet for good (read on its queue).
    bool isDead();
    bool usesMarkerRoute();

    inline static const QString queueLabel = QStringLiteral("kestrune.chromium.scroll.probe");
    static constexpr double anchorWait = 10;

    // The sample of a document whose top is at `top` and `height` tall, seen through a viewport
    // at `viewportTop`, `viewportHeight` tall (points); none when the numbers say nothing reliable.
    static std::optional<KestruneKit::ScrollPositionSample> documentSample(double top, double height,
                                                                           double viewportTop, double viewportHeight);

private:
    struct Settled {
        std::optional<QRectF> rect; // none: moving, or no good read
        bool moved = false;
        bool anyGood = false;
        bool lastFailed = false;
    };

    std::optional<KestruneKit::ScrollPositionSample> readOnQueue();
    void bind();
    AXRead::Element viewportOf(const AXRead::Element& area, AXRead::Tally* tally);
    std::optional<AXRead::Element> findWebArea(const AXRead::Element& from, AXRead::Tally* tally);
    std::optional<QRectF> markerBounds(AXRead::Tally* tally);
    bool markerRouteTest();
    bool acquireAnchors();
    Settled settle(const std::function<std::optional<QRectF>()>& readBounds, std::optional<double> lastTop);
    std::optional<KestruneKit::ScrollPositionSample> markerReading();
    std::optional<KestruneKit::ScrollPositionSample> anchorReading();
    std::optional<KestruneKit::ScrollPositionSample> reanchor();

    const QRectF m_windowFrame;
    const qint32 m_ownerPid;
    const std::shared_ptr<AXRead::Reader> m_reader;
    const Clock m_clock;
    State m_state = Unbound{};
    std::optional<AXRead::Element> m_appElement;
    std::optional<AXRead::Element> m_scrollAreaElement;
    std::optional<AXRead::Element> m_webAreaElement;
    std::optional<AXRead::Element> m_topAnchor;
    std::optional<AXRead::Element> m_bottomAnchor;
    double m_viewportTop = 0;
    double m_viewportHeight = 0;
    int m_reanchorsLeft = 1;
    ChromiumEscalationLedger::Lease m_lease = ChromiumEscalationLedger::Lease::none();
    bool m_ended = false;
    std::atomic<bool> m_classified{false};
    std::optional<double> m_lastTopAnchorY;
    bool m_markerRoute = false;
    std::optional<double> m_lastMarkerDocTop;
    std::optional<double> m_lastPublishedDocTop;
    ScrollBarPositionProbe::AskingBudget m_markerBudget;
    // Last, so it stops (finishing the reading in flight and a queued finish) before the state
    // above goes.
    KestruneKit::SerialQueue m_queue{queueLabel};
};

} // namespace Kestrune
