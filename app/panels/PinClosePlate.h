#pragma once

#include <QWidget>

#include <functional>

namespace Kestrune {

// The small close control of a pinned capture: a dark 24-point plate with a cross that lights up
// while the pointer is over it. A press (with the pointer or through assistive technology) calls
// `onPress`.
class PinClosePlate : public QWidget {
    Q_OBJECT

public:
    static constexpr int side = 24;

    explicit PinClosePlate(QWidget* parent = nullptr);

    std::function<void()> onPress;

    bool crossLit() const { return m_lit; }
    void press();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    bool m_lit = false;
};

} // namespace Kestrune
