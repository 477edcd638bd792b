/*
 * Shows one findings row and turns clicks into its locate, redact and copy actions. The
 * constructor makes the glyph buttons once; later changes go through update(), which swaps the
 * row, passes its kind to the buttons and rewrites the accessible name and tooltip. The text
 * frames are computed on demand from the tag, the font and the buttons' positions, so the buttons
 * must be placed before valueFrame() is of use. The plate's colours come from targetLook(),
 * through m_look.
 */
#include "app/editor/FindingRowView.h"

#include "app/common/AccessibleFactory.h"
#include "app/common/InstrumentTheme.h"
#include "app/editor/RowGlyphButton.h"

#include <QAccessibleWidget>
#include <QEnterEvent>
#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace Kestrune {
namespace {

class FindingRowAccessible final : public QAccessibleWidget {
public:
    // The Grouping role presents the row as a container, with the glyph buttons as its children.
    explicit FindingRowAccessible(FindingRowView* row)
        : QAccessibleWidget(row, QAccessible::Grouping)
    {
    }
};

InstrumentTheme::MonoText tagText(const QString& tag, const QColor& color)
{
    return InstrumentTheme::monoCaption(tag, color);
}

} // namespace

FindingRowView::FindingRowView(FindingsPanelRow row, Action onLocate, Action onRedact, Action onCopy, QWidget* parent)
    : QWidget(parent)
    , m_row(std::move(row))
    , m_onLocate(std::move(onLocate))
    , m_onRedact(std::move(onRedact))
    , m_onCopy(std::move(onCopy))
{
    installAccessibleInterface<FindingRowView, FindingRowAccessible>();
    setAttribute(Qt::WA_Hover);
    setMouseTracking(true);
    QPointer<FindingRowView> weak(this);
    // Takes a pointer to the member instead of a copy of the action, so the closure reads the
    // member at click time and skips an empty one.
    const auto reach = [weak](Action FindingRowView::* action) {
        return [weak, action] {
            if (weak && (weak.data()->*action)) {
                (weak.data()->*action)(weak.data());
            }
        };
    };
    // Made in the order assistive technology reads them: locate, copy, redact.
    m_locateButton = new RowGlyphButton(RowGlyphButton::Role::locate, reach(&FindingRowView::m_onLocate), this);
    // Decided once: update() neither adds nor removes this button, which is one reason it must be
    // given a row of the same model and manual-ness.
    if (m_row.model.copyPayload && !m_row.kind.isManual()) {
        m_copyButton = new RowGlyphButton(RowGlyphButton::Role::copy, reach(&FindingRowView::m_onCopy), this);
    }
    m_redactButton = new RowGlyphButton(RowGlyphButton::Role::redact, reach(&FindingRowView::m_onRedact), this);
    // Tab goes through the glyphs left to right, as they stand.
    if (m_copyButton != nullptr) {
        setTabOrder(m_copyButton, m_redactButton);
    }
    setTabOrder(m_redactButton, m_locateButton);
    m_look.apply(false);
    update(m_row);
    layoutButtons();
}

void FindingRowView::update(const FindingsPanelRow& row)
{
    // The constructor passes m_row itself, so this can be a self-assignment.
    m_row = row;
    for (RowGlyphButton* button : {m_locateButton, m_copyButton, m_redactButton}) {
        if (button != nullptr) {
            button->update(m_row.kind);
        }
    }
    QString label;
    QString tip;
    if (m_row.kind.isManual()) {
        label = QStringLiteral("Manual redaction: ") + m_row.model.value;
        tip = QStringLiteral("Jump to this redaction");
    } else {
        label = m_row.model.tag + QStringLiteral(" finding: ") + m_row.model.value;
        if (m_row.kind.accepted) {
            label += QStringLiteral(", redacted");
        }
        tip = QStringLiteral("Jump to this finding");
    }
    setAccessibleName(label);
    setToolTip(tip);
    QWidget::update();
}

qreal FindingRowView::labelAlpha() const
{
    return m_row.kind.isAcceptedFinding() ? 0.55 : 1.0;
}

int FindingRowView::tagWidth(const QString& tag)
{
    const int width = static_cast<int>(std::ceil(tagText(tag, Qt::black).size().width())) + 6;
    // A text 30.2 wide gives 31 + 6 = 37 and is raised to 42; one 40.5 wide gives 47 and stays;
    // one 60 wide gives 66 and is cut to 54.
    return std::clamp(width, 42, 54);
}

QRectF FindingRowView::tagFrame() const
{
    const qreal textHeight = std::ceil(tagText(m_row.model.tag, Qt::black).size().height());
    return {10, (height() - textHeight) / 2, qreal(tagWidth(m_row.model.tag)), textHeight};
}

QFont FindingRowView::valueFont() const
{
    QFont font = InstrumentTheme::monoLabelTight(m_row.model.value, Qt::black).font;
    font.setStrikeOut(m_row.kind.isAcceptedFinding());
    return font;
}

QRectF FindingRowView::valueFrame() const
{
    const qreal textHeight = std::ceil(QFontMetricsF(valueFont()).height());
    // The tag starts at 10 and a gap of 8 follows it, so a tag 42 wide puts the value at 60.
    const int x = tagWidth(m_row.model.tag) + 18;
    int leftmost = m_redactButton->x();
    if (m_copyButton != nullptr) {
        leftmost = m_copyButton->x();
    }
    // In a row 300 wide with a copy button at 208 and a tag of 42, the value runs from 60 to 204,
    // 144 wide. The floor of 0 keeps a very narrow row from giving a negative width.
    return {qreal(x), (height() - textHeight) / 2, qreal(std::max(leftmost - 4 - x, 0)), textHeight};
}

QString FindingRowView::shownValue() const
{
    return QFontMetricsF(valueFont()).elidedText(m_row.model.value, Qt::ElideRight, valueFrame().width());
}

void FindingRowView::layoutButtons()
{
    const int y = (height() - RowGlyphButton::side) / 2;
    // Positions are counted from the right edge in steps of 32. Without a copy button,
    // valueFrame() gives its place to the value.
    m_locateButton->move(width() - 28, y);
    m_redactButton->move(width() - 60, y);
    if (m_copyButton != nullptr) {
        m_copyButton->move(width() - 92, y);
    }
}

void FindingRowView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    layoutButtons();
}

ControlLook FindingRowView::targetLook() const
{
    ControlLook look;
    look.background = m_hovered ? InstrumentTheme::groundHover.resolve(*this)
                                : InstrumentTheme::groundRaised.resolve(*this);
    look.borderWidth = 1;
    look.border = InstrumentTheme::hairline.resolve(*this);
    return look;
}

void FindingRowView::setHovered(bool hovered)
{
    // A repeated enter or leave must not start the transition again.
    if (m_hovered == hovered) {
        return;
    }
    m_hovered = hovered;
    m_look.apply(true);
}

void FindingRowView::enterEvent(QEnterEvent* event)
{
    QWidget::enterEvent(event);
    setHovered(true);
}

void FindingRowView::leaveEvent(QEvent* event)
{
    QWidget::leaveEvent(event);
    setHovered(false);
}

void FindingRowView::mousePressEvent(QMouseEvent* event)
{
    // Only the left button starts a click; other presses get QWidget's default handling.
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    m_pressed = true;
    QWidget::update();
    event->accept();
}

void FindingRowView::mouseDoubleClickEvent(QMouseEvent* event)
{
    // Qt delivers the second press of a quick pair as a double click. Treating it as a press lets
    // its release locate again.
    mousePressEvent(event);
}

void FindingRowView::mouseReleaseEvent(QMouseEvent* event)
{
    if (!m_pressed) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    m_pressed = false;
    QWidget::update();
    event->accept();
    // Releasing outside the row cancels the click. The pressed state is cleared before this, so
    // nothing touches the row once the action has run.
    if (rect().contains(event->position().toPoint()) && m_onLocate) {
        m_onLocate(this);
    }
}

void FindingRowView::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange) {
        // targetLook() resolves its colours when called, so a new palette shows only after the
        // look is applied again.
        m_look.apply(false);
    }
}

void FindingRowView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(m_pressed ? 0.85 : 1.0);
    m_look.shown().paintPlate(painter, QRectF(rect()), 8);

    // The two fades multiply: a pressed row of a redacted finding draws its text at 0.85 * 0.55 =
    // 0.4675, while its plate stays at 0.85.
    painter.setOpacity((m_pressed ? 0.85 : 1.0) * labelAlpha());
    const InstrumentTheme::MonoText tag = tagText(m_row.model.tag, InstrumentTheme::accent.resolve(*this));
    tag.draw(painter, tagFrame().topLeft());

    const QRectF value = valueFrame();
    painter.setFont(valueFont());
    painter.setPen(InstrumentTheme::textSecondary.resolve(*this));
    painter.drawText(value, Qt::AlignLeft | Qt::AlignVCenter, shownValue());
}

} // namespace Kestrune
