// The X11 screen layer against the fixture's Xvfb and window manager, with windows of another
// process whose colours, titles, frames and types are known.
#include "platform/x11/X11ScreenServer.h"
#include "tests/support/TestWindow.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QImage>
#include <QProcess>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

using namespace KestrunePlatform;
using KestruneTest::TestWindow;
using KestruneTest::waitUntil;

namespace {

// The packed RGBA value of an opaque 0xRRGGBB colour, as the pixels of a ScreenImage hold it.
std::uint32_t opaque(std::uint32_t rgb)
{
    // Red and blue trade places so that the word, stored on a little-endian machine, has the bytes
    // R, G, B, A in memory. 0x2040c0 becomes 0xffc04020, which lies in memory as 20 40 c0 ff.
    return 0xff000000u | ((rgb & 0xff) << 16) | (rgb & 0xff00) | ((rgb >> 16) & 0xff);
}

// Reads the four bytes at (y * width + x) * 4, so it takes rows to follow one another without
// padding. Nothing is checked: x and y must lie inside the image. The result compares directly
// with opaque().
std::uint32_t pixel(const ScreenImage& image, int x, int y)
{
    std::uint32_t v;
    // Copied rather than read through a cast pointer, because a byte array promises no alignment
    // for a 32-bit read. Widening y first keeps the product out of int range limits.
    std::memcpy(&v, image.pixels.constData() + (qsizetype(y) * image.width + x) * 4, 4);
    return v;
}

// How many pixels of `area` within the image differ from `value`.
int pixelsOtherThan(const ScreenImage& image, const QRect& area, std::uint32_t value)
{
    int count = 0;
    // QRect's bottom() and right() are the last row and column inside it, hence <=. An empty
    // rectangle has right() one less than left(), so nothing is visited and the count is 0; a
    // caller that expects pixels has to rule that out itself.
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            count += pixel(image, x, y) != value ? 1 : 0;
        }
    }
    return count;
}

// Takes a new listing at every call, so it can be polled through waitUntil. A listing that failed
// and a window that is not in it both give nullopt. The window is returned as a copy, since the
// listing ends with the call.
std::optional<ScreenWindow> listed(ScreenServer& server, std::uint32_t id)
{
    const auto content = server.content();
    if (!content) {
        return std::nullopt;
    }
    for (const ScreenWindow& window : content->windows) {
        if (window.id == id) {
            return window;
        }
    }
    return std::nullopt;
}

class X11ScreenServerTest : public testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so no test sees another's server.
    X11ScreenServer server;
};

} // namespace

TEST_F(X11ScreenServerTest, ListsTheWindowsWithTitlePidClassAndFrameFrontToBack)
{
    TestWindow back({.geometry = QRect(40, 60, 300, 200), .rgb = 0xff0000, .title = QStringLiteral("Back Ünïcode")});
    TestWindow front({.geometry = QRect(500, 400, 250, 150), .rgb = 0x00ff00, .title = QStringLiteral("Front"),
                      .appClass = QStringLiteral("FrontApp")});
    ASSERT_NE(back.id(), 0u);
    ASSERT_NE(front.id(), 0u);
    // The windows belong to another process, so they show up in the listing at a time of their
    // own. The dereferences of listed() below rely on this wait having succeeded.
    ASSERT_TRUE(waitUntil([&] { return listed(server, back.id()) && listed(server, front.id()); }));

    const auto content = server.content();
    ASSERT_TRUE(content);
    const ScreenWindow b = *listed(server, back.id());
    EXPECT_EQ(b.title, QStringLiteral("Back Ünïcode"));
    EXPECT_EQ(b.pid, std::optional<std::int32_t>(back.pid()));
    // The back window was given no class, so this is the one the helper program has by default;
    // the front one below was given its own.
    EXPECT_EQ(b.appName, QStringLiteral("KestruneTestWindow"));
    EXPECT_EQ(b.frame, QRect(40, 60, 300, 200));
    EXPECT_EQ(b.layer, ScreenWindow::Layer::normal);
    EXPECT_EQ(listed(server, front.id())->appName, QStringLiteral("FrontApp"));

    ASSERT_TRUE(content->stackingFrontToBack);
    const auto& stacking = *content->stackingFrontToBack;
    // A smaller index is nearer the front. indexOf gives -1 for an id it does not find, which
    // would pass as "in front" for a missing front window; the next check excludes that. A missing
    // back window fails here.
    EXPECT_LT(stacking.indexOf(front.id()), stacking.indexOf(back.id()));
    EXPECT_GE(stacking.indexOf(front.id()), 0);
}

TEST_F(X11ScreenServerTest, ADecoratedFrameHoldsTheClientAndItsDecorations)
{
    TestWindow window({.geometry = QRect(300, 300, 200, 120), .rgb = 0x2040c0, .decorated = true});
    ASSERT_NE(window.id(), 0u);
    ASSERT_TRUE(waitUntil([&] { return listed(server, window.id()).has_value(); }));
    const QRect frame = listed(server, window.id())->frame;

    // The window manager's own account of its decorations, read by another client.
    QProcess xprop;
    xprop.start(QStringLiteral("xprop"), {QStringLiteral("-id"), QString::number(window.id()), QStringLiteral("_NET_FRAME_EXTENTS")});
    ASSERT_TRUE(xprop.waitForFinished(5000));
    const QString said = QString::fromLatin1(xprop.readAllStandardOutput());
    // xprop answers with "name(type) = l, r, t, b". Without the property there is no '=' in the
    // answer, the list comes out empty, and the size check stops the test before the numbers are
    // indexed.
    const QStringList numbers = said.section(QLatin1Char('='), 1).split(QLatin1Char(','), Qt::SkipEmptyParts);
    ASSERT_EQ(numbers.size(), 4) << said.toStdString();
    // EWMH orders the extents left, right, top, bottom, not clockwise.
    const int left = numbers[0].trimmed().toInt(), right = numbers[1].trimmed().toInt();
    const int top = numbers[2].trimmed().toInt(), bottom = numbers[3].trimmed().toInt();
    EXPECT_GT(top, 0); // a title bar
    // The frame is the client's size plus the decorations on both sides: extents of 1, 1, 20, 5
    // would make it 202 x 145.
    EXPECT_EQ(frame.size(), QSize(200 + left + right, 120 + top + bottom));

    const auto image = server.captureWindow(window.id());
    ASSERT_TRUE(image);
    ASSERT_EQ(QSize(image->width, image->height), frame.size());
    // In the picture of the whole frame the client starts at (left, top), so its 200 x 120 pixels
    // are looked for there.
    EXPECT_EQ(pixelsOtherThan(*image, QRect(left, top, 200, 120), opaque(0x2040c0)), 0);
    // A point halfway down the title bar must not have the client's colour, which shows that the
    // decorations themselves were captured and the client was not merely placed in a larger
    // picture.
    EXPECT_NE(pixel(*image, frame.width() / 2, top / 2), opaque(0x2040c0));
}

TEST_F(X11ScreenServerTest, TellsDocksAndTheDesktopApartAndAsksTheServerForAMissingPid)
{
    TestWindow dock({.geometry = QRect(0, 1040, 400, 40), .type = QStringLiteral("dock")});
    TestWindow desktop({.geometry = KestruneTest::fixtureScreen(), .type = QStringLiteral("desktop")});
    TestWindow anonymous({.geometry = QRect(700, 100, 100, 100), .withPid = false});
    ASSERT_TRUE(waitUntil([&] {
        return listed(server, dock.id()) && listed(server, desktop.id()) && listed(server, anonymous.id());
    }));
    EXPECT_EQ(listed(server, dock.id())->layer, ScreenWindow::Layer::dock);
    EXPECT_EQ(listed(server, desktop.id())->layer, ScreenWindow::Layer::desktop);
    // The window names no process, so the X-Resource extension says which local client owns it.
    EXPECT_EQ(listed(server, anonymous.id())->pid, std::optional(std::int32_t(anonymous.pid())));
}

TEST_F(X11ScreenServerTest, ACoveredWindowIsCapturedWithoutItsCover)
{
    ASSERT_TRUE(server.capturesCoveredWindows());
    TestWindow covered({.geometry = QRect(100, 100, 320, 240), .rgb = 0xd01030});
    ASSERT_TRUE(waitUntil([&] { return listed(server, covered.id()).has_value(); }));
    // Created once the first window is listed, so that it comes to lie on top. The two share the
    // screen area from (200, 180) to (419, 339).
    TestWindow cover({.geometry = QRect(200, 180, 320, 240), .rgb = 0x10c040});
    ASSERT_TRUE(waitUntil([&] { return listed(server, cover.id()).has_value(); }));

    // The screen shows the cover over the covered window ...
    ASSERT_TRUE(waitUntil([&] {
        // Pixel (319, 239) of this area is screen point (419, 339), the covered window's last
        // corner and inside the cover. Until it has the cover's colour the cover may not be drawn
        // yet, and a capture without it would prove nothing.
        const auto shown = server.captureArea(QRect(100, 100, 320, 240));
        return shown && pixel(*shown, 319, 239) == opaque(0x10c040);
    }));
    // ... and the window's own capture shows none of it.
    const auto image = server.captureWindow(covered.id());
    ASSERT_TRUE(image);
    ASSERT_EQ(QSize(image->width, image->height), QSize(320, 240));
    EXPECT_EQ(pixelsOtherThan(*image, QRect(0, 0, 320, 240), opaque(0xd01030)), 0);
}

TEST_F(X11ScreenServerTest, SharedMemoryAndProtocolCopiesAgree)
{
    TestWindow window({.geometry = QRect(900, 500, 160, 90), .rgb = 0x804020});
    ASSERT_TRUE(waitUntil([&] { return listed(server, window.id()).has_value(); }));
    X11ScreenServer protocolOnly({}, X11ScreenServer::Options{.sharedMemory = false});
    const QRect screen = KestruneTest::fixtureScreen();
    // The last two areas run over the screen's edge. With x at right() - 20 the fourth keeps 21
    // columns, and from y 1070 on a screen 1080 high it keeps 10 rows.
    for (const QRect& area : {QRect(880, 480, 200, 130), screen, QRect(1900, 1000, 100, 100),
                              QRect(screen.right() - 20, 1070, 100, 100)}) {
        const auto shared = server.captureArea(area);
        const auto copied = protocolOnly.captureArea(area);
        ASSERT_TRUE(shared && copied);
        // An area that runs off the screen gives a smaller picture, cut to the screen, not one
        // padded to the size asked for.
        EXPECT_EQ(QSize(shared->width, shared->height), area.intersected(screen).size());
        EXPECT_EQ(shared->pixels, copied->pixels);
    }
    const auto a = server.captureWindow(window.id());
    const auto b = protocolOnly.captureWindow(window.id());
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->pixels, b->pixels);
    EXPECT_EQ(pixelsOtherThan(*b, QRect(0, 0, 160, 90), opaque(0x804020)), 0);
    // Makes sure the comparisons above were between two different ways of copying; had both
    // servers used the same one, equal pixels would say nothing.
    EXPECT_TRUE(server.copiesThroughSharedMemory());
    EXPECT_FALSE(protocolOnly.copiesThroughSharedMemory());
}

TEST_F(X11ScreenServerTest, TheRootCaptureMatchesImageMagick)
{
    TestWindow window({.geometry = QRect(10, 10, 64, 48), .rgb = 0x123456});
    ASSERT_TRUE(waitUntil([&] { return listed(server, window.id()).has_value(); }));
    QProcess import;
    import.start(QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"), QStringLiteral("png:-")});
    ASSERT_TRUE(import.waitForFinished(20000));
    // This format has the byte order of ScreenImage, and at full opacity premultiplying changes no
    // value. Four bytes per pixel also leave QImage's rows without padding, so the two buffers can
    // be compared whole.
    const QImage reference = QImage::fromData(import.readAllStandardOutput(), "PNG")
                                 .convertToFormat(QImage::Format_RGBA8888_Premultiplied);
    const auto image = server.captureArea(KestruneTest::fixtureScreen());
    ASSERT_TRUE(image);
    ASSERT_EQ(reference.size(), QSize(image->width, image->height));
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(reference.constBits()), reference.sizeInBytes()), image->pixels);
    // Equal pictures could both be blank; (40, 30) lies inside the window, so its colour shows
    // that real content was compared.
    EXPECT_EQ(pixel(*image, 40, 30), opaque(0x123456));
}

TEST_F(X11ScreenServerTest, DisplaysAreTheRandRMonitors)
{
    const auto content = server.content();
    ASSERT_TRUE(content);
    // Stops the test on a wrong count, since the displays are indexed below.
    ASSERT_EQ(content->displays.size(), KestruneTest::fixtureMonitors());
    for (const ScreenDisplay& display : content->displays) {
        EXPECT_NE(display.id, 0u);
        EXPECT_FALSE(display.uuid); // neither Xvfb's nor the dummy driver's output has an EDID
    }
    if (KestruneTest::fixtureMonitors() == 2) {
        EXPECT_EQ(content->displays[0].name, QStringLiteral("LEFT"));
        EXPECT_EQ(content->displays[0].frame, QRect(0, 0, 1920, 1080));
        EXPECT_EQ(content->displays[1].name, QStringLiteral("RIGHT"));
        EXPECT_EQ(content->displays[1].frame, QRect(1920, 0, 1920, 1080));
        EXPECT_NE(content->displays[0].id, content->displays[1].id);
    } else {
        EXPECT_EQ(content->displays[0].frame, QRect(0, 0, 1920, 1080));
    }
}

TEST_F(X11ScreenServerTest, TheActiveWindowIsTheOneTheWindowManagerFocused)
{
    TestWindow window({.geometry = QRect(600, 600, 200, 100), .rgb = 0x333333});
    ASSERT_NE(window.id(), 0u);
    EXPECT_TRUE(waitUntil([&] {
        // The answer has two levels: the outer one says whether the question could be answered,
        // the inner one is empty when no window is active. The test sets no focus itself but
        // leaves that to the window manager.
        const auto active = server.activeWindow();
        return active && *active == std::optional<std::uint32_t>(window.id());
    }));
}

TEST_F(X11ScreenServerTest, AGoneWindowIsReportedAsGone)
{
    std::uint32_t id = 0;
    {
        // The inner scope ends the window while its id lives on outside.
        TestWindow window({.geometry = QRect(50, 50, 100, 100)});
        id = window.id();
        ASSERT_TRUE(waitUntil([&] { return listed(server, id).has_value(); }));
    }
    // The capture waits until the window has left the listing, so that it does not race with the
    // window's end.
    ASSERT_TRUE(waitUntil([&] { return !listed(server, id).has_value(); }));
    const auto image = server.captureWindow(id);
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().kind, ScreenError::Kind::windowGone);
}

TEST_F(X11ScreenServerTest, CapturesFromSeveralThreadsAtOnce)
{
    // Covers (300, 300) to (799, 699), so the 100 x 100 area captured below lies wholly inside it
    // and both kinds of capture must be of one colour.
    TestWindow window({.geometry = QRect(300, 300, 500, 400), .rgb = 0x5a6b7c});
    ASSERT_TRUE(waitUntil([&] { return listed(server, window.id()).has_value(); }));
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The thread number is captured by value because the loop goes on changing it; the rest is
        // shared by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                // Alternating sizes, so the kept segment is both reused and outgrown.
                const auto image = (t + i) % 2 == 0 ? server.captureWindow(window.id())
                                                    : server.captureArea(QRect(350, 350, 100, 100));
                // A failed capture gives an empty rectangle. The emptiness check matters for a
                // capture that succeeds with no pixels too, as pixelsOtherThan would find 0 wrong
                // ones in it.
                const QRect whole(0, 0, image ? image->width : 0, image ? image->height : 0);
                if (!image || whole.isEmpty() || pixelsOtherThan(*image, whole, opaque(0x5a6b7c)) != 0) {
                    ++wrong;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

// A display of its own without a window manager: no EWMH lists, no reparenting, no active window
// property.
TEST(X11ScreenServerWithoutWindowManagerTest, ListsStacksFocusesAndCapturesTheRootsChildren)
{
    QProcess xvfb;
    // With -displayfd 1 the server picks a free display number itself and writes it to its
    // standard output once it is ready for clients.
    xvfb.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                                        QStringLiteral("0"), QStringLiteral("800x600x24"), QStringLiteral("-nolisten"),
                                        QStringLiteral("tcp")});
    ASSERT_TRUE(xvfb.waitForStarted(5000));
    QElapsedTimer timer;
    timer.start();
    // Waits for a whole line in steps of 100 ms, for about ten seconds at most.
    while (!xvfb.canReadLine() && timer.elapsed() < 10000) {
        xvfb.waitForReadyRead(100);
    }
    const QString display = QLatin1Char(':') + QString::fromLatin1(xvfb.readLine().trimmed());
    // "99" read from the server gives ":99". If nothing came, the colon stands alone and the test
    // ends here.
    ASSERT_GT(display.size(), 1);
    {
        // The connection and both windows live in this inner scope, so they are gone before their
        // X server is told to end.
        X11ScreenServer bare(display.toLocal8Bit());
        TestWindow below({.geometry = QRect(10, 10, 300, 200), .rgb = 0xaa0000, .title = QStringLiteral("Below"),
                          .display = display});
        TestWindow above({.geometry = QRect(100, 100, 300, 200), .rgb = 0x00aa00, .display = display});
        ASSERT_NE(below.id(), 0u);
        ASSERT_NE(above.id(), 0u);

        const auto content = bare.content();
        ASSERT_TRUE(content);
        ASSERT_TRUE(content->stackingFrontToBack);
        // The window created last is in front. The windows list checked below has the opposite
        // order here, so its order must not be taken for front to back.
        EXPECT_EQ(*content->stackingFrontToBack, (QList<std::uint32_t>{above.id(), below.id()}));
        ASSERT_EQ(content->windows.size(), 2);
        EXPECT_EQ(content->windows[0].id, below.id());
        EXPECT_EQ(content->windows[0].title, QStringLiteral("Below"));
        EXPECT_EQ(content->windows[0].frame, QRect(10, 10, 300, 200));
        EXPECT_EQ(content->windows[0].pid, std::optional<std::int32_t>(below.pid()));

        const auto image = bare.captureWindow(below.id());
        ASSERT_TRUE(image);
        // The upper window covers this one from (90, 90) of its own pixels to its last corner, so
        // the colour also shows that the cover is left out without a window manager.
        EXPECT_EQ(pixelsOtherThan(*image, QRect(0, 0, 300, 200), opaque(0xaa0000)), 0);

        const auto none = bare.activeWindow();
        ASSERT_TRUE(none);
        // The question succeeds and its answer is "no window", which is different from a failure.
        EXPECT_EQ(*none, std::optional<std::uint32_t>());
        QProcess focus;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Without this xdotool would go to the display the test itself runs on, where this id
        // means nothing or another window.
        env.insert(QStringLiteral("DISPLAY"), display);
        focus.setProcessEnvironment(env);
        // windowfocus sets the input focus directly in the X server; windowactivate would need a
        // window manager to carry it out.
        focus.start(QStringLiteral("xdotool"), {QStringLiteral("windowfocus"), QString::number(below.id())});
        ASSERT_TRUE(focus.waitForFinished(5000));
        const auto active = bare.activeWindow();
        ASSERT_TRUE(active);
        EXPECT_EQ(*active, std::optional<std::uint32_t>(below.id()));
    }
    // An assertion that fails earlier returns before this line; the QProcess destructor then kills
    // the server.
    xvfb.terminate();
    xvfb.waitForFinished(5000);
}
