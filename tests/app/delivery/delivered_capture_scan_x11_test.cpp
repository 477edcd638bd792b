// A still capture delivered the way the application delivers it, with the content-scan queue
// running the real detection engine (Tesseract for the text) through the application's adapter:
// the session's stored scan state ends completed, with an e-mail finding exactly when the image
// shows an address, and no log line repeats the text read.
#include "app/capture/CaptureSessionStore.h"
#include "app/flows/SingleFrameDelivery.h"
#include "app/delivery/DetectionEngineAdapter.h"
#include "app/delivery/IntelligenceScanQueue.h"
#include "tests/app/delivery/DeliveryFixture.h"
#include "tests/support/RenderedText.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace Kestrune;
using Queue = CaptureDelivery::IntelligenceScanQueue;
using ScanCase = CaptureSession::ScanState::Case;

namespace {

// The text as a window showing it would be captured.
QImage showing(const QString& text)
{
    return KestruneTest::renderedText(QSize(800, 600), {{QRect(60, 260, 700, 60), text}});
}

class DeliveredCaptureScanX11Test : public KestruneTest::DeliveryFixture {
protected:
    void SetUp() override
    {
        DeliveryFixture::SetUp();
        Queue::shared().setEngine(std::make_shared<DetectionEngineAdapter>());
    }

    void TearDown() override
    {
        Queue::shared().waitForIdle();
        Queue::shared().setEngine(nullptr);
        DeliveryFixture::TearDown();
    }
};

} // namespace

TEST_F(DeliveredCaptureScanX11Test, TheScanOfADeliveredCaptureHoldsAnEmailFindingExactlyWhenItShowsAnAddress)
{
    const QString address = QStringLiteral("jane.doe@example.com");
    struct Case {
        QString shown;
        bool holdsEmail;
    };
    const Case cases[] = {
        {QStringLiteral("Write to ") + address, true},
        {QStringLiteral("Quarterly report, second draft"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown.toStdString());
        const auto session = KestruneTest::await(
            SingleFrameDelivery::deliver(showing(c.shown), std::nullopt, std::nullopt, {}, QStringLiteral("Mail")));
        ASSERT_TRUE(session);
        EXPECT_TRUE(session->writtenPixelSize()) << "the capture landed on disk";

        ASSERT_TRUE(KestruneTest::waitFor([&] { return session->scanState().state != ScanCase::pending; }, 30000))
            << "the scan ends within 30 s";
        const CaptureSession::ScanState& scan = session->scanState();
        ASSERT_EQ(scan.state, ScanCase::completed);
        EXPECT_GT(scan.duration, 0);
        EXPECT_TRUE(log.contains("Kestrune intelligence: session " + session->id8() + " scan completed ("
                                 + QString::number(scan.findings.size()) + " findings, "
                                 + QString::asprintf("%.2f", scan.duration) + "s)"));
        ASSERT_TRUE(KestruneTest::waitFor([&] { return CaptureSessionStore::shared().holders(session->id()) == std::nullopt; }))
            << "the queue gave its hold back and nothing else holds the session";
        const auto email = std::find_if(scan.findings.begin(), scan.findings.end(), [](const KestruneKit::Finding& f) {
            return f.type == KestruneKit::FindingType::email;
        });
        if (!c.holdsEmail) {
            EXPECT_EQ(email, scan.findings.end());
            continue;
        }
        ASSERT_NE(email, scan.findings.end()) << scan.findings.size() << " findings, none an e-mail address";
        EXPECT_EQ(email->matchedText, std::optional(address));
        // The box lies over the drawn line: the text sits at rows 260 to 320 of 600 from the top.
        const QRectF box = email->boundingBox;
        EXPECT_GT(box.width(), 0.2);
        EXPECT_NEAR(1 - (box.y() + box.height() / 2), 290.0 / 600, 0.05);
    }
    EXPECT_TRUE(log.lines().filter(QStringLiteral("jane.doe")).isEmpty()) << "no log line names the address";
    EXPECT_TRUE(log.lines().filter(QStringLiteral("example.com")).isEmpty());
    EXPECT_TRUE(log.lines().filter(QStringLiteral("Quarterly")).isEmpty());
    EXPECT_TRUE(alerts.shown.empty());
    EXPECT_EQ(sound->played, 2);
}
