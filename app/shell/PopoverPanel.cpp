#include "app/shell/PopoverPanel.h"

#include <QEvent>
#include <QMouseEvent>

namespace Kestrune {

PopoverPanel::PopoverPanel()
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::NoDropShadowWindowHint)
{
    setAttribute(Qt::WA_TranslucentBackground);
    setWindowTitle(QStringLiteral("Kestrune"));
}

bool PopoverPanel::event(QEvent* event)
{
    if (event->type() == QEvent::WindowDeactivate) {
        emit resignedKey();
    }
    return QWidget::event(event);
}

PopoverBackdropView::PopoverBackdropView(QWidget* parent)
    : QWidget(parent)
{
}

void PopoverBackdropView::mousePressEvent(QMouseEvent* event)
{
    if (card && !card->geometry().contains(event->position().toPoint()) && onClickOutsideCard) {
        onClickOutsideCard();
    }
}

} // namespace Kestrune
