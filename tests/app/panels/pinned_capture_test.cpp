// Pinned captures off screen: where a pin lands and how big, and what its keys, wheel, pinch and
// edge drags do to it.
#include "app/capture/CaptureSessionStore.h"
#include "app/panels/PinClosePlate.h"
#include "app/panels/PinnedCaptureBackdropView.h"
#include "app/panels/PinnedCaptureCenter.h"
#include "app/panels/PinnedCapturePanel.h"
#include "platform/log/SystemLog.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPointingDevice>
#include <QWheelEvent>

using namespace Kestrune;
namespace WindowShadowFrame = KestruneKit::WindowShadowFrame;
using Screen = PinnedCaptureCenter::Screen;

namespace {

// The main screen 1440 x 1000 points at 2 pixels per point (display 7), a second one to its right
// (display 8).
const Screen mainScreen{QRectF(0, 0, 1440, 1000), 2, 7};
// The side screen starts at x 1440, exactly where the main one ends, and has 1 pixel per point
// instead of 2.
const Screen sideScreen{QRectF(1440, 0, 1920, 1080), 1, 8};

QImage filled(int width, int height)
{
    QImage image(width, height, QImage::Format_RGBA8888_Premultiplied);
    // A new QImage holds uninitialised pixels, so the fill gives every test the same picture.
    image.fill(QColor(40, 120, 200));
    return image;
}

// Makes a session as a finished capture would leave it: known to the store and held once. Pass no
// display or no source to test how the center falls back.
std::shared_ptr<CaptureSession> registered(QImage image, CaptureKind kind, std::optional<quint32> displayID,
                                           std::optional<QRectF> source, WindowShadowFrame::Margin margin = {})
{
    auto session = CaptureSession::make(std::move(image), kind, displayID, source, margin);
    CaptureSessionStore::shared().registerSession(session);
    // This is the test's own hold. It makes the holder count start at 1, so a pin raises it to 2
    // and a refused or closed pin leaves it at 1.
    CaptureSessionStore::shared().retain(session->id());
    return session;
}

// Sends the key straight to the widget, without focus or a visible window. sendEvent returns after
// the handler has run, so the effect can be checked on the next line.
void press(QWidget* target, int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    QKeyEvent event(QEvent::KeyPress, key, modifiers);
    QCoreApplication::sendEvent(target, &event);
}

// The left button is the one named in each event, while `buttons` is what is still held
// afterwards: the left one for a press or a move, none for a release.
void mouse(QWidget* target, QEvent::Type type, QPointF local, QPointF global, Qt::MouseButtons buttons)
{
    QMouseEvent event(type, local, local, global, Qt::LeftButton, buttons, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &event);
}

class PinnedCaptureTest : public testing::Test {
protected:
    // Replaces what the center asks the desktop for with the fixture's own values. The hooks read
    // `screens` when called, so a test can change the list after setup and the next pin sees it.
    void SetUp() override
    {
        center.screens = [this] { return screens; };
        // The first screen in the list counts as the main one; an empty list gives none, which is
        // how a test takes all screens away.
        center.mainScreen = [this] { return screens.isEmpty() ? std::nullopt : std::optional(screens.first()); };
        center.compositing = [] { return false; };
    }
    void TearDown() override { center.closeAll(); }

    // A still 400 x 300 capture at 1 pixel per point pinned at (100, 100) on the main screen.
    PinnedCapturePanel* pinStill(QSize size = QSize(400, 300))
    {
        // The source is as many points wide as the image has pixels, which makes the capture scale
        // 1.0. Display 7 is the main screen.
        session = registered(filled(size.width(), size.height()), CaptureKind::still, 7,
                             QRectF(QPointF(100, 100), QSizeF(size)));
        return center.pin(session);
    }

    KestrunePlatform::SystemLog::Capture log;
    // Declared before the center because the center's hooks read it: members are destroyed in
    // reverse order, so the list outlives them.
    QList<Screen> screens{mainScreen, sideScreen};
    PinnedCaptureCenter center;
    // The session of the latest pinStill call. Another call replaces it, so a test with several
    // pins can only reach the last session here.
    std::shared_ptr<CaptureSession> session;
};

} // namespace

// The scale is the image width over the source width: 400 / 300 gives 1.333, and 10 / 100 gives
// 0.1, which is raised to 0.25. Without a source, or with one of zero width, there is nothing to
// divide by and the screen's own 2 is used. The text keeps one decimal even for whole numbers.
TEST(PinnedCaptureScale, IsPixelsPerPointRoundedToThreeDecimalsAndAtLeastAQuarter)
{
    struct Case {
        int imageWidth;
        std::optional<double> sourceWidth;
        double scale;
        QString text;
    };
    const Case cases[] = {
        {300, 150, 2.0, "2.0"},    {1000, 3, 333.333, "333.333"}, {10, 100, 0.25, "0.25"},
        {400, 300, 1.333, "1.333"}, {50, std::nullopt, 2.0, "2.0"}, {50, 0, 2.0, "2.0"},
    };
    for (const Case& c : cases) {
        // The heights, 4 pixels against 10 points, would give 0.4 in each case with a source, so
        // these expectations hold only if the width alone decides.
        const auto source = c.sourceWidth ? std::optional(QRectF(0, 0, *c.sourceWidth, 10)) : std::nullopt;
        const auto session = CaptureSession::make(filled(c.imageWidth, 4), CaptureKind::still, 7, source);
        const double scale = PinnedCaptureCenter::captureScale(*session, mainScreen);
        EXPECT_DOUBLE_EQ(scale, c.scale) << c.imageWidth;
        EXPECT_EQ(PinnedCaptureCenter::shortestDecimal(scale), c.text);
    }
}

TEST_F(PinnedCaptureTest, AStillCaptureLandsWhereItWasTakenAndHoldsItsSessionUntilClosed)
{
    PinnedCapturePanel* pin = pinStill();
    ASSERT_NE(pin, nullptr);
    EXPECT_EQ(pin->imageFrame(), QRectF(100, 100, 400, 300));
    EXPECT_EQ(pin->geometry(), QRect(40, 40, 520, 420)) << "60 points of room on every side";
    EXPECT_TRUE(log.contains(QStringLiteral("Kestrune pin: pinned session %1 at {{100, 100}, {400, 300}} scale 1.0 (1 pinned)")
                                 .arg(session->id8())));
    // One holder is the test, the other the pin.
    EXPECT_EQ(CaptureSessionStore::shared().holders(session->id()), 2);
    EXPECT_EQ(center.pins(), QList<PinnedCapturePanel*>{pin});

    center.close(pin);
    // Closing the same pin again must change nothing. A second release would take the test's own
    // hold too and leave 0 holders, and a second log line would break the count of one below.
    center.close(pin);
    EXPECT_TRUE(center.pins().isEmpty());
    EXPECT_EQ(CaptureSessionStore::shared().holders(session->id()), 1) << "given back once";
    EXPECT_EQ(log.lines().filter(QStringLiteral("Kestrune pin: closed session %1 (0 pinned)").arg(session->id8())).size(), 1);
}

// A display ID that is present wins; with no ID, the middle of the source picks the screen. The
// second and third cases have the same source, whose middle (1700, 250) lies on the side screen,
// and so must land alike.
TEST_F(PinnedCaptureTest, ChoosesTheScreenAndTheAnchor)
{
    struct Case {
        const char* name;
        std::optional<quint32> displayID;
        QRectF source;
        QRectF frame;
    };
    // The 400 x 300 image includes 10 points of shadow on every side, so the window inside it is
    // 380 x 280. In the last case that window is pushed back to (1060, 720), where it touches the
    // right edge at 1440 and the bottom at 1000. The image frame starts 10 points before it, at
    // (1050, 710), and its shadow runs past the screen.
    const WindowShadowFrame::Margin margin{10, 10, 10, 10};
    const Case cases[] = {
        // An unplugged display: the main screen, centred, without the shadow margin.
        {"unplugged", 99, QRectF(100, 100, 400, 300), QRectF(520, 350, 400, 300)},
        {"named display", 8, QRectF(1500, 100, 400, 300), QRectF(1500, 100, 400, 300)},
        {"mid point on the side screen", std::nullopt, QRectF(1500, 100, 400, 300), QRectF(1500, 100, 400, 300)},
        // On no screen: the main one, still anchored at the source and kept on the screen (the
        // window, not its shadow).
        {"mid point on no screen", std::nullopt, QRectF(5000, 2000, 400, 300), QRectF(1050, 710, 400, 300)},
    };
    for (const Case& c : cases) {
        auto s = registered(filled(400, 300), CaptureKind::still, c.displayID, c.source, margin);
        PinnedCapturePanel* pin = center.pin(s);
        ASSERT_NE(pin, nullptr) << c.name;
        EXPECT_EQ(pin->imageFrame(), c.frame) << c.name;
        // Compared as a std::string because `name` is a char pointer, and != on two pointers would
        // compare addresses. The centred pin drops the margin, so its content and image frames are
        // the same.
        const bool anchored = std::string(c.name) != "unplugged";
        EXPECT_EQ(pin->contentFrame(), anchored ? c.frame.adjusted(10, 10, -10, -10) : c.frame) << c.name;
        center.close(pin);
    }
}

// A refusal returns null, logs the reason and leaves the holder count at the test's own 1. A hold
// left behind here would have no pin whose closing could give it back.
TEST_F(PinnedCaptureTest, RefusesWithoutAScreenOrAnImageAndTakesNoHolder)
{
    auto empty = registered(QImage(), CaptureKind::still, 7, QRectF(0, 0, 10, 10));
    EXPECT_EQ(center.pin(empty), nullptr);
    EXPECT_TRUE(log.contains(QStringLiteral("Kestrune pin: nothing to pin (session %1)").arg(empty->id8())));
    EXPECT_EQ(CaptureSessionStore::shared().holders(empty->id()), 1);

    // Empties both hooks at once: the screen list and, through it, the main screen. The session
    // still names display 7, which no longer helps.
    screens.clear();
    auto still = registered(filled(40, 30), CaptureKind::still, 7, QRectF(0, 0, 40, 30));
    EXPECT_EQ(center.pin(still), nullptr);
    EXPECT_TRUE(log.contains(QStringLiteral("Kestrune pin: no screen to pin on (session %1)").arg(still->id8())));
    EXPECT_EQ(CaptureSessionStore::shared().holders(still->id()), 1);
    EXPECT_TRUE(center.pins().isEmpty());
}

// The image on show is cut to the height limit while the full one stays whole for copying. The
// scale still comes from the width, 600 / 300 = 2, so the shown 1,800 rows make 900 points, and
// the pin keeps the top left corner of its source.
TEST_F(PinnedCaptureTest, ATallScrollingCaptureShowsItsTopAndCopiesTheWhole)
{
    // 12,000 pixels at 2x on a screen 1,000 points tall: 900 points, 1,800 rows, shown.
    session = registered(filled(600, 12000), CaptureKind::scrolling, 7, QRectF(100, 0, 300, 6000));
    PinnedCapturePanel* pin = center.pin(session);
    ASSERT_NE(pin, nullptr);
    EXPECT_EQ(pin->presented().size(), QSize(600, 1800));
    EXPECT_EQ(pin->fullImage().size(), QSize(600, 12000));
    EXPECT_EQ(pin->naturalSize(), QSizeF(300, 900));
    EXPECT_EQ(pin->imageFrame(), QRectF(100, 0, 300, 900));
    EXPECT_TRUE(log.contains(QStringLiteral("Kestrune pin: pinned session %1 at {{100, 0}, {300, 900}} scale 2.0 (1 pinned)")
                                 .arg(session->id8())));
}

TEST_F(PinnedCaptureTest, DigitsAndTheWheelSetTheOpacity)
{
    PinnedCapturePanel* pin = pinStill();
    ASSERT_NE(pin, nullptr);
    struct Step {
        int key;
        double opacity;
        bool shadow;
    };
    // Key 1 gives 20 %, not 10 %, so a pin cannot be made almost invisible by a digit. The shadow
    // shows at full opacity only. Key 0 comes last so that the Ctrl check below starts from 1.0.
    for (const Step& step : {Step{Qt::Key_1, 0.2, false}, Step{Qt::Key_5, 0.5, false}, Step{Qt::Key_0, 1.0, true}}) {
        press(pin, step.key);
        EXPECT_DOUBLE_EQ(pin->pinOpacity(), step.opacity);
        EXPECT_NEAR(pin->windowOpacity(), step.opacity, 1.0 / 255) << "kept in 8 bits";
        EXPECT_EQ(pin->backdrop()->shadowShown(), step.shadow);
        EXPECT_EQ(pin->readoutText(), QStringLiteral("OPACITY %1%").arg(qRound(step.opacity * 100)));
    }
    // Taken as a plain digit, this would set 0.5.
    press(pin, Qt::Key_5, Qt::ControlModifier);
    EXPECT_DOUBLE_EQ(pin->pinOpacity(), 1.0) << "a digit with Ctrl is no opacity";

    const QPointF inside(200, 200);
    // A trackpad event carries pixels, and each pixel is one percent: 30 down takes 1.0 to 0.7.
    // The angle delta is also 30, but only a quarter of a wheel notch, so reading that instead
    // would change far less.
    QWheelEvent trackpad(inside, inside, QPoint(0, -30), QPoint(0, -30), Qt::NoButton, Qt::NoModifier, Qt::ScrollUpdate, false);
    QCoreApplication::sendEvent(pin->backdrop(), &trackpad);
    EXPECT_NEAR(pin->pinOpacity(), 0.7, 1e-9);
    EXPECT_EQ(pin->readoutText(), QStringLiteral("OPACITY 70%"));
    // A mouse wheel gives no pixel delta, only the angle, where 120 is one notch. A notch is worth
    // ten percent, so 0.7 becomes 0.6.
    QWheelEvent line(inside, inside, QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(pin->backdrop(), &line);
    EXPECT_NEAR(pin->pinOpacity(), 0.6, 1e-9);
    EXPECT_DOUBLE_EQ(pin->pinScale(), 1.0) << "scrolling never zooms";
}

// A step adds or takes 0.1, then a result near 1.0 becomes exactly 1.0. From 0.92 the step reaches
// 1.02 and snaps; from 0.95 it reaches 1.05, which is too far away to snap. The small content
// would be 27 points high at 0.9, so it is raised to 48 / 30 = 1.6 even though the key zooms out.
TEST_F(PinnedCaptureTest, ZoomKeysStepByTenPointsAndSnapToOneHundred)
{
    struct Case {
        QSize size;
        double startScale;
        int key;
        double scale;
    };
    const Case cases[] = {
        {QSize(400, 300), 0.95, Qt::Key_Equal, 1.05},
        {QSize(400, 300), 0.92, Qt::Key_Equal, 1.0},
        {QSize(400, 300), 1.5, Qt::Key_0, 1.0},
        {QSize(400, 300), 1.0, Qt::Key_Minus, 0.9},
        // A content 30 points high cannot go below 48: any zoom makes it 160 %.
        {QSize(40, 30), 1.0, Qt::Key_Minus, 1.6},
    };
    for (const Case& c : cases) {
        PinnedCapturePanel* pin = pinStill(c.size);
        ASSERT_NE(pin, nullptr);
        const QRectF content = pin->contentFrame();
        if (c.startScale != 1.0) {
            // The scale follows from the content's size, so resizing it sets the start: 0.95 makes
            // it 380 x 285.
            pin->applyContentFrame(QRectF(content.topLeft(), QSizeF(c.size) * c.startScale));
        }
        // Ctrl is what makes 0 a zoom key; alone it sets the opacity.
        press(pin, c.key, Qt::ControlModifier);
        EXPECT_NEAR(pin->pinScale(), c.scale, 1e-9) << c.size.width() << " from " << c.startScale;
        EXPECT_EQ(pin->readoutText(), QStringLiteral("SCALE %1%").arg(qRound(c.scale * 100)));
        center.close(pin);
    }
}

TEST_F(PinnedCaptureTest, TheCloseControlShowsOnHoverOrOnASmallPin)
{
    PinnedCapturePanel* large = pinStill();
    ASSERT_NE(large, nullptr);
    // isVisibleTo tells whether the plate would show if the backdrop did, so the answer doesn't
    // depend on the window being on screen.
    EXPECT_FALSE(large->backdrop()->plate()->isVisibleTo(large->backdrop()));
    large->backdrop()->setHovered(true);
    EXPECT_TRUE(large->backdrop()->plate()->isVisibleTo(large->backdrop()));
    // The content's right edge is at 460 in the backdrop. A 24 point plate starting at 428 ends at
    // 452, which leaves 8 points to the right edge and 8 to the top.
    EXPECT_EQ(large->backdrop()->plate()->geometry(), QRect(60 + 400 - 32, 60 + 8, 24, 24));

    PinnedCapturePanel* small = pinStill(QSize(40, 30));
    ASSERT_NE(small, nullptr);
    EXPECT_TRUE(small->backdrop()->plate()->isVisibleTo(small->backdrop()));

    // Only the content and the plate take presses; the room around them does not.
    EXPECT_TRUE(large->backdrop()->hits(QPointF(70, 70)));
    EXPECT_FALSE(large->backdrop()->hits(QPointF(30, 30)));
    // Pressing the plate closes its own pin and leaves the other one open.
    small->backdrop()->plate()->press();
    EXPECT_EQ(center.pins(), QList<PinnedCapturePanel*>{large});
}

// Ctrl+0 in the middle of a pinch resets the scale, but the fingers are still down and more
// changes arrive. Applied, the 0.3 would move the pin to 1.3 right after the reset. Only the next
// `began` makes changes count again.
TEST_F(PinnedCaptureTest, APinchEndedByCtrlZeroIsIgnoredUntilItEnds)
{
    PinnedCapturePanel* pin = pinStill();
    ASSERT_NE(pin, nullptr);
    pin->magnify(PinnedCapturePanel::PinchPhase::began, 0);
    pin->magnify(PinnedCapturePanel::PinchPhase::changed, 0.5);
    EXPECT_NEAR(pin->pinScale(), 1.5, 1e-9);
    press(pin, Qt::Key_0, Qt::ControlModifier);
    EXPECT_NEAR(pin->pinScale(), 1.0, 1e-9);
    pin->magnify(PinnedCapturePanel::PinchPhase::changed, 0.3);
    pin->magnify(PinnedCapturePanel::PinchPhase::ended, 0);
    EXPECT_NEAR(pin->pinScale(), 1.0, 1e-9) << "the rest of that pinch is ignored";

    pin->magnify(PinnedCapturePanel::PinchPhase::began, 0);
    pin->magnify(PinnedCapturePanel::PinchPhase::changed, 0.2);
    pin->magnify(PinnedCapturePanel::PinchPhase::ended, 0);
    EXPECT_NEAR(pin->pinScale(), 1.2, 1e-9) << "the next pinch zooms again";
}

// Dragging one edge sets the scale, the opposite edge stays, and the other direction grows or
// shrinks around its middle. Bottom edge down 30: the height goes from 300 to 330, a scale of 1.1,
// so the width becomes 440 and the left edge moves from 100 to 80. Right edge by 5: 405 / 400 is
// 1.0125, near enough to 1.0 to snap back.
TEST_F(PinnedCaptureTest, EdgeDragsKeepTheAspectAndTheOppositeEdge)
{
    struct Case {
        const char* name;
        // Each point lies 2 or 3 points inside its edge, away from the corners and from the close
        // plate.
        QPointF press; // in the backdrop, whose content spans (60, 60) to (460, 360)
        QPointF drag;
        QRectF content;
    };
    const Case cases[] = {
        {"bottom edge down", QPointF(260, 357), QPointF(0, 30), QRectF(80, 100, 440, 330)},
        {"top edge up", QPointF(260, 62), QPointF(0, -30), QRectF(80, 70, 440, 330)},
        {"left edge right", QPointF(62, 200), QPointF(40, 0), QRectF(140, 115, 360, 270)},
        {"right edge by 5 snaps back", QPointF(458, 200), QPointF(5, 0), QRectF(100, 100, 400, 300)},
    };
    for (const Case& c : cases) {
        PinnedCapturePanel* pin = pinStill();
        ASSERT_NE(pin, nullptr);
        // The window's top left is at (40, 40) on the screen, 60 points before the content at
        // (100, 100), so global positions are the local ones plus 40.
        const QPointF global = c.press + QPointF(40, 40);
        mouse(pin->backdrop(), QEvent::MouseButtonPress, c.press, global, Qt::LeftButton);
        mouse(pin->backdrop(), QEvent::MouseMove, c.press + c.drag, global + c.drag, Qt::LeftButton);
        mouse(pin->backdrop(), QEvent::MouseButtonRelease, c.press + c.drag, global + c.drag, Qt::NoButton);
        EXPECT_EQ(pin->contentFrame(), c.content) << c.name;
        center.close(pin);
    }
}

TEST_F(PinnedCaptureTest, EscapeClosesWithAnyModifiersAndCtrlShiftWDoesNot)
{
    PinnedCapturePanel* pin = pinStill();
    ASSERT_NE(pin, nullptr);
    // W closes with Ctrl alone, as the end of this test shows, so the added Shift is what keeps
    // the pin open here.
    press(pin, Qt::Key_W, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(center.pins().size(), 1);
    press(pin, Qt::Key_Escape, Qt::ControlModifier | Qt::AltModifier);
    EXPECT_TRUE(center.pins().isEmpty());

    PinnedCapturePanel* second = pinStill();
    press(second, Qt::Key_W, Qt::ControlModifier);
    EXPECT_TRUE(center.pins().isEmpty());
}

// The center lists pins in the order they were made. Closing one in the middle closes the gap, and
// a new pin goes to the end. The count in the log is the one after the change.
TEST_F(PinnedCaptureTest, ClosingTheSecondOfThreeKeepsTheOrder)
{
    PinnedCapturePanel* first = pinStill();
    PinnedCapturePanel* second = pinStill();
    PinnedCapturePanel* third = pinStill();
    center.close(second);
    EXPECT_TRUE(log.lines().last().endsWith(QStringLiteral("(2 pinned)")));
    PinnedCapturePanel* fourth = pinStill();
    EXPECT_TRUE(log.lines().last().endsWith(QStringLiteral("(3 pinned)")));
    EXPECT_EQ(center.pins(), (QList<PinnedCapturePanel*>{first, third, fourth}));
}

TEST(FlippedScreenRect, TurnsYUpsideDownAroundThePrimaryScreen)
{
    // Read from the screen Qt really runs on, not from the fixture's screens, so the expected
    // value follows whatever height the test platform has.
    const double height = QGuiApplication::primaryScreen()->geometry().height();
    const QRectF rect(100, 80, 640, 400);
    // The new y is the height less the old bottom edge, 80 + 400 = 480; x and the size stay.
    // Turning again gives height - (height - 480 + 400) = 80, so the function is its own inverse.
    EXPECT_EQ(flippedScreenRect(rect), QRectF(100, height - 480, 640, 400));
    EXPECT_EQ(flippedScreenRect(flippedScreenRect(rect)), rect);
}
