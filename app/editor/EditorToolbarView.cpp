/*
 * Builds a strip with a painted title and capture line at the left and real button widgets at the
 * right. layoutControls chains the buttons leftwards from the right edge, while metaFrame places
 * the capture line for both painting and accessibility. A click on a swatch or dot goes through
 * inkPicked or weightPicked, which moves the mark and then tells the owner. The sync methods work
 * in the other direction: they take the tool and value from outside and update marks and
 * visibility without calling the owner back.
 */
#include "app/editor/EditorToolbarView.h"

#include "app/common/AccessibleFactory.h"
#include "app/common/InstrumentControls.h"
#include "app/common/InstrumentTheme.h"
#include "app/overlay/ModeSegmentElement.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QPainter>


namespace Kestrune {
namespace {

using KestruneKit::AnnotationColor;
using KestruneKit::AnnotationWeight;

constexpr int buttonY = 10;
constexpr int choiceY = 11;
// The distance from one choice control's left edge to the next: its side plus a gap of 6.
constexpr int choiceStep = ChoiceControl::side + 6;

QFont titleFont()
{
    return InstrumentTheme::displayFont(13, QFont::DemiBold);
}

// Builds the line anew on each call, so its colour follows the view's current theme. metaSize and
// paintEvent both use it, which keeps the measured and drawn text equal.
InstrumentTheme::MonoText metaLine(const QString& text, const QWidget& view)
{
    InstrumentTheme::MonoText line;
    line.text = text;
    line.font = InstrumentTheme::monoFont(10);
    line.color = InstrumentTheme::textFaint.resolve(view);
    line.wrapMode = QTextOption::NoWrap;
    line.kern = 0.8;
    // The spacing is set on the line's own font, so the font must be assigned first.
    line.font.setLetterSpacing(QFont::AbsoluteSpacing, line.kern);
    return line;
}

int span(std::size_t count)
{
    // The last control has no gap after it, so one gap of 6 is taken off: three controls of side s
    // take 3s + 12. Zero is handled apart because the formula would give -6.
    return count == 0 ? 0 : choiceStep * static_cast<int>(count) - 6;
}

} // namespace

EditorToolbarView::EditorToolbarView(const QString& captureTime, const QString& noun, AnnotationColor ink,
                                     AnnotationWeight weight, std::function<void()> onCopy,
                                     std::function<void()> onExport, std::function<void(AnnotationColor)> onInk,
                                     std::function<void(AnnotationWeight)> onWeight, FrameAction onFrame,
                                     QWidget* parent)
    : QWidget(parent)
    , m_metaText(noun + QLatin1Char(' ') + captureTime)
    , m_onInk(std::move(onInk))
    , m_onWeight(std::move(onWeight))
    , m_onFrame(std::move(onFrame))
{
    installAccessibleInterface<EditorToolbarView, ListedChildrenAccessible<EditorToolbarView, QAccessible::ToolBar>>();
    setFocusPolicy(Qt::NoFocus);

    // The button callbacks hold this guarded pointer and test it, so one that runs after the
    // toolbar is gone does nothing.
    QPointer<EditorToolbarView> weak(this);
    auto* copy = new InstrumentButton(QStringLiteral("Copy"), InstrumentButton::Style::secondary, std::move(onCopy));
    auto* exporting =
        new InstrumentButton(QStringLiteral("Export"), InstrumentButton::Style::primary, std::move(onExport));
    auto* frame = new InstrumentButton(QStringLiteral("Frame"), InstrumentButton::Style::secondary, [weak] {
        if (weak) {
            weak->showFrameMenu();
        }
    });
    frame->setAccessibleName(QStringLiteral("Frame"));

    // The order of allCases is also the order from left to right, as layoutControls places the
    // swatches by index.
    for (const AnnotationColor color : KestruneKit::allCases<AnnotationColor>()) {
        m_swatches.push_back(new InkSwatchButton(color, [weak, color] {
            if (weak) {
                weak->inkPicked(color);
            }
        }));
    }
    // Marks the initial ink directly, without inkPicked, so the owner gets no callback during
    // construction.
    markSwatches(ink);
    for (const AnnotationWeight each : KestruneKit::allCases<AnnotationWeight>()) {
        m_weightDots.push_back(new WeightDotButton(each, [weak, each] {
            if (weak) {
                weak->weightPicked(each);
            }
        }));
    }
    markDots(weight);

    // Tab order follows the strip from left to right.
    for (WeightDotButton* dot : m_weightDots) {
        dot->setParent(this);
    }
    for (InkSwatchButton* swatch : m_swatches) {
        swatch->setParent(this);
    }
    frame->setParent(this);
    copy->setParent(this);
    exporting->setParent(this);
    m_copyButton = copy;
    m_exportButton = exporting;
    m_frameButton = frame;
}

EditorToolbarView::~EditorToolbarView()
{
    // The id stays zero if accessibilityChildren was never asked for, and then there is nothing to
    // delete.
    if (m_metaElementId != 0) {
        QAccessible::deleteAccessibleInterface(m_metaElementId);
    }
}

// Marks ----------------------------------------------------------------------------------------

void EditorToolbarView::markSwatches(AnnotationColor ink)
{
    // Visits every swatch, so the former choice is cleared in the same pass that marks the new
    // one.
    for (InkSwatchButton* swatch : m_swatches) {
        swatch->setSelected(swatch->color() == ink);
    }
}

void EditorToolbarView::markDots(AnnotationWeight weight)
{
    for (WeightDotButton* dot : m_weightDots) {
        dot->setSelected(dot->weight() == weight);
    }
}

// The mark is updated even on hidden swatches, so it is already right when they are shown again.
void EditorToolbarView::syncSwatches(EditorTool tool, AnnotationColor ink)
{
    const bool hidden = !editorToolCarriesInk(tool);
    for (InkSwatchButton* swatch : m_swatches) {
        swatch->setHidden(hidden);
        swatch->setSelected(swatch->color() == ink);
    }
}

void EditorToolbarView::syncWeightDots(EditorTool tool, AnnotationWeight weight)
{
    // Ink and weight are asked for separately, so one group can be hidden while the other stays.
    const bool hidden = !editorToolCarriesWeight(tool);
    for (WeightDotButton* dot : m_weightDots) {
        dot->setHidden(hidden);
        dot->setSelected(dot->weight() == weight);
    }
}

void EditorToolbarView::inkPicked(AnnotationColor ink)
{
    // The mark moves before the callback, so a handler that answers with syncSwatches has the last
    // word. With no handler set, only the mark changes.
    markSwatches(ink);
    if (m_onInk) {
        m_onInk(ink);
    }
}

void EditorToolbarView::weightPicked(AnnotationWeight weight)
{
    markDots(weight);
    if (m_onWeight) {
        m_onWeight(weight);
    }
}

// Layout and drawing ---------------------------------------------------------------------------

void EditorToolbarView::layoutControls()
{
    // Every position depends on these three buttons, so nothing is moved until all of them are
    // set.
    if (!m_copyButton || !m_exportButton || !m_frameButton) {
        return;
    }
    const int w = width();
    // Each position builds on the one before, so the order matters. At a width of 900, with Export
    // 80, Copy 70 and Frame 72 wide, they land at 808, 730 and 650, and the last swatch ends at
    // 634.
    m_exportButton->move(w - 12 - m_exportButton->width(), buttonY);
    m_copyButton->move(m_exportButton->x() - 8 - m_copyButton->width(), buttonY);
    m_frameButton->move(m_copyButton->x() - 8 - m_frameButton->width(), buttonY);
    // The span counts hidden swatches too, so hiding the inks leaves their space empty and the
    // weight dots stay where they are.
    const int swatchX = m_frameButton->x() - 16 - span(m_swatches.size());
    for (std::size_t i = 0; i < m_swatches.size(); ++i) {
        m_swatches.at(i)->move(swatchX + choiceStep * static_cast<int>(i), choiceY);
    }
    const int dotX = swatchX - 12 - span(m_weightDots.size());
    for (std::size_t i = 0; i < m_weightDots.size(); ++i) {
        m_weightDots.at(i)->move(dotX + choiceStep * static_cast<int>(i), choiceY);
    }
}

void EditorToolbarView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    layoutControls();
}

void EditorToolbarView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    layoutControls();
}

void EditorToolbarView::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::ParentChange) {
        layoutControls();
    }
}

QSizeF EditorToolbarView::titleSize() const
{
    const QFontMetricsF metrics(titleFont());
    return {metrics.horizontalAdvance(QStringLiteral("Kestrune")), metrics.height()};
}

QSizeF EditorToolbarView::metaSize() const
{
    return metaLine(m_metaText, *this).size();
}

QRectF EditorToolbarView::metaFrame(QSizeF title, QSizeF meta, qreal height)
{
    return {titleX + title.width() + 14, (height - meta.height()) * 0.5, meta.width(), meta.height()};
}

QRectF EditorToolbarView::metaFrame() const
{
    return metaFrame(titleSize(), metaSize(), height());
}

void EditorToolbarView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const qreal h = height();
    // The hairline along the bottom edge, where the strip meets the stage.
    painter.fillRect(QRectF(0, h - 1, width(), 1), InstrumentTheme::well.resolve(*this));
    const QSizeF title = titleSize();
    painter.setFont(titleFont());
    painter.setPen(InstrumentTheme::textPrimary.resolve(*this));
    const QFontMetricsF metrics(painter.font());
    // Text is drawn from its baseline, so the ascent is added to the top of the centred title.
    painter.drawText(QPointF(titleX, (h - title.height()) * 0.5 + metrics.ascent()), QStringLiteral("Kestrune"));
    metaLine(m_metaText, *this).draw(painter, metaFrame(title, metaSize(), h).topLeft());
}

QList<QAccessibleInterface*> EditorToolbarView::accessibilityChildren()
{
    QList<QAccessibleInterface*> children;
    // The local list hides QObject::children(), hence this->. The widgets come in the order the
    // constructor parented them: dots, swatches, Frame, Copy, Export.
    for (QObject* child : this->children()) {
        auto* widget = qobject_cast<QWidget*>(child);
        // Leaves out child windows and the groups hidden by the sync methods. isHidden() looks at
        // the widget's own state, so an ancestor that is not showing does not empty the list.
        if (widget != nullptr && !widget->isWindow() && !widget->isHidden()) {
            children.append(QAccessible::queryAccessibleInterface(widget));
        }
    }
    // The painted capture line is no widget, so it gets one registered element, created on the
    // first request. Later calls reuse it and refresh its text and screen frame.
    if (m_metaElementId == 0) {
        m_metaElementId = QAccessible::registerAccessibleInterface(new ModeSegmentElement(QAccessible::StaticText, this));
    }
    auto* meta = static_cast<ModeSegmentElement*>(QAccessible::accessibleInterface(m_metaElementId));
    meta->value = m_metaText;
    meta->label = m_metaText;
    meta->frame = metaFrame().toAlignedRect().translated(mapToGlobal(QPoint(0, 0)));
    children.append(meta);
    return children;
}

} // namespace Kestrune
