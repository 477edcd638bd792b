#pragma once

#include "app/common/ControlLook.h"
#include "app/common/FocusRing.h"
#include "kit/image/AnnotationColor.h"
#include "kit/image/AnnotationWeight.h"

#include <QColor>
#include <QFont>

#include <functional>
#include <memory>

namespace Kestrune {

// What the application's own controls share: they paint with their own alpha (0.85 while
// pressed), act when the pointer is released inside them (no drag tracking), on Space or Return
// (never on a key repeat; other keys go on to the parent) and on the accessibility press, take
// focus by Tab and click, and show it with the window's shared focus ring. Main thread only.
class InstrumentControl : public FocusRingControl {
    Q_OBJECT

public:
    static constexpr qreal pressedAlpha = 0.85;

    qreal alpha() const override { return m_alpha; }
    bool isPressed() const { return m_pressed; }
    // The focus record, made on first use.
    FocusRing& focusRing();
    // Runs the action when the control reacts; false when it refused (a disabled button).
    bool accessibilityPerformPress();

protected:
    InstrumentControl(std::function<void()> action, QWidget* parent);

    // Whether presses, keys and the accessibility press act.
    virtual bool reacts() const { return true; }
    // The alpha when not pressed.
    virtual qreal restingAlpha() const { return 1.0; }
    void setAlpha(qreal alpha);

    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    std::function<void()> m_action;
    std::unique_ptr<FocusRing> m_focusRing;
    bool m_pressed = false;
    qreal m_alpha = 1.0;
};

// The application's push button: a rounded rectangle in one of three styles with its title
// centred, ceil(title width) + 24 by 26 points. Enabling it is one call that also sets its alpha
// and accessible state; a disabled button takes no focus and ignores presses and keys.
class InstrumentButton final : public InstrumentControl {
    Q_OBJECT

public:
    enum class Style { primary, secondary, destructive };

    static constexpr qreal disabledAlpha = 0.45;
    static constexpr qreal buttonHeight = 26;
    static constexpr qreal cornerRadius = 7;

    InstrumentButton(const QString& title, Style style, std::function<void()> action, QWidget* parent = nullptr);

    // The size of a button whose title is `titleWidth` points wide.
    static QSize sizeFor(qreal titleWidth);

    const QString& title() const { return m_title; }
    Style style() const { return m_style; }
    const QFont& titleFont() const { return m_font; }
    QColor titleColor() const;
    bool isButtonEnabled() const { return m_enabled; }
    // Enabled: alpha 1, takes focus, reacts. Disabled: alpha 0.45 (once any press ends), no
    // focus, no reaction, accessible state disabled.
    void setButtonEnabled(bool enabled);

    QSize sizeHint() const override { return m_size; }

protected:
    bool reacts() const override { return m_enabled; }
    qreal restingAlpha() const override { return m_enabled ? 1.0 : disabledAlpha; }
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_title;
    Style m_style;
    QFont m_font;
    QSize m_size;
    bool m_enabled = true;
};

// A 24-point square control that offers one choice of a group (an ink, a weight): a selected one
// sits on the selected ground with a hairline border, restyled over 0.12 s unless the desktop
// asks for reduced motion. An accessible radio button whose checked state is the selection.
class ChoiceControl : public InstrumentControl {
    Q_OBJECT

public:
    static constexpr int side = 24;
    // The mark is the weight's dot; the ink chip keeps its own colour.
    using Look = ControlLook;

    bool isSelected() const { return m_selected; }
    // Marks the control as the current choice (or not), restyles it and, when the value changed,
    // tells assistive technology.
    void setSelected(bool selected);
    // Brings the look in line with the selection, animated unless motion is reduced.
    void applyStyle();
    Look targetLook() const;
    Look shownLook() const { return m_look.shown(); }
    bool isRestyling() const { return m_look.isRunning(); }

protected:
    ChoiceControl(const QString& name, std::function<void()> action, QWidget* parent);
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;
    // Draws the ink chip or the weight dot.
    virtual void paintMark(QPainter& painter) const = 0;

private:
    bool m_selected = false;
    LookTransition m_look{this, [this] { return targetLook(); }};
};

// Offers one annotation ink: a 14-point chip of the ink's sRGB colour at (5, 5), corner radius 4,
// with a hairline border. Named "Optic ink", "Paper ink", ...
class InkSwatchButton final : public ChoiceControl {
    Q_OBJECT

public:
    InkSwatchButton(KestruneKit::AnnotationColor color, std::function<void()> action, QWidget* parent = nullptr);
    KestruneKit::AnnotationColor color() const { return m_color; }
    QColor chipColor() const;

protected:
    void paintMark(QPainter& painter) const override;

private:
    KestruneKit::AnnotationColor m_color;
};

// Offers one stroke weight: a round dot of diameter 4, 8 or 12 in the centre, accent when
// selected, muted when not. Named "Thin stroke", "Regular stroke", "Bold stroke".
class WeightDotButton final : public ChoiceControl {
    Q_OBJECT

public:
    WeightDotButton(KestruneKit::AnnotationWeight weight, std::function<void()> action, QWidget* parent = nullptr);
    KestruneKit::AnnotationWeight weight() const { return m_weight; }
    static qreal dotDiameter(KestruneKit::AnnotationWeight weight);

protected:
    void paintMark(QPainter& painter) const override;

private:
    KestruneKit::AnnotationWeight m_weight;
};

} // namespace Kestrune
