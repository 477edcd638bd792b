// The capture service on the fixture's display: what it offers, and what its window, display and
// frame-source captures hold, with windows of another process whose colours are known.
#include "app/capture/WindowCaptureService.h"
#include "platform/x11/X11ScreenServer.h"
#include "tests/support/PatternWindow.h"
#include "tests/support/TestWindow.h"

#include <QColorSpace>

#include <gtest/gtest.h>

#include <QWidget>

#include <algorithm>
#include <memory>
#include <vector>

using namespace Kestrune;
using KestruneTest::pixelsOtherThan;
using KestruneTest::TestWindow;
using KestruneTest::waitUntil;

namespace {

// Counts the pixels of a frame-source bitmap that differ from one opaque colour. It joins the
// imported helper of the same name, which the tests use for images, and the argument type selects
// between them.
qint64 pixelsOtherThan(const KestruneKit::Bitmap& bitmap, std::uint32_t rgb)
{
    // The bytes are compared in the order red, green, blue, alpha: 0xff0000 becomes ff 00 00 ff.
    // Alpha is part of the comparison, so a pixel of the right colour that is not fully opaque is
    // counted as well.
    const std::uint8_t expected[4] = {std::uint8_t(rgb >> 16), std::uint8_t(rgb >> 8), std::uint8_t(rgb), 0xff};
    qint64 count = 0;
    for (qint64 i = 0; i < bitmap.width() * bitmap.height(); ++i) {
        // Indexing by i * 4 takes the rows to follow one another without padding.
        count += std::memcmp(bitmap.pixels().constData() + i * 4, expected, 4) != 0 ? 1 : 0;
    }
    return count;
}

// A listing that fails counts as not offered, so waitUntil can simply poll this until the window
// turns up.
bool offers(const WindowCaptureService& service, std::uint32_t id, double minimumSize = 20)
{
    const auto targets = service.shareableTargets(minimumSize);
    return targets && std::any_of(targets->windows.begin(), targets->windows.end(),
                                  [&](const CapturableWindow& w) { return w.id == id; });
}

// Looks in the content before the offering rules are applied. A window that is fetched but not
// offered was therefore left out by a rule, not because it had yet to appear.
bool fetched(const WindowCaptureService& service, std::uint32_t id)
{
    const auto content = service.fetchContent();
    return content && content->window(id) != nullptr;
}

class WindowCaptureServiceX11Test : public testing::Test {
protected:
    WindowCaptureService service;
};

} // namespace

TEST_F(WindowCaptureServiceX11Test, OffersTheWindowsFrontToBackWithTitlesAndProcesses)
{
    TestWindow first({.geometry = QRect(100, 100, 300, 200), .title = QStringLiteral("First")});
    TestWindow second({.geometry = QRect(150, 150, 300, 200), .title = QStringLiteral("Second")});
    // The windows belong to other processes and appear some time after they are created, so the
    // listing is read only once both are in it.
    ASSERT_TRUE(waitUntil([&] { return offers(service, first.id()) && offers(service, second.id()); }));

    const auto targets = service.shareableTargets(20);
    ASSERT_TRUE(targets);
    // Picks out the two test windows in listing order, so any other window on the display does not
    // disturb the comparison.
    QList<CapturableWindow> ours;
    for (const CapturableWindow& w : targets->windows) {
        if (w.id == first.id() || w.id == second.id()) {
            ours.append(w);
        }
    }
    ASSERT_EQ(ours.size(), 2);
    // The second window was opened last and lies in front, so it comes first.
    EXPECT_EQ(ours[0], (CapturableWindow{second.id(), QStringLiteral("Second"), QStringLiteral("KestruneTestWindow"),
                                         QRectF(150, 150, 300, 200), std::int32_t(second.pid())}));
    EXPECT_EQ(ours[1].id, first.id());
    EXPECT_EQ(ours[1].title, QStringLiteral("First"));
    EXPECT_EQ(ours[1].ownerPid, std::int32_t(first.pid()));

    ASSERT_EQ(targets->displays.size(), KestruneTest::fixtureMonitors());
    for (qsizetype i = 0; i < targets->displays.size(); ++i) {
        EXPECT_EQ(targets->displays[i].index, i);
        // The fixture's monitors stand side by side, each 1920 wide, so the second one starts at x
        // = 1920.
        EXPECT_EQ(targets->displays[i].frame, QRectF(1920 * i, 0, 1920, 1080));
        EXPECT_EQ(targets->displays[i].scale, 1.0);
    }
}

TEST_F(WindowCaptureServiceX11Test, OffersAWindowWhoseClientNamesNoProcessWithItsOwner)
{
    TestWindow anonymous({.geometry = QRect(300, 300, 200, 150), .title = QStringLiteral("Xt"), .withPid = false});
    ASSERT_TRUE(waitUntil([&] { return offers(service, anonymous.id()); }));
    const auto targets = service.shareableTargets(20);
    ASSERT_TRUE(targets);
    const auto found = std::ranges::find(targets->windows, anonymous.id(), &CapturableWindow::id);
    ASSERT_NE(found, targets->windows.end());
    // The window itself names no process, yet the pid offered must be that of the process that
    // created it.
    EXPECT_EQ(found->ownerPid, std::int32_t(anonymous.pid()));
    EXPECT_EQ(found->title, QStringLiteral("Xt"));
}

TEST_F(WindowCaptureServiceX11Test, LeavesOutShortWindowsDocksTheDesktopAndOurOwnWindows)
{
    // Heights of 20 and 21 lie on either side of the default minimum of 20.
    TestWindow short20({.geometry = QRect(10, 400, 300, 20)});
    TestWindow tall21({.geometry = QRect(10, 500, 300, 21)});
    TestWindow dock({.geometry = QRect(0, 1050, 600, 30), .type = QStringLiteral("dock")});
    TestWindow desktop({.geometry = KestruneTest::fixtureScreen(), .type = QStringLiteral("desktop")});
    // This widget is created by the test's own process, which is also the service's process, so
    // the window counts as one of our own.
    QWidget own;
    own.setWindowTitle(QStringLiteral("Kestrune's own"));
    own.setGeometry(800, 300, 200, 200);
    own.show();
    // Our own window must be awaited with fetched, because offers never becomes true for it.
    // Without the wait, the check that it is not offered could pass merely because it had not
    // appeared yet.
    ASSERT_TRUE(waitUntil([&] { return offers(service, tall21.id()) && fetched(service, std::uint32_t(own.winId())); }));

    EXPECT_FALSE(offers(service, short20.id()));
    EXPECT_TRUE(fetched(service, short20.id()));
    EXPECT_FALSE(offers(service, dock.id()));
    EXPECT_TRUE(fetched(service, dock.id()));
    // No matching fetched check follows for the desktop window, since desktop windows are already
    // dropped when the content is built.
    EXPECT_FALSE(offers(service, desktop.id()));
    EXPECT_FALSE(offers(service, std::uint32_t(own.winId())));
    // With the minimum raised to 21, the window of exactly that height drops out.
    EXPECT_FALSE(offers(service, tall21.id(), 21));
}

TEST_F(WindowCaptureServiceX11Test, AWindowCaptureIsTheWindowEvenWhereAnotherCoversIt)
{
    TestWindow covered({.geometry = QRect(300, 200, 400, 300), .rgb = 0xc02060, .appClass = QStringLiteral("Coloured")});
    ASSERT_TRUE(waitUntil([&] { return offers(service, covered.id()); }));
    // Opened only after the first window is listed, so that it lies on top. It hides the lower
    // right 200x150 pixels, from (500, 350) to the first window's corner at (700, 500).
    TestWindow cover({.geometry = QRect(500, 350, 400, 300), .rgb = 0x20c060});
    ASSERT_TRUE(waitUntil([&] { return offers(service, cover.id()); }));

    // Keeping the shadow or not makes no difference for this window: either way the image is the
    // bare window and the margin is zero.
    for (const bool keepsShadow : {true, false}) {
        const auto capture = service.captureWindow(covered.id(), keepsShadow);
        ASSERT_TRUE(capture) << capture.error().text().toStdString();
        EXPECT_EQ(capture->image.size(), QSize(400, 300));
        EXPECT_EQ(capture->image.colorSpace(), QColorSpace(QColorSpace::SRgb)) << "X11 pixels are sRGB";
        // Had the capture read the screen instead of the window, the 200x150 hidden pixels would
        // hold the cover's colour, and 30000 would be counted.
        EXPECT_EQ(pixelsOtherThan(capture->image, 0xc02060), 0);
        EXPECT_EQ(capture->windowFrame, QRectF(300, 200, 400, 300));
        EXPECT_EQ(capture->imageFrame, capture->windowFrame);
        EXPECT_EQ(capture->appName, std::optional<QString>(QStringLiteral("Coloured")));
        EXPECT_EQ(capture->shadowMargin, KestruneKit::WindowShadowFrame::Margin::zero());
    }
}

TEST_F(WindowCaptureServiceX11Test, EachDisplayCaptureIsItsMonitorAsARootGetImageReadsIt)
{
    // One window near the far corner of each monitor.
    const std::uint32_t colours[2] = {0x0080ff, 0xff8000};
    std::vector<std::unique_ptr<TestWindow>> windows;
    for (int i = 0; i < KestruneTest::fixtureMonitors(); ++i) {
        windows.push_back(std::make_unique<TestWindow>(
            TestWindow::Setup{.geometry = QRect(1920 * i + 1700, 900, 200, 150), .rgb = colours[i]}));
        ASSERT_TRUE(waitUntil([&] { return offers(service, windows.back()->id()); }));
    }
    const auto targets = service.shareableTargets(20);
    ASSERT_TRUE(targets);
    ASSERT_EQ(targets->displays.size(), KestruneTest::fixtureMonitors());

    // Another connection reading the root window through the protocol alone.
    KestrunePlatform::X11ScreenServer plain({}, KestrunePlatform::X11ScreenServer::Options{.sharedMemory = false});
    for (const CapturableDisplay& display : targets->displays) {
        const auto image = service.captureDisplay(display);
        ASSERT_TRUE(image);
        EXPECT_EQ(image->size(), QSize(1920, 1080));
        EXPECT_EQ(image->colorSpace(), QColorSpace(QColorSpace::SRgb));
        const auto root = plain.captureArea(display.screenDisplay.frame);
        ASSERT_TRUE(root);
        // Compares the raw bytes, so pixel layout, alpha and row length have to agree as well as
        // the colours.
        EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(image->constBits()), image->sizeInBytes()), root->pixels);
        // A check against a known colour, in case both readings are wrong in the same way. The
        // point (1800, 1000) lies inside the window, which covers x from 1700 to 1900 and y from
        // 900 to 1050 on its monitor.
        EXPECT_EQ(image->pixelColor(1800, 1000).rgb(), 0xff000000u | colours[display.index]);
    }
}

TEST_F(WindowCaptureServiceX11Test, AnAreaOfADisplayIsThatCropOfTheWholeDisplay)
{
    const auto targets = service.shareableTargets(20);
    ASSERT_TRUE(targets);
    ASSERT_EQ(targets->displays.size(), KestruneTest::fixtureMonitors());
    // Every pixel of each monitor its own colour.
    std::vector<std::unique_ptr<KestruneTest::PatternWindow>> patterns;
    for (const CapturableDisplay& display : targets->displays) {
        patterns.push_back(std::make_unique<KestruneTest::PatternWindow>(display.screenDisplay.frame));
    }
    // The captures are compared with the pattern pixel by pixel, so each pattern has to be on
    // screen before the first one is taken.
    ASSERT_TRUE(waitUntil([&] {
        return std::all_of(patterns.begin(), patterns.end(), [](const auto& p) { return p->shown(); });
    }));

    // In the display's own pixels: single pixels and odd offsets, each edge and corner, the whole
    // display, and areas reaching past it (clipped to it, never read from the neighbour).
    const QRect areas[] = {QRect(0, 0, 1, 1),         QRect(1, 3, 5, 7),        QRect(301, 77, 999, 801),
                           QRect(1919, 0, 1, 1080),   QRect(0, 1079, 1920, 1),  QRect(1913, 1071, 7, 9),
                           QRect(0, 0, 1920, 1080),   QRect(1901, 1063, 40, 30), QRect(-3, -5, 11, 13)};
    for (const CapturableDisplay& display : targets->displays) {
        const auto whole = service.captureDisplay(display);
        ASSERT_TRUE(whole);
        // Areas count from the display's own corner, so the bounds start at (0, 0) even for a
        // monitor further right.
        const QRect bounds(QPoint(0, 0), display.screenDisplay.frame.size());
        for (const QRect& area : areas) {
            SCOPED_TRACE(testing::Message() << "display " << display.index << " area " << area.x() << "," << area.y()
                                            << " " << area.width() << "x" << area.height());
            const auto part = service.captureDisplayArea(display, area);
            ASSERT_TRUE(part);
            // The area at (1901, 1063) of 40x30 is cut to 19x17, and the one at (-3, -5) of 11x13
            // to 8x8 at the origin.
            const QRect inside = area.intersected(bounds);
            // The crop uses the clipped rectangle because QImage::copy fills whatever lies beyond
            // the image instead of shrinking the result.
            const QImage crop = whole->copy(inside);
            EXPECT_EQ(part->size(), inside.size());
            EXPECT_EQ(part->format(), crop.format());
            EXPECT_EQ(part->colorSpace(), crop.colorSpace());
            EXPECT_EQ(part->dotsPerMeterX(), crop.dotsPerMeterX());
            EXPECT_TRUE(*part == crop) << "the same pixels as the crop of the whole display";
            // The pattern is laid out over the root window, so the display's corner is added to
            // the area's. This catches an area read from the wrong place even when the whole
            // display was read from there too.
            EXPECT_EQ(KestruneTest::pixelsOffPattern(*part, display.screenDisplay.frame.topLeft() + inside.topLeft()), 0);
        }
        // Wholly outside the display: nothing to read, an error rather than an empty image.
        EXPECT_FALSE(service.captureDisplayArea(display, QRect(1920, 0, 10, 10)));
    }
}

TEST_F(WindowCaptureServiceX11Test, AWindowAcrossBothMonitorsKeepsItsFrameAndScale)
{
    if (KestruneTest::fixtureMonitors() < 2) {
        GTEST_SKIP() << "the X fixture has one monitor: two need Xorg's dummy driver, run as root, and this machine fell back to Xvfb";
    }
    // Spans x from 1820 to 2120, so 100 columns are on the first monitor and 200 on the second.
    TestWindow window({.geometry = QRect(1820, 400, 300, 200), .rgb = 0x446688});
    ASSERT_TRUE(waitUntil([&] { return offers(service, window.id()); }));
    const auto resolved = service.resolveWindow(window.id());
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->frame, QRectF(1820, 400, 300, 200));
    EXPECT_EQ(resolved->scale, 1.0);
    const auto capture = service.captureWindow(window.id(), false);
    ASSERT_TRUE(capture);
    EXPECT_EQ(capture->image.size(), QSize(300, 200));
    // A capture cut off at the monitor's edge would lack the colour on one side, so this covers
    // both parts of the window.
    EXPECT_EQ(pixelsOtherThan(capture->image, 0x446688), 0);
}

TEST_F(WindowCaptureServiceX11Test, TheFrameSourceCapturesAFreshOpaqueFrameEachCall)
{
    TestWindow window({.geometry = QRect(200, 300, 240, 160), .rgb = 0xff0000});
    ASSERT_TRUE(waitUntil([&] { return offers(service, window.id()); }));
    const auto targets = service.shareableTargets(20);
    ASSERT_TRUE(targets);
    const auto it = std::find_if(targets->windows.begin(), targets->windows.end(),
                                 [&](const CapturableWindow& w) { return w.id == window.id(); });
    ASSERT_NE(it, targets->windows.end());

    const auto source = service.frameSource(*it);
    ASSERT_TRUE(source);
    EXPECT_EQ(source->windowFrame(), QRectF(200, 300, 240, 160));
    EXPECT_EQ(source->pixelSize(), QSize(240, 160));
    EXPECT_EQ(source->scale(), 1.0);
    // The window's system scale and the scale of its display are both 1 here, so the one confirms
    // the other.
    EXPECT_TRUE(source->scaleCorroborated());

    const auto first = source->captureFrame();
    ASSERT_TRUE(first);
    // The colour changes between the two captures, so a source that returned a stored frame would
    // give red again.
    ASSERT_TRUE(window.setColor(0x0000ff));
    const auto second = source->captureFrame();
    ASSERT_TRUE(second);
    EXPECT_EQ(first->width(), 240);
    EXPECT_EQ(first->height(), 160);
    // The first frame is examined only after the second was taken, which also shows that a later
    // capture does not overwrite an earlier frame.
    EXPECT_EQ(pixelsOtherThan(*first, 0xff0000), 0);
    EXPECT_EQ(second->width(), 240);
    EXPECT_EQ(pixelsOtherThan(*second, 0x0000ff), 0);
}

TEST_F(WindowCaptureServiceX11Test, AClosedWindowIsNotFound)
{
    CapturableWindow gone;
    // Declared outside the block so that the source outlives the window it was made for.
    std::optional<WindowFrameSource> source;
    {
        TestWindow window({.geometry = QRect(50, 50, 120, 120)});
        ASSERT_TRUE(waitUntil([&] { return offers(service, window.id()); }));
        // Only the id is filled in, which shows that the source is found by id and not by the
        // title or frame of the target.
        gone.id = window.id();
        auto made = service.frameSource(gone);
        ASSERT_TRUE(made);
        source = *made;
    }
    // The window disappears some time after the block ends. Until the service no longer fetches
    // it, the calls below could still succeed.
    ASSERT_TRUE(waitUntil([&] { return !fetched(service, gone.id); }));
    // A source made while the window was open reports the loss at its next capture, with the same
    // error as the calls that look the window up anew.
    const auto frame = source->captureFrame();
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error(), CaptureServiceError::windowNotFound());
    EXPECT_EQ(service.captureWindow(gone.id, true).error(), CaptureServiceError::windowNotFound());
    EXPECT_EQ(service.frameSource(gone).error(), CaptureServiceError::windowNotFound());
    EXPECT_EQ(service.resolveWindow(gone.id).error(), CaptureServiceError::windowNotFound());
}

TEST_F(WindowCaptureServiceX11Test, ResolvesAWindowWithItsScaleAndTheDisplays)
{
    TestWindow window({.geometry = QRect(400, 100, 300, 300), .appClass = QStringLiteral("Resolved")});
    ASSERT_TRUE(waitUntil([&] { return offers(service, window.id()); }));
    const auto resolved = service.resolveWindow(window.id());
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->frame, QRectF(400, 100, 300, 300));
    EXPECT_EQ(resolved->scale, 1.0);
    EXPECT_EQ(resolved->appName, std::optional<QString>(QStringLiteral("Resolved")));
    // Resolving one window also returns the displays, as many as the fixture has monitors,
    // whichever of them the window is on.
    ASSERT_EQ(resolved->displays.size(), KestruneTest::fixtureMonitors());
    EXPECT_EQ(resolved->displays[0].frame, QRectF(0, 0, 1920, 1080));
}
