#pragma once

#include "app/common/AXRead.h"
#include "app/scrolling/ScrollBarPositionProbe.h"
#include "app/scrolling/ScrollProbeBackends.h"
#include "kit/core/SerialQueue.h"

#include <QMutex>
#include <QRectF>

#include <memory>
#include <optional>

namespace Kestrune {

// Where the content of a scroll area without a readable bar stands, read from the document view
// it scrolls: a child as tall as the whole document whose top moves up as the content scrolls
// down (GTK 3 viewports' children, Qt scroll areas' widgets), so the distance between the scroll
// area's top and the view's top is the offset. Binds the view under the window's centre within
// three readings or gives up for good. Every reading runs on the session's own serial queue.
class DocumentGeometrySession final : public DocumentBackend {
public:
    DocumentGeometrySession(qint32 ownerPid, QRectF windowFrame,
                            std::shared_ptr<AXRead::Reader> reader = AXRead::sharedReader());
    DocumentGeometrySession(const DocumentGeometrySession&) = delete;
    DocumentGeometrySession& operator=(const DocumentGeometrySession&) = delete;

    std::optional<KestruneKit::ScrollPositionSample> read() override;
    bool isBound() const override;

    inline static const QString queueLabel = QStringLiteral("kestrune.document-geometry-probe");
    // More children than this and the scroll area is not a simple document view holder.
    static constexpr int contentsBudget = 8;

private:
    std::optional<KestruneKit::ScrollPositionSample> readOnQueue();
    void bind();
    std::optional<QList<AXRead::Element>> contents(const AXRead::Element& area, AXRead::Tally* tally) const;
    KestruneKit::ScrollBarPlace barPlace(const AXRead::Element& area) const;
    std::optional<KestruneKit::ScrollPositionSample> sample();

    const QRectF m_windowFrame;
    const qint32 m_ownerPid;
    const std::shared_ptr<AXRead::Reader> m_reader;
    std::optional<AXRead::Element> m_documentView;
    std::optional<AXRead::Element> m_scrollArea;
    KestruneKit::ScrollBarPlace m_boundBarPlace = KestruneKit::ScrollBarPlace::unknown();
    std::optional<double> m_lastPublishedOriginY;
    std::optional<double> m_lastReportedExtent;
    ScrollBarPositionProbe::AskingBudget m_budget;
    int m_bindAttemptsLeft = 3;
    bool m_dead = false;
    mutable QMutex m_boundLock;
    bool m_boundStorage = false;
    // Last, so it stops (finishing the reading in flight) before the state above goes.
    KestruneKit::SerialQueue m_queue{queueLabel};
};

} // namespace Kestrune
