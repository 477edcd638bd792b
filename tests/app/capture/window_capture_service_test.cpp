// The capture service's own rules on fetched content: which windows are offered and in what
// order, the scales of displays and windows, and points from X pixels.
#include "app/capture/WindowCaptureService.h"
#include "platform/log/SystemLog.h"

#include <gtest/gtest.h>

using namespace Kestrune;
using KestrunePlatform::ScreenDisplay;
using KestrunePlatform::ScreenWindow;
using KestrunePlatform::SystemLog::Capture;

namespace {

// The default owner, 100, differs from the own pid of 42 used below, so a window counts as another
// program's unless a test says otherwise. The screen window gets a rounded frame while the content
// keeps the fractional one, which lets a height such as 20.5 be tested.
ShareableContent::Window window(std::uint32_t id, QRectF frame, std::optional<std::int32_t> pid = 100,
                                ScreenWindow::Layer layer = ScreenWindow::Layer::normal)
{
    ScreenWindow w;
    w.id = id;
    w.title = QStringLiteral("window %1").arg(id);
    w.appName = QStringLiteral("App");
    w.pid = pid;
    w.frame = frame.toRect();
    w.layer = layer;
    return ShareableContent::Window{w, frame, 1.0};
}

// Reduces the result to ids in their given order, so one comparison checks both which windows are
// offered and how they are sorted.
QList<std::uint32_t> ids(const QList<CapturableWindow>& windows)
{
    QList<std::uint32_t> out;
    for (const CapturableWindow& w : windows) {
        out.append(w.id);
    }
    return out;
}

} // namespace

TEST(WindowCaptureServiceTest, OffersOnlyNormalWindowsNotOursTallerThanTheMinimum)
{
    ShareableContent content;
    content.ownPid = 42;
    content.windows = {
        window(1, QRectF(0, 0, 500, 20)),                                   // exactly the minimum
        window(2, QRectF(0, 0, 1, 21)),                                     // taller: the width never matters
        window(3, QRectF(0, 0, 500, 500), std::nullopt),                    // owner unknown: still offered
        window(4, QRectF(0, 0, 500, 500), 100, ScreenWindow::Layer::dock),  // a panel
        window(5, QRectF(0, 0, 500, 500), 42),                              // our own
        window(6, QRectF(0, 0, 500, 20.5)),
    };
    // The height must exceed the minimum: 20 is left out, while 20.5 and 21 are kept.
    EXPECT_EQ(ids(WindowCaptureService::windows(content, 20)), (QList<std::uint32_t>{2, 3, 6}));
    // Windows 4 and 5 are as tall as window 3, so only their layer and their owner keep them out.
    EXPECT_EQ(ids(WindowCaptureService::windows(content, 100)), QList<std::uint32_t>{3});
    // An unknown owner turns into pid 0 in the offered window, so 0 here does not name a process.
    EXPECT_EQ(WindowCaptureService::windows(content, 100).front().ownerPid, 0);

    const CapturableWindow offered = WindowCaptureService::windows(content, 20).front();
    EXPECT_EQ(offered, (CapturableWindow{2, QStringLiteral("window 2"), QStringLiteral("App"), QRectF(0, 0, 1, 21), 100}));
}

TEST(WindowCaptureServiceTest, SortsFrontToBackThenUnstackedByAscendingId)
{
    // The order is optional because a missing order and an empty one are separate inputs, though
    // both end in ascending ids.
    struct Case {
        const char* name;
        std::optional<QList<std::uint32_t>> stacking;
        QList<std::uint32_t> expected;
    };
    const Case cases[] = {
        {"stacked", QList<std::uint32_t>{30, 10, 40, 20}, {30, 10, 40, 20}},
        {"two missing sort last by id", QList<std::uint32_t>{20, 30}, {20, 30, 10, 40}},
        {"empty order", QList<std::uint32_t>{}, {10, 20, 30, 40}},
        {"no order", std::nullopt, {10, 20, 30, 40}},
    };
    for (const Case& c : cases) {
        ShareableContent content;
        // The input order 40, 10, 30, 20 equals none of the expected results, so handing the
        // windows through unsorted fails each case.
        content.windows = {window(40, QRectF(0, 0, 50, 50)), window(10, QRectF(0, 0, 50, 50)),
                           window(30, QRectF(0, 0, 50, 50)), window(20, QRectF(0, 0, 50, 50))};
        content.stackingFrontToBack = c.stacking;
        EXPECT_EQ(ids(WindowCaptureService::windows(content, 20)), c.expected) << c.name;
    }
}

TEST(WindowCaptureServiceTest, WindowScaleFollowsTheDisplaysItOverlapsMost)
{
    using Scaled = WindowCaptureService::ScaledDisplay;
    // Two displays side by side, 1x for x from 0 to 1000 and 2x from 1000 to 2000, so a frame's x
    // range decides how it is shared between them.
    const QList<Scaled> mixed = {{QRectF(0, 0, 1000, 1000), 1.0}, {QRectF(1000, 0, 1000, 1000), 2.0}};
    struct Case {
        const char* name;
        QRectF frame;
        std::optional<double> system;
        QList<Scaled> displays;
        double scale;
        bool corroborated;
        QString log;
    };
    // The frame from 650 to 1150 has 350 of its 500 points on the left, hence 70%. The one from
    // 900 to 1100 is split evenly, so the system scale chooses: 1.2 is 0.2 from 1 and 0.8 from 2,
    // giving 1, while 1.5 is equally far from both and gives the larger. A display scale wins over
    // a differing system scale, which serves as the result only when no display gives one; even
    // then it is not corroborated.
    const Case cases[] = {
        {"70% on the 1x display", QRectF(650, 0, 500, 100), std::nullopt, mixed, 1.0, false, {}},
        {"equal halves, no system scale: the larger", QRectF(900, 0, 200, 100), std::nullopt, mixed, 2.0, false, {}},
        {"equal halves, system 1.5: the tie goes to 2", QRectF(900, 0, 200, 100), 1.5, mixed, 2.0, false,
         QStringLiteral("Kestrune: pointPixelScale 1.500 disagrees with display scale 2.000 for window 7; using the display scale")},
        {"equal halves, system 1.2: the nearer", QRectF(900, 0, 200, 100), 1.2, mixed, 1.0, false,
         QStringLiteral("Kestrune: pointPixelScale 1.200 disagrees with display scale 1.000 for window 7; using the display scale")},
        {"2.004 corroborates 2", QRectF(1100, 0, 100, 100), 2.004, mixed, 2.0, true, {}},
        {"2.02 disagrees", QRectF(1100, 0, 100, 100), 2.02, mixed, 2.0, false,
         QStringLiteral("Kestrune: pointPixelScale 2.020 disagrees with display scale 2.000 for window 7; using the display scale")},
        {"on no display, system 2", QRectF(5000, 5000, 10, 10), 2.0, mixed, 2.0, false, {}},
        {"a non-finite system scale is unusable", QRectF(1100, 0, 100, 100), std::numeric_limits<double>::infinity(),
         mixed, 2.0, false, {}},
        {"no display scale, system 1", QRectF(0, 0, 10, 10), 1.0, {{QRectF(0, 0, 100, 100), std::nullopt}}, 1.0, false, {}},
        {"nothing at all", QRectF(5000, 5000, 10, 10), std::nullopt, mixed, 2.0, false,
         QStringLiteral("Kestrune: no capture scale for window 7, assuming 2x")},
    };
    for (const Case& c : cases) {
        // A capture for each case keeps the exact comparison of lines below to what that case
        // logged.
        Capture log;
        const auto result = WindowCaptureService::windowScale(c.frame, c.system, 7, c.displays);
        EXPECT_EQ(result.scale, c.scale) << c.name;
        EXPECT_EQ(result.corroborated, c.corroborated) << c.name;
        // An empty expected text means that nothing at all may be logged, so a needless warning
        // fails the case too.
        EXPECT_EQ(log.lines(), c.log.isEmpty() ? QStringList() : QStringList{c.log}) << c.name;
    }
}

TEST(WindowCaptureServiceTest, DisplayScaleComesFromTheToolkitScreenOfThatFrameOrName)
{
    const QList<WindowCaptureService::ToolkitScreen> screens = {{QRect(0, 0, 3840, 2160), 2.0, QStringLiteral("DP-1")},
                                                                {QRect(3840, 0, 1920, 1080), 1.0, QStringLiteral("HDMI-1")}};
    Capture log;
    // The name matches no screen here, so the frame alone finds the second one. In the next check
    // the frame matches none and the name finds the first.
    EXPECT_EQ(WindowCaptureService::displayScale({1, QStringLiteral("other"), QRect(3840, 0, 1920, 1080), {}}, screens), 1.0);
    EXPECT_EQ(WindowCaptureService::displayScale({2, QStringLiteral("DP-1"), QRect(0, 0, 2560, 1440), {}}, screens), 2.0);
    EXPECT_TRUE(log.lines().isEmpty());
    // With neither a matching frame nor a matching name there is no scale, and the display's id is
    // logged; the two successful lookups before it logged nothing.
    EXPECT_EQ(WindowCaptureService::displayScale({77, QStringLiteral("VGA-1"), QRect(0, 0, 800, 600), {}}, screens),
              std::nullopt);
    EXPECT_EQ(log.lines(), QStringList{QStringLiteral("Kestrune: no display mode or screen for display 77")});
}

TEST(WindowCaptureServiceTest, ContentIsInPointsOfTheDisplayHoldingMostOfEachWindow)
{
    KestrunePlatform::ScreenContent screen;
    // These frames are in X pixels. Display 13 has no counterpart among the toolkit screens below,
    // which makes it the one without a scale.
    screen.displays = {{11, QStringLiteral("LEFT"), QRect(0, 0, 1920, 1080), QStringLiteral("UUID-L")},
                       {12, QStringLiteral("RIGHT"), QRect(1920, 0, 3840, 2160), std::nullopt},
                       {13, QStringLiteral("GONE"), QRect(5760, 0, 100, 100), std::nullopt}};
    ScreenWindow left;
    left.id = 1;
    left.frame = QRect(100, 50, 400, 300);
    ScreenWindow right = left;
    right.id = 2;
    right.frame = QRect(2120, 200, 800, 600); // 200, 200 into the 2x display
    ScreenWindow desktop = left;
    desktop.id = 3;
    desktop.layer = ScreenWindow::Layer::desktop;
    screen.windows = {left, right, desktop};
    screen.stackingFrontToBack = QList<std::uint32_t>{2, 1, 3};
    const QList<WindowCaptureService::ToolkitScreen> screens = {{QRect(0, 0, 1920, 1080), 1.0, QStringLiteral("LEFT")},
                                                                {QRect(1920, 0, 3840, 2160), 2.0, QStringLiteral("RIGHT")}};

    Capture log;
    const ShareableContent content = WindowCaptureService::makeContent(screen, screens, 99);
    EXPECT_EQ(log.lines(), QStringList{QStringLiteral("Kestrune: no display mode or screen for display 13")});
    EXPECT_EQ(content.ownPid, 99);
    // The order is passed on whole: it still lists window 3, although that desktop window is
    // missing from the fetched windows.
    EXPECT_EQ(content.stackingFrontToBack, screen.stackingFrontToBack);
    ASSERT_EQ(content.windows.size(), 2); // desktop windows are never fetched
    EXPECT_EQ(content.windows[0].frame, QRectF(100, 50, 400, 300));
    EXPECT_EQ(content.windows[0].systemScale, 1.0);
    // The window starts 200 pixels into a 2x display, which is 100 points, and the display's
    // origin stays at 1920, giving x = 2020. The y of 200 becomes 100, and 800x600 pixels become
    // 400x300 points.
    EXPECT_EQ(content.windows[1].frame, QRectF(2020, 100, 400, 300));
    EXPECT_EQ(content.windows[1].systemScale, 2.0);

    const QList<CapturableDisplay> displays = WindowCaptureService::displays(content);
    ASSERT_EQ(displays.size(), 3);
    EXPECT_EQ(displays[0], (CapturableDisplay{0, screen.displays[0], QRectF(0, 0, 1920, 1080), 1.0, QStringLiteral("UUID-L")}));
    EXPECT_EQ(displays[1].index, 1);
    // Only the size is divided by the scale, 3840x2160 to 1920x1080. The origin keeps its X pixel
    // value.
    EXPECT_EQ(displays[1].frame, QRectF(1920, 0, 1920, 1080));
    EXPECT_EQ(displays[1].scale, 2.0);
    EXPECT_EQ(displays[1].uuid, std::nullopt);
    // No scale found: 2 pixels per point.
    EXPECT_EQ(displays[2].scale, 2.0);
    // The assumed scale of 2 is applied to the frame as well, so 100x100 pixels become 50x50
    // points.
    EXPECT_EQ(displays[2].frame, QRectF(5760, 0, 50, 50));
}

TEST(WindowCaptureServiceTest, ErrorsCarryTheirTexts)
{
    EXPECT_EQ(CaptureServiceError::windowNotFound().text(),
              QStringLiteral("The window is no longer on screen. It may have closed. Choose a window and try again."));
    EXPECT_EQ(CaptureServiceError::conversionFailed().text(),
              QStringLiteral("A captured frame could not be read as an image. Try the capture again."));
    using KestrunePlatform::ScreenError;
    // The detail "x" plays no part for a window that is gone; an unreachable screen, in contrast,
    // carries its detail into the text in parentheses.
    EXPECT_EQ(CaptureServiceError::from(ScreenError{ScreenError::Kind::windowGone, QStringLiteral("x")}),
              CaptureServiceError::windowNotFound());
    const auto unreadable = CaptureServiceError::from(
        ScreenError{ScreenError::Kind::unreachable, QStringLiteral("the X display cannot be reached")});
    EXPECT_EQ(unreadable.kind(), CaptureServiceError::Kind::screenUnreadable);
    EXPECT_EQ(unreadable.text(),
              QStringLiteral("The screen could not be read (the X display cannot be reached). Try the capture again."));
}

TEST(WindowCaptureServiceTest, AnUnusableToolkitScaleIsNoScale)
{
    const ScreenDisplay display{5, QStringLiteral("DP-1"), QRect(0, 0, 100, 100), {}};
    // The screen matches the display by both frame and name, so only the scale can make the lookup
    // fail. Zero, negative and NaN values end like a missing screen, with the same log line, so
    // such a value never gets to divide a size.
    for (const double broken : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
        Capture log;
        EXPECT_EQ(WindowCaptureService::displayScale(display, {{QRect(0, 0, 100, 100), broken, QStringLiteral("DP-1")}}),
                  std::nullopt);
        EXPECT_EQ(log.lines(), QStringList{QStringLiteral("Kestrune: no display mode or screen for display 5")});
    }
}
