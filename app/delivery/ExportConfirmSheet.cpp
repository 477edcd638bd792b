/*
 * Builds a small confirmation window once, in the constructor, and then runs it through begin()
 * and end(). begin() stores the window and the completion and shows the sheet; both buttons and
 * Escape lead to end(), which hides it and hands over the code. The stored window doubles as the
 * sign that the sheet is running, so a second end() has no effect. Ending only hides the sheet, so
 * the same object can be begun again.
 */
#include "app/delivery/ExportConfirmSheet.h"

#include "app/common/InstrumentControls.h"
#include "app/common/InstrumentTheme.h"

#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <cmath>

namespace Kestrune {
namespace {

constexpr qreal cornerRadius = 10;
constexpr qreal bodyLineHeight = 15;

QString bodyText(bool copying)
{
    return QStringLiteral("Redacted regions are removed from the %1 permanently.")
        .arg(copying ? QStringLiteral("copied image") : QStringLiteral("exported image"));
}

void colour(QLabel* label, const QColor& color)
{
    // Only the text role is replaced in a copy of the label's palette; its other roles stay as
    // they were.
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
}

} // namespace

SheetContentView::SheetContentView(QWidget* parent)
    : QWidget(parent)
{
    // The view takes no focus by click or Tab. A key reaches it when the focused child button
    // leaves the event unaccepted, as Qt then offers it to the parent.
    setFocusPolicy(Qt::NoFocus);
}

void SheetContentView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The border's one point lies inside the bounds, as a border drawn by the view's own layer does.
    const QRectF outline = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath path;
    // The outline is inset by half the pen's width, so the radius drops from 10 to 9.5 and the
    // stroke's outer edge keeps a radius of 10.
    path.addRoundedRect(outline, cornerRadius - 0.5, cornerRadius - 0.5);
    painter.fillPath(path, InstrumentTheme::ground.resolve(*this));
    painter.setPen(QPen(InstrumentTheme::hairline.resolve(*this), 1));
    painter.drawPath(path);
}

void SheetContentView::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape) {
        if (onEscape) {
            onEscape();
        }
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void SheetContentView::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange) {
        // Colours are resolved while painting, so a repaint is enough to pick up the new
        // appearance.
        update();
    }
    QWidget::changeEvent(event);
}

ExportConfirmSheet::ExportConfirmSheet(bool copying)
    : QWidget(nullptr, Qt::Dialog | Qt::FramelessWindowHint)
{
    // Without this the corners outside the rounded outline would be filled by the window's
    // background.
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_DeleteOnClose, false);
    setWindowModality(Qt::WindowModal);
    setWindowTitle(QStringLiteral("Flatten redactions?"));

    m_content = new SheetContentView(this);
    m_content->onEscape = [this] { end(0); };
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_content);

    m_title = new QLabel(QStringLiteral("Flatten redactions?"), m_content);
    m_title->setFont(InstrumentTheme::displayFont(13, QFont::DemiBold));
    m_title->setTextInteractionFlags(Qt::NoTextInteraction);

    m_body = new QLabel(bodyText(copying), m_content);
    m_body->setFont(InstrumentTheme::systemFont(11.5));
    m_body->setWordWrap(true);
    m_body->setAlignment(Qt::AlignLeading | Qt::AlignTop);
    m_body->setTextInteractionFlags(Qt::NoTextInteraction);

    m_cancel = new InstrumentButton(QStringLiteral("Cancel"), InstrumentButton::Style::secondary, [this] { end(0); },
                                    m_content);
    m_confirm = new InstrumentButton(copying ? QStringLiteral("Flatten and copy") : QStringLiteral("Flatten and export"),
                                     InstrumentButton::Style::destructive, [this] { end(1); }, m_content);
    // Tab goes from Cancel to the destructive button and back.
    setTabOrder(m_cancel, m_confirm);
    // This must come after both labels and both buttons exist, since it measures and places all
    // four.
    layoutContents();
    setFocusProxy(m_cancel);
}

void ExportConfirmSheet::recolour()
{
    const bool light = InstrumentTheme::isLight(*this);
    colour(m_title, InstrumentTheme::textPrimary.resolve(light));
    colour(m_body, InstrumentTheme::textSecondary.resolve(light));
    // The labels hold fixed colours and need new ones set; the content view resolves its own in
    // the repaint asked for here.
    m_content->update();
}

void ExportConfirmSheet::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::PaletteChange && m_content != nullptr) {
        recolour();
    }
    QWidget::changeEvent(event);
}

void ExportConfirmSheet::layoutContents()
{
    recolour();

    const int inner = sheetWidth - 2 * margin;
    const int titleHeight = static_cast<int>(std::ceil(QFontMetricsF(m_title->font()).height()));
    m_title->setGeometry(margin, margin, inner, titleHeight);

    // The body's wrapped height for the inner width, with lines at least 15 points apart.
    const qreal spacing = std::max<qreal>(1, QFontMetricsF(m_body->font()).lineSpacing());
    // Rounding turns the wrapped height into whole lines, at least one. With a spacing of 14 and a
    // height of 28 that is 2 lines, given 2 * 15 = 30 in height because 15 is the larger line
    // height.
    const qreal lines = std::max<qreal>(1, std::round(m_body->heightForWidth(inner) / spacing));
    const int bodyHeight = static_cast<int>(std::ceil(lines * std::max(bodyLineHeight, spacing)));
    // QRect::bottom() is the last row inside the rectangle, hence the 1 before the gap of 8: a
    // title at 16 with height 17 has its bottom at 32, and the body starts at 41.
    const int bodyTop = m_title->geometry().bottom() + 1 + 8;
    m_body->setGeometry(margin, bodyTop, inner, bodyHeight);

    const int buttonTop = bodyTop + bodyHeight + 16;
    const QSize confirmSize = m_confirm->sizeHint();
    const QSize cancelSize = m_cancel->sizeHint();
    // The buttons are placed from the right edge, so the confirm button comes first and Cancel is
    // measured from it. A confirm button 120 wide starts at 380 - 16 - 120 = 244, and a Cancel 60
    // wide at 244 - 8 - 60 = 176.
    m_confirm->setGeometry(sheetWidth - margin - confirmSize.width(), buttonTop, confirmSize.width(), confirmSize.height());
    m_cancel->setGeometry(m_confirm->x() - 8 - cancelSize.width(), buttonTop, cancelSize.width(), cancelSize.height());
    m_confirm->focusRing().refresh();
    m_cancel->focusRing().refresh();
    setFixedSize(sheetWidth, buttonTop + static_cast<int>(InstrumentButton::buttonHeight) + 16);
}

void ExportConfirmSheet::begin(QWidget* window, std::function<void(int)> completion)
{
    if (window == nullptr) {
        return;
    }
    m_parent = window->window();
    m_completion = std::move(completion);
    // The flags are passed again because setParent() without them would turn the sheet into a
    // child embedded in the window. Reparenting also hides a widget, so show() has to follow.
    setParent(m_parent, windowFlags());
    const QRect frame = m_parent->geometry();
    move(frame.x() + (frame.width() - sheetWidth) / 2, frame.y());
    show();
    raise();
    activateWindow();
    m_cancel->setFocus(Qt::OtherFocusReason);
}

void ExportConfirmSheet::end(int code)
{
    // The pointer is also null once the window has been destroyed, so no completion runs after
    // that.
    if (!m_parent) {
        return;
    }
    m_parent = nullptr;
    hide();
    // The completion is taken out of the member before it runs, so it may begin the sheet again
    // without its new completion being cleared here.
    if (auto completion = std::exchange(m_completion, nullptr)) {
        completion(code);
    }
}

} // namespace Kestrune
