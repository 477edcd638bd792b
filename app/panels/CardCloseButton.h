#pragma once

#include <QWidget>

#include <functional>

namespace Kestrune {

// The corner card's close button: a small dark plate with a cross.
class CardCloseButton : public QWidget {
    Q_OBJECT

public:
    explicit CardCloseButton(QWidget* parent = nullptr);

    std::function<void()> onClick;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    bool m_pressed = false;
};

} // namespace Kestrune
