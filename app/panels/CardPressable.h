#pragma once

#include <QMouseEvent>
#include <QWidget>

#include <functional>

namespace Kestrune {

// The click behaviour the card's buttons share: pressed while the button is held, and a click
// only when the release lands inside the button.
class CardPressable : public QWidget {
public:
    using QWidget::QWidget;

    std::function<void()> onClick;

protected:
    bool isPressed() const { return m_pressed; }

    void mousePressEvent(QMouseEvent*) override
    {
        m_pressed = true;
        update();
    }

    void mouseReleaseEvent(QMouseEvent* event) override
    {
        if (!m_pressed) {
            return;
        }
        m_pressed = false;
        update();
        if (rect().contains(event->position().toPoint()) && onClick) {
            onClick();
        }
    }

private:
    bool m_pressed = false;
};

} // namespace Kestrune
