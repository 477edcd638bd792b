/*
 * Paints a file name chip and turns a mouse press into at most one drag request. The press
 * position is the shared state: pressing stores it, moving measures from it, and either a request
 * or the release clears it. The same text builder serves measuring and painting, so the ideal
 * width matches what is drawn; in a narrower chip the name is shortened in the middle.
 */
#include "app/editor/CaptureFileTagView.h"

#include "app/common/AccessibleFactory.h"
#include "app/common/InstrumentTheme.h"

#include <QAccessibleWidget>
#include <QFontMetricsF>
#include <QLineF>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace Kestrune {
namespace {

// Left of the text: the glyph and its margins; right of it: the margin.
constexpr int textLeft = 21;
constexpr int textRight = 8;

class CaptureFileTagAccessible final : public QAccessibleWidget {
public:
    explicit CaptureFileTagAccessible(CaptureFileTagView* tag)
        : QAccessibleWidget(tag, QAccessible::StaticText)
    {
    }

    // The name is a fixed instruction and the file name is the value, read from the widget at the
    // time of asking, so it follows a rename.
    QString text(QAccessible::Text kind) const override
    {
        switch (kind) {
        case QAccessible::Name:
            return QStringLiteral("Capture file, drag to another app");
        case QAccessible::Value:
            return static_cast<CaptureFileTagView*>(widget())->fileName();
        default:
            return QAccessibleWidget::text(kind);
        }
    }
};

InstrumentTheme::MonoText tagText(const QString& name, const QColor& color)
{
    return InstrumentTheme::monoCaption(name, color, QTextOption::NoWrap);
}

} // namespace

CaptureFileTagView::CaptureFileTagView(QWidget* parent)
    : QWidget(parent)
{
    installAccessibleInterface<CaptureFileTagView, CaptureFileTagAccessible>();
    setAttribute(Qt::WA_Hover);
    setCursor(Qt::OpenHandCursor);
    setToolTip(QStringLiteral("Drag to another app or folder"));
}

void CaptureFileTagView::setFileName(const QString& name)
{
    m_fileName = name;
    // The size hint depends on the name, so the layout must ask again as well as the chip being
    // repainted.
    updateGeometry();
    update();
}

int CaptureFileTagView::idealWidth() const
{
    // Rounded up so a fraction of a pixel does not cause eliding: text 80.2 wide needs 81 + 21 + 8
    // = 110.
    return static_cast<int>(std::ceil(tagText(m_fileName, InstrumentTheme::plateTextMuted).size().width())) + textLeft
           + textRight;
}

QSize CaptureFileTagView::sizeHint() const
{
    return {idealWidth(), tagHeight};
}

void CaptureFileTagView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF bounds = rect();
    painter.setPen(QPen(InstrumentTheme::hairline.resolve(*this), 1));
    painter.setBrush(Qt::NoBrush);
    // The half-pixel inset centres the 1-wide pen inside the outermost pixels, which keeps the
    // border sharp and unclipped.
    painter.drawRoundedRect(bounds.adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);

    const QColor color = m_hovered ? InstrumentTheme::plateText : InstrumentTheme::plateTextMuted;
    // A page with its top-right corner cut away.
    const qreal y0 = (bounds.height() - 8) / 2;
    QPainterPath page;
    page.moveTo(8, y0);
    page.lineTo(12.96, y0);
    page.lineTo(12.96, y0 + 2.56);
    page.lineTo(16, y0 + 2.56);
    page.lineTo(16, y0 + 8);
    page.lineTo(8, y0 + 8);
    page.closeSubpath();
    painter.setPen(QPen(color, 1));
    painter.drawPath(page);

    InstrumentTheme::MonoText text = tagText(m_fileName, color);
    // A chip 110 wide leaves 81 for the text; one narrower than the margins leaves 0 rather than a
    // negative width. Eliding in the middle keeps the start of the name and its extension
    // readable.
    const qreal room = std::max(bounds.width() - textLeft - textRight, 0.0);
    if (text.size().width() > room) {
        text.text = QFontMetricsF(text.font).elidedText(m_fileName, Qt::ElideMiddle, room);
    }
    // Measured after eliding, since the text may have changed. The clip holds back anything that
    // still reaches past the room.
    const QSizeF extent = text.size();
    painter.setClipRect(QRectF(textLeft, 0, room, bounds.height()));
    text.draw(painter, QPointF(textLeft, (bounds.height() - extent.height()) / 2));
}

void CaptureFileTagView::enterEvent(QEnterEvent*)
{
    m_hovered = true;
    update();
}

void CaptureFileTagView::leaveEvent(QEvent*)
{
    m_hovered = false;
    update();
}

void CaptureFileTagView::mousePressEvent(QMouseEvent* event)
{
    m_mouseDownWindowPoint = event->scenePosition();
}

void CaptureFileTagView::mouseMoveEvent(QMouseEvent* event)
{
    if (!m_mouseDownWindowPoint) {
        return;
    }
    // The straight distance must exceed the threshold: a move of 3 by 2 is about 3.6 and waits, 3
    // by 3 is about 4.2 and asks.
    if (QLineF(*m_mouseDownWindowPoint, event->scenePosition()).length() > dragThreshold) {
        // One drag per press: later moves of the same press find no press.
        m_mouseDownWindowPoint.reset();
        if (onDragRequest) {
            onDragRequest(event);
        }
    }
}

void CaptureFileTagView::mouseReleaseEvent(QMouseEvent*)
{
    // The end is reported even when this press already asked for a drag, so a listener can rely on
    // it for whatever the request left waiting.
    m_mouseDownWindowPoint.reset();
    if (onPressEnded) {
        onPressEnded();
    }
}

} // namespace Kestrune
