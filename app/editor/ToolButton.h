#pragma once

#include "app/common/ControlLook.h"
#include "app/common/EditorTool.h"

#include <QColor>
#include <QPainterPath>
#include <QWidget>

#include <functional>

namespace Kestrune {

// One tool's 32-point button on the tool rail: a painted glyph on a rounded plate that shows
// whether the tool is active or hovered. It acts on a click released inside it, on Space or
// Return while focused (never on a key repeat) and on the accessibility press; it draws its own
// focus ring. Main thread only.
class ToolButton final : public QWidget {
    Q_OBJECT

public:
    // What the button looks like in one state; the mark is the glyph.
    using Style = ControlLook;

    static constexpr int side = 32;
    static constexpr qreal pressedAlpha = 0.85;

    ToolButton(EditorTool tool, std::function<void()> action, QWidget* parent = nullptr);

    EditorTool tool() const { return m_tool; }
    bool isHovered() const { return m_hovered; }
    bool isPressed() const { return m_pressed; }
    bool isActive() const { return m_active; }
    void setActive(bool active) { m_active = active; }
    // 0.85 while pressed, else 1.
    qreal alpha() const { return m_pressed ? pressedAlpha : 1.0; }

    // Brings the colours in line with the flags, over 0.12 s when animated (and the desktop does
    // not ask for reduced motion), else at once.
    void applyStyle(bool animated);
    // The colours the flags call for, and the colours painted now (between the two while a
    // restyle runs).
    Style targetStyle() const;
    Style shownStyle() const { return m_look.shown(); }
    bool isRestyling() const { return m_look.isRunning(); }

    // Runs the action, as a click would.
    void activate();

    // The tool's glyph in an 18-point box, origin at its top left.
    static const QPainterPath& glyph(EditorTool tool);

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    EditorTool m_tool;
    std::function<void()> m_action;
    bool m_hovered = false;
    bool m_pressed = false;
    bool m_active = false;
    LookTransition m_look{this, [this] { return targetStyle(); }};
};

} // namespace Kestrune
