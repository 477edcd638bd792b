#pragma once

#include "kit/overlay/OverlayMode.h"
#include "kit/overlay/OverlayOutcome.h"
#include "kit/overlay/OverlayPhase.h"
#include "kit/overlay/SelectionGeometry.h"

#include <QPointF>
#include <QRectF>
#include <QString>

#include <optional>
#include <variant>

namespace KestruneKit {

// One display's selection state machine: turns presses, drags, releases, hover reports and keys
// into phase changes and outcomes. A plain value with no clock and no threads, mutated by its owner
// on the GUI thread. Points are in the caller's space, y growing downwards (a positive arrow dy
// moves down); every pointer position is held to the whole-point limits of the bounds.
class OverlaySession {
public:
    // The keys the session understands.
    struct OverlayKey {
        // A typed character that may name a mode.
        struct ModeLetter {
            QString character;
        };
        // A unit step (dx, dy each -1, 0 or +1) with the modifier states.
        struct Arrow {
            double dx = 0;
            double dy = 0;
            bool shift = false;
            bool command = false;
        };
        struct Escape {};
        struct Enter {};

        using Value = std::variant<ModeLetter, Arrow, Escape, Enter>;
        Value value;

        static OverlayKey modeLetter(const QString& character) { return {ModeLetter{character}}; }
        static OverlayKey arrow(double dx, double dy, bool shift, bool command)
        {
            return {Arrow{dx, dy, shift, command}};
        }
        static OverlayKey escape() { return {Escape{}}; }
        static OverlayKey enter() { return {Enter{}}; }

        friend bool operator==(const OverlayKey& a, const OverlayKey& b);
    };

    // A press that moves no more than this many points (Chebyshev distance) is a click.
    static constexpr double dragSlop = 2;

    OverlaySession(OverlayMode mode, const QRectF& bounds);

    OverlayMode mode() const { return m_mode; }
    OverlayPhase phase() const { return m_phase; }
    const std::optional<SelectionGeometry>& selection() const { return m_selection; }
    QRectF bounds() const { return m_bounds; }
    SelectionGeometry::Limits clampLimits() const { return m_clampLimits; }
    std::optional<quint32> hoverWindowID() const { return m_hoverWindowID; }
    std::optional<int> hoverDisplayIndex() const { return m_hoverDisplayIndex; }
    std::optional<QRectF> hoverElementFrame() const { return m_hoverElementFrame; }
    std::optional<QPointF> downPoint() const { return m_downPoint; }
    bool dragExceededSlop() const { return m_dragExceededSlop; }

    // Whether the hovered window or element should be traced: always in window and scroll modes,
    // never in screen and measure modes, and in area mode until a drag leaves the click slop.
    bool tracksHover() const;
    // An area selection is being spanned beyond the click slop.
    bool isDraggingRegion() const;

    // Switches mode and clears the press and selection; the hovered window and display are kept.
    void reset(OverlayMode mode);
    // Back to idle in the same mode; all hover values are kept.
    void clearSelection();
    // Stores the hovered window and display; another window (or none) forgets the element frame.
    void hover(std::optional<quint32> windowID, std::optional<int> displayIndex);
    // The element frame that element snapping found under the pointer.
    void setHoverElementFrame(std::optional<QRectF> frame) { m_hoverElementFrame = frame; }

    void mouseDown(QPointF at);
    void mouseDragged(QPointF to);
    std::optional<OverlayOutcome> mouseUp(QPointF at);
    // Keyboard-first selection: in area mode while idle, a 1 by 1 selection at the point.
    void place(QPointF at);
    std::optional<OverlayOutcome> handle(const OverlayKey& key);

private:
    std::optional<OverlayOutcome> releaseArea(QPointF down, QPointF at);
    void dropSelection();

    OverlayMode m_mode;
    OverlayPhase m_phase = OverlayPhase::idle;
    std::optional<SelectionGeometry> m_selection;
    QRectF m_bounds;
    SelectionGeometry::Limits m_clampLimits;
    std::optional<quint32> m_hoverWindowID;
    std::optional<int> m_hoverDisplayIndex;
    std::optional<QRectF> m_hoverElementFrame;
    std::optional<QPointF> m_downPoint;
    bool m_dragExceededSlop = false;
};

} // namespace KestruneKit
