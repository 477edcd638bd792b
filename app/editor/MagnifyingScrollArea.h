#pragma once

#include <QAbstractScrollArea>
#include <QPointF>
#include <QRectF>
#include <QSizeF>

namespace Kestrune {

class StageCanvasView;

// The stage's magnifying scroll area. Its viewport is the canvas, which paints itself through one
// transform, so no child ever has the magnified canvas's size (X11 windows stop at 32767 pixels).
//
// The scroll area keeps the visible part of the canvas as bounds in canvas units: an origin and
// the viewport's size divided by the magnification. Bounds never leave the canvas (no overscroll);
// on an axis where the canvas is smaller than the bounds, the canvas is centred. Every change of
// the bounds, by scrolling, magnifying or resizing, emits boundsChanged once. Main thread only.
class MagnifyingScrollArea final : public QAbstractScrollArea {
    Q_OBJECT

public:
    static constexpr double minimumMagnification = 0.02;
    static constexpr double maximumMagnification = 16;

    explicit MagnifyingScrollArea(QWidget* parent = nullptr);

    // Makes the canvas the viewport; the scroll area owns it from then on.
    void setCanvas(StageCanvasView* canvas);
    StageCanvasView* canvas() const { return m_canvas; }

    double magnification() const { return m_magnification; }
    // Sets the magnification (clamped to 0.02…16) and puts the canvas point at the middle of the
    // viewport, as far as the canvas allows.
    void setMagnification(double magnification, QPointF centeredAt);
    // The same around the point at the middle of the viewport now.
    void setMagnification(double magnification);

    // The visible part of the canvas, in canvas units.
    QRectF bounds() const;
    // The standard constrained rectangle (kept inside the canvas), centred on an axis where the
    // canvas is smaller than it.
    QRectF constrainBoundsRect(QRectF proposed) const;
    // Scrolls so the bounds start at the origin, constrained first.
    void scrollToBoundsOrigin(QPointF origin);
    // Scrolls the least needed to show the rectangle (canvas units); no change when it shows.
    void scrollRectToVisible(const QRectF& rect);

    // The canvas's size changed: scroll ranges and bounds are brought in line.
    void documentSizeChanged();

    // Canvas units to viewport points.
    QTransform canvasTransform() const;

signals:
    void boundsChanged();

protected:
    void scrollContentsBy(int dx, int dy) override;
    void resizeEvent(QResizeEvent* event) override;
    bool viewportEvent(QEvent* event) override;

private:
    QSizeF documentSize() const;
    QSizeF viewportSize() const;
    // Stores the constrained bounds origin, updates the scroll bars, repaints and notifies when the
    // bounds moved.
    void applyOrigin(QPointF origin, bool force);
    void syncScrollBars();

    StageCanvasView* m_canvas = nullptr;
    double m_magnification = 1;
    QPointF m_origin;
    QRectF m_lastBounds;
    bool m_syncing = false;
};

} // namespace Kestrune
