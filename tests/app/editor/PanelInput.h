#pragma once

// Mouse, key and time helpers for the findings column's tests: events go straight to a widget,
// as the window would deliver them.
#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWidget>

#include <optional>

namespace PanelInput {

inline void send(QWidget* widget, QEvent::Type type, QPoint at)
{
    const QPointF local(at);
    const QPointF global(widget->mapToGlobal(at));
    const Qt::MouseButtons buttons = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent event(type, local, global, Qt::LeftButton, buttons, Qt::NoModifier);
    QApplication::sendEvent(widget, &event);
}

// A press and a release in the middle of the widget (or at `at`).
inline void click(QWidget* widget, std::optional<QPoint> at = std::nullopt)
{
    const QPoint point = at.value_or(widget->rect().center());
    send(widget, QEvent::MouseButtonPress, point);
    send(widget, QEvent::MouseButtonRelease, point);
}

// The second press of a quick pair, as Qt delivers it: a double click, then the release.
inline void doubleClick(QWidget* widget)
{
    const QPoint point = widget->rect().center();
    send(widget, QEvent::MouseButtonDblClick, point);
    send(widget, QEvent::MouseButtonRelease, point);
}

inline void key(QWidget* widget, int key, bool autoRepeat = false)
{
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, QString(QChar(' ')), autoRepeat);
    QApplication::sendEvent(widget, &press);
}

// Runs the event loop for a short while.
inline void wait(int milliseconds)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < milliseconds) {
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    }
}

} // namespace PanelInput
