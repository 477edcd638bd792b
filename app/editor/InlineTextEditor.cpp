#include "app/editor/InlineTextEditor.h"

#include "app/common/InstrumentTheme.h"
#include "kit/image/InstrumentRender.h"

#include <QFontMetricsF>
#include <QKeyEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionFrame>

#include <cmath>

namespace Kestrune {

namespace {

// The line edit keeps this fixed space between its contents and its text, across and down.
constexpr double lineEditHorizontalMargin = 2;
constexpr double lineEditVerticalMargin = 1;

} // namespace

InlineTextEditor::InlineTextEditor(AnnotationInteraction::TextEditRequest request, FinishHandler onFinish,
                                   QWidget* parent)
    : QLineEdit(parent)
    , m_request(std::move(request))
    , m_onFinish(std::move(onFinish))
{
    setText(m_request.string);
    setFrame(false);
    setTextMargins(0, 0, 0, 0);
    setContentsMargins(0, 0, 0, 0);
    // The baseline is placed from the top, so the text sits at a known height in the field.
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    setAttribute(Qt::WA_MacShowFocusRect, false);
    setAutoFillBackground(false);
    QPalette colors = palette();
    colors.setColor(QPalette::Base, Qt::transparent);
    const QColor ink = KestruneKit::InstrumentRender::qColor(KestruneKit::InstrumentRender::rgb(m_request.color), 1);
    colors.setColor(QPalette::Text, ink);
    setPalette(colors);
    connect(this, &QLineEdit::textChanged, this, [this] {
        if (onTextChanged) {
            onTextChanged();
        }
    });
}

void InlineTextEditor::finish(bool cancelled)
{
    if (m_finished) {
        return;
    }
    m_finished = true;
    const QString typed = text();
    if (m_onFinish) {
        m_onFinish(this, typed, cancelled);
    }
}

QRectF InlineTextEditor::textArea() const
{
    QStyleOptionFrame option;
    initStyleOption(&option);
    return QRectF(style()->subElementRect(QStyle::SE_LineEditContents, &option, this));
}

double InlineTextEditor::textInset() const
{
    const QFontMetricsF metrics(font());
    return textArea().left() + lineEditHorizontalMargin + std::max(0.0, -metrics.minLeftBearing());
}

double InlineTextEditor::firstBaselineOffsetFromTop() const
{
    return textArea().top() + lineEditVerticalMargin + QFontMetricsF(font()).ascent();
}

int InlineTextEditor::naturalHeight() const
{
    return int(std::ceil(sizeHint().height()));
}

void InlineTextEditor::keyPressEvent(QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        event->accept();
        finish(false);
        return;
    case Qt::Key_Escape:
        event->accept();
        finish(true);
        return;
    default:
        QLineEdit::keyPressEvent(event);
    }
}

void InlineTextEditor::focusOutEvent(QFocusEvent* event)
{
    QLineEdit::focusOutEvent(event);
    // A click elsewhere keeps what was typed. A popup of the field, or another window taking the
    // keyboard for a while, is not the end: the field has the focus again when the window does.
    if (event->reason() != Qt::PopupFocusReason && event->reason() != Qt::ActiveWindowFocusReason) {
        finish(false);
    }
}

void InlineTextEditor::paintEvent(QPaintEvent* event)
{
    QLineEdit::paintEvent(event);
    QPainter painter(this);
    // The field's own palette carries the ink as its text colour: the appearance is its host's.
    const QWidget& host = parentWidget() != nullptr ? *parentWidget() : *this;
    painter.setPen(QPen(InstrumentTheme::hairlineActive.resolve(host), 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
}

} // namespace Kestrune
