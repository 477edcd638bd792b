// The routing of the overlay's outcomes: dispatch by intent, the gate's claim, the region crop and
// the joining of recognised lines.
#include "app/capture/CaptureGate.h"
#include "app/flows/OverlayOutcomeRouter.h"
#include "app/flows/SingleFrameDelivery.h"
#include "platform/log/SystemLog.h"

#include <gtest/gtest.h>

using namespace Kestrune;
using KestruneKit::OverlayOutcome;
using KestruneKit::RecognizedLine;
namespace Router = Kestrune::OverlayOutcomeRouter;

namespace {

// The screen id is 100 + index, so the two can't be mistaken for each other: display 1 carries id
// 101.
CapturableDisplay displayAt(qint64 index, const QRectF& frame, double scale)
{
    CapturableDisplay d;
    d.index = index;
    d.screenDisplay.id = static_cast<std::uint32_t>(100 + index);
    d.frame = frame;
    d.scale = scale;
    return d;
}

// Two displays of 1920x1080 points side by side, the right one at scale 2, so its backdrop has
// 3840x2160 pixels. Backdrops are keyed by display index, not by screen id. The plain red and blue
// fills let a test tell from one pixel which display a crop came from.
OverlayContext twoDisplays(OverlayIntent intent)
{
    OverlayContext context;
    context.intent = intent;
    context.displays = {displayAt(0, QRectF(0, 0, 1920, 1080), 1), displayAt(1, QRectF(1920, 0, 1920, 1080), 2)};
    QImage left(1920, 1080, QImage::Format_RGB32);
    left.fill(Qt::red);
    QImage right(3840, 2160, QImage::Format_RGB32);
    right.fill(Qt::blue);
    context.frozenBackdrops.insert(0, left);
    context.frozenBackdrops.insert(1, right);
    return context;
}

// Each test starts with the gate already claimed, because routing an outcome is what ends a claim.
// A test that routes a second time has to claim again first.
class OverlayOutcomeRouterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(CaptureGate::claim());
        Router::setRoutes({});
    }
    void TearDown() override
    {
        // Routes set by a test hold references to its locals, which are gone by now. Clearing them
        // keeps a later routing from calling into them.
        Router::setRoutes({});
        // A test that stopped half way may still hold the claim, and the next SetUp would then
        // fail on its own claim.
        while (CaptureGate::isBusy()) {
            CaptureGate::release();
        }
    }
    KestrunePlatform::SystemLog::Capture log;
};

TEST_F(OverlayOutcomeRouterTest, ACancelledOverlayReleasesTheGateWhateverTheIntent)
{
    for (const OverlayIntent intent :
         {OverlayIntent::capture, OverlayIntent::copyText, OverlayIntent::record, OverlayIntent::recordGIF}) {
        // The first round uses the claim from SetUp. Later rounds need a new one, since the round
        // before ended with the gate free; without it the check below would pass on a gate that
        // was never held.
        if (!CaptureGate::isBusy()) {
            ASSERT_TRUE(CaptureGate::claim());
        }
        Router::routeOverlayOutcome(OverlayOutcome::cancelled(), twoDisplays(intent));
        EXPECT_FALSE(CaptureGate::isBusy());
    }
}

TEST_F(OverlayOutcomeRouterTest, CaptureOutcomesGoToTheirDeliveriesWhichEndTheClaim)
{
    std::vector<QString> calls;
    // The region route only stores its completion here, so the test can look at the gate while the
    // delivery is still under way. The screen route calls its completion at once.
    std::function<void()> pendingDone;
    Router::Routes routes;
    routes.deliverRegion = [&](const QRectF& rect, const OverlayContext&, std::function<void()> done) {
        calls.push_back(QStringLiteral("region %1").arg(SingleFrameDelivery::rectText(rect)));
        pendingDone = done;
    };
    // The optional id and source fall back to 0 and an empty rectangle, so a value that was not
    // passed shows up as a mismatch in the recorded text.
    routes.deliverScreen = [&](const QImage& image, std::optional<quint32> id, std::optional<QRectF> source,
                               std::function<void()> done) {
        calls.push_back(QStringLiteral("screen %1x%2 id %3 %4")
                            .arg(image.width())
                            .arg(image.height())
                            .arg(id.value_or(0))
                            .arg(SingleFrameDelivery::rectText(source.value_or(QRectF()))));
        done();
    };
    Router::setRoutes(routes);
    Router::routeOverlayOutcome(OverlayOutcome::captureRegion(QRectF(100, 100, 300, 200)),
                                twoDisplays(OverlayIntent::capture));
    EXPECT_TRUE(CaptureGate::isBusy()) << "the delivery holds the claim until it is done";
    pendingDone();
    EXPECT_FALSE(CaptureGate::isBusy());

    ASSERT_TRUE(CaptureGate::claim());
    Router::routeOverlayOutcome(OverlayOutcome::captureScreen(1), twoDisplays(OverlayIntent::capture));
    EXPECT_FALSE(CaptureGate::isBusy());
    // The size is in backdrop pixels (1920 * 2 by 1080 * 2), while the source rectangle stays in
    // points on the desktop, starting where the left display ends.
    EXPECT_EQ(calls, (std::vector<QString>{"region {{100, 100}, {300, 200}}",
                                           "screen 3840x2160 id 101 {{1920, 0}, {1920, 1080}}"}));
    EXPECT_TRUE(log.contains(QStringLiteral("Kestrune capture: screen display 1 3840x2160")));

    ASSERT_TRUE(CaptureGate::claim());
    OverlayContext noImage = twoDisplays(OverlayIntent::capture);
    // The display stays in the list and only its image is missing. No delivery runs that could end
    // the claim, so the router has to release it itself.
    noImage.frozenBackdrops.remove(1);
    Router::routeOverlayOutcome(OverlayOutcome::captureScreen(1), noImage);
    EXPECT_TRUE(log.contains(QStringLiteral("Kestrune capture: no frozen backdrop for display 1, ignored")));
    EXPECT_FALSE(CaptureGate::isBusy());
}

TEST_F(OverlayOutcomeRouterTest, CopyTextNeedsARegionThatOneDisplayHolds)
{
    // A window outcome is valid for a capture but names no region to read text from, so it is
    // logged, dropped and the claim ended.
    Router::routeOverlayOutcome(OverlayOutcome::captureWindow(5), twoDisplays(OverlayIntent::copyText));
    EXPECT_TRUE(log.contains(QStringLiteral("Kestrune overlay: copy text needs a region selection, outcome ignored")));
    EXPECT_FALSE(CaptureGate::isBusy());

    ASSERT_TRUE(CaptureGate::claim());
    // The region runs from x 1900 to 1940 and crosses the border at 1920, so neither display
    // contains it whole.
    Router::routeOverlayOutcome(OverlayOutcome::captureRegion(QRectF(1900, 10, 40, 40)),
                                twoDisplays(OverlayIntent::copyText));
    EXPECT_TRUE(log.contains(
        QStringLiteral("Kestrune capture: no frozen backdrop contains region {{1900, 10}, {40, 40}}, ignored")));
    EXPECT_FALSE(CaptureGate::isBusy());
}

TEST(RegionCrop, CutsOutwardsToWholePixelsOnAScaledDisplay)
{
    const OverlayContext context = twoDisplays(OverlayIntent::capture);
    // The region is taken relative to its display and then scaled: x runs from 0.25 * 2 = 0.5 to
    // 10.75 * 2 = 21.5, y from 10.5 * 2 = 21 to 30.75 * 2 = 61.5. Only after that are the edges
    // moved out to whole pixels.
    const auto crop =
        SingleFrameDelivery::cropRegion(QRectF(1920.25, 10.5, 10.5, 20.25), context.frozenBackdrops, context.displays);
    ASSERT_TRUE(crop);
    EXPECT_EQ(crop->second.index, 1);
    // x from floor(0.5) = 0 to ceil(21.5) = 22, y from floor(21) = 21 to ceil(61.5) = 62.
    EXPECT_EQ(crop->first.size(), QSize(22, 41));
    EXPECT_EQ(crop->first.pixelColor(0, 0), QColor(Qt::blue));
}

TEST(JoinRecognizedLines, OrdersRowsTopDownAndJoinsOverlappingColumns)
{
    // Boxes are x, y, width and height as fractions of the image, with y naming the lower edge.
    const auto line = [](const char* text, double x, double y, double w, double h) {
        return RecognizedLine{QString::fromUtf8(text), QRectF(x, y, w, h), 1, std::nullopt};
    };
    struct Case {
        std::vector<RecognizedLine> lines;
        QString expected;
    };
    // Rows are decided by vertical centres. "right" spans 0.50 to 0.60 and "left" 0.52 to 0.62, so
    // the centres 0.55 and 0.57 each lie inside the other box. "a" spans 0.50 to 0.60 and "b" 0.44
    // to 0.54: they overlap by 0.04, but the centres 0.55 and 0.49 both fall outside the other
    // box.
    const Case cases[] = {
        {{}, QString()},
        // Two columns whose boxes overlap vertically make one row, left to right.
        {{line("right", 0.6, 0.50, 0.3, 0.10), line("left", 0.1, 0.52, 0.3, 0.10)}, QStringLiteral("left right")},
        // Rows from the top (y grows upwards).
        {{line("bottom", 0.1, 0.1, 0.5, 0.1), line("top", 0.1, 0.8, 0.5, 0.1), line("middle", 0.1, 0.45, 0.5, 0.1)},
         QStringLiteral("top\nmiddle\nbottom")},
        // Boxes that touch without spanning each other's centre start a new row.
        {{line("a", 0.1, 0.5, 0.2, 0.1), line("b", 0.5, 0.44, 0.2, 0.1)}, QStringLiteral("a\nb")},
        // Lines read as blanks alone (a rule, an icon) above, between and below the text make no
        // empty lines, and a line's own blanks at its ends stay out.
        {{line(" ", 0.1, 0.9, 0.8, 0.05), line("  ", 0.1, 0.8, 0.8, 0.05), line(" first ", 0.1, 0.6, 0.5, 0.1),
          line("\t", 0.1, 0.45, 0.5, 0.1), line("second", 0.1, 0.3, 0.5, 0.1), line(" ", 0.1, 0.1, 0.5, 0.1)},
         QStringLiteral("first\nsecond")},
        // A blank line beside a word in one row adds no blank to it.
        {{line("word", 0.1, 0.5, 0.3, 0.1), line("  ", 0.6, 0.5, 0.3, 0.1)}, QStringLiteral("word")},
        // Only blanks: nothing to copy.
        {{line(" ", 0.1, 0.5, 0.3, 0.1)}, QString()},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Router::joinRecognizedLines(c.lines), c.expected);
    }
}

} // namespace
