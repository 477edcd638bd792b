// Reopening captures from the history: what the reopened session is, and every refusal.
#include "app/capture/CaptureGate.h"
#include "app/capture/CaptureHistory.h"
#include "app/capture/CaptureSessionStore.h"
#include "app/flows/HistoryReopen.h"
#include "tests/app/delivery/DeliveryFixture.h"
#include "tests/support/PngHeader.h"

#include <QColorSpace>
#include <QDir>
#include <QFile>
#include <QBuffer>
#include <QImage>

#include <sys/stat.h>

using namespace Kestrune;
using KestruneTest::await;

namespace {

// Reopens capture files through the history and checks both the session that comes out and the
// refusals. `recordCapture` writes a real PNG and adds its history record, after which a test can
// spoil the file or claim the capture gate before reopening. An opener installed in SetUp collects
// sessions in `opened` where an editor would appear, so an empty list shows that nothing was
// opened. The opener refers to the fixture and is cleared before the base class is torn down.
class HistoryReopenTest : public KestruneTest::DeliveryFixture {
protected:
    void SetUp() override
    {
        DeliveryFixture::SetUp();
        QDir().mkpath(desktop());
        HistoryReopen::setEditorOpener([this](std::shared_ptr<CaptureSession> session) { opened.push_back(session); });
    }
    void TearDown() override
    {
        HistoryReopen::setEditorOpener({});
        DeliveryFixture::TearDown();
    }

    // A capture file recorded in the history.
    QString recordCapture(const QString& name, CaptureKind kind, QSize size = QSize(30, 20))
    {
        QImage image(size, QImage::Format_RGBA8888);
        image.fill(Qt::darkMagenta);
        image.setColorSpace(QColorSpace(QColorSpace::SRgb));
        const QString path = desktop() + QLatin1Char('/') + name;
        // An EXPECT, because ASSERT cannot be used in a function that returns a value.
        EXPECT_TRUE(image.save(path, "PNG"));
        recordInHistory(path, kind, size.width(), size.height());
        return path;
    }

    void replaceWith(const QString& path, const QByteArray& bytes)
    {
        // Truncating keeps the path, so the history record still points here while the content is
        // new. The bytes are flushed when the QFile goes out of scope.
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    }

    // Counts log lines equal to the whole text, so a test can tell a message logged twice from one
    // logged once.
    int count(const QString& line) const { return static_cast<int>(log.lines().count(line)); }

    std::vector<std::shared_ptr<CaptureSession>> opened;
    KestrunePlatform::SystemLog::Capture log;
};

} // namespace

TEST_F(HistoryReopenTest, OpensTheNewestRecordWithItsKindAndTimeItsScanSkippedAndNoHoldOfItsOwn)
{
    recordCapture(QStringLiteral("older.png"), CaptureKind::still);
    recordCapture(QStringLiteral("newer.png"), CaptureKind::scrolling, QSize(40, 25));
    const auto record = historyStore().mostRecent();
    ASSERT_TRUE(record);

    EXPECT_TRUE(await(HistoryReopen::reopenLatestCapture()));
    ASSERT_EQ(opened.size(), 1u);
    const auto& session = opened.front();
    EXPECT_EQ(session->kind(), CaptureKind::scrolling);
    // The time is the record's, not the moment of reopening.
    EXPECT_EQ(session->capturedAt(), record->capturedAt);
    EXPECT_EQ(session->image().size(), QSize(40, 25));
    EXPECT_FALSE(session->displayID().has_value());
    EXPECT_EQ(session->scanState().state, CaptureSession::ScanState::Case::skipped);
    // 0 is a known session without holds, as opposed to an empty optional for an unknown one.
    // Whoever opens the session has to take a hold.
    EXPECT_EQ(CaptureSessionStore::shared().holders(session->id()), 0);
    EXPECT_EQ(count(QStringLiteral("Kestrune intelligence: session %1 registered (scrolling 40x25)").arg(session->id8())), 1);
    EXPECT_EQ(count(QStringLiteral("Kestrune intelligence: session %1 skipped").arg(session->id8())), 1);
    EXPECT_EQ(count(QStringLiteral("Kestrune history: reopened newer.png")), 1);
    EXPECT_TRUE(alerts.shown.empty());
    // Taking a hold and giving it back moves the count from 0 to 1 and back to 0, so the shared
    // store gets a last release for a session nobody else holds.
    CaptureSessionStore::shared().retain(session->id());
    CaptureSessionStore::shared().release(session->id());

    // A still record reopens as a still capture.
    auto records = historyStore().load();
    ASSERT_EQ(records.size(), 2u);
    // The last entry is the older, still capture: the list runs from newest to oldest.
    EXPECT_TRUE(await(HistoryReopen::reopenCapture(records.back())));
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened.back()->kind(), CaptureKind::still);
}

TEST_F(HistoryReopenTest, AnEmptyHistoryHasNothingToReopen)
{
    EXPECT_FALSE(await(HistoryReopen::reopenLatestCapture()));
    EXPECT_EQ(count(QStringLiteral("Kestrune history: nothing to reopen")), 1);
    EXPECT_TRUE(opened.empty());
    EXPECT_TRUE(alerts.shown.empty());
}

TEST_F(HistoryReopenTest, ABusyGateBeforeOrAfterDecodingRefuses)
{
    recordCapture(QStringLiteral("shot.png"), CaptureKind::still);
    const auto record = historyStore().mostRecent();
    ASSERT_TRUE(record);

    // The test plays the capture in progress. Both ways of reopening must refuse, which accounts
    // for the 2 log lines below.
    ASSERT_TRUE(CaptureGate::claim());
    EXPECT_FALSE(await(HistoryReopen::reopenLatestCapture()));
    EXPECT_FALSE(await(HistoryReopen::reopenCapture(*record)));
    CaptureGate::release();
    EXPECT_EQ(count(QStringLiteral("Kestrune history: reopen ignored, a capture is in flight")), 2);

    // A capture starts while the file is being decoded.
    auto reopen = HistoryReopen::reopenCapture(*record);
    // The order matters: the reopen begins with the gate free and the claim comes before its
    // result is awaited. Claiming first would merely repeat the refusal above. That the claim
    // succeeds also shows that reopening does not hold the gate while it decodes.
    ASSERT_TRUE(CaptureGate::claim());
    EXPECT_FALSE(await(std::move(reopen)));
    CaptureGate::release();
    EXPECT_EQ(count(QStringLiteral("Kestrune history: reopen ignored, a capture is in flight")), 3);
    EXPECT_TRUE(opened.empty());
    EXPECT_TRUE(alerts.shown.empty());
}

TEST_F(HistoryReopenTest, AFileThatNoLongerDecodesIsReportedAndOpensNothing)
{
    const QString path = recordCapture(QStringLiteral("gone.png"), CaptureKind::still);
    // Fetched while the file is still good, so the record itself stays valid and only the file
    // behind it changes.
    const auto record = historyStore().mostRecent();
    ASSERT_TRUE(record);

    struct Case {
        const char* what;
        std::function<void()> plant;
    };
    // The cases reuse one path in this order. The header claims 100000 by 100000 pixels, about 40
    // GB at four bytes each, so it has to be refused without allocating the image. The fifo comes
    // last because `replaceWith` opens the path for writing, which on a fifo without a reader
    // would block.
    const Case cases[] = {
        {"text", [&] { replaceWith(path, "not an image at all"); }},
        {"hostile header", [&] { replaceWith(path, KestruneTest::pngClaiming(100000, 100000)); }},
        {"fifo", [&] {
             // mkfifo fails on a path that exists, so the file left by the previous case is
             // removed first.
             QFile::remove(path);
             ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.plant();
        // Makes the count of 1 below refer to this case alone.
        alerts.shown.clear();
        EXPECT_FALSE(await(HistoryReopen::reopenCapture(*record)));
        ASSERT_EQ(alerts.shown.size(), 1u);
        EXPECT_EQ(alerts.shown.front().title, QStringLiteral("Kestrune could not open that capture."));
        EXPECT_EQ(alerts.shown.front().detail, QStringLiteral("gone.png is no longer readable. Capture a new one."));
        EXPECT_FALSE(CaptureGate::isBusy());
    }
    // One line for each of the three cases, naming the file without its folder.
    EXPECT_EQ(count(QStringLiteral("Kestrune history: could not read gone.png")), 3);
    EXPECT_TRUE(opened.empty());
}
