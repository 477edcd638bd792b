#include "app/common/KeyboardFocusFrame.h"

#include "app/common/InstrumentTheme.h"

#include <QEvent>
#include <QFocusEvent>
#include <QPainter>
#include <QTimer>

namespace Kestrune {

KeyboardFocusFrame::KeyboardFocusFrame(QWidget* view)
    : QFocusFrame(view)
    , m_view(view)
{
    setGeometry(view->rect());
    view->installEventFilter(this);
    hide();
}

bool KeyboardFocusFrame::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != m_view) {
        return QFocusFrame::eventFilter(watched, event);
    }
    switch (event->type()) {
    case QEvent::FocusIn:
        switch (static_cast<QFocusEvent*>(event)->reason()) {
        case Qt::TabFocusReason:
        case Qt::BacktabFocusReason:
        case Qt::ShortcutFocusReason:
            m_fromKeyboard = true;
            break;
        case Qt::ActiveWindowFocusReason:
        case Qt::PopupFocusReason:
        case Qt::MenuBarFocusReason:
            // The window or a popup gives the keyboard back: the mark is as it was.
            break;
        default:
            m_fromKeyboard = false;
            break;
        }
        refresh();
        break;
    case QEvent::FocusOut:
        refresh();
        break;
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
        m_fromKeyboard = false;
        refresh();
        break;
    case QEvent::Resize:
        setGeometry(m_view->rect());
        break;
    case QEvent::ChildAdded:
        // A child added later would cover the ring; it goes back on top once the child is in.
        QTimer::singleShot(0, this, [this] { raise(); });
        break;
    default:
        break;
    }
    return QFocusFrame::eventFilter(watched, event);
}

void KeyboardFocusFrame::refresh()
{
    const bool shown = m_fromKeyboard && m_view->hasFocus();
    if (shown) {
        raise();
    }
    setVisible(shown);
}

void KeyboardFocusFrame::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(InstrumentTheme::focusRing.resolve(*m_view), 2));
    painter.setBrush(Qt::NoBrush);
    // The 2-point border lies inside the view's edges, as the controls' rings lie inside theirs.
    painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 6, 6);
}

} // namespace Kestrune
