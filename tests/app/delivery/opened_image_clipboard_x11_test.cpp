// Reading the clipboard on a connection of its own: every kind of offer, the incremental
// transfer of a large image, and a clipboard that changes hands while it is read.
#include "app/delivery/OpenedImageDelivery.h"
#include "platform/log/SystemLog.h"
#include "tests/app/delivery/ClipboardOwner.h"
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
