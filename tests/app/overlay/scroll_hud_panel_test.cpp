// The scrolling capture's heads-up display: its texts and bar, the end requests against the
// start of stitching, the Escape sources, placement and widening.
#include "app/overlay/AccessibilityNotifications.h"
#include "app/overlay/ScrollEndElement.h"
#include "app/overlay/ScrollHUDPanel.h"
#include "platform/log/SystemLog.h"
#include "platform/x11/EscapeKeyGrab.h"
#include "platform/x11/EscapeKeyMonitor.h"

#include <gtest/gtest.h>

#include <QAccessibleActionInterface>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPointer>

using namespace Kestrune;
using KestruneKit::ScrollProgress;
using Style = ScrollHUDView::TextStyle;

namespace {

// Escape sources the test presses itself.
class FakeGrab : public KestrunePlatform::EscapeKeyGrab {
public:
    FakeGrab()
        : EscapeKeyGrab(nullptr)
    {
    }
};
class FakeMonitor : public KestrunePlatform::EscapeKeyMonitor {
public:
    FakeMonitor()
        : EscapeKeyMonitor(nullptr)
    {
    }
};

// Replaces the panel's Escape sources with fakes and drops accessibility events. A test reaches
// the fakes through `lastGrab` and `lastMonitor`, emits their signals to stand for a key press,
// and reads the captured log for what the panel reported.
class ScrollHUDPanelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        AccessibilityNotifications::setPoster([](QAccessibleEvent*) {});
        // The factories read `grabGranted` when they are called, not here, so a test can refuse
        // the grab by clearing the flag before it builds its panel.
        ScrollHUDPanel::setEscapeSources(ScrollHUDPanel::EscapeSources{
            [this]() -> std::unique_ptr<KestrunePlatform::EscapeKeyGrab> {
                // A null result is how a refused grab looks to the panel, which then asks the
                // second factory for a monitor.
                if (!grabGranted) {
                    return nullptr;
                }
                auto grab = std::make_unique<FakeGrab>();
                // Noted before the return, because ownership leaves with the unique_ptr and the
                // fixture only watches the object.
                lastGrab = grab.get();
                return grab;
            },
            [this]() -> std::unique_ptr<KestrunePlatform::EscapeKeyMonitor> {
                auto monitor = std::make_unique<FakeMonitor>();
                lastMonitor = monitor.get();
                return monitor;
            }});
    }
    void TearDown() override
    {
        // The factories capture `this`, so they have to go before the fixture does.
        ScrollHUDPanel::setEscapeSources(std::nullopt);
        AccessibilityNotifications::setPoster(nullptr);
    }

    bool grabGranted = true;
    // QPointer turns null when its object is destroyed. A test can therefore tell "never made" or
    // "given back" from "still held" without touching a dead object.
    QPointer<KestrunePlatform::EscapeKeyGrab> lastGrab;
    QPointer<KestrunePlatform::EscapeKeyMonitor> lastMonitor;
    KestrunePlatform::SystemLog::Capture log;
};

const QString requested = QStringLiteral("Kestrune capture: user requested scroll end");
const QString repeated = QStringLiteral("Kestrune capture: user repeated the scroll end request");
const QString duringStitch = QStringLiteral("Kestrune capture: end control pressed during stitch, ignored");

} // namespace

TEST(ScrollHUDViewText, ProgressTextsInEachStyle)
{
    struct Case {
        ScrollProgress progress;
        QString full, pages, pixels;
    };
    // The estimate is shown only while it lies above the current page: 3 of 7 gives "~7", while 7
    // of 7, 9 of 7 and a missing estimate give the page alone. Pixels are grouped in threes, so
    // 1234567 reads 1,234,567.
    const std::vector<Case> cases{
        {{3, 7, 1234}, "PAGE 3 / ~7 · 1,234 PX", "PAGE 3 / ~7", "1,234 PX"},
        // An estimate already reached is not shown.
        {{7, 7, 6300}, "PAGE 7 · 6,300 PX", "PAGE 7", "6,300 PX"},
        {{9, 7, 1234567}, "PAGE 9 · 1,234,567 PX", "PAGE 9", "1,234,567 PX"},
        {{1, std::nullopt, 0}, "PAGE 1 · 0 PX", "PAGE 1", "0 PX"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ScrollHUDView::progressText(c.progress, Style::full), c.full);
        EXPECT_EQ(ScrollHUDView::progressText(c.progress, Style::pages), c.pages);
        EXPECT_EQ(ScrollHUDView::progressText(c.progress, Style::pixels), c.pixels);
    }
}

// The order of retreat is the full text, then one shorter text, then that text cut with an
// ellipsis, then nothing at all.
TEST(ScrollHUDViewText, TheTopLineFallsBackToTheShorterTextThenCutsIt)
{
    const ScrollProgress withEstimate{3, 7, 1234};
    const qreal full = ScrollHUDView::textWidth("PAGE 3 / ~7 · 1,234 PX");
    // One point either side of the measured width pins the switch to the text's real width,
    // whatever font the test machine has.
    EXPECT_EQ(ScrollHUDView::fittedProgressText(withEstimate, full + 1), "PAGE 3 / ~7 · 1,234 PX");
    EXPECT_EQ(ScrollHUDView::fittedProgressText(withEstimate, full - 1), "PAGE 3 / ~7");
    // Without an estimate the shorter text is the pixel count and not the page, so the two kinds
    // of progress fall back differently.
    const ScrollProgress withoutEstimate{3, std::nullopt, 1234};
    EXPECT_EQ(ScrollHUDView::fittedProgressText(withoutEstimate, ScrollHUDView::textWidth("PAGE 3 · 1,234 PX") - 1),
              "1,234 PX");
    // Cut one character at a time: the longest cut with the ellipsis that fits.
    const qreal room = ScrollHUDView::textWidth("PAGE 3 / ~7") - 1;
    const QString cut = ScrollHUDView::fittedProgressText(withEstimate, room);
    ASSERT_TRUE(cut.endsWith(QChar(0x2026)));
    // The ellipsis is one character, so the rest is what was kept of the original text.
    const qsizetype kept = cut.size() - 1;
    ASSERT_GE(kept, 1);
    EXPECT_TRUE(QStringLiteral("PAGE 3 / ~7").startsWith(cut.left(kept)));
    EXPECT_LE(ScrollHUDView::textWidth(cut), room);
    // Keeping one more character must overflow. This proves the cut is the longest possible one,
    // where the check above only proves that it fits.
    EXPECT_GT(ScrollHUDView::textWidth(QStringLiteral("PAGE 3 / ~7").left(kept + 1) + QChar(0x2026)), room);
    EXPECT_EQ(ScrollHUDView::fittedProgressText(withEstimate, 0), QString());
    // Two points cannot hold even one character with its ellipsis, so the line is left empty.
    EXPECT_EQ(ScrollHUDView::fittedProgressText(withEstimate, 2), QString());
}

// The bar is inset 16 points on each side, leaving 288 of the 320. Seven segments with 3-point
// gaps could each be about 38 wide, (288 - 18) / 7, but the width stops at 14. Segments therefore
// start every 17 points, the third at 16 + 34 = 50, and the rest of the track stays empty.
TEST(ScrollHUDViewBar, PageThreeOfSevenShowsSevenSegmentsOfFourteenPointsThreeLit)
{
    const auto bar = ScrollHUDView::bar({3, 7, 1234}, 320);
    ASSERT_TRUE(bar.segmented);
    ASSERT_EQ(bar.segments.size(), 7u);
    EXPECT_EQ(bar.lit, 3);
    for (std::size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(bar.segments[i], QRectF(16 + 17.0 * static_cast<qreal>(i), 34, 14, 20)) << i;
    }
}

TEST(ScrollHUDViewBar, WithoutAnEstimateOneMoreThanThePagesThenAFullContinuousBar)
{
    // With no estimate, one unlit segment follows the four pages to show that more may come.
    const auto few = ScrollHUDView::bar({4, std::nullopt, 0}, 320);
    ASSERT_TRUE(few.segmented);
    EXPECT_EQ(few.segments.size(), 5u);
    EXPECT_EQ(few.lit, 4);
    // 288 points hold 58 segments: 60 pages need 61.
    const auto many = ScrollHUDView::bar({60, std::nullopt, 0}, 320);
    // 61 segments at the least width of 2 with 60 gaps of 3 need 302 points, more than the 288
    // there are, so the bar turns continuous. With no total to take a share of, it is filled
    // completely.
    ASSERT_FALSE(many.segmented);
    EXPECT_EQ(many.track, QRectF(16, 34, 288, 20));
    EXPECT_EQ(many.filledWidth, 288);
    // A large estimate fills its share; no page yet fills nothing.
    EXPECT_DOUBLE_EQ(ScrollHUDView::bar({30, 100, 0}, 320).filledWidth, 0.3 * 288);
    EXPECT_EQ(ScrollHUDView::bar({0, 100, 0}, 320).filledWidth, 0);
    // Many narrow segments are at least two points wide.
    const auto narrow = ScrollHUDView::bar({10, 58, 0}, 320);
    // 58 is the most that fits: 58 x 2 + 57 x 3 = 287 points, while 59 would need 292. Sharing out
    // the space gives 117 / 58, a little over 2, and the width comes out as exactly 2.
    ASSERT_TRUE(narrow.segmented);
    EXPECT_EQ(narrow.segments.size(), 58u);
    EXPECT_EQ(narrow.segments[0].width(), 2);
}

// Walks the panel through capturing, ending, stitching and back to capturing. The return value of
// `requestEnd` says whether the request was accepted, and the footer text follows the state.
TEST_F(ScrollHUDPanelTest, EndRequestsRepeatUntilStitchingBeginsThenAreRefused)
{
    ScrollHUDPanel panel(QRectF(100, 100, 800, 600));
    panel.show();
    int ends = 0;
    panel.setOnEndRequest([&] { ++ends; });
    EXPECT_EQ(panel.hudView()->footerText(), "CLICK OR ESC TO END HERE");

    EXPECT_TRUE(panel.requestEnd());
    // A repeat still runs the callback, but it is logged with its own line, so the first request
    // stays the only one of its kind in the log.
    EXPECT_TRUE(panel.requestEnd());
    EXPECT_EQ(ends, 2);
    EXPECT_EQ(log.lines().count(requested), 1);
    EXPECT_EQ(log.lines().count(repeated), 1);
    EXPECT_EQ(panel.hudView()->footerText(), "ENDING CAPTURE");

    panel.beginStitching();
    EXPECT_FALSE(panel.requestEnd());
    // The end element takes the same refusal as a direct request: it reports false and the
    // callback is not run.
    EXPECT_FALSE(panel.hudView()->endElement()->press());
    EXPECT_EQ(ends, 2);
    EXPECT_TRUE(log.contains(duringStitch));
    EXPECT_EQ(panel.hudView()->footerText(), "STITCHING");

    // A second run takes end requests again.
    panel.resumeCapturing();
    EXPECT_TRUE(panel.hudView()->endElement()->press());
    EXPECT_EQ(ends, 3);
    panel.dismiss();
}

TEST_F(ScrollHUDPanelTest, StitchingMarkedFromAWorkerRefusesTheEndBeforeThePanelHearsOfIt)
{
    ScrollHUDPanel panel(QRectF(100, 100, 800, 600));
    int ends = 0;
    panel.setOnEndRequest([&] { ++ends; });
    // Only the latch is marked and `beginStitching` is not called, so the panel's own state has
    // not moved on. `requestEnd` has to consult the latch itself, or an end arriving in this gap
    // would be accepted too late to matter.
    panel.stitchLatch()->markBegan();
    EXPECT_FALSE(panel.requestEnd());
    EXPECT_EQ(ends, 0);
    EXPECT_TRUE(log.contains(duringStitch));
    // The view asks through this callback whether its end control can act, so it agrees with the
    // refusal at once.
    EXPECT_FALSE(panel.hudView()->onEndControlActionable());
}

TEST_F(ScrollHUDPanelTest, AnEndPressedBeforeTheCallbackReachesItWhenItIsSet)
{
    ScrollHUDPanel panel(QRectF(100, 100, 800, 600));
    panel.show();
    EXPECT_TRUE(panel.requestEnd());
    int ends = 0;
    // The earlier request is kept and delivered while the callback is being set, so `ends` is 1
    // with no further press.
    panel.setOnEndRequest([&] { ++ends; });
    EXPECT_EQ(ends, 1);
    // A replacement callback is told of the same end again. It adds 10 so that 11 proves the new
    // callback ran, where a second run of the old one would give 2.
    panel.setOnEndRequest([&] { ends += 10; }); // the next run's coordinator
    EXPECT_EQ(ends, 11);
    panel.dismiss();
}

TEST_F(ScrollHUDPanelTest, EscapeFromTheGrabOrAClickOnTheBandEndsTheCapture)
{
    ScrollHUDPanel panel(QRectF(100, 100, 800, 600));
    panel.show();
    // The grab exists once the panel is shown, before any callback is set.
    ASSERT_TRUE(lastGrab);
    EXPECT_TRUE(panel.escapeGrabbed());
    EXPECT_FALSE(lastMonitor) << "the listening fallback is made only without a grab";
    int ends = 0;
    panel.setOnEndRequest([&] { ++ends; });
    // Emitting the signal directly stands for the key press, so no X server input is needed.
    emit lastGrab->escapePressed();
    EXPECT_EQ(ends, 1);

    ScrollHUDView* view = panel.hudView();
    // Positions are local to the view: y 20 lies above the clickable band and y 80 inside it.
    QMouseEvent above(QEvent::MouseButtonPress, QPointF(100, 20), view->mapToGlobal(QPointF(100, 20)), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(view, &above);
    EXPECT_EQ(ends, 1) << "the top of the panel is no end control";
    QMouseEvent band(QEvent::MouseButtonPress, QPointF(100, 80), view->mapToGlobal(QPointF(100, 80)), Qt::LeftButton,
                     Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(view, &band);
    EXPECT_EQ(ends, 2);

    // An Escape inside the application is taken too.
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    // A plain object unrelated to the panel. An Escape sent to it can only be noticed by watching
    // the whole application's events, not by a key handler on the panel.
    QObject target;
    QCoreApplication::sendEvent(&target, &escape);
    EXPECT_EQ(ends, 3);

    panel.dismiss();
    EXPECT_FALSE(lastGrab) << "dismissing gives the grab back";
    // The same event as before, now with nobody listening: dismissing has to end the
    // application-wide watch as well as the grab.
    QCoreApplication::sendEvent(&target, &escape);
    EXPECT_EQ(ends, 3);
}

TEST_F(ScrollHUDPanelTest, ARefusedGrabLogsTheFallbackAndListensOnly)
{
    // Must be cleared before the panel asks for its Escape source.
    grabGranted = false;
    ScrollHUDPanel panel(QRectF(100, 100, 800, 600));
    panel.show();
    EXPECT_FALSE(panel.escapeGrabbed());
    EXPECT_TRUE(log.contains(QStringLiteral(
        "Kestrune capture: Escape key grab creation failed, falling back to non-consuming global monitor (the target "
        "app will also receive Escape)")));
    // The monitor is made only after the refusal, and from then on its signal ends the capture
    // just as the grab's would.
    ASSERT_TRUE(lastMonitor);
    int ends = 0;
    panel.setOnEndRequest([&] { ++ends; });
    emit lastMonitor->escapePressed();
    EXPECT_EQ(ends, 1);
    panel.dismiss();
    EXPECT_FALSE(lastMonitor);
}

TEST_F(ScrollHUDPanelTest, DismissingTwiceLogsOnceAndStitchingAfterwardsDoesNothing)
{
    ScrollHUDPanel panel(QRectF(100, 100, 800, 600));
    panel.show();
    panel.dismiss();
    panel.dismiss();
    EXPECT_EQ(log.lines().count(QStringLiteral("Kestrune capture: scroll HUD dismissed")), 1);
    // A late call, as from a stitch that starts after the panel is gone, must neither change the
    // state nor bring the panel back.
    panel.beginStitching();
    EXPECT_FALSE(panel.stitching());
    EXPECT_FALSE(panel.isVisible());
}

TEST_F(ScrollHUDPanelTest, TheEndElementTellsItsStateToAssistiveTechnology)
{
    ScrollHUDPanel panel(QRectF(100, 100, 800, 600));
    panel.show();
    // Page 2 of an estimated 5 is above the current page, so the value read below includes "~5".
    panel.hudView()->update({2, 5, 900});
    QAccessibleInterface* view = QAccessible::queryAccessibleInterface(panel.hudView());
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->role(), QAccessible::Grouping);
    EXPECT_EQ(view->text(QAccessible::Name), "Scrolling capture");
    // The order is fixed: progress first, the end control second.
    ASSERT_EQ(view->childCount(), 2);
    EXPECT_EQ(view->child(0)->text(QAccessible::Name), "Capture progress");
    EXPECT_EQ(view->child(0)->text(QAccessible::Value), "PAGE 2 / ~5 · 900 PX");
    QAccessibleInterface* end = view->child(1);
    EXPECT_EQ(end->role(), QAccessible::Button);
    EXPECT_EQ(end->text(QAccessible::Name), "End capture here");
    EXPECT_EQ(end->text(QAccessible::Value), "capturing");
    int ends = 0;
    panel.setOnEndRequest([&] { ++ends; });
    // Goes through the accessibility action instead of a click and must reach the same callback.
    end->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(ends, 1);
    EXPECT_EQ(end->text(QAccessible::Value), "ending");
    panel.beginStitching();
    EXPECT_EQ(end->text(QAccessible::Value), "stitching");
    EXPECT_TRUE(end->state().disabled);
    // The action is invoked although the element reports itself disabled, since an assistive
    // client may do so anyway. The refusal cannot rest on the disabled state alone.
    end->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(ends, 1);
    panel.dismiss();
}

TEST(ScrollHUDPlacement, BelowTheWindowWhenThereIsRoomElseTheTopRightCorner)
{
    const QRectF visible(0, 0, 1920, 1050);
    const QSizeF panel(320, 88);
    // Centred on the window, 400 + 400 - 160 = 640, and 12 points below it, 700 + 12 = 712. The
    // panel ends at 800, well inside 1050.
    EXPECT_EQ(ScrollHUDPanel::placement(QRectF(400, 100, 800, 600), panel, visible), QPointF(640, 712));
    // Centred on a window near the left edge, the panel is clamped into the usable area.
    EXPECT_EQ(ScrollHUDPanel::placement(QRectF(-300, 100, 400, 600), panel, visible), QPointF(0, 712));
    // Below the window the panel would end at 1000 + 12 + 88 = 1100, past 1050. It goes to the
    // corner of the usable area, not of the window: 1920 - 320 - 16 = 1584, and 16 from the top.
    EXPECT_EQ(ScrollHUDPanel::placement(QRectF(400, 100, 800, 900), panel, visible), QPointF(1584, 16));
    // A second monitor to the right keeps its own coordinates.
    EXPECT_EQ(ScrollHUDPanel::placement(QRectF(2400, 200, 800, 1000), panel, QRectF(1920, 0, 1920, 1080)),
              QPointF(3504, 16));
    // With no usable area known there is nothing to clamp against, and the place below the window
    // is taken as computed.
    EXPECT_EQ(ScrollHUDPanel::placement(QRectF(400, 100, 800, 600), panel, std::nullopt), QPointF(640, 712));
}

TEST(ScrollHUDPlacement, ALongTextWidensThePanelUpToTheLimitAndThePanelStaysOnScreen)
{
    // 320 is the least width, used with no progress and with a text that fits. The second argument
    // is the room on screen; 1888 is 1920 less 16 on each side.
    EXPECT_EQ(ScrollHUDPanel::targetWidth(std::nullopt, 1888), 320);
    EXPECT_EQ(ScrollHUDPanel::targetWidth(ScrollProgress{3, 7, 1234}, 1888), 320);
    const ScrollProgress huge{99999, 100000, 999999999999};
    // Without a screen limit the text may widen the panel, but no further than 720.
    const qreal wide = ScrollHUDPanel::targetWidth(huge, std::nullopt);
    EXPECT_GT(wide, 320);
    EXPECT_LE(wide, 720);
    // A screen limit under 320 wins over the least width.
    EXPECT_EQ(ScrollHUDPanel::targetWidth(huge, 300), 300);
    // Pushed back just far enough: 1920 - 320 = 1600 and 1050 - 88 = 962.
    EXPECT_EQ(ScrollHUDPanel::keptInside(QRectF(1800, 1000, 320, 88), QRectF(0, 0, 1920, 1050)), QPointF(1600, 962));
    EXPECT_EQ(ScrollHUDPanel::keptInside(QRectF(-50, -5, 320, 88), QRectF(0, 0, 1920, 1050)), QPointF(0, 0));
}

TEST_F(ScrollHUDPanelTest, FittingWidensAroundTheCentreAndNeverNarrows)
{
    ScrollHUDPanel panel(QRectF(400, 100, 800, 600));
    // Whole-number halving can move the centre by one, hence the tolerance of 1 below.
    const int centre = panel.x() + panel.width() / 2;
    panel.hudView()->update({99999, 100000, 999999999999});
    panel.fitWidth();
    EXPECT_GT(panel.width(), 320);
    EXPECT_NEAR(panel.x() + panel.width() / 2, centre, 1);
    EXPECT_EQ(panel.hudView()->width(), panel.width());
    const int widened = panel.width();
    // A much shorter text leaves the width alone, so the panel does not jump in size as the
    // progress text changes.
    panel.hudView()->update({1, 2, 10});
    panel.fitWidth();
    EXPECT_EQ(panel.width(), widened);
}
