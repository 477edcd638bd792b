/*
 * Turns the points from handleSource into pooled squares and paints the ones in use. Nothing here
 * watches the source, so layoutHandles must be called whenever the points change; paintEvent uses
 * the frames it stored.
 */
#include "app/editor/EditorSelectionChromeView.h"

#include "app/common/InstrumentTheme.h"

#include <QEvent>
#include <QPainter>

namespace Kestrune {

EditorSelectionChromeView::EditorSelectionChromeView(QWidget* parent)
    : QWidget(parent)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
}

void EditorSelectionChromeView::layoutHandles()
{
    // With no source set the list is empty, which hides every square.
    const QList<QPointF> points = handleSource ? handleSource() : QList<QPointF>();
    while (m_handles.size() < points.size()) {
        m_handles.append(Handle{});
    }
    for (qsizetype i = 0; i < m_handles.size(); ++i) {
        if (i < points.size()) {
            // The point is the centre: (30, 20) gives a square from (26, 16) to (34, 24).
            m_handles[i].frame = QRectF(points[i].x() - 4, points[i].y() - 4, 8, 8);
            m_handles[i].hidden = false;
        } else {
            m_handles[i].hidden = true;
        }
    }
    update();
}

void EditorSelectionChromeView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const QColor border = InstrumentTheme::hairlineActive.resolve(*this);
    for (const Handle& handle : m_handles) {
        if (handle.hidden) {
            continue;
        }
        painter.fillRect(handle.frame, InstrumentTheme::paper);
        // A one-point border inside the square's frame.
        painter.fillRect(QRectF(handle.frame.left(), handle.frame.top(), 8, 1), border);
        painter.fillRect(QRectF(handle.frame.left(), handle.frame.bottom() - 1, 8, 1), border);
        // The side strips start 1 below the top and are 6 high, so they leave the corners to the
        // horizontal strips and no pixel gets the border colour twice.
        painter.fillRect(QRectF(handle.frame.left(), handle.frame.top() + 1, 1, 6), border);
        painter.fillRect(QRectF(handle.frame.right() - 1, handle.frame.top() + 1, 1, 6), border);
    }
}

void EditorSelectionChromeView::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    // The border colour is resolved while painting, so a repaint is enough and the handles keep
    // their places.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange) {
        update();
    }
}

} // namespace Kestrune
