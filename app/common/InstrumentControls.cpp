/*
 * Implements the push buttons, ink swatches and weight dots on one base that handles presses and
 * focus. The base turns a left click, Space, Return or an accessibility press into the stored
 * action while reacts() allows it, and lowers the alpha while the mouse button is down. Subclasses
 * paint with that alpha, and changes of alpha, geometry, visibility, focus or palette are passed
 * on to the control's focus ring. A press does not select a swatch or dot by itself: whoever
 * supplies the action calls setSelected().
 */
#include "app/common/InstrumentControls.h"

#include "app/common/AccessibilityNotifications.h"
#include "app/common/AccessibleFactory.h"
#include "app/common/InstrumentTheme.h"
#include "kit/image/InstrumentRender.h"

#include <QAccessibleWidget>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace Kestrune {
namespace {

// Serves all the control types here: the role is chosen once from the control's type, and the
// later casts give null for the types a branch does not concern.
class InstrumentControlAccessible final : public QAccessibleWidget {
public:
    explicit InstrumentControlAccessible(InstrumentControl* control)
        : QAccessibleWidget(control, qobject_cast<ChoiceControl*>(control) != nullptr ? QAccessible::RadioButton
                                                                                       : QAccessible::Button)
    {
    }

    QAccessible::State state() const override
    {
        QAccessible::State state = QAccessibleWidget::state();
        if (const auto* choice = qobject_cast<const ChoiceControl*>(widget())) {
            state.checkable = true;
            state.checked = choice->isSelected();
        }
        if (const auto* button = qobject_cast<const InstrumentButton*>(widget())) {
            // setButtonEnabled() keeps its own flag and does not disable the QWidget, so the base
            // class's state knows nothing of it.
            state.disabled = !button->isButtonEnabled();
            state.focusable = button->isButtonEnabled();
        }
        return state;
    }

    // A disabled button offers no press, so a press through the bridge reports failure.
    QStringList actionNames() const override
    {
        const auto* button = qobject_cast<const InstrumentButton*>(widget());
        if (button != nullptr && !button->isButtonEnabled()) {
            return {};
        }
        return {pressAction()};
    }

    void doAction(const QString& name) override
    {
        // Other action names are ignored, and the result of the press is dropped because this
        // interface returns nothing.
        if (name == pressAction()) {
            static_cast<InstrumentControl*>(widget())->accessibilityPerformPress();
        }
    }
};

template <typename Control>
void installAccessible()
{
    installAccessibleInterface<Control, InstrumentControlAccessible>();
}

} // namespace

// --- shared input and focus ---------------------------------------------------------------------

InstrumentControl::InstrumentControl(std::function<void()> action, QWidget* parent)
    : FocusRingControl(parent)
    , m_action(std::move(action))
{
    setFocusPolicy(Qt::StrongFocus);
}

// Creates the ring on first use. Code that only wants to update an existing ring, such as
// setAlpha(), tests m_focusRing instead so as not to create one.
FocusRing& InstrumentControl::focusRing()
{
    if (!m_focusRing) {
        m_focusRing = std::make_unique<FocusRing>(this);
    }
    return *m_focusRing;
}

// Runs the action without the pressed look. The result says whether the control reacted, so it is
// true even when no action was set.
bool InstrumentControl::accessibilityPerformPress()
{
    if (!reacts()) {
        return false;
    }
    if (m_action) {
        m_action();
    }
    return true;
}

void InstrumentControl::setAlpha(qreal alpha)
{
    if (alpha == m_alpha) {
        return;
    }
    m_alpha = alpha;
    update();
    // The ring is drawn with the control's alpha and has to fade along with it.
    if (m_focusRing) {
        m_focusRing->refresh();
    }
}

void InstrumentControl::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton || !reacts()) {
        // An ignored event goes on to the parent widget.
        event->ignore();
        return;
    }
    // Remembered so that a release counts only when the press began on this control.
    m_pressed = true;
    setAlpha(pressedAlpha);
}

void InstrumentControl::mouseReleaseEvent(QMouseEvent* event)
{
    if (!m_pressed || event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    // Reset before the action runs, so the action finds the control at rest.
    m_pressed = false;
    setAlpha(restingAlpha());
    // Qt sends the release here even when the pointer has left the control, so letting go outside
    // cancels the press. reacts() is asked again because the control may have been disabled while
    // held.
    if (reacts() && rect().contains(event->position().toPoint()) && m_action) {
        m_action();
    }
}

void InstrumentControl::keyPressEvent(QKeyEvent* event)
{
    // Return only: keypad Enter is not a press.
    if (event->key() != Qt::Key_Space && event->key() != Qt::Key_Return) {
        event->ignore();
        return;
    }
    // Accepted for repeats and while the control does not react as well, so these keys do not
    // travel on to the parent.
    event->accept();
    // A held key acts once.
    if (!event->isAutoRepeat() && reacts() && m_action) {
        m_action();
    }
}

void InstrumentControl::focusInEvent(QFocusEvent* event)
{
    QWidget::focusInEvent(event);
    focusRing().setFocused(true);
    focusRing().refresh();
}

void InstrumentControl::focusOutEvent(QFocusEvent* event)
{
    QWidget::focusOutEvent(event);
    // A window that goes inactive keeps its focus widget: the ring comes back with the window.
    const bool keeps = event->reason() == Qt::ActiveWindowFocusReason || event->reason() == Qt::PopupFocusReason;
    // The reason alone is not enough: the window must still name this control as its focus widget.
    // The record then stays focused while the window is inactive, and the overlay hides the ring
    // until it is active again.
    focusRing().setFocused(keeps && window()->focusWidget() == this);
    focusRing().refresh();
}

void InstrumentControl::moveEvent(QMoveEvent* event)
{
    QWidget::moveEvent(event);
    focusRing().refresh();
}

void InstrumentControl::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    focusRing().refresh();
}

void InstrumentControl::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // A hidden control can become its window's focus widget without a focus-in event, so the flag
    // is read from the window rather than trusted.
    focusRing().syncWithFirstResponder();
}

void InstrumentControl::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    // The focus flag is kept; the overlay hides the ring because the control is no longer visible.
    focusRing().refresh();
}

void InstrumentControl::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::ParentChange) {
        // The control may now belong to another window, so focus is judged against that one and
        // the ring changes overlays if needed.
        focusRing().syncWithFirstResponder();
    } else if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange) {
        update();
        // The overlay resolves the ring's colour when it is reapplied, so a new palette needs this
        // as well as the repaint.
        focusRing().refresh();
    }
}

// --- InstrumentButton ---------------------------------------------------------------------------

InstrumentButton::InstrumentButton(const QString& title, Style style, std::function<void()> action, QWidget* parent)
    : InstrumentControl(std::move(action), parent)
    , m_title(title)
    , m_style(style)
    , m_font(InstrumentTheme::systemFont(13, style == Style::secondary ? QFont::Normal : QFont::DemiBold))
{
    installAccessible<InstrumentButton>();
    setAccessibleName(title);
    // Measured with the same font that paintEvent() draws with, so the fixed size fits the title.
    m_size = sizeFor(QFontMetricsF(m_font).horizontalAdvance(title));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    resize(m_size);
}

QSize InstrumentButton::sizeFor(qreal titleWidth)
{
    // Rounded up so the title is not cut, plus 12 on each side: a title 61.2 wide gives 62 + 24 =
    // 86.
    return {static_cast<int>(std::ceil(titleWidth)) + 24, static_cast<int>(buttonHeight)};
}

QColor InstrumentButton::titleColor() const
{
    // The two filled styles use one fixed title colour; only the secondary style follows the
    // widget's light or dark appearance.
    return m_style == Style::secondary ? InstrumentTheme::textPrimary.resolve(*this) : InstrumentTheme::editorDeepGround;
}

void InstrumentButton::setButtonEnabled(bool enabled)
{
    if (enabled == m_enabled) {
        return;
    }
    m_enabled = enabled;
    setFocusPolicy(enabled ? Qt::StrongFocus : Qt::NoFocus);
    // While the mouse button is held the pressed alpha stays; mouseReleaseEvent() then sets the
    // resting one.
    if (!isPressed()) {
        setAlpha(restingAlpha());
    }
    QAccessible::State changed;
    // The flag names which state changed, not its new value; that is read from the accessible's
    // state(), so m_enabled has to be set before this notice.
    changed.disabled = true;
    QAccessibleStateChangeEvent notice(this, changed);
    AccessibilityNotifications::post(&notice);
    update();
}

void InstrumentButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    // Applies to everything drawn below, so plate, border and title dim together.
    painter.setOpacity(alpha());
    const QRectF bounds = rect();
    QPainterPath plate;
    plate.addRoundedRect(bounds, cornerRadius, cornerRadius);
    switch (m_style) {
    case Style::primary:
        painter.fillPath(plate, InstrumentTheme::optic);
        break;
    case Style::destructive:
        painter.fillPath(plate, InstrumentTheme::signal);
        break;
    case Style::secondary:
        painter.fillPath(plate, InstrumentTheme::groundHover.resolve(*this));
        painter.setPen(QPen(InstrumentTheme::hairlineActive.resolve(*this), 1));
        painter.setBrush(Qt::NoBrush);
        // Inset by half the line width, so the 1-wide border stays inside the widget instead of
        // being half cut off.
        painter.drawRoundedRect(bounds.adjusted(0.5, 0.5, -0.5, -0.5), cornerRadius, cornerRadius);
        break;
    }
    const QFontMetricsF metrics(m_font);
    const qreal w = metrics.horizontalAdvance(m_title);
    // drawText() at a point takes the baseline, so the ascent is added to the top of the centred
    // line. Across, a title 61.2 wide in a button 86 wide starts at 12.4.
    const qreal h = metrics.height();
    painter.setFont(m_font);
    painter.setPen(titleColor());
    // Centred without rounding.
    painter.drawText(QPointF((bounds.width() - w) * 0.5, (bounds.height() - h) * 0.5 + metrics.ascent()), m_title);
}

// --- swatches and dots --------------------------------------------------------------------------

ChoiceControl::ChoiceControl(const QString& name, std::function<void()> action, QWidget* parent)
    : InstrumentControl(std::move(action), parent)
{
    setFixedSize(side, side);
    setToolTip(name);
    setAccessibleName(name);
    m_look.apply(false);
}

// Applies the style on every call but posts the accessibility notice only on a real change, so
// setting the same value again announces nothing.
void ChoiceControl::setSelected(bool selected)
{
    const bool old = m_selected;
    m_selected = selected;
    applyStyle();
    if (old != selected) {
        QAccessible::State changed;
        changed.checked = true;
        QAccessibleStateChangeEvent notice(this, changed);
        AccessibilityNotifications::post(&notice);
    }
}

ChoiceControl::Look ChoiceControl::targetLook() const
{
    const bool light = InstrumentTheme::isLight(*this);
    if (m_selected) {
        return {InstrumentTheme::groundSelected.resolve(light), 1, InstrumentTheme::hairlineActive.resolve(light),
                InstrumentTheme::accent.resolve(light)};
    }
    // Unselected, the plate and border vanish and only the mark colour remains. The weight dots
    // draw with that colour; the ink swatches keep their own.
    return {QColor(Qt::transparent), 0, QColor(Qt::transparent), InstrumentTheme::textMuted.resolve(light)};
}

void ChoiceControl::applyStyle()
{
    m_look.apply(true);
}

void ChoiceControl::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(alpha());
    // Paints the look currently shown, which is held apart from targetLook(); the subclass's mark
    // then goes on top of the plate.
    m_look.shown().paintPlate(painter, QRectF(0, 0, side, side), 7);
    paintMark(painter);
}

void ChoiceControl::changeEvent(QEvent* event)
{
    // A new palette may switch light and dark: the look follows at once.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange) {
        m_look.apply(false);
    }
    // Comes after the look was applied, so the repaint the base class asks for already uses the
    // new colours.
    InstrumentControl::changeEvent(event);
}

InkSwatchButton::InkSwatchButton(KestruneKit::AnnotationColor color, std::function<void()> action, QWidget* parent)
    : ChoiceControl(KestruneKit::displayName(color) + QStringLiteral(" ink"), std::move(action), parent)
    , m_color(color)
{
    installAccessible<InkSwatchButton>();
}

QColor InkSwatchButton::chipColor() const
{
    // Full opacity here, because the control's alpha is already set on the painter.
    return KestruneKit::InstrumentRender::qColor(KestruneKit::InstrumentRender::rgb(m_color), 1.0);
}

void InkSwatchButton::paintMark(QPainter& painter) const
{
    QPainterPath chip;
    chip.addRoundedRect(QRectF(5, 5, 14, 14), 4, 4);
    painter.fillPath(chip, chipColor());
    // The border lies inside the chip.
    painter.setPen(QPen(InstrumentTheme::hairlineActive.resolve(*this), 1));
    painter.setBrush(Qt::NoBrush);
    // The path is inset by half the pen's width and the radius shrinks from 4 to 3.5 with it, so
    // the line's outer edge coincides with the chip's.
    painter.drawRoundedRect(QRectF(5.5, 5.5, 13, 13), 3.5, 3.5);
}

WeightDotButton::WeightDotButton(KestruneKit::AnnotationWeight weight, std::function<void()> action, QWidget* parent)
    : ChoiceControl(KestruneKit::displayName(weight) + QStringLiteral(" stroke"), std::move(action), parent)
    , m_weight(weight)
{
    installAccessible<WeightDotButton>();
}

qreal WeightDotButton::dotDiameter(KestruneKit::AnnotationWeight weight)
{
    switch (weight) {
    case KestruneKit::AnnotationWeight::thin:
        return 4;
    case KestruneKit::AnnotationWeight::regular:
        return 8;
    case KestruneKit::AnnotationWeight::bold:
        return 12;
    }
    // Reached only for a value outside the three enumerators, which gets the regular size.
    return 8;
}

void WeightDotButton::paintMark(QPainter& painter) const
{
    const qreal d = dotDiameter(m_weight);
    painter.setPen(Qt::NoPen);
    // Taken from the shown look, so the dot's colour tells whether it is selected.
    painter.setBrush(shownLook().mark);
    painter.drawEllipse(QRectF((side - d) * 0.5, (side - d) * 0.5, d, d));
}

} // namespace Kestrune
