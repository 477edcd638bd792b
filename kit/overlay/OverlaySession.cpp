/*
 * Carries one display's pick from press to outcome. mouseDown records the press, mouseDragged
 * grows the area selection, and mouseUp uses up the press and answers by mode from the hover
 * values stored last, so hover has to be reported before the release. Keys form a second path:
 * place makes a selection, arrows change it and Enter commits it. Click or drag is judged on the
 * raw pointer positions, while selections are built from positions clamped to the bounds.
 */
#include "kit/overlay/OverlaySession.h"

#include <algorithm>
#include <cmath>

namespace KestruneKit {

namespace {

double chebyshevDistance(QPointF a, QPointF b)
{
    return std::max(std::abs(a.x() - b.x()), std::abs(a.y() - b.y()));
}

// A release that spans a rectangle counts when it is at least 3 by 3, or when its longer side is
// over 8 points (so thin strips can still be taken).
constexpr double minimumSide = 2;
constexpr double minimumLongSide = 8;

struct SameKey {
    bool operator()(const OverlaySession::OverlayKey::ModeLetter& a,
                    const OverlaySession::OverlayKey::ModeLetter& b) const
    {
        return a.character == b.character;
    }
    bool operator()(const OverlaySession::OverlayKey::Arrow& a, const OverlaySession::OverlayKey::Arrow& b) const
    {
        return a.dx == b.dx && a.dy == b.dy && a.shift == b.shift && a.command == b.command;
    }
    bool operator()(const OverlaySession::OverlayKey::Escape&, const OverlaySession::OverlayKey::Escape&) const
    {
        return true;
    }
    bool operator()(const OverlaySession::OverlayKey::Enter&, const OverlaySession::OverlayKey::Enter&) const
    {
        return true;
    }
    // Chosen when the two keys are of different kinds; for equal kinds the non-template overloads
    // are the better match.
    template <typename A, typename B>
    bool operator()(const A&, const B&) const
    {
        return false;
    }
};

} // namespace

bool operator==(const OverlaySession::OverlayKey& a, const OverlaySession::OverlayKey& b)
{
    return std::visit(SameKey{}, a.value, b.value);
}

OverlaySession::OverlaySession(OverlayMode mode, const QRectF& bounds)
    : m_mode(mode)
    , m_bounds(bounds)
    , m_clampLimits(SelectionGeometry::Limits::of(bounds))
{
}

bool OverlaySession::tracksHover() const
{
    switch (m_mode) {
    case OverlayMode::window:
    case OverlayMode::scroll:
        return true;
    case OverlayMode::screen:
    case OverlayMode::measure:
        return false;
    case OverlayMode::area:
        // Until the slop is exceeded a release may still be a click, which picks the hovered
        // window, so hover stays of interest that long.
        return m_phase == OverlayPhase::idle || (m_phase == OverlayPhase::dragging && !m_dragExceededSlop);
    }
    return false;
}

bool OverlaySession::isDraggingRegion() const
{
    return m_mode == OverlayMode::area && m_phase == OverlayPhase::dragging && m_dragExceededSlop;
}

// Clearing the press as well means that a mode letter typed while the button is down makes the
// coming release do nothing. The element frame goes too, so window mode starts with the plain
// window until a new frame is set.
void OverlaySession::reset(OverlayMode mode)
{
    m_mode = mode;
    dropSelection();
    m_hoverElementFrame.reset();
}

void OverlaySession::clearSelection()
{
    dropSelection();
}

void OverlaySession::dropSelection()
{
    m_phase = OverlayPhase::idle;
    m_selection.reset();
    m_downPoint.reset();
    m_dragExceededSlop = false;
}

void OverlaySession::hover(std::optional<quint32> windowID, std::optional<int> displayIndex)
{
    // The frame belongs to the window it was found in; kept for another one, it would make a
    // window mode release capture the wrong region.
    if (windowID != m_hoverWindowID) {
        m_hoverElementFrame.reset();
    }
    m_hoverWindowID = windowID;
    m_hoverDisplayIndex = displayIndex;
}

void OverlaySession::mouseDown(QPointF at)
{
    // No press is stored in this mode, so the matching mouseUp ends at its first test.
    if (m_mode == OverlayMode::measure) {
        return;
    }
    m_downPoint = at;
    m_dragExceededSlop = false;
    if (m_mode == OverlayMode::area) {
        // Replaces an earlier selection, whatever the phase, with an empty one anchored at the
        // clamped press.
        m_selection = SelectionGeometry(m_clampLimits.clamp(at));
        m_phase = OverlayPhase::dragging;
    }
}

void OverlaySession::mouseDragged(QPointF to)
{
    if (m_mode != OverlayMode::area || m_phase != OverlayPhase::dragging) {
        return;
    }
    // The flag is only set here, never cleared, so a drag that leaves the slop and returns to its
    // start is still a drag and not a click.
    if (m_downPoint && chebyshevDistance(*m_downPoint, to) > dragSlop) {
        m_dragExceededSlop = true;
    }
    if (m_selection) {
        m_selection->drag(m_clampLimits.clamp(to));
    }
}

std::optional<OverlayOutcome> OverlaySession::mouseUp(QPointF at)
{
    // No press is pending after a mode change, Escape or clearSelection in the middle of a drag,
    // and such a release must not produce an outcome.
    if (!m_downPoint) {
        return std::nullopt;
    }
    const QPointF down = *m_downPoint;
    // Taken out before the mode is looked at, so one press gives at most one outcome.
    m_downPoint.reset();

    switch (m_mode) {
    case OverlayMode::area:
        return releaseArea(down, at);
    case OverlayMode::window:
        // A snapped element is narrower than its window and therefore goes first.
        if (m_hoverElementFrame) {
            return OverlayOutcome::captureRegion(*m_hoverElementFrame);
        }
        if (m_hoverWindowID) {
            return OverlayOutcome::captureWindow(*m_hoverWindowID);
        }
        return std::nullopt;
    case OverlayMode::screen:
        if (m_hoverDisplayIndex) {
            return OverlayOutcome::captureScreen(*m_hoverDisplayIndex);
        }
        return std::nullopt;
    case OverlayMode::scroll:
        if (m_hoverWindowID) {
            return OverlayOutcome::startScroll(*m_hoverWindowID);
        }
        return std::nullopt;
    case OverlayMode::measure:
        return std::nullopt;
    }
    return std::nullopt;
}

// Ends an area press as a click, a rectangle, a thin line or nothing. The tests run in that order,
// and the phase becomes captured only when a region is returned; a click that picks a window goes
// back to idle.
std::optional<OverlayOutcome> OverlaySession::releaseArea(QPointF down, QPointF at)
{
    // A click picks the window under the pointer, as window mode would.
    if (!m_dragExceededSlop && chebyshevDistance(down, at) <= dragSlop) {
        m_selection.reset();
        m_phase = OverlayPhase::idle;
        if (m_hoverWindowID) {
            return OverlayOutcome::captureWindow(*m_hoverWindowID);
        }
        return std::nullopt;
    }
    if (!m_selection) {
        m_phase = OverlayPhase::idle;
        return std::nullopt;
    }

    // The release may lie beyond the last reported drag position, so the selection is brought up
    // to date before it is measured.
    m_selection->drag(m_clampLimits.clamp(at));
    const QRectF rect = m_selection->rect();
    const double w = rect.width();
    const double h = rect.height();
    const double longSide = std::max(w, h);

    // Sides are whole numbers here, so more than 2 means at least 3. A 3 by 3 or a 1 by 9
    // rectangle is captured, a 2 by 8 one is dropped.
    if (w != 0 && h != 0) {
        if ((w > minimumSide && h > minimumSide) || longSide > minimumLongSide) {
            m_phase = OverlayPhase::captured;
            return OverlayOutcome::captureRegion(rect);
        }
        m_selection.reset();
        m_phase = OverlayPhase::idle;
        return std::nullopt;
    }

    if (longSide > minimumLongSide) {
        // A line of zero thickness is captured one point thick, kept on the display; the stored
        // selection keeps the line itself.
        QRectF region(rect.x(), rect.y(), std::max(w, 1.0), std::max(h, 1.0));
        // Rounding down keeps the region on whole points inside the bounds. With a right edge of
        // 100, a vertical line at x 100 would cover 100 to 101 and is moved to 99.
        const QRectF b = m_bounds.normalized();
        const double maxX = std::floor(b.right());
        const double maxY = std::floor(b.bottom());
        if (region.right() > maxX) {
            region.moveLeft(maxX - region.width());
        }
        if (region.bottom() > maxY) {
            region.moveTop(maxY - region.height());
        }
        m_phase = OverlayPhase::captured;
        return OverlayOutcome::captureRegion(region);
    }
    // Reached by short lines and also by a drag outside the bounds whose clamped ends fall on the
    // same point.
    m_selection.reset();
    m_phase = OverlayPhase::idle;
    return std::nullopt;
}

void OverlaySession::place(QPointF at)
{
    if (m_mode != OverlayMode::area || m_phase != OverlayPhase::idle) {
        return;
    }
    SelectionGeometry selection(m_clampLimits.clamp(at));
    // The selection starts with no size, and a command nudge raises each side to 1. At the far
    // edge it also moves the origin back, so a point at a limit of 100 gives 99 to 100.
    selection.nudge(1, 1, true, m_bounds);
    m_selection = selection;
    m_phase = OverlayPhase::selected;
}

std::optional<OverlayOutcome> OverlaySession::handle(const OverlayKey& key)
{
    // A letter acts in every phase, even during a drag or after a capture. One that names no mode
    // is ignored without touching the selection.
    if (const auto* letterKey = std::get_if<OverlayKey::ModeLetter>(&key.value)) {
        if (const auto mode = overlayModeFromLetter(letterKey->character)) {
            reset(*mode);
        }
        return std::nullopt;
    }
    if (const auto* arrow = std::get_if<OverlayKey::Arrow>(&key.value)) {
        if (m_phase == OverlayPhase::selected && m_selection) {
            // Shift makes the step ten points. Command passes through to nudge, which then resizes
            // instead of moving.
            const double step = arrow->shift ? 10 : 1;
            m_selection->nudge(step * arrow->dx, step * arrow->dy, arrow->command, m_bounds);
        }
        return std::nullopt;
    }
    if (std::holds_alternative<OverlayKey::Enter>(key.value)) {
        // Only a keyboard selection is in the selected phase; a drag is committed by its release.
        // The phase change also makes a second Enter do nothing.
        if (m_mode == OverlayMode::area && m_phase == OverlayPhase::selected && m_selection
            && m_selection->rect().width() != 0 && m_selection->rect().height() != 0) {
            m_phase = OverlayPhase::captured;
            return OverlayOutcome::captureRegion(m_selection->rect());
        }
        return std::nullopt;
    }
    // Escape cancels from every phase but captured, idle included: the owner dismisses the overlay.
    if (m_phase == OverlayPhase::captured) {
        return std::nullopt;
    }
    // Clears the press too, so releasing the button after Escape yields no outcome.
    dropSelection();
    return OverlayOutcome::cancelled();
}

} // namespace KestruneKit
