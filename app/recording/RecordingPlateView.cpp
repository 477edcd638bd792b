/*
 * Lays out, draws and describes a fixed-size plate whose texts, colours and click behaviour follow
 * from the public state and the fields beside it. lines() measures the current texts; refresh()
 * uses it to place the two child elements and paintEvent() uses it again to draw, so both agree.
 * Mouse clicks and assistive presses both end in press(), which calls the callback that fits the
 * state. Without a refresh() after a change, the child elements keep their old names, places and
 * enabled flag.
 */
#include "app/recording/RecordingPlateView.h"

#include "app/panels/CardButtonAccessible.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace Kestrune {

namespace {

constexpr qreal margin = 12;
constexpr qreal gap = 8;
const QString separator = QStringLiteral(" · ");

template <typename... Case>
bool holds(const RecordingPlateView::State& state)
{
    return (std::holds_alternative<Case>(state) || ...);
}

InstrumentTheme::MonoText centred(const QString& text, const QColor& color)
{
    return InstrumentTheme::monoLabel(text, color, QTextOption::WordWrap, Qt::AlignHCenter);
}

// Rounded down, so 0.996 reads 99% and 100% appears only once the fraction reaches 1. The last %
// in the pattern has no digit after it and stays literal.
QString percent(double fraction)
{
    return QStringLiteral("MAKING GIF · %1%").arg(static_cast<qint64>(std::floor(fraction * 100)));
}

} // namespace

RecordingStopElement::RecordingStopElement(RecordingPlateView* plate)
    : QWidget(plate)
{
    // Mouse clicks pass through to the plate, whose clickBand() is larger than this element.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    onClick = [this] { performPress(); };
    installCardButtonAccessible<RecordingStopElement>();
}

bool RecordingStopElement::performPress()
{
    if (!isEnabled() || !onPress) {
        return false;
    }
    return onPress();
}

RecordingPlateView::RecordingPlateView(const QString& stopHint, const QString& title, RecordingAudioSources sources,
                                       QWidget* parent)
    : QWidget(parent)
    , m_title(title)
    , m_stopHint(stopHint)
    , m_sources(sources)
    , m_stopElement(new RecordingStopElement(this))
    , m_readoutElement(new QWidget(this))
{
    setAttribute(Qt::WA_TranslucentBackground);
    setMouseTracking(true);
    // The height is set once from the fixed title, hint and sources; every later state has to fit
    // the same space.
    setFixedSize(plateWidth, heightFor(stopHint, title, !sources.isEmpty()));
    m_readoutElement->setAttribute(Qt::WA_TransparentForMouseEvents);
    // The enabled flag is only as fresh as the last refresh(), so the state is asked again at the
    // moment of the press.
    m_stopElement->onPress = [this] { return isActionable() && press(); };
    refresh();
}

int RecordingPlateView::heightFor(const QString& stopHint, const QString& title, bool hasSources)
{
    const qreal titleHeight = InstrumentTheme::monoLabel(title + QStringLiteral(" · 00:00"), InstrumentTheme::plateText)
                                  .size()
                                  .height();
    const qreal hintHeight = InstrumentTheme::monoLabel(stopHint, InstrumentTheme::plateText).size().height();
    qreal sum = titleHeight + 2 * margin + gap + hintHeight;
    if (hasSources) {
        sum += titleHeight + gap;
    }
    return static_cast<int>(std::ceil(sum));
}

bool RecordingPlateView::hasSourcesRow() const
{
    return !m_sources.isEmpty() && !holds<Saved>(state);
}

QString RecordingPlateView::readoutText() const
{
    if (const auto* converting = std::get_if<Converting>(&state)) {
        return percent(converting->fraction);
    }
    if (const auto* saving = std::get_if<Saving>(&state)) {
        return percent(saving->fraction);
    }
    if (const auto* saved = std::get_if<Saved>(&state)) {
        return saved->line;
    }
    // Filming and Stopping both end here, so the last time stays up while the recording stops.
    return m_title + separator + readout;
}

QString RecordingPlateView::hintText() const
{
    if (holds<Filming>(state)) {
        return m_stopHint;
    }
    if (holds<Stopping>(state)) {
        return QStringLiteral("STOPPING");
    }
    if (const auto* converting = std::get_if<Converting>(&state)) {
        return converting->cancelling ? QStringLiteral("CANCELLING") : QStringLiteral("CLICK TO CANCEL");
    }
    if (holds<Saving>(state)) {
        return QStringLiteral("SAVING");
    }
    // Saved is the one alternative left; a new State alternative needs its own case above, or
    // std::get throws.
    const Saved& saved = std::get<Saved>(state);
    // An open trim offer hides the detail, which appears once press() clears trim.
    return saved.trim ? QStringLiteral("CLICK TO TRIM") : saved.detail.value_or(QString());
}

QColor RecordingPlateView::hintColor() const
{
    return isActionable() ? InstrumentTheme::signal : InstrumentTheme::plateTextMuted;
}

QList<InstrumentTheme::MonoText> RecordingPlateView::sourceLabels() const
{
    QList<InstrumentTheme::MonoText> labels;
    if (soundNote) {
        // Once no source can bring sound, the row says so in the receipt's words.
        labels.append(centred(*soundNote, InstrumentTheme::plateTextMuted));
        return labels;
    }
    const std::pair<int, QString> members[] = {{RecordingAudioSources::microphone, QStringLiteral("MIC")},
                                               {RecordingAudioSources::computerAudio, QStringLiteral("AUDIO")}};
    for (const auto& [member, label] : members) {
        if (!m_sources.contains(member)) {
            continue;
        }
        // The separator is a label of its own, placed before every source but the first: two
        // sources give three labels, one source gives one.
        if (!labels.isEmpty()) {
            labels.append(centred(separator, InstrumentTheme::plateText));
        }
        labels.append(centred(label, dimmed.contains(member) ? InstrumentTheme::plateTextMuted : InstrumentTheme::plateText));
    }
    return labels;
}

QString RecordingPlateView::middleText() const
{
    if (hasSourcesRow()) {
        QString text;
        for (const InstrumentTheme::MonoText& label : sourceLabels()) {
            // Joined from the same labels that are drawn, so the accessible text follows the row.
            text += label.text;
        }
        return text;
    }
    if (const auto* saved = std::get_if<Saved>(&state)) {
        return saved->note.value_or(QString());
    }
    return {};
}

bool RecordingPlateView::isActionable() const
{
    if (holds<Filming>(state)) {
        return true;
    }
    if (const auto* converting = std::get_if<Converting>(&state)) {
        // Once cancelling is set the plate takes no presses, so a second cancel cannot go out.
        return !converting->cancelling;
    }
    if (const auto* saved = std::get_if<Saved>(&state)) {
        return saved->trim;
    }
    return false;
}

bool RecordingPlateView::press()
{
    if (holds<Filming>(state)) {
        // A callback that is not set counts as a press not taken.
        return onStopClick ? onStopClick() : false;
    }
    if (const auto* converting = std::get_if<Converting>(&state)) {
        return !converting->cancelling && onCancelClick ? onCancelClick() : false;
    }
    if (auto* saved = std::get_if<Saved>(&state); saved && saved->trim) {
        // The callback may assign a new state, which would leave the saved pointer dangling, so it
        // is not used again and the state is looked up afresh. The plate itself must outlive the
        // call. A refusal keeps the offer open.
        if (!onTrimClick || !onTrimClick()) {
            return false;
        }
        // The trim click may have dismissed the panel; the plate still drops its hint.
        if (auto* still = std::get_if<Saved>(&state)) {
            still->trim = false;
            refresh();
        }
        return true;
    }
    return false;
}

QString RecordingPlateView::readoutElementLabel() const
{
    return holds<Converting, Saving>(state) ? QStringLiteral("GIF progress") : QStringLiteral("Recording time");
}

QString RecordingPlateView::readoutElementValue() const
{
    // With the title REC and both sources this gives "REC · 00:12, MIC · AUDIO".
    QStringList parts{readoutText()};
    const QString middle = middleText();
    if (!middle.isEmpty()) {
        parts.append(middle);
    }
    return parts.join(QStringLiteral(", "));
}

QString RecordingPlateView::stopElementLabel() const
{
    if (holds<Converting>(state)) {
        return QStringLiteral("Cancel GIF");
    }
    if (holds<Saving>(state)) {
        return QStringLiteral("Saving recording");
    }
    if (const auto* saved = std::get_if<Saved>(&state); saved && saved->trim) {
        return QStringLiteral("Trim recording");
    }
    return QStringLiteral("Stop recording");
}

bool RecordingPlateView::stopElementEnabled() const
{
    return isActionable();
}

QRectF RecordingPlateView::clickBand() const
{
    // Measured from the stop hint, not the current one, so the band keeps its height in every
    // state. The extra 4 reaches halfway into the gap above the hint line.
    const qreal band = centred(m_stopHint, InstrumentTheme::signal).size().height() + margin + 4;
    return {0, height() - band, qreal(width()), band};
}

RecordingPlateView::Layout RecordingPlateView::lines() const
{
    const qreal plateHeight = height();
    Layout layout;
    layout.hint.text = centred(hintText(), hintColor());
    const QSizeF hintSize = layout.hint.text.size();
    layout.hint.topLeft = QPointF((width() - hintSize.width()) / 2, plateHeight - margin - hintSize.height());
    // Heights are measured bottom up: each line sits a gap above the one below it.
    qreal above = margin + hintSize.height() + gap;
    const QString middle = middleText();
    if (!middle.isEmpty()) {
        const qreal middleHeight = centred(middle, InstrumentTheme::plateText).size().height();
        // The sources are drawn label by label, so the row's width is the sum of their separate
        // widths.
        qreal middleWidth = 0;
        for (const InstrumentTheme::MonoText& label : hasSourcesRow() ? sourceLabels()
                                                                       : QList{centred(middle, InstrumentTheme::plateTextMuted)}) {
            middleWidth += label.size().width();
        }
        layout.middle = QRectF((width() - middleWidth) / 2, plateHeight - above - middleHeight, middleWidth, middleHeight);
        above += middleHeight + gap;
    }
    layout.top.text = centred(readoutText(), InstrumentTheme::plateText);
    const QSizeF topSize = layout.top.text.size();
    layout.top.topLeft = QPointF((width() - topSize.width()) / 2, plateHeight - above - topSize.height());
    return layout;
}

void RecordingPlateView::refresh()
{
    const Layout layout = lines();
    // toAlignedRect() grows to whole coordinates, so the element covers all of the text.
    m_readoutElement->setGeometry(QRectF(layout.top.topLeft, layout.top.text.size()).toAlignedRect());
    m_readoutElement->setAccessibleName(readoutElementLabel());
    m_readoutElement->setAccessibleDescription(readoutElementValue());
    m_stopElement->setGeometry(QRectF(layout.hint.topLeft, layout.hint.text.size()).toAlignedRect());
    m_stopElement->setAccessibleName(stopElementLabel());
    m_stopElement->setEnabled(stopElementEnabled());
    update();
}

void RecordingPlateView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    // Set in by half a unit, the outline of width 1 covers exactly the outermost unit instead of
    // losing half its width at the widget's edge.
    shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), cornerRadius, cornerRadius);
    painter.fillPath(shape, InstrumentTheme::plate);
    // The plate is dark whatever the desktop's appearance.
    painter.setPen(QPen(InstrumentTheme::hairline.resolve(false), 1));
    painter.drawPath(shape);

    const Layout layout = lines();
    layout.top.text.draw(painter, layout.top.topLeft);
    if (layout.middle) {
        if (hasSourcesRow()) {
            // Each label has its own colour, so x starts at the centred left edge and moves on by
            // each label's width.
            qreal x = layout.middle->left();
            for (const InstrumentTheme::MonoText& label : sourceLabels()) {
                label.draw(painter, QPointF(x, layout.middle->top()));
                x += label.size().width();
            }
        } else {
            centred(middleText(), InstrumentTheme::plateTextMuted).draw(painter, layout.middle->topLeft());
        }
    }
    layout.hint.text.draw(painter, layout.hint.topLeft);
}

void RecordingPlateView::mousePressEvent(QMouseEvent* event)
{
    if (isActionable() && clickBand().contains(event->position())) {
        press();
        // Accepted whether or not the action was taken, so the click does not go on to the parent.
        event->accept();
        return;
    }
    // The base class ignores the event, which lets it travel on to the parent widget.
    QWidget::mousePressEvent(event);
}

void RecordingPlateView::enterEvent(QEnterEvent* event)
{
    if (onHoverChanged) {
        onHoverChanged(true);
    }
    QWidget::enterEvent(event);
}

void RecordingPlateView::leaveEvent(QEvent* event)
{
    if (onHoverChanged) {
        onHoverChanged(false);
    }
    QWidget::leaveEvent(event);
}

} // namespace Kestrune
