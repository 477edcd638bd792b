/*
 * Draws a box around each finding and animates the boxes' opacity. showFindings() stores the
 * rectangles and, for an intro, gives each box a start time; flash() gives one box a start of its
 * own. No opacity is stored: opacity() derives it from those starts and the shared clock at each
 * paint, while tick() asks for repaints, clears finished starts and stops the timer once none is
 * left.
 */
#include "app/editor/FindingBoxesView.h"

#include "app/common/InstrumentTheme.h"
#include "platform/log/SystemLog.h"

#include <QPainter>

#include <algorithm>
#include <array>

namespace Kestrune {
namespace {

void log(const QString& message)
{
    KestrunePlatform::SystemLog::write(u"editor", message);
}

// Two quick blinks: opacity 1, 0.15, 1, 0.15, 1 at a quarter of the time apart.
qreal flashOpacity(qreal progress)
{
    // Five values make four segments. An eased progress of 0.3 scales to 1.2, so segment 1 with t
    // 0.2 gives 0.15 + 0.85 * 0.2 = 0.32.
    static constexpr std::array<qreal, 5> values = {1, 0.15, 1, 0.15, 1};
    const qreal eased = InstrumentTheme::easeOut().valueForProgress(std::clamp<qreal>(progress, 0, 1));
    const qreal scaled = eased * 4;
    // An eased value of 1 scales to 4; the cap makes that segment 3 with t 1, since segment 4
    // would read past the last value.
    const auto segment = std::min<std::size_t>(static_cast<std::size_t>(scaled), 3);
    const qreal t = scaled - qreal(segment);
    return values[segment] + (values[segment + 1] - values[segment]) * t;
}

} // namespace

FindingBoxesView::FindingBoxesView(QWidget* parent)
    : QWidget(parent)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
    m_clock.start();
    m_ticker.setInterval(16);
    connect(&m_ticker, &QTimer::timeout, this, &FindingBoxesView::tick);
}

qint64 FindingBoxesView::now() const
{
    return m_clock.elapsed();
}

double FindingBoxesView::staggerStep(std::size_t count)
{
    // Two boxes start 0.12 s apart, eight 0.28 / 7 = 0.04 s, so the last fade starts at most 0.28
    // s after the first. Counts of 0 and 1 are handled apart, as count - 1 would wrap or be a zero
    // divisor.
    return count <= 1 ? 0.0 : std::min(0.28 / double(count - 1), 0.12);
}

void FindingBoxesView::showFindings(const std::vector<QRectF>& rects, bool intro, const QRectF& captureRect)
{
    m_container = captureRect;
    // With an unchanged count the boxes are reused, so a fade or blink already running carries on
    // in the new frame.
    if (m_boxes.size() != rects.size()) {
        m_boxes.assign(rects.size(), Box{});
        ++m_rebuilds;
    }
    for (std::size_t i = 0; i < rects.size(); ++i) {
        m_boxes[i].frame = rects[i].translated(-captureRect.topLeft()).adjusted(-2, -2, 2, 2);
    }
    if (intro && !m_boxes.empty()) {
        const double step = staggerStep(m_boxes.size());
        if (InstrumentTheme::reducesMotion()) {
            log(QStringLiteral("findings composed (reduce motion)"));
        } else {
            const qint64 t0 = now();
            for (std::size_t i = 0; i < m_boxes.size(); ++i) {
                // Boxes after the first usually start in the future. Their progress is negative
                // until then, and opacity() clamps it to 0, which keeps them hidden.
                m_boxes[i].introBeginMs = t0 + qint64(double(i) * step * 1000);
            }
            m_ticker.start();
            log(QStringLiteral("findings staggered in (%1 boxes, step %2ms)")
                    .arg(m_boxes.size())
                    .arg(static_cast<qint64>(step * 1000)));
        }
    }
    update();
}

void FindingBoxesView::flash(qsizetype index)
{
    if (index < 0 || std::size_t(index) >= m_boxes.size() || InstrumentTheme::reducesMotion()) {
        return;
    }
    m_boxes[std::size_t(index)].flashBeginMs = now();
    m_ticker.start();
    update();
}

qreal FindingBoxesView::opacity(std::size_t index) const
{
    const Box& box = m_boxes.at(index);
    const qint64 t = now();
    qreal opacity = 1;
    if (box.introBeginMs) {
        // Invisible until its turn, then fading in.
        const qreal progress = qreal(t - *box.introBeginMs) / fadeMilliseconds;
        opacity = InstrumentTheme::easeOut().valueForProgress(std::clamp<qreal>(progress, 0, 1));
    }
    if (box.flashBeginMs) {
        // The lower of the two wins, so a blink can't reveal a box whose fade hasn't begun.
        opacity = std::min(opacity, flashOpacity(qreal(t - *box.flashBeginMs) / flashMilliseconds));
    }
    return opacity;
}

void FindingBoxesView::tick()
{
    const qint64 t = now();
    bool running = false;
    for (Box& box : m_boxes) {
        if (box.introBeginMs && t - *box.introBeginMs >= fadeMilliseconds) {
            box.introBeginMs.reset();
        }
        if (box.flashBeginMs && t - *box.flashBeginMs >= flashMilliseconds) {
            box.flashBeginMs.reset();
        }
        running = running || box.introBeginMs || box.flashBeginMs;
    }
    if (!running) {
        m_ticker.stop();
    }
    // This also runs on the tick that stops the timer, so the last repaint shows the boxes at full
    // opacity.
    update(m_container.toAlignedRect().adjusted(-1, -1, 1, 1));
}

void FindingBoxesView::paintEvent(QPaintEvent*)
{
    if (m_boxes.empty()) {
        return;
    }
    QPainter painter(this);
    painter.setClipRect(m_container);
    painter.translate(m_container.topLeft());
    for (std::size_t i = 0; i < m_boxes.size(); ++i) {
        const qreal alpha = opacity(i);
        if (alpha <= 0) {
            continue;
        }
        painter.setOpacity(alpha);
        const QRectF box = m_boxes[i].frame;
        const qreal w = box.width();
        const qreal h = box.height();
        // The border traces the finding's own rectangle (the box less 2 on every side).
        painter.setPen(QPen(InstrumentTheme::optic, 1.5));
        painter.setBrush(Qt::NoBrush);
        const QRectF border = QRectF(box.left() + 2, box.top() + 2, w - 4, h - 4);
        // Half the pen's width inward, so the stroke's outer edge lies on the finding's rectangle.
        painter.drawRect(border.adjusted(0.75, 0.75, -0.75, -0.75));
        // Two bars of 7 by 2 per corner. Their thickness equals the box's margin of 2, so they sit
        // just outside the border.
        for (const QRectF& tick : {QRectF(0, 0, 7, 2), QRectF(0, 0, 2, 7), QRectF(w - 7, h - 2, 7, 2),
                                   QRectF(w - 2, h - 7, 2, 7)}) {
            painter.fillRect(tick.translated(box.topLeft()), InstrumentTheme::paper);
        }
    }
}

} // namespace Kestrune
