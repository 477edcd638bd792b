/*
 * Shows a canvas, which is itself the viewport, at a magnification and scroll position kept as a
 * fractional origin in document coordinates. Zooming, scrolling, resizing and scroll bar moves end
 * in applyOrigin(), which constrains the origin, sets the scroll bars from it and emits
 * boundsChanged() when the visible rectangle changed or the caller forces it. The bars only mirror
 * the origin in whole viewport points, and m_syncing keeps their updates from feeding back into
 * it.
 */
#include "app/editor/MagnifyingScrollArea.h"

#include "app/editor/StageCanvasView.h"

#include <QEvent>
#include <QNativeGestureEvent>
#include <QScrollBar>

#include <algorithm>
#include <cmath>

namespace Kestrune {

MagnifyingScrollArea::MagnifyingScrollArea(QWidget* parent)
    : QAbstractScrollArea(parent)
{
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // The canvas takes the keys; the scroll area is only a frame around it.
    setFocusPolicy(Qt::NoFocus);
}

// The canvas is stored before it becomes the viewport, so a resize during the swap already
// measures the new document. setViewport() makes the scroll area the canvas's focus proxy; that is
// cleared first, as the proxy set the other way round would otherwise close a circle.
void MagnifyingScrollArea::setCanvas(StageCanvasView* canvas)
{
    m_canvas = canvas;
    setViewport(canvas);
    canvas->setFocusProxy(nullptr);
    canvas->setFocusPolicy(Qt::StrongFocus);
    setFocusProxy(canvas);
    canvas->setScrollArea(this);
    documentSizeChanged();
}

QSizeF MagnifyingScrollArea::documentSize() const
{
    return m_canvas != nullptr ? m_canvas->canvasSize() : QSizeF();
}

QSizeF MagnifyingScrollArea::viewportSize() const
{
    return QSizeF(viewport()->size());
}

// The visible part in document coordinates: an 800 by 600 viewport at magnification 2 shows 400 by
// 300.
QRectF MagnifyingScrollArea::bounds() const
{
    const QSizeF size = viewportSize();
    return {m_origin, QSizeF(size.width() / m_magnification, size.height() / m_magnification)};
}

QRectF MagnifyingScrollArea::constrainBoundsRect(QRectF proposed) const
{
    const QSizeF document = documentSize();
    // A document shorter than the view is centred by a negative origin: 200 in a view of 400 gives
    // -100. A longer one, say 1000, keeps the origin between 0 and 600.
    const auto axis = [](double origin, double length, double documentLength) {
        if (documentLength < length) {
            return -(length - documentLength) / 2;
        }
        return std::clamp(origin, 0.0, documentLength - length);
    };
    proposed.moveLeft(axis(proposed.x(), proposed.width(), document.width()));
    proposed.moveTop(axis(proposed.y(), proposed.height(), document.height()));
    return proposed;
}

void MagnifyingScrollArea::setMagnification(double magnification, QPointF centeredAt)
{
    // NaN would pass through the clamp unchanged and spoil every later origin.
    if (!std::isfinite(magnification)) {
        return;
    }
    m_magnification = std::clamp(magnification, minimumMagnification, maximumMagnification);
    // Taken after the new magnification is set, so the half size subtracted is that of the new
    // visible area.
    const QSizeF size = bounds().size();
    applyOrigin(centeredAt - QPointF(size.width() / 2, size.height() / 2), true);
}

void MagnifyingScrollArea::setMagnification(double magnification)
{
    setMagnification(magnification, bounds().center());
}

void MagnifyingScrollArea::scrollToBoundsOrigin(QPointF origin)
{
    applyOrigin(origin, false);
}

void MagnifyingScrollArea::scrollRectToVisible(const QRectF& rect)
{
    const QRectF visible = bounds();
    QPointF origin = visible.topLeft();
    const auto axis = [](double start, double length, double from, double to) {
        // A rectangle too long for the view, or starting before it, is aligned at its start. One
        // that runs past the end moves the view just far enough: with 100 to 500 visible, 450 to
        // 550 gives an origin of 150.
        if (to - from > length || from < start) {
            return from;
        }
        if (to > start + length) {
            return to - length;
        }
        return start;
    };
    origin.setX(axis(visible.x(), visible.width(), rect.left(), rect.right()));
    origin.setY(axis(visible.y(), visible.height(), rect.top(), rect.bottom()));
    applyOrigin(origin, false);
}

void MagnifyingScrollArea::documentSizeChanged()
{
    applyOrigin(m_origin, true);
}

// Maps document to viewport points as (point - origin) * magnification: with origin 300 and
// magnification 2, 350 lands at 100.
QTransform MagnifyingScrollArea::canvasTransform() const
{
    return {m_magnification, 0, 0, m_magnification, -m_origin.x() * m_magnification,
            -m_origin.y() * m_magnification};
}

void MagnifyingScrollArea::applyOrigin(QPointF origin, bool force)
{
    // Setting the bars can call back into here through scrollContentsBy() or a resize. Such calls
    // are dropped; the loop below notices a changed viewport size by itself.
    if (m_syncing) {
        return;
    }
    // Showing or hiding a scroll bar resizes the viewport, which moves the constrained bounds:
    // settle until the viewport keeps its size.
    for (int round = 0; round < 3; ++round) {
        const QSize before = viewport()->size();
        // Each round starts again from the requested origin, so a clamp against a passing viewport
        // size does not stick.
        m_origin = constrainBoundsRect(QRectF(origin, bounds().size())).topLeft();
        syncScrollBars();
        if (viewport()->size() == before) {
            break;
        }
    }
    const QRectF now = bounds();
    if (force || now != m_lastBounds) {
        m_lastBounds = now;
        viewport()->update();
        emit boundsChanged();
    }
}

void MagnifyingScrollArea::syncScrollBars()
{
    // Scroll bars count viewport points; the origin keeps its fraction while they are set.
    m_syncing = true;
    const QSizeF document = documentSize() * m_magnification;
    const QSizeF view = viewportSize();
    const auto axis = [](QScrollBar* bar, double documentLength, double viewLength, double originPoints) {
        // The small allowance keeps a rounding remainder from being raised to a whole point and
        // bringing up a bar for a document that fits.
        const int range = std::max(0, int(std::ceil(documentLength - viewLength - 0.001)));
        bar->setRange(0, range);
        bar->setPageStep(std::max(1, int(viewLength)));
        bar->setSingleStep(20);
        bar->setValue(range > 0 ? int(std::lround(originPoints)) : 0);
    };
    axis(horizontalScrollBar(), document.width(), view.width(), m_origin.x() * m_magnification);
    axis(verticalScrollBar(), document.height(), view.height(), m_origin.y() * m_magnification);
    m_syncing = false;
}

void MagnifyingScrollArea::scrollContentsBy(int, int)
{
    if (m_syncing) {
        return;
    }
    // The bars' absolute values are read, not the deltas. An axis without a range keeps its
    // origin, since its bar stands at 0 while a centred document may have an origin of -100.
    const QPointF origin(horizontalScrollBar()->value() / m_magnification,
                         verticalScrollBar()->value() / m_magnification);
    applyOrigin(QPointF(horizontalScrollBar()->maximum() > 0 ? origin.x() : m_origin.x(),
                        verticalScrollBar()->maximum() > 0 ? origin.y() : m_origin.y()),
                false);
}

void MagnifyingScrollArea::resizeEvent(QResizeEvent* event)
{
    QAbstractScrollArea::resizeEvent(event);
    applyOrigin(m_origin, false);
}

bool MagnifyingScrollArea::viewportEvent(QEvent* event)
{
    switch (event->type()) {
    case QEvent::Paint:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::ContextMenu:
        // The canvas paints and takes presses itself.
        return false;
    case QEvent::NativeGesture: {
        // A touchpad pinch magnifies around the point under the fingers, within the limits.
        const auto* gesture = static_cast<QNativeGestureEvent*>(event);
        if (gesture->gestureType() != Qt::ZoomNativeGesture) {
            return QAbstractScrollArea::viewportEvent(event);
        }
        const QPointF at = gesture->position();
        const QPointF under = canvasTransform().inverted().map(at);
        // Limited here already, because the centre computed below must use the magnification that
        // will really apply.
        const double m = std::clamp(m_magnification * (1 + gesture->value()), minimumMagnification,
                                    maximumMagnification);
        const QPointF middle(viewport()->width() / 2.0, viewport()->height() / 2.0);
        // Chooses the centre that keeps the document point under the fingers: in an 800 wide
        // viewport with the pinch at 600 over document point 500 and a new magnification of 2, the
        // centre is 500 - 200 / 2 = 400. The origin is then 200, and 500 is still drawn at 600.
        // Near the document's edges the constraint may shift it.
        setMagnification(m, under - (at - middle) / m);
        return true;
    }
    case QEvent::Resize:
        QAbstractScrollArea::viewportEvent(event);
        applyOrigin(m_origin, false);
        // False lets the canvas receive the resize as well.
        return false;
    default:
        return QAbstractScrollArea::viewportEvent(event);
    }
}

} // namespace Kestrune
