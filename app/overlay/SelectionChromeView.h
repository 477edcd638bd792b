#pragma once

#include "app/overlay/ReadoutAnnouncer.h"
#include "app/overlay/SelectionReadoutElement.h"
#include "kit/overlay/OverlaySession.h"

#include <QPointer>
#include <QPointF>
#include <QRectF>
#include <QString>
#include <QWidget>

#include <memory>
#include <optional>

namespace Kestrune {

class LoupeView;

// Everything a cover draws over its frozen image: the dimming outside the focus rectangle, the
// guides, the frame with its corner ticks, the measuring line and one readout plate. The root view
// copies its state into the fields and calls refreshReadout(); clicks pass through. Global
// rectangles and points have y growing downwards; local ones are this view's (also y down).
class SelectionChromeView : public QWidget {
    Q_OBJECT
public:
    struct Readout {
        QString label;
        QString text;
        QRectF plate; // local
    };

    SelectionChromeView(const QRectF& displayFrame, QWidget* parent = nullptr);

    QRectF displayFrame;
    std::optional<KestruneKit::OverlaySession> session;
    std::optional<QPointF> cursorLocation;
    std::optional<QRectF> hoverWindowFrame;
    bool hoverIsElement = false;
    bool hoverReadout = false;
    std::optional<QPointF> measureAnchor;
    std::optional<QPointF> measureCursor;
    std::optional<QString> measureReadout;
    QPointer<LoupeView> loupe;

    const std::optional<Readout>& readout() const { return m_readout; }
    // The element that stands for the plate; the chrome's only accessibility child while there is a
    // readout, none otherwise.
    SelectionReadoutElement* readoutElement() const { return m_readoutElement; }

    void refreshReadout();

    // The focus rectangle in global coordinates, as drawn.
    std::optional<QRectF> focusRect() const;

    // Moves `plate` (w by h, y-up local space) to the first of the candidate places around the
    // readout's rectangle `s` and the loupe `l` that keeps it inside `bounds` and off the loupe.
    static QRectF seatAgainstLoupe(const QRectF& plate, const QRectF& s, const QRectF& l, const QRectF& bounds);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QRectF toLocal(const QRectF& global) const;
    QPointF toLocal(QPointF global) const;
    ReadoutAnnouncer& announcer();

    std::optional<Readout> m_readout;
    SelectionReadoutElement* m_readoutElement;
    std::unique_ptr<ReadoutAnnouncer> m_announcer;
};

} // namespace Kestrune
