// A cover's root view driven with pointer and key events over a frozen image.
#include "app/overlay/OverlayRootView.h"
#include "platform/log/SystemLog.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QMouseEvent>

using namespace Kestrune;
using KestruneKit::OverlayMode;
using KestruneKit::OverlayOutcome;

namespace {

// Drives a single OverlayRootView with synthetic pointer and key events and checks what it reports
// through its callbacks. make() builds the view for a mode, connects the callbacks to lists in the
// fixture and usually installs a frozen image; the helpers then send events and the tests read the
// lists. The view only reports a chosen mode or outcome here, with no controller to act on it, so
// one view can serve several gestures in a row. All coordinates are those of this display, whose
// origin is (0, 0).
const QRectF display(0, 0, 800, 600);

class OverlayRootViewTest : public ::testing::Test {
protected:
    // The callbacks are set before the image is installed, because installing it can replay an
    // earlier gesture and report an outcome at once.
    void make(OverlayMode mode, bool withBackdrop = true)
    {
        view = std::make_unique<OverlayRootView>(mode, 0, std::nullopt, display);
        view->onOutcome = [this](const OverlayOutcome& o) { outcomes.push_back(o); };
        view->onModeSelect = [this](OverlayMode m, quint64) { modes.push_back(m); };
        view->onElementSnapIntent = [this](OverlayRootView::ElementSnapIntent i) { intents.push_back(i); };
        view->onSelectionBegin = [this] { ++selectionBegins; };
        if (withBackdrop) {
            QImage image(800, 600, QImage::Format_RGB32);
            image.fill(QColor(0x10, 0x20, 0x30));
            // One pixel differs from the plain fill, so a colour read even one pixel off would
            // give the wrong value in the measuring test.
            image.setPixel(103, 104, qRgb(0xAB, 0xCD, 0xEF));
            view->installBackdrop(image);
        }
    }

    void mouse(QEvent::Type type, QPointF at, Qt::MouseButtons buttons = Qt::LeftButton)
    {
        const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
        QMouseEvent event(type, at, view->mapToGlobal(at), button, buttons, Qt::NoModifier);
        QApplication::sendEvent(view.get(), &event);
    }
    // Passes through the midpoint, so the view sees movement during the press and not only a jump
    // at its end.
    void drag(QPointF from, QPointF to)
    {
        mouse(QEvent::MouseButtonPress, from);
        mouse(QEvent::MouseMove, (from + to) / 2);
        mouse(QEvent::MouseMove, to);
        mouse(QEvent::MouseButtonRelease, to, Qt::NoButton);
    }
    void key(int code, const QString& text = {}, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        QKeyEvent event(QEvent::KeyPress, code, modifiers, text);
        QApplication::sendEvent(view.get(), &event);
    }

    std::unique_ptr<OverlayRootView> view;
    std::vector<OverlayOutcome> outcomes;
    std::vector<OverlayMode> modes;
    std::vector<OverlayRootView::ElementSnapIntent> intents;
    int selectionBegins = 0;
};

TEST_F(OverlayRootViewTest, MeasuringFollowsThePointerAndEnterCopiesTheReadoutWithItsColour)
{
    make(OverlayMode::measure);
    KestrunePlatform::SystemLog::Capture log;
    mouse(QEvent::MouseButtonPress, {100, 100});
    mouse(QEvent::MouseButtonRelease, {100, 100}, Qt::NoButton);
    mouse(QEvent::MouseMove, {103, 104}, Qt::NoButton);
    // From the anchor (100, 100) to (103, 104) the differences are 3 and 4, and the distance is
    // the square root of 9 + 16, which is 5.
    EXPECT_EQ(view->chrome()->measureReadout, QStringLiteral("DX 3  DY 4  D 5.0"));
    ASSERT_TRUE(view->chrome()->readout());
    EXPECT_EQ(view->chrome()->readout()->text, QStringLiteral("DX 3  DY 4  D 5.0"));
    EXPECT_FALSE(view->loupe()->isHidden());
    EXPECT_EQ(view->loupe()->tagText, QStringLiteral("#ABCDEF · 103,104 PX"));

    key(Qt::Key_Return);
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("DX 3  DY 4  D 5.0 · #ABCDEF"));
    EXPECT_TRUE(log.contains(QStringLiteral("Kestrune overlay: measure copied")));
    ASSERT_EQ(outcomes.size(), 1u);
    // Copying also ends the overlay. Nothing is captured, so the outcome is the same as for a
    // cancel.
    EXPECT_EQ(outcomes[0], OverlayOutcome::cancelled());
}

TEST_F(OverlayRootViewTest, AMeasuringDragThatLeavesTheDisplayHoldsToItsEdge)
{
    make(OverlayMode::measure);
    mouse(QEvent::MouseButtonPress, {100, 100});
    mouse(QEvent::MouseMove, {400, 100});
    EXPECT_EQ(view->chrome()->measureReadout, QStringLiteral("DX 300  DY 0  D 300.0"));
    // Past the right edge (the view is 800 wide) the point stops at the edge, not where the
    // pointer last was inside.
    mouse(QEvent::MouseMove, {1100, 100});
    // The pointer's 1100 is held to 800, so the readout becomes 800 - 100 = 700. Had the point
    // stayed where it last was inside, it would still read 300.
    EXPECT_EQ(view->measure().measurePoint, QPointF(800, 100));
    EXPECT_EQ(view->chrome()->measureReadout, QStringLiteral("DX 700  DY 0  D 700.0"));
}

// Escape works in two steps: while there is an anchor it only clears the measurement, and without
// one it cancels the overlay. Enter with nothing measured does neither and reports no outcome.
TEST_F(OverlayRootViewTest, EscapeClearsAMeasurementFirstAndThenCancels)
{
    make(OverlayMode::measure);
    key(Qt::Key_Return); // nothing to copy yet
    EXPECT_TRUE(outcomes.empty());
    mouse(QEvent::MouseButtonPress, {900, 100}); // outside: held to the display's edge
    EXPECT_EQ(view->measure().anchorPoint, QPointF(800, 100));
    key(Qt::Key_Escape);
    EXPECT_FALSE(view->measure().anchorPoint);
    EXPECT_TRUE(outcomes.empty());
    key(Qt::Key_Escape);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0], OverlayOutcome::cancelled());
}

TEST_F(OverlayRootViewTest, AnAreaDragYieldsItsRegionWithTheLoupeUpWhileDragging)
{
    make(OverlayMode::area);
    mouse(QEvent::MouseButtonPress, {100, 100});
    mouse(QEvent::MouseMove, {250, 200});
    EXPECT_EQ(selectionBegins, 1);
    EXPECT_FALSE(view->loupe()->isHidden());
    mouse(QEvent::MouseMove, {400, 300});
    mouse(QEvent::MouseButtonRelease, {400, 300}, Qt::NoButton);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0], OverlayOutcome::captureRegion(QRectF(100, 100, 300, 200)));
}

TEST_F(OverlayRootViewTest, AClickPicksTheWindowUnderTheReleaseAndScrollModeSkipsThinBars)
{
    make(OverlayMode::area);
    // Both windows contain (60, 60), and the one listed first wins, so area mode picks 7. Scroll
    // mode passes over it, as it is only 40 high, and takes 9 behind it.
    view->windows = {CapturableWindow{7, {}, {}, QRectF(50, 50, 300, 40), 1},
                     CapturableWindow{9, {}, {}, QRectF(0, 0, 600, 500), 1}};
    mouse(QEvent::MouseButtonPress, {60, 60});
    mouse(QEvent::MouseButtonRelease, {60, 60}, Qt::NoButton);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0], OverlayOutcome::captureWindow(7));

    // reset() changes the mode of the same view, which keeps its window list for the second click.
    view->reset(OverlayMode::scroll);
    mouse(QEvent::MouseButtonPress, {60, 60});
    mouse(QEvent::MouseButtonRelease, {60, 60}, Qt::NoButton);
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(outcomes[1], OverlayOutcome::startScroll(9));
}

// A window owns its left and top edges but not its right and bottom ones, so window 1 covers x
// from 100 up to but not including 200. QRectF::contains() counts points on an edge as inside and
// would give x = 200 to the first window in the list.
TEST_F(OverlayRootViewTest, AWindowsRightAndBottomEdgesBelongToWhatLiesBeyondThem)
{
    make(OverlayMode::window);
    // Two windows side by side: the column at x = 200 is the right one's, never the left one's.
    view->windows = {CapturableWindow{1, {}, {}, QRectF(100, 100, 100, 100), 1},
                     CapturableWindow{2, {}, {}, QRectF(200, 100, 100, 100), 1}};
    struct Case {
        QPointF at;
        std::optional<OverlayOutcome> picked;
    };
    const Case cases[] = {
        {{100, 100}, OverlayOutcome::captureWindow(1)}, // top-left corner: in
        {{199.5, 150}, OverlayOutcome::captureWindow(1)},
        {{200, 150}, OverlayOutcome::captureWindow(2)}, // the shared edge: the right one
        {{299.5, 199.5}, OverlayOutcome::captureWindow(2)},
        {{250, 200}, std::nullopt}, // bottom edge: out
        {{300, 150}, std::nullopt}, // right edge: out
    };
    for (const Case& c : cases) {
        // All cases share one view, so the outcomes of the previous case have to go before the
        // count means anything.
        outcomes.clear();
        mouse(QEvent::MouseButtonPress, c.at);
        mouse(QEvent::MouseButtonRelease, c.at, Qt::NoButton);
        if (c.picked) {
            ASSERT_EQ(outcomes.size(), 1u) << c.at.x() << "," << c.at.y();
            EXPECT_EQ(outcomes[0], *c.picked) << c.at.x() << "," << c.at.y();
        } else {
            EXPECT_TRUE(outcomes.empty()) << c.at.x() << "," << c.at.y();
        }
    }
}

TEST_F(OverlayRootViewTest, KeysChooseModesToggleSnappingAndPlaceASelection)
{
    make(OverlayMode::window);
    key(Qt::Key_E, QStringLiteral("e"));
    key(Qt::Key_E, QStringLiteral("e"), Qt::ControlModifier);
    key(Qt::Key_A, QStringLiteral("a"), Qt::ControlModifier);
    key(Qt::Key_A, QStringLiteral("A"), Qt::ShiftModifier);
    EXPECT_EQ(intents, std::vector{OverlayRootView::ElementSnapIntent::toggle});
    // Of the four presses, the two with Control are ignored. Plain E toggles snapping in window
    // mode, and Shift does not stop the letter A from choosing area.
    EXPECT_EQ(modes, std::vector{OverlayMode::area});

    view->reset(OverlayMode::area);
    key(Qt::Key_E, QStringLiteral("e")); // names no mode in area mode
    EXPECT_EQ(intents.size(), 1u);
    QEvent leave(QEvent::Leave);
    // The leave event takes the pointer off the view. An arrow key starts a selection at the
    // pointer, so without one it has nowhere to place it.
    QApplication::sendEvent(view.get(), &leave);
    key(Qt::Key_Left); // the pointer is not over the view
    EXPECT_FALSE(view->session.selection());
    mouse(QEvent::MouseMove, {200, 150}, Qt::NoButton);
    key(Qt::Key_Left);
    ASSERT_TRUE(view->session.selection());
    // The first arrow only places a selection of 1 by 1 at the pointer and does not move it: x
    // stays at 200 although the key was Left.
    EXPECT_EQ(view->session.selection()->rect(), QRectF(200, 150, 1, 1));
    EXPECT_EQ(selectionBegins, 1);
    key(Qt::Key_Right, {}, Qt::ShiftModifier);
    // With Shift an arrow moves the selection by 10, from 200 to 210.
    EXPECT_EQ(view->session.selection()->rect().topLeft(), QPointF(210, 150));
}

TEST_F(OverlayRootViewTest, AGestureMadeBeforeTheFrozenImageIsReplayedWhenItArrives)
{
    make(OverlayMode::area, false);
    drag({100, 100}, {400, 300});
    EXPECT_TRUE(outcomes.empty());
    // Without an image the finished drag yields no outcome but is kept. Installing the image plays
    // it back as if it had just been made and then clears it, so that it cannot run twice.
    ASSERT_TRUE(view->pendingCoverGesture);
    QImage image(800, 600, QImage::Format_RGB32);
    image.fill(Qt::black);
    view->installBackdrop(image);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0], OverlayOutcome::captureRegion(QRectF(100, 100, 300, 200)));
    EXPECT_FALSE(view->pendingCoverGesture);
}

TEST_F(OverlayRootViewTest, TheModeBarIsCentredThirtyPointsAboveTheBottomEdge)
{
    make(OverlayMode::area);
    const QRect bar = view->modeBar()->geometry();
    // Adding 0.5 before floor() rounds halves up: a bar 301 wide would start at 249.5, which
    // becomes 250.
    EXPECT_EQ(bar.x(), static_cast<int>(std::floor((800 - bar.width()) / 2.0 + 0.5)));
    // QRect::bottom() is the last row inside the rectangle, one less than y plus height, hence the
    // 1 added here.
    EXPECT_EQ(bar.bottom() + 1, 600 - 30);
}

} // namespace
