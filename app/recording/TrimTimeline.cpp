/*
 * The handles stand on entries of m_boundaries, which setFrames() builds from the frame starts and
 * the movie's end. Mouse positions become times through timeForX(), arrow keys pick a neighbouring
 * boundary, and both end in moveHandle(), which keeps the handles in order, redraws and calls
 * onHandleMoved. A press away from the handles sets the play head and calls onScrub. setPlayhead()
 * calls nobody back, so the owner can follow playback with it without an echo. Presses and arrow
 * keys take effect only while the timeline is interactive.
 */
#include "app/recording/TrimTimeline.h"

#include "app/common/InstrumentTheme.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace Kestrune {

namespace Theme = InstrumentTheme;

TrimTimeline::TrimTimeline(QWidget* parent) : QWidget(parent)
{
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleName(QStringLiteral("Trim range"));
    setMouseTracking(true);
}

void TrimTimeline::setFrames(std::vector<double> frameStarts, double duration)
{
    m_boundaries = std::move(frameStarts);
    // Starts at or past the end are dropped so that the end is the last and largest entry, which
    // the binary searches rely on. Starts 0, 0.5 and 1.0 with a duration of 1.0 leave 0, 0.5 and
    // 1.0, with the end in there once.
    std::erase_if(m_boundaries, [duration](double t) { return t >= duration; });
    m_boundaries.push_back(duration);
    m_duration = duration;
    m_start = m_boundaries.front();
    m_end = duration;
    m_playhead = m_start;
    update();
}

void TrimTimeline::setInteractive(bool interactive)
{
    m_interactive = interactive;
    // A drag under way is ended as well; otherwise further mouse moves would still change the
    // range.
    if (!interactive) {
        m_dragging.reset();
        m_scrubbing = false;
    }
    update();
}

void TrimTimeline::setPlayhead(double seconds)
{
    m_playhead = std::clamp(seconds, 0.0, m_duration);
    update();
}

double TrimTimeline::snap(const std::vector<double>& boundaries, double seconds)
{
    if (boundaries.empty()) {
        return seconds;
    }
    const auto after = std::lower_bound(boundaries.begin(), boundaries.end(), seconds);
    if (after == boundaries.begin()) {
        return *after;
    }
    if (after == boundaries.end()) {
        return boundaries.back();
    }
    const double below = *(after - 1);
    // Among 0, 0.5 and 1.0, a time of 0.7 is 0.2 from 0.5 and 0.3 from 1.0, so it gives 0.5. A tie
    // such as 0.75 goes to the later boundary.
    return seconds - below < *after - seconds ? below : *after;
}

void TrimTimeline::moveHandle(Handle handle, double seconds)
{
    // One frame between the handles takes two boundaries.
    if (m_boundaries.size() < 2) {
        return;
    }
    const double snapped = snap(m_boundaries, seconds);
    const auto at = std::lower_bound(m_boundaries.begin(), m_boundaries.end(), snapped);
    const auto index = std::size_t(at - m_boundaries.begin());
    if (handle == Handle::start) {
        // At most the boundary one frame before the end handle.
        const auto endIndex = std::size_t(std::lower_bound(m_boundaries.begin(), m_boundaries.end(), m_end) - m_boundaries.begin());
        // The end handle is never on the first boundary, so endIndex - 1 is valid. With boundaries
        // 0, 0.5, 1.0 and 1.5 and the end at 1.0, a start asked for at 1.4 snaps to index 3 and is
        // held at index 1, which is 0.5.
        m_start = m_boundaries[std::min(index, endIndex - 1)];
    } else {
        const auto startIndex =
            std::size_t(std::lower_bound(m_boundaries.begin(), m_boundaries.end(), m_start) - m_boundaries.begin());
        // Likewise the start handle is never on the last boundary, so startIndex + 1 exists.
        m_end = m_boundaries[std::max(index, startIndex + 1)];
    }
    update();
    if (onHandleMoved) {
        onHandleMoved(handle, handle == Handle::start ? m_start : m_end);
    }
}

QRectF TrimTimeline::barRect() const
{
    // A handle's width stays free on both sides, because the handles stand outside the kept
    // stretch: a widget 600 wide has its bar from 12 to 588. The minimum of 1 keeps the division
    // in timeForX() valid.
    return QRectF(handleWidth, 4, std::max(1, width() - 2 * handleWidth), barHeight);
}

double TrimTimeline::xForTime(double seconds) const
{
    const QRectF bar = barRect();
    return m_duration > 0 ? bar.left() + bar.width() * seconds / m_duration : bar.left();
}

double TrimTimeline::timeForX(double x) const
{
    const QRectF bar = barRect();
    // Positions beside the bar count as its ends, so a drag may leave the widget.
    return std::clamp((x - bar.left()) / bar.width(), 0.0, 1.0) * m_duration;
}

std::optional<TrimTimeline::Handle> TrimTimeline::handleAt(QPointF point) const
{
    // Distances are taken from the handles' centres, half a width outside the stretch. The centres
    // therefore stay at least 12 apart, and both handles can be grabbed even when a single frame
    // is kept.
    const double startX = xForTime(m_start) - handleWidth / 2.0;
    const double endX = xForTime(m_end) + handleWidth / 2.0;
    const double startDistance = std::abs(point.x() - startX);
    const double endDistance = std::abs(point.x() - endX);
    const double reach = handleWidth;
    if (std::min(startDistance, endDistance) > reach) {
        return std::nullopt;
    }
    return startDistance < endDistance ? Handle::start : Handle::end;
}

void TrimTimeline::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF bar = barRect();
    painter.setPen(Qt::NoPen);
    painter.setBrush(Theme::well.resolve(*this));
    painter.drawRoundedRect(bar, 4, 4);
    if (m_duration <= 0) {
        return;
    }
    const double left = xForTime(m_start);
    const double right = xForTime(m_end);
    const QColor frame = m_interactive ? Theme::optic : Theme::textFaint.resolve(*this);
    // The kept stretch: a tinted band framed top and bottom, a handle at each side.
    QColor band = frame;
    band.setAlphaF(0.18);
    painter.setBrush(band);
    painter.drawRect(QRectF(left, bar.top(), right - left, bar.height()));
    painter.setBrush(frame);
    painter.drawRect(QRectF(left, bar.top(), right - left, 3));
    painter.drawRect(QRectF(left, bar.bottom() - 3, right - left, 3));
    const QRectF startHandle(left - handleWidth, bar.top(), handleWidth, bar.height());
    const QRectF endHandle(right, bar.top(), handleWidth, bar.height());
    QPainterPath handles;
    handles.addRoundedRect(startHandle, 4, 4);
    handles.addRoundedRect(endHandle, 4, 4);
    painter.drawPath(handles);
    // A grip line in each handle; the focused one is drawn in the ground colour of a selection.
    painter.setBrush(Theme::plate);
    for (const auto& [rect, which] : {std::pair{startHandle, Handle::start}, std::pair{endHandle, Handle::end}}) {
        const bool focused = hasFocus() && m_focused == which;
        painter.drawRoundedRect(QRectF(rect.center().x() - (focused ? 2 : 1), rect.center().y() - 8, focused ? 4 : 2, 16), 1, 1);
    }
    // The play head.
    const double x = xForTime(m_playhead);
    painter.setBrush(Theme::signal);
    painter.drawRect(QRectF(x - 1, bar.top() - 3, 2, bar.height() + 6));
}

void TrimTimeline::mousePressEvent(QMouseEvent* event)
{
    if (!m_interactive || event->button() != Qt::LeftButton || m_duration <= 0) {
        return;
    }
    // Handles are tried before the bar, so grabbing one leaves the play head alone until the mouse
    // moves.
    m_dragging = handleAt(event->position());
    if (m_dragging) {
        m_focused = *m_dragging;
        return;
    }
    m_scrubbing = true;
    setPlayhead(timeForX(event->position().x()));
    if (onScrub) {
        onScrub(m_playhead);
    }
}

void TrimTimeline::mouseMoveEvent(QMouseEvent* event)
{
    if (m_dragging) {
        // The grip is beside the stretch it bounds; the time is at the stretch's edge.
        const double offset = *m_dragging == Handle::start ? handleWidth / 2.0 : -handleWidth / 2.0;
        // With the start handle at time 0 its centre is at x 6; 6 + 6 is 12, the bar's left edge,
        // so a handle held by its middle does not jump.
        moveHandle(*m_dragging, timeForX(event->position().x() + offset));
    } else if (m_scrubbing) {
        setPlayhead(timeForX(event->position().x()));
        if (onScrub) {
            onScrub(m_playhead);
        }
    }
}

void TrimTimeline::mouseReleaseEvent(QMouseEvent* event)
{
    // The release position counts as a last move, so it is handled before the drag state is
    // cleared.
    mouseMoveEvent(event);
    m_dragging.reset();
    m_scrubbing = false;
}

void TrimTimeline::keyPressEvent(QKeyEvent* event)
{
    if (!m_interactive || (event->key() != Qt::Key_Left && event->key() != Qt::Key_Right)) {
        QWidget::keyPressEvent(event);
        return;
    }
    const double current = m_focused == Handle::start ? m_start : m_end;
    // Handles hold values copied from m_boundaries, so this search finds the exact entry.
    // moveHandle() still applies the one-frame limit to the neighbour chosen here.
    const auto at = std::lower_bound(m_boundaries.begin(), m_boundaries.end(), current);
    const auto index = std::size_t(at - m_boundaries.begin());
    const std::size_t next = event->key() == Qt::Key_Left ? (index == 0 ? 0 : index - 1) : std::min(index + 1, m_boundaries.size() - 1);
    moveHandle(m_focused, m_boundaries[next]);
}

bool TrimTimeline::focusNextPrevChild(bool next)
{
    // Tab moves from the start handle to the end handle before leaving the timeline.
    if (hasFocus() && m_interactive && ((next && m_focused == Handle::start) || (!next && m_focused == Handle::end))) {
        m_focused = next ? Handle::end : Handle::start;
        // The grip lines show which handle has the focus, hence the redraw; returning true tells
        // Qt that Tab is used up.
        update();
        return true;
    }
    return QWidget::focusNextPrevChild(next);
}

} // namespace Kestrune
