#pragma once

#include <QWidget>

#include <functional>

namespace Kestrune {

// What the findings column's small controls (the row glyph buttons and the redact-all control)
// share: they paint with their own alpha (0.85 while pressed), act when the pointer is released
// inside them, on Space or Return (never on a key repeat; other keys go on to the parent) and on
// the accessibility press, take focus by Tab and click, and draw their own 2-point focus ring.
// A second click that arrives as a double click is a press like any other, so the panel's
// repeat-click guard is the one that decides about it. Main thread only.
class PanelControl : public QWidget {
    Q_OBJECT

public:
    static constexpr qreal pressedAlpha = 0.85;

    bool isPressed() const { return m_pressed; }
    qreal alpha() const { return m_pressed ? pressedAlpha : 1.0; }
    bool showsFocusRing() const { return m_ringShown; }
    // Runs the action; what the accessibility press does.
    void performPress();
    // The accessibility value; none by default.
    virtual QString accessibleValue() const { return {}; }

protected:
    PanelControl(std::function<void()> action, QWidget* parent);

    // The ring: the bounds inset by 1, border 2, with the control's corner radius and colour.
    virtual qreal ringRadius() const = 0;
    virtual QColor ringColor() const = 0;
    void paintFocusRing(QPainter& painter) const;

    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    std::function<void()> m_action;
    bool m_pressed = false;
    bool m_ringShown = false;
};

} // namespace Kestrune
