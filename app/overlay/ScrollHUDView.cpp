/*
 * Paints the capture readout and turns the same numbers into text for assistive technology.
 * update(progress) stores the newest progress, schedules a repaint, refreshes the accessible value
 * and frame, and then has page changes announced. Painting and accessibility share progressText
 * and progressTextRect, so the reported place follows the drawn one, while the spoken text stays
 * the full one even where the painted one is shortened. The view does not decide about ending: it
 * calls onEndClick and shows the flags its owner sets.
 */
#include "app/overlay/ScrollHUDView.h"

#include "app/common/AccessibleFactory.h"
#include "app/common/InstrumentTheme.h"
#include "app/overlay/AccessibilityNotifications.h"
#include "app/overlay/ReadoutAnnouncer.h"
#include "app/overlay/ScrollEndElement.h"

#include <QAccessibleObject>
#include <QAccessibleWidget>
#include <QFontMetricsF>
#include <QLinearGradient>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRegularExpression>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

namespace Kestrune {

namespace {

namespace Theme = InstrumentTheme;

constexpr qreal inset = 16;
constexpr qreal segmentGap = 3;
constexpr qreal barTop = 34;
constexpr qreal barHeight = 20;
constexpr qreal labelSize = 10;
constexpr qreal labelLineHeight = 13;
constexpr qreal labelKern = 1.4;

// The display is dark whatever the desktop's appearance.
QColor dark(const Theme::DynamicColor& color) { return color.resolve(false); }

// textWidth measures with this font and drawProgress draws with it; if the two differed, the
// right-aligned text would miss its place.
QFont labelFont()
{
    QFont font = Theme::monoFont(labelSize);
    font.setLetterSpacing(QFont::AbsoluteSpacing, labelKern);
    return font;
}

// An estimate counts only while it is above the current page. At page 12 of an estimated 12 it is
// dropped, and text and bar treat the total as unknown.
bool estimateAhead(const KestruneKit::ScrollProgress& progress)
{
    return progress.estimatedTotalPages && progress.pageIndex < *progress.estimatedTotalPages;
}

// The progress text drawn with its digits (and their grouping commas) in the optic colour.
void drawProgress(QPainter& painter, const QString& text, QPointF topLeft)
{
    QTextLayout layout(text, labelFont());
    QList<QTextLayout::FormatRange> ranges;
    // A run starts with a digit and may go on with commas, so 14,200 is coloured as one piece and
    // a comma on its own is not.
    static const QRegularExpression digits(QStringLiteral("[0-9][0-9,]*"));
    for (auto match = digits.globalMatch(text); match.hasNext();) {
        const auto m = match.next();
        QTextCharFormat format;
        format.setForeground(Theme::optic);
        ranges.append({static_cast<int>(m.capturedStart()), static_cast<int>(m.capturedLength()), format});
    }
    layout.setFormats(ranges);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    // Wide enough for the whole text: only one line is created, so anything that wrapped would not
    // be drawn.
    line.setLineWidth(1e6);
    layout.endLayout();
    painter.setPen(dark(Theme::textReadout));
    layout.draw(&painter, topLeft);
}

// A bar with round left corners and a square right end.
QPainterPath leftRoundedBar(const QRectF& rect)
{
    // Half the width limits the radius, so the two corners fit even a narrow fill: a width of 2
    // gets radius 1.
    const qreal r = std::min(rect.width() / 2, 2.0);
    QPainterPath path;
    path.moveTo(rect.right(), rect.top());
    path.lineTo(rect.left() + r, rect.top());
    path.arcTo(QRectF(rect.left(), rect.top(), 2 * r, 2 * r), 90, 90);
    path.lineTo(rect.left(), rect.bottom() - r);
    path.arcTo(QRectF(rect.left(), rect.bottom() - 2 * r, 2 * r, 2 * r), 180, 90);
    path.lineTo(rect.right(), rect.bottom());
    path.closeSubpath();
    return path;
}

QLinearGradient glow(const QRectF& rect)
{
    // From the top down.
    QLinearGradient gradient(rect.topLeft(), rect.bottomLeft());
    gradient.setColorAt(0, Theme::hudGlowStart);
    gradient.setColorAt(1, Theme::hudGlowEnd);
    return gradient;
}

class ScrollProgressAccessible final : public QAccessibleObject {
public:
    explicit ScrollProgressAccessible(ScrollProgressElement* element)
        : QAccessibleObject(element)
    {
    }
    QAccessible::Role role() const override { return QAccessible::StaticText; }
    QString text(QAccessible::Text kind) const override
    {
        if (kind == QAccessible::Name) {
            return QStringLiteral("Capture progress");
        }
        return kind == QAccessible::Value ? element()->value : QString();
    }
    QRect rect() const override
    {
        // The frame is in view coordinates and as fresh as the last refreshAccessibility call;
        // only the shift to the screen is worked out here.
        return element()->frame.toAlignedRect().translated(element()->view()->mapToGlobal(QPoint(0, 0)));
    }
    QAccessible::State state() const override { return {}; }
    QWindow* window() const override { return parent() ? parent()->window() : nullptr; }
    QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(element()->view()); }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }

private:
    ScrollProgressElement* element() const { return static_cast<ScrollProgressElement*>(object()); }
};

class ScrollHUDViewAccessible final : public QAccessibleWidget {
public:
    explicit ScrollHUDViewAccessible(ScrollHUDView* view)
        : QAccessibleWidget(view, QAccessible::Grouping, QStringLiteral("Scrolling capture"))
    {
    }
    QString text(QAccessible::Text kind) const override
    {
        return kind == QAccessible::Name ? QStringLiteral("Scrolling capture") : QAccessibleWidget::text(kind);
    }
    int childCount() const override { return static_cast<int>(children().size()); }
    QAccessibleInterface* child(int index) const override
    {
        // An index is not stable: the end control is child 0 at first and child 1 once there is
        // progress.
        const auto list = children();
        return index >= 0 && index < static_cast<int>(list.size()) ? QAccessible::queryAccessibleInterface(list[index])
                                                                    : nullptr;
    }
    int indexOfChild(const QAccessibleInterface* child) const override
    {
        const auto list = children();
        for (int i = 0; i < static_cast<int>(list.size()); ++i) {
            if (child != nullptr && child->object() == list[i]) {
                return i;
            }
        }
        return -1;
    }

private:
    ScrollHUDView* hud() const { return static_cast<ScrollHUDView*>(object()); }
    // The progress readout while there is progress, then the end control; refreshed on each ask.
    std::vector<QObject*> children() const
    {
        hud()->refreshAccessibility();
        std::vector<QObject*> list;
        if (hud()->progress()) {
            list.push_back(hud()->progressElement());
        }
        list.push_back(hud()->endElement());
        return list;
    }
};

} // namespace

ScrollProgressElement::ScrollProgressElement(ScrollHUDView* view)
    : QObject(view)
{
    installAccessibleInterface<ScrollProgressElement, ScrollProgressAccessible>();
}

ScrollHUDView* ScrollProgressElement::view() const { return static_cast<ScrollHUDView*>(parent()); }

ScrollHUDView::ScrollHUDView(QWidget* parent)
    : QWidget(parent)
{
    installAccessibleInterface<ScrollHUDView, ScrollHUDViewAccessible>();
    resize(initialWidth, initialHeight);
    // Without tracking, move events would arrive only while a button is held, and the cursor would
    // not change on hover.
    setMouseTracking(true);
    setAttribute(Qt::WA_TranslucentBackground);
}

// Defined here, where ReadoutAnnouncer is a complete type. The announcer, a member, is destroyed
// before the element it speaks for, which is a Qt child.
ScrollHUDView::~ScrollHUDView() = default;

ScrollEndElement* ScrollHUDView::endElement()
{
    // Made on first use and owned through its Qt parent, so callers must not delete it.
    if (m_endElement == nullptr) {
        m_endElement = new ScrollEndElement(this);
    }
    return m_endElement;
}

ScrollProgressElement* ScrollHUDView::progressElement()
{
    if (m_progressElement == nullptr) {
        m_progressElement = new ScrollProgressElement(this);
    }
    return m_progressElement;
}

QString ScrollHUDView::progressText(const ScrollProgress& progress, TextStyle style)
{
    // A fixed locale gives the grouping comma that drawProgress looks for, whatever the user's
    // settings. Page 3 of an estimated 12 at 14200 pixels reads "PAGE 3 / ~12 · 14,200 PX" in
    // full, "PAGE 3 / ~12" as pages and "14,200 PX" as pixels.
    QLocale english(QLocale::English, QLocale::UnitedStates);
    const QString pixels = english.toString(progress.stitchedPixelHeight) + QStringLiteral(" PX");
    if (style == TextStyle::pixels) {
        return pixels;
    }
    QString text = QStringLiteral("PAGE %1").arg(progress.pageIndex);
    if (estimateAhead(progress)) {
        text += QStringLiteral(" / ~%1").arg(*progress.estimatedTotalPages);
    }
    if (style == TextStyle::full) {
        text += QStringLiteral(" · ") + pixels;
    }
    return text;
}

qreal ScrollHUDView::textWidth(const QString& text)
{
    return QFontMetricsF(labelFont()).horizontalAdvance(text);
}

QString ScrollHUDView::fittedProgressText(const ScrollProgress& progress, qreal available)
{
    const QString full = progressText(progress, TextStyle::full);
    if (textWidth(full) <= available) {
        return full;
    }
    // The second choice is the page count if there is a total to set it against, else the pixel
    // height.
    const QString shorter = progressText(progress, estimateAhead(progress) ? TextStyle::pages : TextStyle::pixels);
    if (textWidth(shorter) <= available) {
        return shorter;
    }
    if (available <= 0) {
        return {};
    }
    const QString ellipsis(QChar(0x2026));
    // Drops one character at a time from the end until the rest fits with the ellipsis. If not
    // even one character fits, the result is empty.
    for (qsizetype keep = shorter.size() - 1; keep >= 1; --keep) {
        const QString cut = shorter.left(keep) + ellipsis;
        if (textWidth(cut) <= available) {
            return cut;
        }
    }
    return {};
}

ScrollHUDView::Bar ScrollHUDView::bar(const ScrollProgress& progress, qreal width)
{
    Bar result;
    const qreal available = width - 2 * inset;
    // 5 is the narrowest segment, 2, plus the gap of 3; the gap added to the width makes up for
    // the last segment, which needs none. A width of 320 leaves 288, and 291 / 5 gives 58
    // segments.
    const qint64 fitting = static_cast<qint64>(std::floor((available + segmentGap) / (5.0)));
    // Without a usable estimate there is one segment more than pages, so the row still looks open:
    // page 4 gives 5 segments with 4 lit.
    const qint64 wanted = estimateAhead(progress) ? *progress.estimatedTotalPages : progress.pageIndex + 1;
    if (wanted != 0 && wanted <= fitting) {
        result.segmented = true;
        // In 288, 20 segments get floor((288 - 57) / 20) = 11 each. 10 segments would get 26 and
        // are held to 14, so their row ends well before the right inset.
        const qreal segment = std::clamp(std::floor((available - segmentGap * static_cast<qreal>(wanted - 1))
                                                    / static_cast<qreal>(wanted)),
                                         2.0, 14.0);
        for (qint64 i = 0; i < wanted; ++i) {
            const qreal x = inset + static_cast<qreal>(i) * (segment + segmentGap);
            if (x >= width - inset) {
                break;
            }
            result.segments.emplace_back(x, barTop, segment, barHeight);
        }
        result.lit = std::min<qint64>(progress.pageIndex, static_cast<qint64>(result.segments.size()));
        return result;
    }
    result.track = QRectF(inset, barTop, available, barHeight);
    if (progress.pageIndex > 0) {
        // In 288, page 50 of 200 fills 72; page 1 of 1000 would fill 0.288 and is raised to 2 to
        // stay visible. Without a usable estimate the whole track is filled.
        const double fraction =
            estimateAhead(progress)
                ? std::min(static_cast<double>(progress.pageIndex) / static_cast<double>(*progress.estimatedTotalPages), 1.0)
                : 1.0;
        result.filledWidth = std::min(std::max(fraction * available, 2.0), available);
    }
    return result;
}

QString ScrollHUDView::footerText() const
{
    if (stitching) {
        return QStringLiteral("STITCHING");
    }
    return endRequested ? QStringLiteral("ENDING CAPTURE") : QStringLiteral("CLICK OR ESC TO END HERE");
}

QRectF ScrollHUDView::bandRect() const { return QRectF(0, height() - bandHeight, width(), bandHeight); }

QRectF ScrollHUDView::progressTextRect() const
{
    if (!m_progress) {
        return {};
    }
    // The third inset is the gap kept between the title and the progress text.
    const qreal available = width() - 2 * inset - textWidth(title) - inset;
    const QString text = fittedProgressText(*m_progress, available);
    // An empty rectangle makes paintEvent leave the text out; the bar is drawn all the same.
    if (text.isEmpty()) {
        return {};
    }
    const qreal w = textWidth(text);
    return QRectF(width() - inset - w, labelLineHeight, w, labelLineHeight);
}

void ScrollHUDView::update(const ScrollProgress& progress)
{
    const std::optional<ScrollProgress> previous = m_progress;
    m_progress = progress;
    QWidget::update();
    // The first progress adds the readout to the accessible children, which is reported as a
    // layout event. There is no earlier value to compare with, so nothing is announced.
    if (!previous) {
        QAccessibleEvent layout(this, QAccessible::LocationChanged);
        AccessibilityNotifications::post(&layout);
        refreshAccessibility();
        return;
    }
    refreshAccessibility();
    // A change in pixel height alone is painted and updates the accessible value, but is not
    // announced.
    if (previous->pageIndex == progress.pageIndex && previous->estimatedTotalPages == progress.estimatedTotalPages) {
        return;
    }
    if (!m_progressAnnouncer) {
        m_progressAnnouncer = std::make_unique<ReadoutAnnouncer>(progressElement(), 1.0);
    }
    // Comes after refreshAccessibility, because the announcer expects the element to hold the new
    // value already.
    m_progressAnnouncer->announce(progressText(progress, TextStyle::full));
}

void ScrollHUDView::refreshAccessibility()
{
    if (m_progress) {
        progressElement()->value = progressText(*m_progress, TextStyle::full);
        progressElement()->frame = progressTextRect();
    }
    // Called for its side effect: it creates the end element if there is none yet.
    endElement();
}

void ScrollHUDView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Moved in by half a pixel, the outline of width 1 covers whole pixels and is not clipped at
    // the edge.
    const QRectF bounds = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(QPen(dark(Theme::hairline), 1));
    painter.setBrush(Theme::plate);
    painter.drawRoundedRect(bounds, 10, 10);

    const qreal w = width();
    const qreal h = height();
    const auto label = Theme::monoLabel(title, dark(Theme::textMuted), QTextOption::NoWrap);
    label.draw(painter, QPointF(inset, labelLineHeight));

    if (m_progress) {
        const QRectF place = progressTextRect();
        if (!place.isEmpty()) {
            drawProgress(painter, fittedProgressText(*m_progress, w - 2 * inset - textWidth(title) - inset),
                         place.topLeft());
        }
        const Bar shape = bar(*m_progress, w);
        painter.setPen(Qt::NoPen);
        if (shape.segmented) {
            for (std::size_t i = 0; i < shape.segments.size(); ++i) {
                const QRectF& segment = shape.segments[i];
                if (static_cast<qint64>(i) < shape.lit) {
                    painter.setBrush(glow(segment));
                } else {
                    painter.setBrush(Theme::hudBase);
                }
                painter.drawRoundedRect(segment, 2, 2);
            }
        } else {
            painter.setBrush(Theme::hudBase);
            painter.drawPath(leftRoundedBar(shape.track));
            if (shape.filledWidth > 0) {
                const QRectF filled(shape.track.left(), shape.track.top(), shape.filledWidth, shape.track.height());
                painter.setBrush(glow(filled));
                painter.drawPath(leftRoundedBar(filled));
            }
        }
    }

    const QString footer = footerText();
    // The signal colour goes with the text that invites a click; the two status texts are muted.
    const QColor footerColor = stitching || endRequested ? dark(Theme::textMuted) : Theme::signal;
    const auto footerLine = Theme::monoLabel(footer, footerColor, QTextOption::NoWrap);
    footerLine.draw(painter, QPointF((w - textWidth(footer)) / 2, h - 12 - labelLineHeight));
}

void ScrollHUDView::mousePressEvent(QMouseEvent* event)
{
    if (bandRect().contains(event->position()) && onEndClick) {
        // A click can lead to ScrollHUDPanel::dismiss, which clears onEndClick; the copy keeps the
        // running function alive.
        const auto click = onEndClick;
        click();
        // Accepted even when the request was refused, so the press does not travel on to the
        // parent widget.
        event->accept();
        return;
    }
    QWidget::mousePressEvent(event);
}

void ScrollHUDView::mouseMoveEvent(QMouseEvent* event)
{
    // Tests the same rectangle as mousePressEvent, so the hand cursor shows where a click counts.
    setCursor(bandRect().contains(event->position()) ? Qt::PointingHandCursor : Qt::ArrowCursor);
    QWidget::mouseMoveEvent(event);
}

} // namespace Kestrune
