// Decoding image files from outside: regular files only, sizes checked from the header first.
#include "app/delivery/ImageFileDecoder.h"
#include "platform/codecs/HeifCodec.h"
#include "tests/support/PngHeader.h"
#include "tests/support/ResidentPeak.h"
#include "tests/app/delivery/WrittenFile.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QColorSpace>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <QtEndian>

#include <sys/stat.h>

#include <vector>

using namespace Kestrune;

namespace {

QString sourceFile(const QString& relative)
{
    return qEnvironmentVariable("KESTRUNE_SOURCE_DIR") + QLatin1Char('/') + relative;
}

QByteArray bytesOf(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray png(QSize size, Qt::GlobalColor colour = Qt::green)
{
    QImage image(size, QImage::Format_RGBA8888);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// A small TIFF whose directory claims the given size. (libpng refuses a side over a million, and
// Qt's BMP reader more than 16384² pixels, before any check here sees them; the TIFF reader
// states any size its directory holds.)
QByteArray tiffClaiming(quint32 width, quint32 height)
{
    QImage image(4, 4, QImage::Format_RGB32);
    image.fill(Qt::red);
    QByteArray bytes = KestruneTest::encode(image, "TIFF");
    EXPECT_TRUE(bytes.startsWith("II*")) << "Qt writes TIFFs little-endian";
    // The directory: its entry count, then entries of tag, type, count and value, 12 bytes each;
    // the width and height become four-byte numbers.
    const quint32 directory = qFromLittleEndian<quint32>(bytes.constData() + 4);
    const quint16 entries = qFromLittleEndian<quint16>(bytes.constData() + directory);
    for (quint16 i = 0; i < entries; ++i) {
        char* entry = bytes.data() + directory + 2 + 12 * i;
        const quint16 tag = qFromLittleEndian<quint16>(entry);
        if (tag == 256 || tag == 257) {
            qToLittleEndian<quint16>(4, entry + 2);
            qToLittleEndian<quint32>(tag == 256 ? width : height, entry + 8);
        }
    }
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
        {fifo, ImageFileDecoder::Unreadable::Kind::notRegular},
        {dir.path(), ImageFileDecoder::Unreadable::Kind::notRegular},
        {dir.filePath("missing.png"), ImageFileDecoder::Unreadable::Kind::notAnImage},
        {KestruneTest::writtenFile(dir, "text.png", "hello"), ImageFileDecoder::Unreadable::Kind::notAnImage},
        {KestruneTest::writtenFile(dir, "cut.png", png(QSize(50, 50)).left(60)), ImageFileDecoder::Unreadable::Kind::damaged},
    };
    for (const Case& c : cases) {
        const auto result = ImageFileDecoder::decode(c.path);
        ASSERT_FALSE(result) << c.path.toStdString();
        EXPECT_EQ(result.error().kind, c.kind) << c.path.toStdString();
    }
}

// A header is held to the image limit in bytes and, whatever its bytes, to the longest side an
// image may have; each refusal names the size it states.
TEST(ImageFileDecoderTest, AHeaderAskingForMoreThanTheLimitIsRefusedWithItsSize)
{
    QTemporaryDir dir;
    constexpr quint32 longest = ImageFileDecoder::maximumSide;
    const struct {
        QByteArray file;
        const char* sentence;
    } cases[] = {
        // 20000 × 20001 × 4 bytes = 1,600,080,000: just over.
        {KestruneTest::pngClaiming(20000, 20001),
         "That image is too large for Kestrune to open (20000 by 20001). Scale it down and try again."},
        // Within the bytes, past the side.
        {tiffClaiming(67'000'000, 5),
         "That image is too large for Kestrune to open (67000000 by 5). Scale it down and try again."},
        {tiffClaiming(1, 400'000'000),
         "That image is too large for Kestrune to open (1 by 400000000). Scale it down and try again."},
        {tiffClaiming(longest + 1, 1), "That image is too large for Kestrune to open (2621361 by 1). Scale it down and try again."},
        {tiffClaiming(1, longest + 1), "That image is too large for Kestrune to open (1 by 2621361). Scale it down and try again."},
    };
    for (const auto& c : cases) {
        const auto refused = ImageFileDecoder::decode(KestruneTest::writtenFile(dir, "over", c.file));
        ASSERT_FALSE(refused) << c.sentence;
        EXPECT_EQ(refused.error().kind, ImageFileDecoder::Unreadable::Kind::tooLarge) << c.sentence;
        EXPECT_EQ(refused.error().reason, QString::fromUtf8(c.sentence));
    }
    // The tallest picture Kestrune makes, a few pixels wide, still opens.
    QImage tallest(2, longest, QImage::Format_RGB32);
    tallest.fill(Qt::darkCyan);
    const auto opened = ImageFileDecoder::decode(KestruneTest::writtenFile(dir, "tallest.tiff", KestruneTest::encode(tallest, "TIFF")));
    ASSERT_TRUE(opened) << opened.error().reason.toStdString();
    EXPECT_EQ(opened->size(), tallest.size());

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
    // libheif writes the picture as one coded tile of 64 × 64, cropped to 64 × 48 by the grid
    // around it: the tile is what decoding allocates, and what the limit is checked against.
    EXPECT_EQ(QSize(info->decodeWidth, info->decodeHeight), QSize(64, 64));
    EXPECT_EQ(info->decodedBytes(), 64 * 64 * 4);
    // libheif converts from full-size planes beside the image it hands over: the limit holds for both.
    EXPECT_EQ(info->workingBytes(), 64 * 64 * 7);
    EXPECT_TRUE(KestrunePlatform::HeifCodec::decode(bytes, 64 * 64 * 7));
    EXPECT_FALSE(KestrunePlatform::HeifCodec::decode(bytes, 64 * 64 * 7 - 1));

    QTemporaryDir dir;
    const auto decoded = ImageFileDecoder::decode(KestruneTest::writtenFile(dir, "shot.heic", bytes));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->size(), QSize(64, 48));
}

// HEVC codes a picture in whole blocks and libheif checks the coded picture against its side
// limit, so a side that is no multiple of the block is larger once coded than the file states.
TEST(HeifCodecTest, CapturesOfSidesNoMultipleOfTheCodingBlockOpen)
{
    ASSERT_TRUE(KestrunePlatform::HeifCodec::canEncode()) << "libheif offers no HEVC encoder";
    for (const QSize size : {QSize(380, 280), QSize(1001, 777), QSize(65, 63)}) {
        QImage image(size, QImage::Format_RGBA8888);
        image.fill(QColor(14, 110, 123));
        QByteArray bytes;
        ASSERT_TRUE(KestrunePlatform::HeifCodec::encode(image, 80, [&](const char* data, std::size_t count) {
            bytes.append(data, static_cast<qsizetype>(count));
            return true;
        }));
        const auto decoded = ImageFileDecoder::decode(bytes);
        ASSERT_TRUE(decoded) << size.width() << "x" << size.height() << ": " << decoded.error().reason.toStdString();
        EXPECT_EQ(decoded->size(), size);
        EXPECT_NEAR(QColor(decoded->pixel(size.width() / 2, size.height() / 2)).green(), 110, 4) << size.width();
    }
}

// Each file reproduces a hostile input that was once decoded or refused for the wrong reason; the
// same files seed the fuzzing corpus.
TEST(ImageFileDecoderTest, HostileFilesAreRefusedForWhatIsWrongWithThem)
{
    const QString tooLarge60000 =
        QStringLiteral("That image is too large for Kestrune to open (60000 by 60000). Scale it down and try again.");
    const QString damaged = QStringLiteral("That file is damaged or incomplete. Open a complete copy of the image.");
    struct Case {
        const char* file;
        ImageFileDecoder::Unreadable::Kind kind;
        QString reason;
    };
    const Case cases[] = {
        // A grid whose header says 64 × 48 but whose own data asks for 14441 × 27759 (over 1.6 GB).
        {"repro-heic-grid-larger-than-header.heic", ImageFileDecoder::Unreadable::Kind::tooLarge,
         QStringLiteral("That image is too large for Kestrune to open (14441 by 27759). Scale it down and try again.")},
        // Its grid makes an image just under 1.6 GB, but libheif would hold 2.8 GB to decode it.
        {"repro-heic-grid-at-the-limit.heic", ImageFileDecoder::Unreadable::Kind::tooLarge,
         QStringLiteral("That image is too large for Kestrune to open (14441 by 27689). Scale it down and try again.")},
        // One 16 × 16 tile for a grid of 6249 × 27759: libheif would spend seconds filling it blank.
        {"repro-heic-grid-tiles-leave-canvas-empty.heic", ImageFileDecoder::Unreadable::Kind::damaged, damaged},
        // The same grid, its one tile stating no size at all.
        {"repro-heic-grid-tiles-of-no-size.heic", ImageFileDecoder::Unreadable::Kind::damaged, damaged},
        // Derived from an item that is not there: libheif stopped the whole process on an assertion.
        {"repro-heic-derived-from-a-missing-item.heic", ImageFileDecoder::Unreadable::Kind::damaged, damaged},
        // The same, its reference in a box that claims more than its parent holds: libheif reads it anyway.
        {"repro-heic-derived-from-a-missing-item-in-an-overlong-box.heic", ImageFileDecoder::Unreadable::Kind::damaged,
         damaged},
        // The same grid, its descriptor split into extents of 2 and 10 bytes, which libheif joins.
        {"repro-heic-grid-split-into-two-extents.heic", ImageFileDecoder::Unreadable::Kind::tooLarge,
         QStringLiteral("That image is too large for Kestrune to open (14441 by 27759). Scale it down and try again.")},
        // The same grid again, with a second item location or item data box that points at a
        // harmless 64 × 48 descriptor: libheif reads the first box of each.
        {"repro-heic-second-iloc.heic", ImageFileDecoder::Unreadable::Kind::damaged, damaged},
        {"repro-heic-second-idat.heic", ImageFileDecoder::Unreadable::Kind::damaged, damaged},
        {"repro-heic-claims-60000.heic", ImageFileDecoder::Unreadable::Kind::tooLarge, tooLarge60000},
        {"repro-png-claims-60000.png", ImageFileDecoder::Unreadable::Kind::tooLarge, tooLarge60000},
        // The first 3,000 bytes of a JPEG: its decoder would pad the rest grey without a word.
        {"repro-jpeg-cut-short.jpg", ImageFileDecoder::Unreadable::Kind::damaged, damaged},
        {"repro-png-cut-short.png", ImageFileDecoder::Unreadable::Kind::damaged, damaged},
        // Zeros where the chunk after the header should be: no chunk type is made of zeros.
        {"repro-png-zeros-after-header.png", ImageFileDecoder::Unreadable::Kind::damaged, damaged},
        // A baseline JPEG stating 19999 × 19999 over 16 × 16 of coded data, every marker whole:
        // libjpeg padded 1.6 GB grey and only warned.
        {"repro-jpeg-data-runs-out.jpg", ImageFileDecoder::Unreadable::Kind::damaged, damaged},
        // An icon whose directory says 16 × 16 over a PNG stating 16000 × 16000: Qt decoded the PNG
        // whole before looking at the directory.
        {"repro-ico-directory-smaller-than-png.ico", ImageFileDecoder::Unreadable::Kind::damaged, damaged},
        // An icon whose directory and 16 × 16 PNG agree, the PNG holding a text chunk that states
        // 1.5 GB: Qt's PNG reader set that much aside before it read a byte of it.
        {"repro-ico-png-chunk-outruns-its-entry.ico", ImageFileDecoder::Unreadable::Kind::damaged, damaged},
        // The same PNG in an Apple icon: Qt hands its entries to the same PNG reader.
        {"repro-icns-png-chunk-outruns-its-entry.icns", ImageFileDecoder::Unreadable::Kind::damaged, damaged},
        // An animation whose canvas of 1 GB is kept twice by Qt's reader, over one frame of 1 x 1.
        {"repro-webp-animation-canvas-of-16383.webp", ImageFileDecoder::Unreadable::Kind::tooLarge,
         QStringLiteral("That image is too large for Kestrune to open (16383 by 16383). Scale it down and try again.")},
        {"repro-mng-frame-of-20000.mng", ImageFileDecoder::Unreadable::Kind::tooLarge,
         QStringLiteral("That image is too large for Kestrune to open (20000 by 20000). Scale it down and try again.")},
        // 78 bytes stating 20000 x 20000: Qt made the bitmap whole and left it blank.
        {"repro-xbm-states-20000.xbm", ImageFileDecoder::Unreadable::Kind::damaged, damaged},
        // GIFs cut inside their first image: Qt made the whole screen the header states, 974 MB for
        // 26 bytes, and the screen of the other from its frame's place.
        {"repro-gif-cut-short.gif", ImageFileDecoder::Unreadable::Kind::damaged, damaged},
        {"repro-gif-colour-table-cut.gif", ImageFileDecoder::Unreadable::Kind::damaged, damaged},
    };
    for (const Case& c : cases) {
        const QString path = sourceFile(QStringLiteral("tests/fuzz/corpus/image_file_path/") + QLatin1String(c.file));
        const auto fromFile = ImageFileDecoder::decode(path);
        ASSERT_FALSE(fromFile) << c.file;
        EXPECT_EQ(fromFile.error().kind, c.kind) << c.file;
        EXPECT_EQ(fromFile.error().reason, c.reason) << c.file;
        const auto fromBytes = ImageFileDecoder::decode(bytesOf(path));
        ASSERT_FALSE(fromBytes) << c.file;
        EXPECT_EQ(fromBytes.error().kind, c.kind) << c.file;
    }
}

TEST(ImageFileDecoderTest, WholeFilesStillOpenAndTheGridSizeIsReadFromItsData)
{
    // The same grid as the hostile one, its data asking for the 64 × 48 its header states.
    const auto grid = ImageFileDecoder::decode(sourceFile(QStringLiteral("tests/app/delivery/images/grid-64x48.heic")));
    ASSERT_TRUE(grid);
    EXPECT_EQ(grid->size(), QSize(64, 48));
    const auto info = KestrunePlatform::HeifCodec::primaryImageInfo(
        bytesOf(sourceFile(QStringLiteral("tests/fuzz/corpus/heic_codec/repro-grid-larger-than-header.heic"))));
    ASSERT_TRUE(info);
    EXPECT_EQ(QSize(info->width, info->height), QSize(64, 48));
    EXPECT_EQ(QSize(info->decodeWidth, info->decodeHeight), QSize(14441, 27759));

    // A busy JPEG, whose coded data holds many stuffed 0xFF bytes, reads whole.
    QImage photo(97, 61, QImage::Format_RGB32);
    for (int y = 0; y < photo.height(); ++y) {
        for (int x = 0; x < photo.width(); ++x) {
            photo.setPixel(x, y, qRgb((x * 37) % 256, (y * 53) % 256, ((x ^ y) * 11) % 256));
        }
    }
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(photo.save(&buffer, "JPEG", 100));
    buffer.close();
    QTemporaryDir dir;
    const auto whole = ImageFileDecoder::decode(KestruneTest::writtenFile(dir, "whole.jpg", jpeg));
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->size(), QSize(97, 61));
    // Without its end marker, it is damaged.
    const auto cut = ImageFileDecoder::decode(KestruneTest::writtenFile(dir, "cut.jpg", jpeg.chopped(2)));
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().kind, ImageFileDecoder::Unreadable::Kind::damaged);

    // A GIF reads whole, and so does one whose writer left out the trailer; one byte less of its
    // image data and it is damaged.
    const QByteArray gif = bytesOf(sourceFile(QStringLiteral("tests/fuzz/corpus/image_file_bytes/seed.gif")));
    ASSERT_TRUE(gif.endsWith(QByteArray("\x00\x3B", 2)));
    for (const QByteArray& bytes : {gif, gif.chopped(1)}) {
        const auto read = ImageFileDecoder::decode(bytes);
        ASSERT_TRUE(read) << bytes.size();
        EXPECT_EQ(read->size(), QSize(6, 4));
    }
    const auto cutGif = ImageFileDecoder::decode(gif.chopped(2));
    ASSERT_FALSE(cutGif);
    EXPECT_EQ(cutGif.error().kind, ImageFileDecoder::Unreadable::Kind::damaged);
}

TEST(ImageFileDecoderTest, AFifoOrALinkToADeviceIsNotRead)
{
    QTemporaryDir dir;
    const QString fifo = dir.filePath("x.png");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString zero = dir.filePath("y.png");
    ASSERT_TRUE(QFile::link(QStringLiteral("/dev/zero"), zero));
    for (const QString& path : {fifo, zero}) {
        const auto result = ImageFileDecoder::decode(path);
        ASSERT_FALSE(result) << path.toStdString();
        EXPECT_EQ(result.error().reason,
                  QStringLiteral("That file is not a regular file. Open a PNG, JPEG, TIFF, HEIC, GIF or BMP."));
    }
}

TEST(ImageFileDecoderTest, ThumbnailsAreReadByTheSameRulesAndFitTheirBox)
{
    QTemporaryDir dir;
    const auto small = ImageFileDecoder::decodeFitting(KestruneTest::writtenFile(dir, "wide.png", png(QSize(100, 50))),
                                                       QSize(36, 36));
    ASSERT_TRUE(small);
    EXPECT_EQ(small->size(), QSize(36, 18));
    const auto tiny = ImageFileDecoder::decodeFitting(KestruneTest::writtenFile(dir, "tiny.png", png(QSize(5, 7))),
                                                      QSize(36, 36));
    ASSERT_TRUE(tiny);
    EXPECT_EQ(tiny->size(), QSize(5, 7));

    const QString fifo = dir.filePath("recent.png");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const auto unread = ImageFileDecoder::decodeFitting(fifo, QSize(36, 36));
    ASSERT_FALSE(unread);
    EXPECT_EQ(unread.error().kind, ImageFileDecoder::Unreadable::Kind::notRegular);
    const auto huge = ImageFileDecoder::decodeFitting(KestruneTest::writtenFile(dir, "huge.png", KestruneTest::pngClaiming(60000, 60000)),
                                                      QSize(36, 36));
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().kind, ImageFileDecoder::Unreadable::Kind::tooLarge);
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
    KestruneTest::resetResidentPeak();
    const qint64 before = KestruneTest::residentPeak();
    ASSERT_GT(before, 0);
    EXPECT_FALSE(ImageFileDecoder::decode(path));
    EXPECT_FALSE(ImageFileDecoder::decode(bytes));
    // The chunk claims 1.7 GB; the whole refusal may add no more than a small fraction of that.
    EXPECT_LT(KestruneTest::residentPeak() - before, qint64(200) * 1024 * 1024);
}

TEST(ImageFileDecoderTest, AVectorThumbnailIsDrawnAtItsBoxNotWholeFirst)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = KestruneTest::writtenFile(
        dir, "planted.svg",
        QByteArray("<svg xmlns='http://www.w3.org/2000/svg' width='20000pt' height='10000pt' viewBox='0 0 200 100'>"
                   "<rect width='200' height='100' fill='#2a6'/></svg>"));
    KestruneTest::resetResidentPeak();
    const qint64 before = KestruneTest::residentPeak();
    ASSERT_GT(before, 0);
    const auto thumbnail = ImageFileDecoder::decodeFitting(path, QSize(36, 36));
    ASSERT_TRUE(thumbnail);
    EXPECT_EQ(thumbnail->size(), QSize(36, 18));
    EXPECT_EQ(thumbnail->pixelColor(18, 9), QColor(0x22, 0xaa, 0x66));
    // Drawn whole first, the picture alone would take over a gigabyte.
    EXPECT_LT(KestruneTest::residentPeak() - before, qint64(200) * 1024 * 1024);
}

namespace {

// Bytes handed to read() by this process so far (from /proc/self/io), whether from a disk, the page
// cache or the holes of a sparse file.
qint64 bytesRead()
{
    QFile io(QStringLiteral("/proc/self/io"));
    if (!io.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray& line : io.readAll().split('\n')) {
        if (line.startsWith("rchar:")) {
            return line.mid(6).trimmed().toLongLong();
        }
    }
    return -1;
}

} // namespace

TEST(ImageFileDecoderTest, AGigabyteOfZerosAfterAPngHeaderIsRefusedWithoutReadingIt)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // A 1 × 1 header, then a sparse gigabyte: 4 KB on disk.
    const QByteArray header = bytesOf(sourceFile(QStringLiteral("tests/fuzz/corpus/image_file_path/repro-png-zeros-after-header.png"))).left(33);
    ASSERT_EQ(header.size(), 33);
    const QString path = KestruneTest::writtenFile(dir, "zeros.png", header);
    ASSERT_TRUE(QFile::resize(path, qint64(1) << 30));
    const qint64 before = bytesRead();
    ASSERT_GE(before, 0);
    const auto opened = ImageFileDecoder::decode(path);
    const auto thumbnail = ImageFileDecoder::decodeFitting(path, QSize(36, 36));
    for (const auto* result : {&opened, &thumbnail}) {
        ASSERT_FALSE(*result);
        EXPECT_EQ(result->error().kind, ImageFileDecoder::Unreadable::Kind::damaged);
    }
    // The walk reads chunk headers and seeks over chunk data: it never reads the gigabyte.
    EXPECT_LT(bytesRead() - before, qint64(16) << 20);
}

// The JPEG's decoder is given its bytes through the end of image, never what follows them.
TEST(ImageFileDecoderTest, AJpegFollowedByAGigabyteOfZerosOpensWithoutReadingThem)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QImage image(16, 16, QImage::Format_RGB32);
    image.fill(qRgb(20, 120, 200));
    const QString path = KestruneTest::writtenFile(dir, "trailed.jpg", KestruneTest::encode(image, "JPEG"));
    ASSERT_TRUE(QFile::resize(path, qint64(1) << 30));
    for (const bool thumbnail : {false, true}) {
        const qint64 before = bytesRead();
        ASSERT_GE(before, 0);
        const auto opened = thumbnail ? ImageFileDecoder::decodeFitting(path, QSize(8, 8)) : ImageFileDecoder::decode(path);
        ASSERT_TRUE(opened) << opened.error().reason.toStdString();
        EXPECT_EQ(opened->size(), thumbnail ? QSize(8, 8) : QSize(16, 16));
        EXPECT_NEAR(qBlue(opened->pixel(4, 4)), 200, 4);
        EXPECT_LT(bytesRead() - before, qint64(1) << 20) << "thumbnail " << thumbnail;
    }
}

TEST(ImageFileDecoderTest, TheStructureWalkReadsTheBoxesAsLibheifReadsThem)
{
    using KestrunePlatform::HeifCodec::primaryImageInfo;
    const QString corpus = QStringLiteral("tests/fuzz/corpus/heic_codec/");
    // Both extents of the grid's descriptor are read, joined.
    const auto split = primaryImageInfo(bytesOf(sourceFile(corpus + "repro-grid-split-into-two-extents.heic")));
    ASSERT_TRUE(split);
    EXPECT_EQ(QSize(split->decodeWidth, split->decodeHeight), QSize(14441, 27759));
    // A second box of what libheif reads once is where a walk and libheif part: damaged.
    for (const char* file : {"repro-second-iloc.heic", "repro-second-idat.heic"}) {
        const auto twice = primaryImageInfo(bytesOf(sourceFile(corpus + QLatin1String(file))));
        ASSERT_TRUE(twice) << file;
        EXPECT_FALSE(twice->holdsTogether) << file;
    }
    // Any other box libheif reads once, given twice.
    const QByteArray whole = bytesOf(sourceFile(QStringLiteral("tests/app/delivery/images/grid-64x48.heic")));
    ASSERT_TRUE(primaryImageInfo(whole) && primaryImageInfo(whole)->holdsTogether);
    for (const char* type : {"pitm", "iinf", "iref", "iprp"}) {
        const qsizetype meta = whole.indexOf("meta") - 4;
        ASSERT_GE(meta, 0);
        const qsizetype at = whole.indexOf(type, meta) - 4;
        ASSERT_GT(at, meta) << type;
        const auto sizeAt = [&](qsizetype offset) { return qFromBigEndian<quint32>(whole.constData() + offset); };
        QByteArray twice = whole;
        twice.insert(at, whole.mid(at, sizeAt(at)));
        qToBigEndian<quint32>(sizeAt(meta) + sizeAt(at), twice.data() + meta);
        const auto info = primaryImageInfo(twice);
        ASSERT_TRUE(info) << type;
        EXPECT_FALSE(info->holdsTogether) << type;
        const auto refused = ImageFileDecoder::decode(twice);
        ASSERT_FALSE(refused) << type;
        EXPECT_EQ(refused.error().kind, ImageFileDecoder::Unreadable::Kind::damaged) << type;
    }
    // An item location box of version 1 that states an extent index size: the standard reads an
    // index before each extent, libheif reads none, so the walk cannot tell where the grid's data
    // lies and refuses the file rather than letting it through unjudged.
    QByteArray indexed = bytesOf(sourceFile(QStringLiteral("tests/app/delivery/images/grid-64x48.heic")));
    const qsizetype iloc = indexed.indexOf("iloc");
    ASSERT_GT(iloc, 0);
    ASSERT_EQ(indexed[iloc + 4], 1) << "version";
    ASSERT_EQ(indexed[iloc + 9] & 0x0f, 0) << "index size";
    indexed[iloc + 9] = char(indexed[iloc + 9] | 4);
    const auto info = primaryImageInfo(indexed);
    ASSERT_TRUE(info);
    EXPECT_FALSE(info->holdsTogether);
    const auto refused = ImageFileDecoder::decode(indexed);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ImageFileDecoder::Unreadable::Kind::damaged);
}

TEST(ImageFileDecoderTest, AWholeJpegDecodesAndOnlyItsDataRunningOutIsDamage)
{
    // The crafted JPEG's own 16 × 16 version: its coded data is whole.
    const auto grey = ImageFileDecoder::decode(bytesOf(sourceFile(QStringLiteral("tests/fuzz/corpus/image_file_bytes/seed-grey-16.jpg"))));
    ASSERT_TRUE(grey);
    EXPECT_EQ(grey->size(), QSize(16, 16));
    EXPECT_EQ(qGray(grey->pixel(8, 8)), 128);
    // A photo-like JPEG, whole and as a thumbnail (decoded at a smaller scale, then fitted).
    QImage photo(640, 480, QImage::Format_RGB32);
    for (int y = 0; y < photo.height(); ++y) {
        for (int x = 0; x < photo.width(); ++x) {
            photo.setPixel(x, y, qRgb((x * 37) % 256, (y * 53) % 256, ((x ^ y) * 11) % 256));
        }
    }
    photo.setColorSpace(QColorSpace::DisplayP3);
    photo.setDotsPerMeterX(5905); // 150 dots per inch
    photo.setDotsPerMeterY(5905);
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(photo.save(&buffer, "JPEG", 95));
    buffer.close();
    const auto whole = ImageFileDecoder::decode(jpeg);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->size(), QSize(640, 480));
    EXPECT_EQ(whole->colorSpace(), QColorSpace(QColorSpace::DisplayP3));
    EXPECT_NEAR(whole->dotsPerMeterX(), 5905, 1);
    EXPECT_NEAR(whole->dotsPerMeterY(), 5905, 1);
    QTemporaryDir dir;
    const auto small = ImageFileDecoder::decodeFitting(KestruneTest::writtenFile(dir, "photo.jpg", jpeg), QSize(64, 64));
    ASSERT_TRUE(small);
    EXPECT_EQ(small->size(), QSize(64, 48));
}

namespace {

// A grey progressive JPEG of 128 by 128 whose DC scan is followed by `scans` AC scans, each one
// whole: all 256 blocks in one end-of-band run, so no data runs out and each scan walks them all.
QByteArray progressiveJpeg(int scans)
{
    const auto segment = [](uchar marker, const QByteArray& body) {
        QByteArray out(2, '\xff');
        out[1] = char(marker);
        out += char((body.size() + 2) >> 8);
        out += char((body.size() + 2) & 0xff);
        return out + body;
    };
    // Huffman tables of one code each: DC "no change", AC a run of 2^8 blocks plus 8 bits.
    const auto oneCode = [](char classAndId, char symbol) {
        return QByteArray(1, classAndId) + char(1) + QByteArray(15, '\0') + symbol;
    };
    QByteArray jpeg("\xff\xd8", 2);
    jpeg += segment(0xDB, QByteArray(1, '\0') + QByteArray(64, '\1'));
    jpeg += segment(0xC2, QByteArray("\x08\x00\x80\x00\x80\x01\x01\x11\x00", 9));
    jpeg += segment(0xC4, oneCode('\x00', '\x00') + oneCode('\x10', '\x80'));
    jpeg += segment(0xDA, QByteArray("\x01\x01\x00\x00\x00\x00", 6)) + QByteArray(32, '\0'); // a zero bit a block
    // The run's code (0) and eight zero bits (256 blocks), padded with ones.
    const QByteArray ac = segment(0xDA, QByteArray("\x01\x01\x00\x01\x3f\x00", 6)) + QByteArray("\x00\x7f", 2);
    for (int i = 0; i < scans; ++i) {
        jpeg += ac;
    }
    return jpeg + QByteArray("\xff\xd9", 2);
}

} // namespace

// Each scan of a progressive JPEG walks every block again: a file of thousands of scans costs
// minutes of processor time on a large image while saying nothing wrong. Encoders write a dozen
// or so; one of thousands is refused as damaged, as a file cut short is.
TEST(ImageFileDecoderTest, AProgressiveJpegOfThousandsOfScansIsDamaged)
{
    const struct {
        int scans;
        bool decodes;
    } cases[] = {{1, true}, {10, true}, {400, true}, {3000, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scans);
        const auto decoded = ImageFileDecoder::decode(progressiveJpeg(c.scans));
        if (c.decodes) {
            ASSERT_TRUE(decoded) << decoded.error().reason.toStdString();
            EXPECT_EQ(decoded->size(), QSize(128, 128));
            EXPECT_EQ(qGray(decoded->pixel(77, 77)), 128);
        } else {
            ASSERT_FALSE(decoded);
            EXPECT_EQ(decoded.error().kind, ImageFileDecoder::Unreadable::Kind::damaged);
        }
    }
}

namespace {

QByteArray svgDrawing(const QByteArray& body, const QByteArray& prologue = {})
{
    return prologue
           + "<svg xmlns='http://www.w3.org/2000/svg' xmlns:xlink='http://www.w3.org/1999/xlink' width='20' "
             "height='20'>"
           + body + "</svg>";
}

// Restores the working folder when the test ends.
class WorkingFolder {
public:
    explicit WorkingFolder(const QString& path)
        : m_previous(QDir::currentPath())
    {
        QDir::setCurrent(path);
    }
    ~WorkingFolder() { QDir::setCurrent(m_previous); }

private:
    QString m_previous;
};

} // namespace

TEST(ImageFileDecoderTest, AnSvgDrawsOnlyWhatItsOwnBytesHold)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString secret = KestruneTest::writtenFile(dir, "secret.png", png(QSize(4, 4), Qt::red));
    const QByteArray absolute = QFile::encodeName(secret);
    KestruneTest::writtenFile(dir, "red.css", "rect { fill: red }");
    // A relative name is read from the working folder, which is the home folder when Kestrune is
    // started from the desktop.
    const WorkingFolder home(dir.path());
    const QByteArray red64 = png(QSize(4, 4), Qt::red).toBase64();
    const QByteArray innerSvg = svgDrawing("<image xlink:href='" + absolute + "' width='20' height='20'/>");
    struct Case {
        const char* what;
        QByteArray svg;
    };
    const Case outside[] = {
        {"an absolute path", svgDrawing("<image xlink:href='" + absolute + "' width='20' height='20'/>")},
        {"a path relative to the home folder", svgDrawing("<image xlink:href='secret.png' width='20' height='20'/>")},
        {"a plain href", svgDrawing("<image href='" + absolute + "' width='20' height='20'/>")},
        {"a file URL", svgDrawing("<image xlink:href='file://" + absolute + "' width='20' height='20'/>")},
        {"spaces around the name", svgDrawing("<image xlink:href='  " + absolute + " ' width='20' height='20'/>")},
        {"a name through an entity",
         svgDrawing("<image xlink:href='&where;' width='20' height='20'/>",
                    "<!DOCTYPE svg [<!ENTITY where '" + absolute + "'>]>")},
        {"a prefixed element", "<s:svg xmlns:s='http://www.w3.org/2000/svg' xmlns:xlink='http://www.w3.org/1999/xlink' "
                               "width='20' height='20'><s:image xlink:href='" + absolute + "' width='20' height='20'/></s:svg>"},
        {"an image in a group drawn through <use>",
         svgDrawing("<defs><g id='g'><image xlink:href='" + absolute + "' width='20' height='20'/></g></defs>"
                    "<use xlink:href='#g'/>")},
        {"an SVG inside a data image that names the file",
         svgDrawing("<image xlink:href='data:image/svg+xml;base64," + innerSvg.toBase64() + "' width='20' height='20'/>")},
        {"a data prefix in capitals", svgDrawing("<image xlink:href='DATA:image/png;base64," + red64 + "' width='20' height='20'/>")},
        {"a style sheet read from a file",
         svgDrawing("<rect width='20' height='20' fill='none'/>", "<?xml-stylesheet type=\"text/css\" href=\"red.css\"?>")},
    };
    for (const Case& c : outside) {
        const QString path = KestruneTest::writtenFile(dir, "drawing.svg", c.svg);
        for (const auto& drawn : {ImageFileDecoder::decode(path), ImageFileDecoder::decode(c.svg)}) {
            if (!drawn) {
                continue; // refusing the picture draws nothing from outside either
            }
            EXPECT_EQ(qAlpha(drawn->pixel(drawn->width() / 2, drawn->height() / 2)), 0) << c.what;
        }
    }
    // An image held in the picture's own bytes still draws.
    const QByteArray embedded = svgDrawing("<image xlink:href='data:image/png;base64," + red64 + "' width='20' height='20'/>");
    for (const auto& drawn : {ImageFileDecoder::decode(KestruneTest::writtenFile(dir, "embedded.svg", embedded)),
                              ImageFileDecoder::decode(embedded)}) {
        ASSERT_TRUE(drawn);
        EXPECT_EQ(QColor(drawn->pixel(drawn->width() / 2, drawn->height() / 2)), QColor(Qt::red));
    }
}

// The decoding process hands its pixels back in memory it shares: a whole PNG or JPEG is decoded
// straight into the image the allocator gives, not into one of the decoder's own and copied.
TEST(ImageFileDecoderTest, AWholeBitmapIsDecodedIntoTheAllocatorsPixels)
{
    QImage photo(320, 240, QImage::Format_RGB32);
    photo.fill(qRgb(40, 90, 200));
    const auto encoded = [&](const char* format) {
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        photo.save(&buffer, format, 95);
        return bytes;
    };
    struct Case {
        const char* name;
        QByteArray bytes;
    };
    const Case cases[] = {{"photo.png", encoded("PNG")}, {"photo.jpg", encoded("JPEG")}};
    QTemporaryDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uchar> shared;
        ImageFileDecoder::setPixelAllocator([&](QSize size, QImage::Format format) {
            const QImage probe(1, 1, format);
            const qsizetype stride = qsizetype(size.width()) * probe.depth() / 8;
            shared.assign(std::size_t(stride * size.height()), 0);
            return QImage(shared.data(), size.width(), size.height(), stride, format);
        });
        const auto decoded = ImageFileDecoder::decode(KestruneTest::writtenFile(dir, c.name, c.bytes));
        ImageFileDecoder::setPixelAllocator({});
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->size(), photo.size());
        ASSERT_FALSE(shared.empty()) << "the allocator was never asked";
        EXPECT_EQ(decoded->constBits(), shared.data());
        EXPECT_NEAR(qBlue(decoded->pixel(100, 100)), 200, 3);
    }
}
