// The captures without the overlay on the fixture's display, with a window of another process
// whose colour is known: the file they land, the capture gate released once and every session
// hold given back.
#include "app/flows/ActiveWindowCapture.h"
#include "app/capture/CaptureSessionStore.h"
#include "app/flows/SingleFrameDelivery.h"
#include "app/capture/WindowCaptureService.h"
#include "app/delivery/IntelligenceScanQueue.h"
#include "tests/app/delivery/DeliveryFixture.h"
#include "tests/support/PatternWindow.h"
#include "tests/support/TestWindow.h"

#include <gtest/gtest.h>

using namespace Kestrune;
using KestruneTest::pixelsOtherThan;
using KestruneTest::TestWindow;

namespace {

// Runs overlay-free captures against a live X11 display and reads back the files they write. A
// test claims the capture gate, as the capture expects its caller to have done, awaits the
// capture, then compares the file with a window of known colour or pattern. In place of the card,
// SetUp installs a presenter that keeps the session and result, counts the holds and gives the
// card's hold back. The scan queue and presenter are shared across the process, so TearDown has to
// undo both.
class ActiveWindowCaptureX11Test : public KestruneTest::DeliveryFixture {
protected:
    void SetUp() override
    {
        DeliveryFixture::SetUp();
        CaptureDelivery::IntelligenceScanQueue::shared().setEngine(std::make_shared<KestruneTest::NothingFound>());
        SingleFrameDelivery::setCardPresenter([this](std::shared_ptr<CaptureSession> session, const QImage&,
                                                     const CaptureDelivery::DeliveryResult& result) {
            delivered = session;
            deliveredResult = result;
            // Read before the release on the next line, while the card's own hold still counts.
            holdersAtCard = CaptureSessionStore::shared().holders(session->id());
            CaptureSessionStore::shared().release(session->id()); // the card goes at once
        });
    }

    void TearDown() override
    {
        // The presenter captures `this`, so it must be gone before the fixture is destroyed.
        SingleFrameDelivery::setCardPresenter(nullptr);
        // Lets queued scans finish while their engine is still set; the engine is taken away only
        // afterwards.
        CaptureDelivery::IntelligenceScanQueue::shared().waitForIdle();
        CaptureDelivery::IntelligenceScanQueue::shared().setEngine(nullptr);
        DeliveryFixture::TearDown();
    }

    // Every hold given back: the store dropped the session.
    void expectSessionDropped()
    {
        // An ASSERT inside a helper leaves just the helper, so the calling test carries on after a
        // failure here.
        ASSERT_TRUE(delivered);
        // The scan queue has a hold of its own, so the session cannot go before its scan is over.
        CaptureDelivery::IntelligenceScanQueue::shared().waitForIdle();
        // An empty optional means the store no longer knows the session, which differs from a
        // known session with 0 holds. `delivered` keeps the object itself alive, but that pointer
        // is not a counted hold.
        EXPECT_TRUE(KestruneTest::waitFor(
            [&] { return !CaptureSessionStore::shared().holders(delivered->id()).has_value(); }));
    }

    std::shared_ptr<CaptureSession> delivered;
    CaptureDelivery::DeliveryResult deliveredResult;
    // Stays empty if the presenter was never called, so a missing card is not mistaken for a count
    // of 0.
    std::optional<int> holdersAtCard;
};

// Tells whether a window is in the list of capturable ones. A failed listing counts as not there,
// so the tests can poll this until a newly made window turns up.
bool offered(std::uint32_t id)
{
    const auto targets = WindowCaptureService().shareableTargets(20);
    return targets && std::any_of(targets->windows.begin(), targets->windows.end(),
                                  [&](const CapturableWindow& w) { return w.id == id; });
}

} // namespace

TEST_F(ActiveWindowCaptureX11Test, TheActiveWindowLandsAsAFileWithItsPixels)
{
    TestWindow window({.geometry = QRect(200, 150, 320, 240), .rgb = 0x3080c0, .appClass = QStringLiteral("Painter")});
    // Creating the window does not make it capturable at once, and capturing too early would find
    // another window or none.
    ASSERT_TRUE(KestruneTest::waitFor([&] { return offered(window.id()); }));

    ASSERT_TRUE(CaptureGate::claim()); // the dispatcher's claim
    KestruneTest::await(ActiveWindowCapture::captureActiveWindow());

    EXPECT_EQ(releases, 1) << "the gate is released exactly once";
    EXPECT_FALSE(CaptureGate::isBusy());
    EXPECT_TRUE(alerts.shown.empty());
    ASSERT_TRUE(delivered);
    EXPECT_EQ(holdersAtCard, 2) << "the card's hold and the scan queue's";
    ASSERT_TRUE(deliveredResult.fileURL);
    EXPECT_TRUE(deliveredResult.fileName.startsWith("Kestrune Capture "));
    const QImage file(*deliveredResult.fileURL, "PNG");
    // The file has exactly the size of the window's geometry, so no frame or surroundings were
    // included.
    EXPECT_EQ(file.size(), QSize(320, 240));
    // One pixel of another colour, from a neighbour or the desktop behind, is enough to fail this.
    EXPECT_EQ(pixelsOtherThan(file, 0x3080c0), 0);
    EXPECT_EQ(delivered->writtenPixelSize(), std::optional(QSize(320, 240)));
    // The session remembers where the window was in global coordinates, not relative to its
    // display.
    EXPECT_EQ(delivered->sourceRect(), std::optional(QRectF(200, 150, 320, 240)));
    EXPECT_TRUE(log.contains(QStringLiteral("Kestrune capture: active window %1 Kestrune test window").arg(window.id())));
    expectSessionDropped();
}

TEST_F(ActiveWindowCaptureX11Test, TheRecordedAreaIsCapturedAgainFromItsDisplay)
{
    TestWindow window({.geometry = QRect(100, 100, 400, 300), .rgb = 0xc04020});
    ASSERT_TRUE(KestruneTest::waitFor([&] { return offered(window.id()); }));
    const auto content = WindowCaptureService().fetchContent();
    ASSERT_TRUE(content);
    const CapturableDisplay display = WindowCaptureService::displays(*content).first();
    Preferences::AreaCapture area;
    area.displayID = display.screenDisplay.id;
    area.displayUUID = display.uuid;
    area.displaySize = display.frame.size();
    // Areas are recorded relative to their display, so the global rectangle is shifted by the
    // display's origin. It starts 50 points inside the window on the left and top and ends well
    // before its far edges, so all its pixels have the window's colour.
    area.rect = QRectF(150, 150, 100, 80).translated(-display.frame.topLeft());
    Preferences::setLastAreaCapture(area);

    ASSERT_TRUE(CaptureGate::claim());
    KestruneTest::await(ActiveWindowCapture::repeatLastArea());

    EXPECT_EQ(releases, 1);
    ASSERT_TRUE(deliveredResult.fileURL);
    const QImage file(*deliveredResult.fileURL, "PNG");
    // The area is in points and the file in pixels, so the expected size grows with the display's
    // scale.
    EXPECT_EQ(file.size(), QSize(100, 80) * display.scale);
    EXPECT_EQ(pixelsOtherThan(file, 0xc04020), 0);
    expectSessionDropped();
}

TEST_F(ActiveWindowCaptureX11Test, TheRepeatedAreaHoldsExactlyItsPixelsAtOddPlacesAndTheEdges)
{
    const auto content = WindowCaptureService().fetchContent();
    ASSERT_TRUE(content);
    // The last display: on the two-monitor fixture the right one, whose pixels differ from the
    // same places on the left one.
    const CapturableDisplay display = WindowCaptureService::displays(*content).last();
    // The expected rectangles below take one point as one pixel; another scale would make them
    // wrong, so the test stops here.
    ASSERT_EQ(display.scale, 1.0);
    KestruneTest::PatternWindow pattern(display.screenDisplay.frame);
    ASSERT_TRUE(KestruneTest::waitUntil([&] { return pattern.shown(); }));

    struct Case {
        QRectF rect;  // points, on the display
        QRect pixels; // what the file holds, on the display
    };
    // Near edges round down and far edges up. In the first row 301.5 gives 301 and the far edge
    // 401 stays, so the width is 100; 77.25 gives 77 and 117.75 gives 118, so the height is 41.
    // The third row ends at exactly 1920 and 1080, the far corner of a display that size.
    const Case cases[] = {
        {QRectF(301.5, 77.25, 99.5, 40.5), QRect(301, 77, 100, 41)},
        {QRectF(0, 0, 3, 1), QRect(0, 0, 3, 1)},
        {QRectF(1850.5, 1000.5, 69.5, 79.5), QRect(1850, 1000, 70, 80)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(SingleFrameDelivery::rectText(c.rect).toStdString());
        Preferences::AreaCapture area;
        area.displayID = display.screenDisplay.id;
        area.displayUUID = display.uuid;
        area.displaySize = display.frame.size();
        area.rect = c.rect;
        Preferences::setLastAreaCapture(area);
        // Cleared before each round, or the file check below could pass on the previous round's
        // result.
        deliveredResult = {};
        ASSERT_TRUE(CaptureGate::claim());
        KestruneTest::await(ActiveWindowCapture::repeatLastArea());
        EXPECT_FALSE(CaptureGate::isBusy());
        EXPECT_TRUE(alerts.shown.empty());
        ASSERT_TRUE(deliveredResult.fileURL);
        const QImage file(*deliveredResult.fileURL, "PNG");
        EXPECT_EQ(file.size(), c.pixels.size());
        // The pattern is compared at global positions, so the crop's place on the display is added
        // to the display's origin. A crop off by one pixel has the right size but fails here.
        EXPECT_EQ(KestruneTest::pixelsOffPattern(file, display.screenDisplay.frame.topLeft() + c.pixels.topLeft()), 0);
        expectSessionDropped();
        // Must come after the check above, which needs the session's id. Emptying it keeps the
        // next round from checking this round's session.
        delivered.reset();
    }
}

TEST_F(ActiveWindowCaptureX11Test, RefusalsAreReportedAndReleaseTheGateOnce)
{
    Preferences::setLastAreaCapture(std::nullopt);
    // The capture is expected to give back the caller's claim on refusals too; otherwise the
    // second claim in this test would fail.
    ASSERT_TRUE(CaptureGate::claim());
    KestruneTest::await(ActiveWindowCapture::repeatLastArea());
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.shown[0].title, "There is no area to repeat");
    // The alert's own claim waits for the capture's release: it shows while the gate is busy.
    EXPECT_EQ(releases, 1);
    EXPECT_FALSE(CaptureGate::isBusy());

    Preferences::AreaCapture gone;
    // An id that belongs to no connected display. The area is otherwise well formed, so the
    // missing display is the reason for the refusal.
    gone.displayID = 0xdead;
    gone.displaySize = QSizeF(100, 100);
    gone.rect = QRectF(0, 0, 10, 10);
    Preferences::setLastAreaCapture(gone);
    ASSERT_TRUE(CaptureGate::claim());
    KestruneTest::await(ActiveWindowCapture::repeatLastArea());
    ASSERT_EQ(alerts.shown.size(), 2u);
    EXPECT_EQ(alerts.shown[1].title, "That display is not connected");
    // The count runs on over both captures, so 2 means one release for each.
    EXPECT_EQ(releases, 2);
    EXPECT_FALSE(CaptureGate::isBusy());
    EXPECT_FALSE(delivered);
}
