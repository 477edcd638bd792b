#include "app/shell/PopoverPanel.h"

#include "platform/x11/WindowStates.h"

#include <QEvent>
#include <QGuiApplication>
#include <QMouseEvent>

namespace Kestrune {

PopoverPanel::PopoverPanel()
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::NoDropShadowWindowHint)
{
    setAttribute(Qt::WA_TranslucentBackground);
    setWindowTitle(QStringLiteral("Kestrune"));
    // A card is part of the tool, not a window of its own for taskbars and pagers to list.
    if (QGuiApplication::platformName() == QLatin1String("xcb")) {
        KestrunePlatform::skipTaskbarAndPager(static_cast<std::uint32_t>(winId()));
    }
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
