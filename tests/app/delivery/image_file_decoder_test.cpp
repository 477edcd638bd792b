// Decoding image files from outside: regular files only, sizes checked from the header first.
#include "app/delivery/ImageFileDecoder.h"
#include "platform/codecs/HeifCodec.h"
#include "tests/support/PngHeader.h"
#include "tests/app/delivery/WrittenFile.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include <sys/stat.h>

using namespace Kestrune;

namespace {

QByteArray png(QSize size)
{
    QImage image(size, QImage::Format_RGBA8888);
    image.fill(Qt::green);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

} // namespace

TEST(ImageFileDecoderTest, DecodesAPlainImage)
{
    QTemporaryDir dir;
    const auto image = ImageFileDecoder::decode(KestruneTest::writtenFile(dir, "a.png", png(QSize(7, 5))));
    ASSERT_TRUE(image);
    EXPECT_EQ(image->size(), QSize(7, 5));
}

TEST(ImageFileDecoderTest, RefusesWhatIsNoRegularFileOrNoImage)
{
    QTemporaryDir dir;
    const QString fifo = dir.filePath("fifo.png");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    struct Case {
        QString path;
        ImageFileDecoder::Unreadable::Kind kind;
    };
    const Case cases[] = {
        {fifo, ImageFileDecoder::Unreadable::Kind::notAnImage},
        {dir.path(), ImageFileDecoder::Unreadable::Kind::notAnImage},
        {dir.filePath("missing.png"), ImageFileDecoder::Unreadable::Kind::notAnImage},
        {KestruneTest::writtenFile(dir, "text.png", "hello"), ImageFileDecoder::Unreadable::Kind::notAnImage},
        {KestruneTest::writtenFile(dir, "cut.png", png(QSize(50, 50)).left(60)), ImageFileDecoder::Unreadable::Kind::noImage},
    };
    for (const Case& c : cases) {
        const auto result = ImageFileDecoder::decode(c.path);
        ASSERT_FALSE(result) << c.path.toStdString();
        EXPECT_EQ(result.error().kind, c.kind) << c.path.toStdString();
    }
}

TEST(ImageFileDecoderTest, AHeaderAskingForMoreThanTheLimitIsRefusedWithItsSize)
{
    QTemporaryDir dir;
    // 20000 × 20001 × 4 bytes = 1,600,080,000: just over.
    const auto refused = ImageFileDecoder::decode(KestruneTest::writtenFile(dir, "over.png", KestruneTest::pngClaiming(20000, 20001)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ImageFileDecoder::Unreadable::Kind::tooLarge);
    EXPECT_EQ(refused.error().reason,
              QStringLiteral("That image is too large for Kestrune to open (20000 by 20001). Scale it down and try again."));

    EXPECT_EQ(ImageFileDecoder::decodedBytes(20000, 20000, 8), 1'600'000'000);
    EXPECT_EQ(ImageFileDecoder::decodedBytes(20000, 20000, 16), 3'200'000'000);
    EXPECT_EQ(ImageFileDecoder::decodedBytes(10, 10, 12), 800);
}

TEST(HeifCodecTest, ChecksTheHeaderSizeBeforeDecoding)
{
    // scripts/bootstrap installs Debian's libheif, which carries the x265 encoder: a missing encoder
    // is a broken set-up, not a reason to pass.
    ASSERT_TRUE(KestrunePlatform::HeifCodec::canEncode()) << "libheif offers no HEVC encoder";
    QImage image(64, 48, QImage::Format_RGBA8888);
    image.fill(Qt::blue);
    QByteArray bytes;
    ASSERT_TRUE(KestrunePlatform::HeifCodec::encode(image, 80, [&](const char* data, std::size_t size) {
        bytes.append(data, static_cast<qsizetype>(size));
        return true;
    }));
    const auto info = KestrunePlatform::HeifCodec::primaryImageInfo(bytes);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->width, 64);
    EXPECT_EQ(info->height, 48);
    EXPECT_EQ(info->decodedBytes(), 64 * 48 * 4);
    EXPECT_TRUE(KestrunePlatform::HeifCodec::decode(bytes, 64 * 48 * 4));
    EXPECT_FALSE(KestrunePlatform::HeifCodec::decode(bytes, 64 * 48 * 4 - 1));

    QTemporaryDir dir;
    const auto decoded = ImageFileDecoder::decode(KestruneTest::writtenFile(dir, "shot.heic", bytes));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->size(), QSize(64, 48));
}

namespace {

// A 1×1 PNG whose text chunk, right after the header, says it holds 1,714,487,333 bytes of the
// 12 that follow.
QString textChunkLongerThanFile()
{
    return qEnvironmentVariable("KESTRUNE_SOURCE_DIR") + QStringLiteral("/tests/app/delivery/images/text-chunk-longer-than-file.png");
}

QByteArray contents(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The process's resident peak in bytes, from /proc/self/status.
qint64 residentPeak()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:")) {
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
        }
    }
    return -1;
}

// Sets the resident peak back to what is resident now, where the kernel lets the process; where it
// does not, the peak is that of this process so far, which ctest starts afresh for each test.
bool resetResidentPeak()
{
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    return refs.open(QIODevice::WriteOnly) && refs.write("5") == 1;
}

} // namespace

TEST(ImageFileDecoderTest, AChunkLongerThanTheRestOfTheFileIsRefusedAsDamaged)
{
    const QString path = textChunkLongerThanFile();
    const QByteArray bytes = contents(path);
    ASSERT_EQ(bytes.size(), 45);
    const auto fromFile = ImageFileDecoder::decode(path);
    const auto fromBytes = ImageFileDecoder::decode(bytes);
    for (const auto* result : {&fromFile, &fromBytes}) {
        ASSERT_FALSE(*result);
        EXPECT_EQ(result->error().kind, ImageFileDecoder::Unreadable::Kind::damaged);
        EXPECT_EQ(result->error().reason,
                  QStringLiteral("That file is damaged or incomplete. Open a complete copy of the image."));
    }
}

TEST(ImageFileDecoderTest, AChunkLongerThanTheRestOfTheFileCostsNoMemoryOfItsStatedLength)
{
    const QString path = textChunkLongerThanFile();
    const QByteArray bytes = contents(path);
    ASSERT_EQ(bytes.size(), 45);
    resetResidentPeak();
    const qint64 before = residentPeak();
    ASSERT_GT(before, 0);
    EXPECT_FALSE(ImageFileDecoder::decode(path));
    EXPECT_FALSE(ImageFileDecoder::decode(bytes));
    // The chunk claims 1.7 GB; the whole refusal may add no more than a small fraction of that.
    EXPECT_LT(residentPeak() - before, qint64(200) * 1024 * 1024);
}
