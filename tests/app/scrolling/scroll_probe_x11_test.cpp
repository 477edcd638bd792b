// The scroll driver, the scroll-bar reader and the page estimate on real Qt and GTK windows of
// other processes, over a private accessibility bus, with real XTest input on the fixture's
// display.
#include "app/scrolling/ChromiumScrollSession.h"
#include "app/scrolling/DocumentGeometrySession.h"
#include "app/scrolling/EventScrollDriver.h"
#include "app/scrolling/PageEstimate.h"
#include "app/scrolling/ScrollBarAccess.h"
#include "app/scrolling/ScrollBarPositionProbe.h"
#include "app/scrolling/ScrollProbeSession.h"
#include "platform/log/SystemLog.h"
#include "platform/x11/X11ScreenServer.h"
#include "tests/app/scrolling/ScrollX11Suite.h"
#include "tests/support/AccessibilitySession.h"
#include "tests/support/TestWindow.h"

#include <gtest/gtest.h>

#include <QCursor>

#include <cmath>

using namespace Kestrune;
using KestruneKit::ScrollDirection;
using KestruneKit::ScrollTravelExtremity;
namespace Probe = ScrollBarPositionProbe;

namespace {

// plain is a window without a scroll area; gtkViewport wraps a very tall document in a viewport,
// so that its bar's thumb becomes too small to read.
enum class Kind { qt, gtk, plain, gtkViewport };

const char* nameOf(Kind kind)
{
    return kind == Kind::qt ? "Qt" : (kind == Kind::gtk ? "GTK" : "plain");
}

// A helper window on the session's bus: its process, X window, listed frame and the document
// and viewport heights it reports.
struct HelperWindow {
    QProcess* process = nullptr;
    quint32 id = 0;
    QRectF frame;
    double document = 0;
    double viewport = 0;

    qint32 pid() const { return static_cast<qint32>(process->processId()); }
};

class ScrollProbeX11Test : public KestruneTest::ScrollX11Suite {
protected:

    // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a session
    // that did not come up.
    void SetUp() override { ASSERT_TRUE(session->isValid()); }

    // Returns once the helper's window is listed and its application has been looked up on the
    // bus, so that callers can query it straight away. When the helper does not start, the result
    // has a null process and no frame.
    static HelperWindow start(Kind kind, QRect frame)
    {
        HelperWindow w;
        const QString frameArgument =
            QStringLiteral("%1,%2,%3,%4").arg(frame.x()).arg(frame.y()).arg(frame.width()).arg(frame.height());
        if (kind == Kind::gtk || kind == Kind::gtkViewport) {
            QStringList arguments{qEnvironmentVariable("KESTRUNE_SOURCE_DIR")
                                      + QStringLiteral("/tests/support/a11y-gtk-text-window.py"),
                                  QStringLiteral("--frame"), frameArgument};
            if (kind == Kind::gtkViewport) {
                // The row count is what makes the document tall enough for the viewport test,
                // which requires at least 59 000 pixels.
                arguments << QStringLiteral("--viewport") << QStringLiteral("--rows") << QStringLiteral("3000");
            }
            w.process = session->startHelper(QStringLiteral("/usr/bin/python3"), arguments, &w.id);
        } else {
            QStringList arguments{QStringLiteral("--frame"), frameArgument};
            if (kind == Kind::plain) {
                arguments << QStringLiteral("--plain");
            }
            // Qt 6.4 does not join a bus named by AT_SPI_BUS_ADDRESS; it asks the session bus's
            // launcher instead, as it does on a desktop.
            w.process = session->startHelper(QStringLiteral("/usr/bin/env"),
                                             QStringList{QStringLiteral("-u"), QStringLiteral("AT_SPI_BUS_ADDRESS"),
                                                         QStringLiteral(KESTRUNE_A11Y_QT_WINDOW)}
                                                 + arguments,
                                             &w.id);
        }
        if (!w.process) {
            return w;
        }
        // canReadLine() comes first because waitForReadyRead() reacts only to new data: a line
        // that is already buffered would leave it waiting until the timeout. A plain window is not
        // asked for heights.
        if (kind != Kind::plain && (w.process->canReadLine() || w.process->waitForReadyRead(5000))) {
            // The line alternates labels and numbers; the second word is the document's height and
            // the fourth the viewport's. value() tolerates a short line where plain indexing would
            // not.
            const QStringList words = QString::fromUtf8(w.process->readLine()).simplified().split(' ');
            w.document = words.value(1).toDouble();
            w.viewport = words.value(3).toDouble();
        }
        // The frame comes from the window list and not from the requested rectangle, because the
        // code under test has to match its accessibility window against the listed one.
        w.frame = listedFrame(w.id);
        // The application registers on the bus a moment after it shows its window.
        KestruneTest::applicationOf(*reader, w.pid());
        return w;
    }

    // The reader can be replaced so that a test may drive a real window while its accessibility
    // side is unreachable.
    static std::unique_ptr<EventScrollDriver> driverFor(const HelperWindow& w,
                                                        std::shared_ptr<AXRead::Reader> through = reader)
    {
        return ScrollX11Suite::driverFor(w.frame, w.pid(), std::move(through));
    }

    // The bar's value as the application reports it, once it has stopped moving.
    static std::optional<double> settledValue(const HelperWindow& w)
    {
        // The area under the window's centre and its bar are looked up afresh on each call,
        // independently of the probe under test, so its binding cannot influence the value used to
        // check it.
        const auto area = AXRead::scrollArea(*reader, w.pid(), w.frame.center(), nullptr, ScrollBarAccess::isScrollArea);
        const auto bar = area ? ScrollBarAccess::verticalScrollBar(*reader, *area, nullptr) : std::nullopt;
        if (!bar) {
            return std::nullopt;
        }
        std::optional<double> last;
        int steady = 0;
        KestruneTest::waitUntil([&] {
            const auto value = AXRead::numericValue(*reader, *bar, nullptr);
            // Counts consecutive equal readings; a changed or failed one starts again at 0.
            // Readings of 0, 60, 120, 120 give 0, 0, 0, 1, and the wait ends at ten, which
            // outlasts a scroll animation's short pauses between steps.
            steady = value && last && value->current == *last ? steady + 1 : 0;
            last = value ? std::optional(value->current) : std::nullopt;
            return steady >= 10;
        }, 5000);
        // The wait's result is not consulted: when it runs out, the latest reading is returned
        // even if it was still changing, or none if that reading failed.
        return last;
    }
};

} // namespace

TEST_F(ScrollProbeX11Test, ScrollsReadsAndEstimatesQtAndGtkWindows)
{
    for (const Kind kind : {Kind::qt, Kind::gtk}) {
        SCOPED_TRACE(nameOf(kind));
        const HelperWindow w = start(kind, QRect(300, 100, 720, 760));
        ASSERT_TRUE(w.process);
        ASSERT_FALSE(w.frame.isEmpty());
        // Without something to scroll, the estimate and the movements below would have nothing to
        // show.
        ASSERT_GT(w.document, w.viewport);
        ASSERT_GE(w.viewport, 600);
        // Another window in front, so activation has something to do.
        KestruneTest::TestWindow::Setup coverSetup;
        // The cover spans 500 to 900 by 300 to 600 and so lies over the requested window's centre,
        // 660, 480. Unless the target is raised, the wheel clicks would land on the cover.
        coverSetup.geometry = QRect(500, 300, 400, 300);
        KestruneTest::TestWindow cover(coverSetup);
        ASSERT_NE(cover.id(), 0U);
        KestrunePlatform::X11ScreenServer server;
        KestrunePlatform::SystemLog::Capture log;

        auto driver = driverFor(w);
        driver->activateTarget();
        EXPECT_TRUE(driver->activated());
        // Polled because the display reports the new active window in its own time, not when
        // activateTarget() returns.
        EXPECT_TRUE(KestruneTest::waitUntil([&] { 
            const auto active = server.activeWindow();
            return active && *active == std::optional<std::uint32_t>(w.id);
        }));
        // The pointer has to rest on the window's centre, since XTest wheel clicks go to whatever
        // is under it.
        EXPECT_EQ(QCursor::pos(), AXRead::toPixels(w.frame.center()));
        // The accessibility window was matched and raised: neither fallback line was logged.
        EXPECT_TRUE(log.lines().filter(QStringLiteral("EventScrollDriver:")).isEmpty())
            << log.lines().join('\n').toStdString();

        const auto estimate = estimatedScrollPages(*reader, w.pid(), ScrollDirection::down, w.frame);
        // The same arithmetic from the heights the helper reported: with 3 000 and 700 it is 2 300
        // / 700 = 3.29, up to 4, plus 1, so 5 pages. The check allows one page either way, as the
        // estimate works from the bar and a small difference can cross a whole number.
        const double expected = std::ceil((w.document - w.viewport) / w.viewport) + 1;
        ASSERT_TRUE(estimate) << log.lines().join(QLatin1Char('\n')).toStdString();
        EXPECT_LE(std::abs(double(*estimate) - expected), 1) << *estimate << " pages, expected about " << expected;
        EXPECT_TRUE(log.contains(QStringLiteral("Kestrune capture: page estimate %1 down").arg(*estimate)));

        Probe::Reader probe(w.pid(), w.frame, reader);
        const auto top = probe.read();
        ASSERT_TRUE(top);
        EXPECT_EQ(top->value, 0);
        EXPECT_EQ(top->extremity, ScrollTravelExtremity::start);
        // The margin is 2 % of the proportion itself, so it stays equally strict for long and
        // short documents.
        EXPECT_NEAR(top->visibleProportion, w.viewport / w.document, 0.02 * w.viewport / w.document);
        EXPECT_EQ(log.lines().count(QStringLiteral("Kestrune capture: scroll position probe bound the bar under the wheel point")), 1);

        // One step down moves the content by the clicks it turned; one step up brings it back.
        const auto before = settledValue(w);
        ASSERT_TRUE(before);
        // The starting value must be 0 because the distance after the scroll is compared directly,
        // without subtracting it.
        ASSERT_NEAR(*before, 0, 0.5);
        driver->scroll(400, ScrollDirection::down, {});
        const int clicks = EventScrollDriver::clicksFor(400);
        EXPECT_TRUE(log.contains(QStringLiteral("Kestrune capture: scrolled 400 pixels down as %1 wheel clicks").arg(clicks)));
        // Qt turns a click into 3 lines of 20 pixels, GTK into the page height to the power 2/3.
        const double perClick = kind == Kind::qt ? 60 : std::pow(w.viewport, 2.0 / 3.0);
        const auto after = settledValue(w);
        ASSERT_TRUE(after);
        // The margin is one pixel for each click, so it grows with their number; GTK's distance is
        // generally fractional, such as 78.8 pixels for a viewport of 700.
        EXPECT_NEAR(*after, clicks * perClick, clicks);
        driver->scroll(400, ScrollDirection::up, {});
        const auto back = settledValue(w);
        ASSERT_TRUE(back);
        EXPECT_NEAR(*back, 0, 0.5);

        // To the end, then the reader says so.
        std::optional<double> value = 0;
        // Scrolls until a step no longer changes the settled value, which marks the end without
        // knowing the document's length in clicks. The cap of 40 keeps a window that never settles
        // from looping forever.
        for (int step = 0; step < 40; ++step) {
            driver->scroll(400, ScrollDirection::down, {});
            const auto next = settledValue(w);
            if (next == value) {
                break;
            }
            value = next;
        }
        const auto end = probe.read();
        ASSERT_TRUE(end);
        EXPECT_EQ(end->value, 1);
        EXPECT_EQ(end->extremity, ScrollTravelExtremity::end);
        // Nothing is left to scroll, so the estimate is 0 further pages plus the one on screen.
        EXPECT_EQ(estimatedScrollPages(*reader, w.pid(), ScrollDirection::down, w.frame), 1);
        // The count is still one after the whole journey: the probe kept the bar it bound at the
        // top.
        EXPECT_EQ(log.lines().count(QStringLiteral("Kestrune capture: scroll position probe bound the bar under the wheel point")), 1);
        w.process->kill();
        // The next kind opens at the same place, so this window's process has to be gone before
        // the loop continues.
        w.process->waitForFinished(5000);
    }
}

TEST_F(ScrollProbeX11Test, AWindowWithoutAScrollAreaReadsNone)
{
    const HelperWindow w = start(Kind::plain, QRect(300, 100, 600, 500));
    ASSERT_TRUE(w.process);
    KestrunePlatform::SystemLog::Capture log;
    Probe::Reader probe(w.pid(), w.frame, reader);
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(probe.read());
    }
    // Three readings leave a single line. This comparison has to come before the estimate below,
    // which writes a line of its own to the same log.
    EXPECT_EQ(log.lines(), QStringList{QStringLiteral("Kestrune capture: scroll position probe found no scroll bar it may read")});
    EXPECT_FALSE(estimatedScrollPages(*reader, w.pid(), ScrollDirection::down, w.frame));
    w.process->kill();
    w.process->waitForFinished(5000);
}

TEST_F(ScrollProbeX11Test, WithoutAnAccessibilityBusReadsAreNoneAndActivationStillRuns)
{
    const HelperWindow w = start(Kind::qt, QRect(300, 100, 720, 760));
    ASSERT_TRUE(w.process);
    // The helper stays on the working bus and only this reader leads nowhere, so the failures come
    // from the reader and not from a missing window.
    const auto nowhere = KestrunePlatform::makeDBusAccessibilityReader(QStringLiteral("unix:path=/nonexistent/kestrune-bus"));
    KestrunePlatform::SystemLog::Capture log;
    Probe::Reader probe(w.pid(), w.frame, nowhere);
    EXPECT_FALSE(probe.read());
    EXPECT_FALSE(probe.read());
    EXPECT_FALSE(estimatedScrollPages(*nowhere, w.pid(), ScrollDirection::down, w.frame));
    auto driver = driverFor(w, nowhere);
    driver->activateTarget();
    // Activation counts as done although no accessibility window could be raised, because the
    // driver then relies on activating the application alone.
    EXPECT_TRUE(driver->activated());
    EXPECT_TRUE(log.contains(QStringLiteral("EventScrollDriver: could not read accessibility windows for pid %1; relying on app activation").arg(w.pid())));
    EXPECT_TRUE(log.contains(QStringLiteral("Kestrune capture: page estimate unavailable (AX)")));
    w.process->kill();
    w.process->waitForFinished(5000);
}

TEST_F(ScrollProbeX11Test, AtTwoPixelsAPointFramesInPointsMeetTheListedWindowAndTheBar)
{
    const HelperWindow w = start(Kind::qt, QRect(300, 100, 720, 760));
    ASSERT_TRUE(w.process);
    KestrunePlatform::SystemLog::Capture log;
    // The scale is shared by the whole process, so everything that depends on it runs between this
    // call and the one that restores 1.
    AXRead::setPixelsPerPoint(2);
    // Halving turns the listed pixels into points: 300, 100, 720 x 760 would become 150, 50, 360 x
    // 380. Its centre, 330, 240, doubled is 660, 480, the pixel centre the cursor is checked
    // against.
    const QRectF points(w.frame.x() / 2, w.frame.y() / 2, w.frame.width() / 2, w.frame.height() / 2);
    auto driver = driverFor(HelperWindow{w.process, w.id, points, w.document, w.viewport});
    driver->activateTarget();
    EXPECT_EQ(QCursor::pos(), w.frame.center().toPoint());
    Probe::Reader probe(w.pid(), points, reader);
    const auto top = probe.read();
    const auto estimate = estimatedScrollPages(*reader, w.pid(), ScrollDirection::down, points);
    // Restored before the first fatal check below, since an early return would leave the scale at
    // 2 for the tests that follow.
    AXRead::setPixelsPerPoint(1);
    // An empty list means the driver matched the window through its halved frame; a mismatch in
    // units would have made it log a fallback.
    EXPECT_TRUE(log.lines().filter(QStringLiteral("EventScrollDriver:")).isEmpty())
        << log.lines().join(QLatin1Char('\n')).toStdString();
    ASSERT_TRUE(top);
    EXPECT_EQ(top->extremity, ScrollTravelExtremity::start);
    EXPECT_NEAR(top->visibleProportion, w.viewport / w.document, 0.02 * w.viewport / w.document);
    EXPECT_TRUE(estimate);
    w.process->kill();
    w.process->waitForFinished(5000);
}

// A bar whose derived thumb is a few pixels tall says nothing; the scroll pane has a bar, so it is
// not web content; the viewport's child is the whole document and its origin tells the offset.
TEST_F(ScrollProbeX11Test, AViewportAroundATallDocumentIsReadByItsGeometry)
{
    const HelperWindow w = start(Kind::gtkViewport, QRect(300, 100, 720, 700));
    ASSERT_TRUE(w.process);
    ASSERT_FALSE(w.frame.isEmpty());
    // The height makes the bar unreadable: with a bar and a viewport of 700 pixels the thumb is
    // 700 x 700 / 59 000, about 8 pixels, while the bar rules need more than 32.
    ASSERT_GE(w.document, 59000);
    KestrunePlatform::SystemLog::Capture log;
    // The session calls this reader through a reference, so it is declared first and outlives the
    // session.
    Probe::Reader bar(w.pid(), w.frame, reader);
    // Kept outside the session, which lets go of a backend that is not web content; the test still
    // needs it to ask how it was classified.
    std::shared_ptr<ChromiumScrollSession> web;
    ScrollProbeSession probe(
        w.pid(), [&bar] { return bar.read(); }, w.frame,
        ScrollProbeSession::Backends{[&](qint32 pid, QRectF frame) {
                                         web = std::make_shared<ChromiumScrollSession>(pid, frame, reader);
                                         return web;
                                     },
                                     [&](qint32 pid, QRectF frame) {
                                         return std::make_shared<DocumentGeometrySession>(pid, frame, reader);
                                     }});
    const auto top = probe.read();
    ASSERT_TRUE(web);
    EXPECT_FALSE(web->classified());
    EXPECT_FALSE(probe.chromium());
    ASSERT_TRUE(top) << log.lines().join(QLatin1Char('\n')).toStdString();
    // The source shows which route answered: the bar had none and the web backend declined, which
    // left the document's geometry.
    EXPECT_EQ(top->source, probe.documentSource());
    EXPECT_EQ(top->extremity, ScrollTravelExtremity::start);
    EXPECT_EQ(log.lines().count(QStringLiteral(
                  "Kestrune capture: document geometry probe bound (unclipped content view; origin route)")),
              1);

    auto driver = driverFor(w);
    driver->activateTarget();
    for (int step = 1; step <= 3; ++step) {
        driver->scroll(400, ScrollDirection::down, {});
        const auto value = settledValue(w);
        ASSERT_TRUE(value);
        const auto area = AXRead::scrollArea(*reader, w.pid(), w.frame.center(), nullptr, ScrollBarAccess::isScrollArea);
        const auto range = AXRead::numericValue(*reader, *ScrollBarAccess::verticalScrollBar(*reader, *area, nullptr), nullptr);
        ASSERT_TRUE(range);
        // The bar's own numbers stay exact however small its thumb, so they serve as the
        // reference: 240 of a range of 60 000 is 0.004.
        const double expected = *value / (range->maximum - range->minimum);
        const auto sample = probe.read();
        ASSERT_TRUE(sample) << "step " << step;
        EXPECT_EQ(sample->source, probe.documentSource());
        // The margin is 0.5 % of the expected value, so it is tightest at the first step: for
        // 0.004 it is 0.00002, about 1.2 pixels of a 60 000-pixel range.
        EXPECT_NEAR(sample->value, expected, 0.005 * expected) << "step " << step;
    }
    w.process->kill();
    w.process->waitForFinished(5000);
}
