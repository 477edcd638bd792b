/*
 * Runs overlay sessions through presses, drags, releases and keys, and checks both the returned
 * outcome and the state left behind. Most cases are table rows: a function acts on a fresh
 * session, and a shared runner then compares outcome, phase and mode. Hover state is fed in before
 * the gesture, because a release in the hover-driven modes, or a click in area mode, picks its
 * target from it. The remaining tests cover the value types the session works with and the record
 * of a single gesture.
 */
#include "kit/overlay/CoverGestureRecord.h"
#include "kit/overlay/OverlaySession.h"

#include "OverlayPrinters.h"

#include <gtest/gtest.h>

#include <functional>

namespace KestruneKit {

namespace {

using Key = OverlaySession::OverlayKey;
using Outcome = std::optional<OverlayOutcome>;

// The far edges, 1440 and 900, are the limits to which the edge cases below are clamped.
const QRectF display(0, 0, 1440, 900);

// A press, drags through the given points, and a release at the last one.
Outcome gesture(OverlaySession& session, QPointF down, std::initializer_list<QPointF> drags, QPointF up)
{
    // The release point is passed separately and not dragged to first, so a case can release
    // somewhere the drags never went.
    session.mouseDown(down);
    for (const QPointF& p : drags) {
        session.mouseDragged(p);
    }
    return session.mouseUp(up);
}

Outcome region(double x, double y, double w, double h)
{
    return OverlayOutcome::captureRegion(QRectF(x, y, w, h));
}

// The run function does the acting and returns the outcome to compare; phase is what the session
// must be in afterwards.
struct Case {
    const char* name;
    OverlayMode mode;
    std::function<Outcome(OverlaySession&)> run;
    Outcome expected;
    OverlayPhase phase;
};

void runCases(std::initializer_list<Case> cases)
{
    for (const auto& c : cases) {
        // Each case gets its own session, so no hover, press or selection carries over to the
        // next.
        OverlaySession session(c.mode, display);
        EXPECT_EQ(c.run(session), c.expected) << c.name;
        EXPECT_EQ(session.phase(), c.phase) << c.name;
        // The mode must end where it started, so a case that switches mode has to switch back
        // before it returns.
        EXPECT_EQ(session.mode(), c.mode) << c.name;
        // No case may leave a press open: it has to be released, cancelled or cleared within the
        // run function.
        EXPECT_FALSE(session.downPoint().has_value()) << c.name;
    }
}

} // namespace

TEST(OverlayModeTest, RawValuesLettersAndOrder)
{
    const std::array<OverlayMode, 5> expected{OverlayMode::area, OverlayMode::window, OverlayMode::screen,
                                              OverlayMode::scroll, OverlayMode::measure};
    // The order is part of the expectation, not just the set of modes.
    EXPECT_EQ(allCases<OverlayMode>(), expected);
    EXPECT_EQ(rawValue(OverlayMode::scroll), QStringLiteral("scroll"));
    EXPECT_EQ(fromRawValue<OverlayMode>(u"measure"), OverlayMode::measure);
    // Raw values are case-sensitive, unlike the mode letters further down.
    EXPECT_EQ(fromRawValue<OverlayMode>(u"Area"), std::nullopt);
    EXPECT_EQ(qualifiedName(OverlayMode::window), QStringLiteral("KestruneKit.OverlayMode.window"));

    struct LetterCase {
        const char* text;
        std::optional<OverlayMode> mode;
    };
    // Scroll answers to l because s belongs to screen. Either case works, but the text must be
    // exactly one known letter.
    const LetterCase letters[] = {
        {"a", OverlayMode::area},   {"A", OverlayMode::area},  {"w", OverlayMode::window},
        {"S", OverlayMode::screen}, {"l", OverlayMode::scroll}, {"M", OverlayMode::measure},
        {"x", std::nullopt},        {"", std::nullopt},         {"aa", std::nullopt},
    };
    for (const auto& c : letters) {
        EXPECT_EQ(overlayModeFromLetter(QString::fromUtf8(c.text)), c.mode) << c.text;
    }
}

TEST(OverlayOutcomeTest, EqualityComparesCaseAndPayload)
{
    EXPECT_EQ(OverlayOutcome::captureRegion(QRectF(1, 2, 3, 4)), OverlayOutcome::captureRegion(QRectF(1, 2, 3, 4)));
    EXPECT_NE(OverlayOutcome::captureRegion(QRectF(1, 2, 3, 4)),
              OverlayOutcome::captureRegion(QRectF(1, 2, 3, 4.000000001)));
    // The payload is 7 on both sides, so the case alone has to make them differ.
    EXPECT_NE(OverlayOutcome::captureWindow(7), OverlayOutcome::startScroll(7));
    EXPECT_NE(OverlayOutcome::captureWindow(7), OverlayOutcome::captureWindow(8));
    EXPECT_EQ(OverlayOutcome::captureScreen(1), OverlayOutcome::captureScreen(1));
    EXPECT_EQ(OverlayOutcome::cancelled(), OverlayOutcome::cancelled());
}

TEST(OverlaySessionTest, StartsIdleWithLimitsFromTheBounds)
{
    OverlaySession session(OverlayMode::area, QRectF(0.5, 0.5, 99.2, 99.2));
    // Fractional bounds shrink inwards to whole points: 0.5 goes up to 1, and the far edge 0.5 +
    // 99.2 = 99.7 goes down to 99.
    EXPECT_EQ(session.clampLimits(), (SelectionGeometry::Limits{1, 1, 99, 99}));
    EXPECT_EQ(session.phase(), OverlayPhase::idle);
    EXPECT_FALSE(session.selection().has_value());
    EXPECT_FALSE(session.dragExceededSlop());

    // The press lies outside on both axes. The selection starts at the clamped corner (1, 99),
    // while the down point keeps the raw position.
    session.mouseDown(QPointF(-40, 200));
    ASSERT_TRUE(session.selection().has_value());
    EXPECT_PRED2(sameRect, session.selection()->rect(), QRectF(1, 99, 0, 0));
    EXPECT_EQ(session.selection()->anchor(), QPointF(1, 99));
    EXPECT_EQ(session.phase(), OverlayPhase::dragging);
    EXPECT_EQ(session.downPoint(), QPointF(-40, 200));
}

TEST(OverlaySessionTest, AreaReleases)
{
    // Puts window 42 under the pointer, so that a release taken as a click has something to pick.
    const auto hovered = [](OverlaySession& s) { s.hover(42, 0); };
    // A release that is no click needs enough area: 3 by 3 passes, and so does a thin shape with a
    // long side of 9, but 2 by 8 does not. Zero thickness is then widened to 1. On the right edge
    // that has to go inwards, from x 1440 to 1439, to stay on the display. Clamping and rounding
    // turn (10.4, 20.5) to (-30, 60.5) into corners (10, 21) and (0, 61), a region of 10 by 40.
    runCases({
        {"click two points away picks the hovered window", OverlayMode::area,
         [&](OverlaySession& s) {
             hovered(s);
             // The farthest offset is 2 points, still within the slop, so the release counts as a
             // click.
             return gesture(s, {100, 100}, {{101, 100}}, {102, 100});
         },
         OverlayOutcome::captureWindow(42), OverlayPhase::idle},
        {"click without a hovered window", OverlayMode::area,
         [](OverlaySession& s) { return gesture(s, {100, 100}, {}, {100, 102}); }, std::nullopt, OverlayPhase::idle},
        {"out of the slop and back is no click", OverlayMode::area,
         [&](OverlaySession& s) {
             hovered(s);
             // The drag to 105 leaves the slop, and coming back does not undo that. What remains
             // is a 1 by 1 region, too small to take, so the result is empty although a window is
             // hovered.
             return gesture(s, {100, 100}, {{105, 100}, {101, 101}}, {101, 101});
         },
         std::nullopt, OverlayPhase::idle},
        {"three points without a drag is no click", OverlayMode::area,
         [&](OverlaySession& s) {
             hovered(s);
             // The release point counts towards the slop too: 3 points away is no click, and the
             // resulting 3 by 3 region is just large enough.
             return gesture(s, {100, 100}, {}, {103, 103});
         },
         region(100, 100, 3, 3), OverlayPhase::captured},
        {"3 by 3", OverlayMode::area, [](OverlaySession& s) { return gesture(s, {10, 10}, {{20, 20}}, {13, 13}); },
         region(10, 10, 3, 3), OverlayPhase::captured},
        {"2 by 50", OverlayMode::area, [](OverlaySession& s) { return gesture(s, {10, 10}, {{12, 60}}, {12, 60}); },
         region(10, 10, 2, 50), OverlayPhase::captured},
        {"2 by 8", OverlayMode::area, [](OverlaySession& s) { return gesture(s, {10, 10}, {{12, 18}}, {12, 18}); },
         std::nullopt, OverlayPhase::idle},
        {"1 by 9", OverlayMode::area, [](OverlaySession& s) { return gesture(s, {10, 10}, {{11, 19}}, {11, 19}); },
         region(10, 10, 1, 9), OverlayPhase::captured},
        {"0 by 9 is taken one point wide", OverlayMode::area,
         [](OverlaySession& s) { return gesture(s, {10, 10}, {{10, 19}}, {10, 19}); }, region(10, 10, 1, 9),
         OverlayPhase::captured},
        {"0 by 8", OverlayMode::area, [](OverlaySession& s) { return gesture(s, {10, 10}, {{10, 18}}, {10, 18}); },
         std::nullopt, OverlayPhase::idle},
        {"20 by 0 is taken one point tall", OverlayMode::area,
         [](OverlaySession& s) { return gesture(s, {30, 10}, {{20, 10}}, {10, 10}); }, region(10, 10, 20, 1),
         OverlayPhase::captured},
        {"a line on the right edge stays on the display", OverlayMode::area,
         [](OverlaySession& s) { return gesture(s, {1440, 100}, {{1500, 150}}, {1600, 200}); },
         region(1439, 100, 1, 100), OverlayPhase::captured},
        {"a line on the bottom edge stays on the display", OverlayMode::area,
         [](OverlaySession& s) { return gesture(s, {100, 950}, {}, {300, 950}); }, region(100, 899, 200, 1),
         OverlayPhase::captured},
        {"the release point is clamped and rounded", OverlayMode::area,
         [](OverlaySession& s) { return gesture(s, {10.4, 20.5}, {{50, 50}}, {-30, 60.5}); },
         region(0, 21, 10, 40), OverlayPhase::captured},
        {"release without a press", OverlayMode::area, [](OverlaySession& s) { return s.mouseUp({50, 50}); },
         std::nullopt, OverlayPhase::idle},
    });
}

TEST(OverlaySessionTest, HoverModeReleases)
{
    // None of the releases in this table ends in the captured phase. Even when an outcome is
    // returned, the session goes back to idle.
    const QRectF element(120, 88, 640, 400);
    runCases({
        {"window mode takes the snapped element", OverlayMode::window,
         [&](OverlaySession& s) {
             // The window has to be hovered before its element is set, because moving to a
             // different window forgets the element.
             s.hover(7, 0);
             s.setHoverElementFrame(element);
             // Both a window and an element are known here, and the element wins: the outcome is
             // its frame as a region.
             return gesture(s, {130, 90}, {}, {130, 90});
         },
         OverlayOutcome::captureRegion(element), OverlayPhase::idle},
        {"window mode takes the hovered window however far the pointer went", OverlayMode::window,
         [](OverlaySession& s) {
             s.hover(7, 0);
             // Distance plays no part in this mode, so the long drag still ends in the hovered
             // window.
             return gesture(s, {130, 90}, {{400, 400}}, {800, 600});
         },
         OverlayOutcome::captureWindow(7), OverlayPhase::idle},
        {"window mode without a window", OverlayMode::window,
         [](OverlaySession& s) { return gesture(s, {1, 1}, {}, {1, 1}); }, std::nullopt, OverlayPhase::idle},
        {"screen mode takes the hovered display", OverlayMode::screen,
         [](OverlaySession& s) {
             // The window id is set as well, but this mode reads the display index.
             s.hover(7, 2);
             return gesture(s, {1, 1}, {}, {1, 1});
         },
         OverlayOutcome::captureScreen(2), OverlayPhase::idle},
        {"screen mode without a display", OverlayMode::screen,
         [](OverlaySession& s) {
             // A hovered window cannot stand in for a missing display.
             s.hover(7, std::nullopt);
             return gesture(s, {1, 1}, {}, {1, 1});
         },
         std::nullopt, OverlayPhase::idle},
        {"scroll mode starts on the hovered window", OverlayMode::scroll,
         [&](OverlaySession& s) {
             s.hover(9, 0);
             s.setHoverElementFrame(element); // an element never replaces the window here
             return gesture(s, {1, 1}, {}, {1, 1});
         },
         OverlayOutcome::startScroll(9), OverlayPhase::idle},
        {"scroll mode without a window", OverlayMode::scroll,
         [](OverlaySession& s) { return gesture(s, {1, 1}, {}, {1, 1}); }, std::nullopt, OverlayPhase::idle},
        {"measure mode ignores presses", OverlayMode::measure,
         [](OverlaySession& s) {
             s.hover(9, 0);
             s.mouseDown({5, 5});
             // The press is not even recorded, so the release that follows finds nothing to
             // finish.
             EXPECT_FALSE(s.downPoint().has_value());
             return s.mouseUp({50, 50});
         },
         std::nullopt, OverlayPhase::idle},
    });
}

TEST(OverlaySessionTest, KeysByModeAndPhase)
{
    // Builds a 10 by 10 selection at (100, 100) from the single point that place makes. The first
    // two arrow arguments are the direction, the third makes the step ten instead of one, and the
    // fourth resizes instead of moving.
    const auto placed = [](OverlaySession& s) {
        s.place({100, 100});
        s.handle(Key::arrow(1, 0, true, true)); // 11 by 1
        s.handle(Key::arrow(0, 1, true, true)); // 11 by 11
        s.handle(Key::arrow(-1, -1, false, true)); // 10 by 10
    };
    runCases({
        {"mode letter switches to measure", OverlayMode::area,
         [](OverlaySession& s) {
             const Outcome outcome = s.handle(Key::modeLetter(QStringLiteral("M")));
             EXPECT_EQ(s.mode(), OverlayMode::measure);
             // The runner expects the mode the case began with.
             s.reset(OverlayMode::area); // back for the common checks
             return outcome;
         },
         std::nullopt, OverlayPhase::idle},
        {"an unknown letter changes nothing", OverlayMode::area,
         [&](OverlaySession& s) {
             placed(s);
             const Outcome outcome = s.handle(Key::modeLetter(QStringLiteral("x")));
             // The placed selection has to survive a letter that names no mode.
             EXPECT_PRED2(sameRect, s.selection()->rect(), QRectF(100, 100, 10, 10));
             return outcome;
         },
         std::nullopt, OverlayPhase::selected},
        {"the current mode's letter still resets", OverlayMode::area,
         [&](OverlaySession& s) {
             placed(s);
             const Outcome outcome = s.handle(Key::modeLetter(QStringLiteral("a")));
             // Pressing the letter of the active mode is a full switch to itself, so the selection
             // is gone.
             EXPECT_FALSE(s.selection().has_value());
             return outcome;
         },
         std::nullopt, OverlayPhase::idle},
        {"shift command right grows by ten", OverlayMode::area,
         [&](OverlaySession& s) {
             placed(s);
             const Outcome outcome = s.handle(Key::arrow(1, 0, true, true));
             // Growing moves the far edge only: the origin stays and the width goes from 10 to 20.
             EXPECT_PRED2(sameRect, s.selection()->rect(), QRectF(100, 100, 20, 10));
             return outcome;
         },
         std::nullopt, OverlayPhase::selected},
        {"shift left moves by ten", OverlayMode::area,
         [&](OverlaySession& s) {
             placed(s);
             const Outcome outcome = s.handle(Key::arrow(-1, 0, true, false));
             // Without the resize flag the size is kept and x goes from 100 to 90.
             EXPECT_PRED2(sameRect, s.selection()->rect(), QRectF(90, 100, 10, 10));
             return outcome;
         },
         std::nullopt, OverlayPhase::selected},
        {"down moves by one towards larger y", OverlayMode::area,
         [&](OverlaySession& s) {
             placed(s);
             s.handle(Key::arrow(0, 1, false, false));
             EXPECT_PRED2(sameRect, s.selection()->rect(), QRectF(100, 101, 10, 10));
             return std::optional<OverlayOutcome>();
         },
         std::nullopt, OverlayPhase::selected},
        {"arrows do nothing while dragging", OverlayMode::area,
         [](OverlaySession& s) {
             s.mouseDown({10, 10});
             s.mouseDragged({30, 30});
             // The phase is dragging, so the key changes nothing and the release below still
             // yields the dragged 20 by 20.
             s.handle(Key::arrow(1, 0, true, false));
             EXPECT_PRED2(sameRect, s.selection()->rect(), QRectF(10, 10, 20, 20));
             return s.mouseUp({30, 30});
         },
         region(10, 10, 20, 20), OverlayPhase::captured},
        {"enter commits a placed selection", OverlayMode::area,
         [&](OverlaySession& s) {
             placed(s);
             return s.handle(Key::enter());
         },
         region(100, 100, 10, 10), OverlayPhase::captured},
        {"enter while idle", OverlayMode::area, [](OverlaySession& s) { return s.handle(Key::enter()); },
         std::nullopt, OverlayPhase::idle},
        {"enter while dragging", OverlayMode::area,
         [](OverlaySession& s) {
             s.mouseDown({10, 10});
             s.mouseDragged({30, 30});
             const Outcome outcome = s.handle(Key::enter());
             EXPECT_EQ(s.phase(), OverlayPhase::dragging);
             // Enter left the press open. Clearing drops it, which the runner's check on the down
             // point and the idle phase depend on.
             s.clearSelection();
             return outcome;
         },
         std::nullopt, OverlayPhase::idle},
        {"enter in window mode", OverlayMode::window,
         [](OverlaySession& s) {
             s.hover(3, 0);
             // Enter commits a selection and is no substitute for a click on the hovered window.
             return s.handle(Key::enter());
         },
         std::nullopt, OverlayPhase::idle},
        {"escape while idle cancels", OverlayMode::screen, [](OverlaySession& s) { return s.handle(Key::escape()); },
         OverlayOutcome::cancelled(), OverlayPhase::idle},
        {"escape drops a selection and keeps the hover", OverlayMode::area,
         [&](OverlaySession& s) {
             // The hover is set first so that the checks after escape can tell it was kept while
             // the selection went.
             s.hover(5, 1);
             placed(s);
             const Outcome outcome = s.handle(Key::escape());
             EXPECT_FALSE(s.selection().has_value());
             EXPECT_EQ(s.hoverWindowID(), 5u);
             EXPECT_EQ(s.hoverDisplayIndex(), 1);
             return outcome;
         },
         OverlayOutcome::cancelled(), OverlayPhase::idle},
        {"escape while dragging cancels the press", OverlayMode::area,
         [](OverlaySession& s) {
             s.mouseDown({10, 10});
             const Outcome outcome = s.handle(Key::escape());
             // The press is already gone, so the late release must not produce a region, although
             // it is 30 points away from the press.
             EXPECT_FALSE(s.mouseUp({40, 40}).has_value());
             return outcome;
         },
         OverlayOutcome::cancelled(), OverlayPhase::idle},
        {"escape after capture does nothing", OverlayMode::area,
         [&](OverlaySession& s) {
             placed(s);
             // Enter has moved the session to captured, where escape neither returns an outcome
             // nor leaves the phase.
             s.handle(Key::enter());
             return s.handle(Key::escape());
         },
         std::nullopt, OverlayPhase::captured},
    });
}

TEST(OverlaySessionTest, EveryModeCancelsAndSwitchesByLetter)
{
    // One session per starting mode is cancelled once and then switched through all five modes in
    // turn, the current one included where it comes up.
    for (const OverlayMode mode : allCases<OverlayMode>()) {
        SCOPED_TRACE(rawValue(mode).toStdString());
        OverlaySession session(mode, display);
        session.hover(4, 1);
        // Measure mode ignores this press, yet escape must still answer with cancelled.
        session.mouseDown(QPointF(10, 10));
        EXPECT_EQ(session.handle(Key::escape()), OverlayOutcome::cancelled());
        EXPECT_EQ(session.phase(), OverlayPhase::idle);
        EXPECT_FALSE(session.downPoint().has_value());
        // Cancelling ends the press and leaves the hover as it was.
        EXPECT_EQ(session.hoverWindowID(), 4u);

        for (const OverlayMode next : allCases<OverlayMode>()) {
            session.mouseDown(QPointF(20, 20));
            // Sent in upper case, which must select the same mode as the lower-case letter.
            EXPECT_EQ(session.handle(Key::modeLetter(QString(letter(next)).toUpper())), std::nullopt);
            EXPECT_EQ(session.mode(), next);
            EXPECT_EQ(session.phase(), OverlayPhase::idle);
            EXPECT_FALSE(session.selection().has_value());
            EXPECT_FALSE(session.mouseUp(QPointF(20, 20)).has_value()); // the press was dropped
        }
    }
}

TEST(OverlaySessionTest, PlaceMakesAOnePointSelection)
{
    OverlaySession session(OverlayMode::area, QRectF(0, 0, 100, 100));
    // The origin is rounded, 40.5 up to 41 and 7.2 down to 7, while the anchor keeps the exact
    // point.
    session.place(QPointF(40.5, 7.2));
    ASSERT_TRUE(session.selection().has_value());
    EXPECT_PRED2(sameRect, session.selection()->rect(), QRectF(41, 7, 1, 1));
    EXPECT_EQ(session.selection()->anchor(), QPointF(40.5, 7.2));
    EXPECT_EQ(session.phase(), OverlayPhase::selected);

    // At the far edge it is pulled back inside; the anchor keeps the clamped point.
    OverlaySession edge(OverlayMode::area, QRectF(0, 0, 100, 100));
    // x is clamped from 250 to 100 and y rounds from 99.6 to 100. A one-point square there would
    // end at 101, so its origin is moved back to 99 on both axes.
    edge.place(QPointF(250, 99.6));
    EXPECT_PRED2(sameRect, edge.selection()->rect(), QRectF(99, 99, 1, 1));
    EXPECT_EQ(edge.selection()->anchor(), QPointF(100, 99.6));

    // Only from idle in area mode.
    session.place(QPointF(5, 5));
    // The session already holds a selection, so the second place is ignored and the first one
    // stands.
    EXPECT_PRED2(sameRect, session.selection()->rect(), QRectF(41, 7, 1, 1));
    OverlaySession window(OverlayMode::window, display);
    window.place(QPointF(5, 5));
    EXPECT_FALSE(window.selection().has_value());
    EXPECT_EQ(window.phase(), OverlayPhase::idle);
}

TEST(OverlaySessionTest, NewPressReplacesASelectionAndLeavesCaptured)
{
    OverlaySession session(OverlayMode::area, display);
    session.place(QPointF(100, 100));
    // A press is accepted over a placed selection and starts again from zero size at the new
    // point.
    session.mouseDown(QPointF(300, 300));
    EXPECT_EQ(session.phase(), OverlayPhase::dragging);
    EXPECT_PRED2(sameRect, session.selection()->rect(), QRectF(300, 300, 0, 0));

    session.mouseDragged(QPointF(400, 400));
    ASSERT_EQ(session.mouseUp(QPointF(400, 400)), region(300, 300, 100, 100));
    EXPECT_EQ(session.phase(), OverlayPhase::captured);
    // A zero-thickness release keeps the line in the stored selection.
    session.mouseDown(QPointF(10, 10));
    EXPECT_EQ(session.phase(), OverlayPhase::dragging);
    // The outcome is widened to one point so that there is something to capture; the next check
    // shows the stored selection still has width 0.
    EXPECT_EQ(session.mouseUp(QPointF(10, 40)), region(10, 10, 1, 30));
    EXPECT_PRED2(sameRect, session.selection()->rect(), QRectF(10, 10, 0, 30));
}

TEST(OverlaySessionTest, HoverTrackingFollowsTheSlop)
{
    OverlaySession session(OverlayMode::area, display);
    EXPECT_TRUE(session.tracksHover());
    session.mouseDown(QPointF(10, 10));
    // Two points off on both axes is still within the slop; the 3 points on one axis further down
    // are not.
    session.mouseDragged(QPointF(12, 8));
    EXPECT_TRUE(session.tracksHover());
    EXPECT_FALSE(session.isDraggingRegion());
    session.mouseDragged(QPointF(13, 10));
    EXPECT_TRUE(session.dragExceededSlop());
    // Past the slop the gesture is a region drag, and hovering no longer matters until the press
    // ends.
    EXPECT_FALSE(session.tracksHover());
    EXPECT_TRUE(session.isDraggingRegion());
    session.mouseDragged(QPointF(10, 10)); // never resets during the press
    EXPECT_TRUE(session.dragExceededSlop());
    // Escape drops the press and with it the exceeded slop, so hovering counts again.
    session.handle(Key::escape());
    EXPECT_TRUE(session.tracksHover());

    session.place(QPointF(5, 5));
    // A placed selection also stops hover tracking, even with no button down.
    EXPECT_FALSE(session.tracksHover());

    struct ModeCase {
        OverlayMode mode;
        bool tracks;
    };
    for (const auto& c : {ModeCase{OverlayMode::window, true}, ModeCase{OverlayMode::scroll, true},
                          ModeCase{OverlayMode::screen, false}, ModeCase{OverlayMode::measure, false}}) {
        // The reset also removes the selection placed above, so what is left to decide the answer
        // is the mode.
        session.reset(c.mode);
        EXPECT_EQ(session.tracksHover(), c.tracks) << rawValue(c.mode).toStdString();
        EXPECT_FALSE(session.isDraggingRegion());
    }
}

TEST(OverlaySessionTest, HoverResetAndClearKeepWhatTheyShould)
{
    const QRectF element(1, 2, 30, 40);
    OverlaySession session(OverlayMode::window, display);
    // Hover consists of a window, a display and an element frame inside that window, and the steps
    // below check which of them each call keeps.
    session.hover(7, 0);
    session.setHoverElementFrame(element);
    session.hover(7, 1); // same window: the element stays
    EXPECT_EQ(session.hoverElementFrame(), element);
    // The display changed while the window did not, so the index is updated without losing the
    // element.
    EXPECT_EQ(session.hoverDisplayIndex(), 1);
    session.hover(8, 1); // another window forgets it
    EXPECT_FALSE(session.hoverElementFrame().has_value());

    session.setHoverElementFrame(element);
    session.hover(std::nullopt, 1); // none while a window was stored counts as different
    EXPECT_FALSE(session.hoverElementFrame().has_value());
    EXPECT_FALSE(session.hoverWindowID().has_value());

    session.hover(9, 2);
    session.setHoverElementFrame(element);
    // Clearing the selection leaves the hover alone, the element included.
    session.clearSelection();
    EXPECT_EQ(session.hoverElementFrame(), element);
    // A reset is stricter: it forgets the element but keeps the window and display.
    session.reset(OverlayMode::area);
    EXPECT_FALSE(session.hoverElementFrame().has_value());
    EXPECT_EQ(session.hoverWindowID(), 9u);
    EXPECT_EQ(session.hoverDisplayIndex(), 2);
    EXPECT_EQ(session.mode(), OverlayMode::area);
}

TEST(OverlaySessionTest, KeysCompareByCaseAndPayload)
{
    EXPECT_EQ(Key::arrow(1, 0, true, false), Key::arrow(1, 0, true, false));
    EXPECT_NE(Key::arrow(1, 0, true, false), Key::arrow(1, 0, true, true));
    // A key keeps its letter as given, so these two differ although both select the same mode.
    EXPECT_NE(Key::modeLetter(QStringLiteral("a")), Key::modeLetter(QStringLiteral("A")));
    EXPECT_NE(Key::escape(), Key::enter());
}

// Distance here is the larger of the two axis offsets from the press, so (5, 1) and (-5, 4) both
// count as 5.
TEST(CoverGestureRecordTest, KeepsTheFarthestPointByChebyshevDistance)
{
    CoverGestureRecord record(QPointF(0, 0));
    EXPECT_FALSE(record.isComplete());
    record.move(QPointF(5, 1));
    record.move(QPointF(-5, 4)); // a tie at 5 keeps the older point
    record.move(QPointF(2, 2));
    // The later points leave the farthest one alone, at distances 5 and 2, but the latest point
    // follows every move.
    EXPECT_EQ(record.farthest, QPointF(5, 1));
    EXPECT_EQ(record.latest, QPointF(2, 2));
    EXPECT_EQ(record.down, QPointF(0, 0));

    // The release is treated as a move as well: at distance 6 it beats the earlier 5 and becomes
    // both farthest and latest.
    record.end(QPointF(0, -6));
    EXPECT_TRUE(record.isComplete());
    EXPECT_EQ(record.up, QPointF(0, -6));
    EXPECT_EQ(record.farthest, QPointF(0, -6));
    EXPECT_EQ(record.latest, QPointF(0, -6));

    CoverGestureRecord same(QPointF(0, 0));
    same.move(QPointF(5, 1));
    same.end(QPointF(0, -6));
    // This record skipped two of the moves, yet it is equal, because the points in between are not
    // part of the comparison.
    EXPECT_EQ(record, same);
    CoverGestureRecord held = same;
    // Without the release point the gesture is still open, and that alone makes the records
    // differ.
    held.up.reset();
    EXPECT_NE(record, held);
}

} // namespace KestruneKit
