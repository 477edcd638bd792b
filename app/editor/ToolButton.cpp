/*
 * Paints one tool button and turns mouse, keyboard and accessibility input into a call of its
 * action, which runs in activate() alone. Hover changes go through applyStyle(), where m_look
 * takes the colours that targetStyle() derives from the flags, and paintEvent() draws what m_look
 * shows at that moment. The pressed flag skips that path and only lowers the opacity at painting
 * time. setActive() stores its flag without restyling, so a caller follows it with applyStyle().
 */
#include "app/editor/ToolButton.h"

#include "app/common/AccessibleFactory.h"
#include "app/common/InstrumentTheme.h"

#include <QAccessibleWidget>
#include <QKeyEvent>
#include <QPainter>

#include <array>

namespace Kestrune {
namespace {

// Presents the button to assistive technology as a push button whose press action runs the same
// activate() as a click.
class ToolButtonAccessible final : public QAccessibleWidget {
public:
    explicit ToolButtonAccessible(ToolButton* button)
        : QAccessibleWidget(button, QAccessible::Button)
    {
    }

    QString text(QAccessible::Text kind) const override
    {
        if (kind == QAccessible::Name) {
            return editorToolTitle(button()->tool()) + QStringLiteral(" tool");
        }
        return QAccessibleWidget::text(kind);
    }

    QStringList actionNames() const override { return {pressAction()}; }

    void doAction(const QString& name) override
    {
        if (name == pressAction()) {
            button()->activate();
        }
    }

private:
    ToolButton* button() const { return static_cast<ToolButton*>(widget()); }
};

// The first point finds the path empty and becomes a move, the rest become lines, so three points
// give one open stroke of two segments.
QPainterPath polyline(std::initializer_list<QPointF> points)
{
    QPainterPath path;
    for (const QPointF& point : points) {
        if (path.elementCount() == 0) {
            path.moveTo(point);
        } else {
            path.lineTo(point);
        }
    }
    return path;
}

// addPath() keeps each part's own starting move, so no line runs from one part to the next.
QPainterPath join(std::initializer_list<QPainterPath> parts)
{
    QPainterPath path;
    for (const QPainterPath& part : parts) {
        path.addPath(part);
    }
    return path;
}

QPainterPath rectangle(qreal x, qreal y, qreal w, qreal h)
{
    QPainterPath path;
    path.addRect(x, y, w, h);
    return path;
}

QPainterPath ellipse(qreal x, qreal y, qreal w, qreal h)
{
    QPainterPath path;
    path.addEllipse(x, y, w, h);
    return path;
}

// Adds the edge back to the start: the highlight glyph's four points gain the side from (8, 14.75)
// to (5.75, 12.5).
QPainterPath closed(QPainterPath path)
{
    path.closeSubpath();
    return path;
}

// Every glyph in tool order, made once.
const std::array<QPainterPath, 13>& glyphs()
{
    // Entries are found by position, so their order must follow the numeric values of EditorTool,
    // and a new tool needs its entry at the matching place and a larger array size.
    static const std::array<QPainterPath, 13> table{
        // arrow
        join({polyline({{4.75, 13.25}, {13.25, 4.75}}), polyline({{8.75, 4.75}, {13.25, 4.75}, {13.25, 9.25}})}),
        // box
        rectangle(4, 5.5, 10, 7),
        // text
        join({polyline({{5, 4.75}, {13, 4.75}}), polyline({{9, 4.75}, {9, 13.25}})}),
        // number
        join({ellipse(3.75, 3.75, 10.5, 10.5), polyline({{7.75, 7.25}, {9.25, 6}, {9.25, 12}})}),
        // pen
        join({polyline({{5, 11.75}, {11.75, 5}}), polyline({{7, 13.75}, {13.75, 7}}),
              polyline({{11.75, 5}, {13.75, 7}}), polyline({{5, 11.75}, {4.25, 14.5}, {7, 13.75}})}),
        // highlight
        join({closed(polyline({{5.75, 12.5}, {10.75, 7.5}, {13, 9.75}, {8, 14.75}})), polyline({{4, 17}, {14, 17}})}),
        // ellipse
        ellipse(3.75, 5.5, 10.5, 7),
        // line
        polyline({{4.75, 13.25}, {13.25, 4.75}}),
        // spotlight
        join({rectangle(6.5, 6.5, 5, 5), polyline({{3.5, 5.75}, {3.5, 3.5}, {5.75, 3.5}}),
              polyline({{12.25, 3.5}, {14.5, 3.5}, {14.5, 5.75}}), polyline({{14.5, 12.25}, {14.5, 14.5}, {12.25, 14.5}}),
              polyline({{5.75, 14.5}, {3.5, 14.5}, {3.5, 12.25}})}),
        // magnifier
        join({ellipse(3.75, 3.75, 8, 8), polyline({{10.75, 10.75}, {14.5, 14.5}})}),
        // measure
        join({rectangle(3.75, 6.5, 10.5, 5), polyline({{6.5, 6.5}, {6.5, 9}}), polyline({{9, 6.5}, {9, 9}}),
              polyline({{11.5, 6.5}, {11.5, 9}})}),
        // crop
        join({polyline({{5.75, 3.5}, {5.75, 12.25}, {14.5, 12.25}}), polyline({{3.5, 5.75}, {12.25, 5.75}, {12.25, 14.5}})}),
        // redact
        join({rectangle(4, 6, 10, 6), polyline({{5.5, 12}, {11.5, 6}}), polyline({{8.5, 12}, {14, 6.5}})}),
    };
    return table;
}

} // namespace

ToolButton::ToolButton(EditorTool tool, std::function<void()> action, QWidget* parent)
    : QWidget(parent)
    , m_tool(tool)
    , m_action(std::move(action))
{
    installAccessibleInterface<ToolButton, ToolButtonAccessible>();
    setAttribute(Qt::WA_Hover);
    // Focus comes through the keyboard's focus chain; a click leaves it where it is (on the stage).
    setFocusPolicy(Qt::TabFocus);
    setFixedSize(side, side);
    setToolTip(editorToolTitle(tool));
    setAccessibleName(editorToolTitle(tool) + QStringLiteral(" tool"));
    m_look.apply(false);
}

const QPainterPath& ToolButton::glyph(EditorTool tool)
{
    // at() throws for a tool value past the last entry instead of reading outside the table.
    return glyphs().at(static_cast<std::size_t>(tool));
}

// Active wins over hovered: an active button keeps the same colours with the pointer over it.
ToolButton::Style ToolButton::targetStyle() const
{
    const bool light = InstrumentTheme::isLight(*this);
    if (m_active) {
        return {InstrumentTheme::groundSelected.resolve(light), 1, InstrumentTheme::hairlineActive.resolve(light),
                InstrumentTheme::accent.resolve(light)};
    }
    const QColor background = m_hovered ? InstrumentTheme::groundHover.resolve(light) : QColor(Qt::transparent);
    return {background, 0, QColor(Qt::transparent), InstrumentTheme::textMuted.resolve(light)};
}

void ToolButton::applyStyle(bool animated)
{
    m_look.apply(animated);
}

void ToolButton::activate()
{
    if (m_action) {
        m_action();
    }
}

void ToolButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(alpha());
    m_look.shown().paintPlate(painter, QRectF(0, 0, side, side), 7);
    painter.save();
    // Centres the 18-point glyph box in the 32-point button: (32 - 18) / 2 = 7. The restore below
    // undoes the shift before the focus ring is drawn.
    painter.translate(7, 7);
    painter.setPen(QPen(m_look.shown().mark, 1.5, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(glyph(m_tool));
    painter.restore();
    if (hasFocus()) {
        painter.setPen(QPen(InstrumentTheme::focusRing.resolve(*this), 2));
        // The 2-point pen is centred on this rectangle, so the ring covers 1 to 3 points in from
        // each edge and is not clipped by the widget.
        painter.drawRoundedRect(QRectF(2, 2, 28, 28), 6, 6);
    }
}

void ToolButton::enterEvent(QEnterEvent*)
{
    m_hovered = true;
    applyStyle(true);
}

void ToolButton::leaveEvent(QEvent*)
{
    m_hovered = false;
    applyStyle(true);
}

void ToolButton::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    m_pressed = true;
    update();
}

// Qt sends the release to the widget that took the press, even when the pointer has left it, so
// the flag is cleared in either case and the action runs only if the release lies inside.
void ToolButton::mouseReleaseEvent(QMouseEvent* event)
{
    if (!m_pressed || event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    m_pressed = false;
    update();
    if (rect().contains(event->position().toPoint())) {
        activate();
    }
}

void ToolButton::keyPressEvent(QKeyEvent* event)
{
    const int key = event->key();
    if (key != Qt::Key_Space && key != Qt::Key_Return && key != Qt::Key_Enter) {
        QWidget::keyPressEvent(event);
        return;
    }
    // A held key acts once.
    if (!event->isAutoRepeat()) {
        activate();
    }
    // A repeat is accepted too, so holding the key does not pass it on to the parent.
    event->accept();
}

void ToolButton::focusInEvent(QFocusEvent* event)
{
    update();
    QWidget::focusInEvent(event);
}

void ToolButton::focusOutEvent(QFocusEvent* event)
{
    update();
    QWidget::focusOutEvent(event);
}

void ToolButton::changeEvent(QEvent* event)
{
    // Colours are resolved for the light or dark appearance when the style is computed, so a
    // change of palette or style needs them computed again, here without a transition.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange) {
        applyStyle(false);
    }
    QWidget::changeEvent(event);
}

} // namespace Kestrune
