// Reading the clipboard on a connection of its own: every kind of offer, the incremental
// transfer of a large image, and a clipboard that changes hands while it is read.
#include "app/delivery/DecodingProcess.h"
#include "app/delivery/OpenedImageDelivery.h"
#include "platform/log/SystemLog.h"
#include "tests/app/delivery/ClipboardOwner.h"
#include "tests/app/delivery/DeliveryFixture.h"
#include "tests/app/delivery/OnePagePdf.h"
#include "tests/support/PngHeader.h"
#include "tests/support/TestWindow.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QUrl>

#include <future>
#include <thread>

using namespace Kestrune;
using KestruneTest::ClipboardOwner;
using KestruneTest::pngOf;
namespace Opened = Kestrune::OpenedImageDelivery;

namespace {

Opened::ReadResult read()
{
    return Opened::readClipboard(std::chrono::steady_clock::now() + std::chrono::seconds(20));
}

QString reason(const Opened::ReadResult& result)
{
    return result ? QStringLiteral("(an image)") : result.error().reason;
}

class ClipboardReadTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_clones = m_dir.filePath("clones");
        ASSERT_TRUE(QDir().mkpath(m_clones));
        Opened::setCloneParentForTesting(m_clones);
    }
    void TearDown() override { Opened::setCloneParentForTesting(std::nullopt); }

    QTemporaryDir m_dir;
    QString m_clones;
};

} // namespace

TEST_F(ClipboardReadTest, ReadsPngDataAndALargeImageSentInChunks)
{
    {
        ClipboardOwner owner(QStringLiteral("image/png"), pngOf(QImage(QSize(31, 17), QImage::Format_RGB32)));
        ASSERT_TRUE(owner.ready());
        const auto result = read();
        ASSERT_TRUE(result) << reason(result).toStdString();
        EXPECT_EQ(result->size(), QSize(31, 17));
    }
    // Noise does not compress: over 3 MB of PNG, more than one request can carry.
    const QImage noise = KestruneTest::noise(QSize(1100, 1000));
    const QByteArray large = pngOf(noise);
    ASSERT_GT(large.size(), 3'000'000);
    ClipboardOwner owner(QStringLiteral("image/png"), large);
    ASSERT_TRUE(owner.ready());
    const auto result = read();
    ASSERT_TRUE(result) << reason(result).toStdString();
    EXPECT_EQ(result->size(), QSize(1100, 1000));
    EXPECT_EQ(result->pixel(1099, 999), noise.pixel(1099, 999));
}

TEST_F(ClipboardReadTest, ReadsAFileNamedByAUriListAndLeavesNoCloneBehind)
{
    const QString path = m_dir.filePath("named file.png");
    ASSERT_TRUE(QImage(QSize(23, 9), QImage::Format_RGB32).save(path, "PNG"));
    const QByteArray list = "# copied\r\n" + QUrl::fromLocalFile(path).toEncoded() + "\r\n";
    ClipboardOwner owner(QStringLiteral("text/uri-list"), list);
    ASSERT_TRUE(owner.ready());
    const auto result = read();
    ASSERT_TRUE(result) << reason(result).toStdString();
    EXPECT_EQ(result->size(), QSize(23, 9));
    EXPECT_TRUE(QDir(m_clones).entryList(QDir::Dirs | QDir::NoDotAndDotDot).isEmpty());
}

TEST_F(ClipboardReadTest, DrawsSvgAndPdfPicturesAtTwiceTheirSize)
{
    KestrunePlatform::SystemLog::Capture log;
    {
        ClipboardOwner owner(QStringLiteral("image/svg+xml"),
                             R"(<svg xmlns="http://www.w3.org/2000/svg" width="100" height="50"><circle cx="50" cy="25" r="20"/></svg>)");
        ASSERT_TRUE(owner.ready());
        const auto result = read();
        ASSERT_TRUE(result) << reason(result).toStdString();
        EXPECT_EQ(result->size(), QSize(200, 100));
    }
    ClipboardOwner owner(QStringLiteral("application/pdf"), KestruneTest::onePagePdf(QSizeF(100, 50)));
    ASSERT_TRUE(owner.ready());
    const auto result = read();
    ASSERT_TRUE(result) << reason(result).toStdString();
    EXPECT_EQ(result->size(), QSize(200, 100));
    EXPECT_EQ(log.lines().count(QStringLiteral("Kestrune open: rasterized vector clipboard at 200x100")), 2);
}

TEST_F(ClipboardReadTest, PngDataTooLargeToOpenSaysItsSize)
{
    ClipboardOwner owner(QStringLiteral("image/png"), KestruneTest::pngClaiming(60000, 60000));
    EXPECT_EQ(reason(read()),
              QStringLiteral("That image is too large for Kestrune to open (60000 by 60000). Scale it down and try again."));
}

TEST_F(ClipboardReadTest, TextOrNothingAsksForAnImage)
{
    {
        ClipboardOwner owner(QStringLiteral("UTF8_STRING"), "only words");
        ASSERT_TRUE(owner.ready());
        EXPECT_EQ(reason(read()), QStringLiteral("Copy an image, then try again."));
    }
    // The owner is gone: nobody holds the clipboard.
    ASSERT_TRUE(KestruneTest::waitUntil([] { return !KestruneTest::clipboardOffers(QStringLiteral("TARGETS")); }));
    EXPECT_EQ(reason(read()), QStringLiteral("Copy an image, then try again."));
}

TEST_F(ClipboardReadTest, AClipboardThatChangesHandsWhileItIsReadIsRefused)
{
    const QString bytesFile = m_dir.filePath("slow.png");
    QFile file(bytesFile);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(pngOf(QImage(QSize(5, 5), QImage::Format_RGB32)));
    file.close();
    QProcess slow;
    slow.start(QStringLiteral(KESTRUNE_TEST_CLIPBOARD_OWNER), {"image/png", bytesFile, "2500"});
    ASSERT_TRUE(slow.waitForReadyRead(5000));
    ASSERT_TRUE(slow.readAllStandardOutput().contains("ready"));

    std::future<Opened::ReadResult> reading = std::async(std::launch::async, [] { return read(); });
    // The reader is waiting for the slow answer when another program takes the clipboard.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ClipboardOwner other(QStringLiteral("UTF8_STRING"), "something else");
    ASSERT_EQ(reading.wait_for(std::chrono::seconds(3)), std::future_status::ready)
        << "the reader went on waiting for an owner that had lost the clipboard";
    EXPECT_EQ(reason(reading.get()),
              QStringLiteral("The clipboard changed while that was opening. Copy the image again, then try again."));
    slow.waitForFinished(8000);
}

namespace {

// An owner that offers several image types, each answered after a pause with bytes no decoder
// takes, and tells every type it was asked for.
class SlowHostileOwner {
public:
    explicit SlowHostileOwner(const QString& bytesFile)
    {
        m_owner.start(QStringLiteral(KESTRUNE_TEST_CLIPBOARD_OWNER),
                      {QStringLiteral("image/png,image/tiff,image/bmp,image/gif,image/jpeg,image/x-portable-pixmap"), bytesFile,
                       QStringLiteral("700")});
    }
    ~SlowHostileOwner() { KestruneTest::endProcess(m_owner, 3000); }
    bool ready()
    {
        return m_owner.waitForReadyRead(5000) && takeLines().contains(QStringLiteral("ready"));
    }
    // The lines it printed since the last call.
    QStringList takeLines()
    {
        m_owner.waitForReadyRead(50);
        return QString::fromUtf8(m_owner.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

private:
    QProcess m_owner;
};

class OpenClipboardTest : public KestruneTest::DeliveryFixture {
protected:
    void TearDown() override
    {
        Opened::setReadDeadlineForTesting(std::nullopt);
        DecodingProcess::allowAgainForTesting();
        DeliveryFixture::TearDown();
    }
};

} // namespace

// The read answers "not in time" at its deadline and, from that answer on, asks the owner for no
// further offer (each one a fetch and a decode); a read cut short by the quit stops asking too.
TEST_F(OpenClipboardTest, AfterTheTimedOutAnswerOrTheQuitNoFurtherOfferIsFetched)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString bytesFile = dir.filePath("hostile.bin");
    QFile file(bytesFile);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(4096, 'Z'));
    file.close();
    SlowHostileOwner owner(bytesFile);
    ASSERT_TRUE(owner.ready());

    const int deadlineMs = KestruneTest::deadline(2000);
    Opened::setReadDeadlineForTesting(std::chrono::milliseconds(deadlineMs));
    QElapsedTimer waited;
    waited.start();
    Opened::openClipboard();
    ASSERT_TRUE(KestruneTest::waitFor([&] { return !alerts.shown.empty() && !CaptureGate::isBusy(); }, deadlineMs + 3000));
    EXPECT_LT(waited.elapsed(), deadlineMs + 1500);
    EXPECT_EQ(alerts.shown.front(),
              (CaptureFailure{QStringLiteral("Nothing was opened from the clipboard"), Opened::clipboardTimedOut().reason}));
    const QStringList beforeAnswer = owner.takeLines();
    EXPECT_FALSE(beforeAnswer.isEmpty());
    // Time for three more offers at the owner's pace, were the read still going.
    QThread::msleep(2100);
    EXPECT_EQ(owner.takeLines(), QStringList()) << "offers were still fetched after the answer";

    // The quit while a read waits: it returns at once, and the read asks for nothing more.
    Opened::setReadDeadlineForTesting(std::chrono::seconds(60));
    Opened::openClipboard();
    ASSERT_TRUE(KestruneTest::waitFor([&] { return !owner.takeLines().isEmpty(); }));
    auto stopped = std::make_shared<std::promise<void>>();
    std::future<void> stopping = stopped->get_future();
    std::thread([stopped] {
        DecodingProcess::stopAll();
        stopped->set_value();
    }).detach();
    EXPECT_EQ(stopping.wait_for(std::chrono::milliseconds(KestruneTest::deadline(3000))), std::future_status::ready);
    owner.takeLines();
    QThread::msleep(2100);
    EXPECT_EQ(owner.takeLines(), QStringList()) << "offers were still fetched after the quit";
    EXPECT_TRUE(KestruneTest::waitFor([&] { return alerts.shown.size() == 2 && !CaptureGate::isBusy(); }, 3000));
}
