#include "platform/codecs/PngCodec.h"

#include "tests/support/ResidentPeak.h"

#include <gtest/gtest.h>

#include <thread>

#include <QColorSpace>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <png.h>

#include <memory>
#include <vector>

namespace KestrunePlatform {
namespace {

// Pixels no run-length trick flattens, with rows that come back every 97 rows, so that matches
// reach back across band boundaries: a band primed with the wrong window decodes to other pixels.
QImage picture(int width, int height, QImage::Format format, bool translucent)
{
    QImage image(width, height, QImage::Format_ARGB32);
    for (int y = 0; y < height; ++y) {
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            const quint32 h = quint32(x) * 2654435761u ^ quint32(y % 97) * 40503u;
            const int alpha = translucent ? int(h >> 24) : 255;
            row[x] = qRgba(int(h & 0xFF), int((h >> 8) & 0x3F), x % 7 == 0 ? int((h >> 16) & 0xFF) : 200, alpha);
        }
    }
    image = image.convertToFormat(format);
    image.setColorSpace(QColorSpace::SRgb);
    image.setDotsPerMeterX(5669);
    image.setDotsPerMeterY(3780);
    image.setText(QStringLiteral("Software"), QStringLiteral("Kestrune"));
    image.setText(QStringLiteral("Comment"), QStringLiteral("Bänder, one stream"));
    return image;
}

QByteArray encoded(const QImage& image)
{
    QByteArray bytes;
    const bool ok = PngCodec::encode(image, [&bytes](const char* data, std::size_t size) {
        bytes.append(data, qsizetype(size));
        return true;
    });
    return ok ? bytes : QByteArray();
}

struct Chunk {
    QByteArray type;
    qsizetype length = 0;
};

// The file's chunks in order, as a reader walks them.
std::vector<Chunk> chunks(const QByteArray& file)
{
    std::vector<Chunk> found;
    qsizetype at = 8;
    while (at + 12 <= file.size()) {
        const auto* p = reinterpret_cast<const uchar*>(file.constData() + at);
        const qsizetype length = qsizetype(p[0]) << 24 | qsizetype(p[1]) << 16 | qsizetype(p[2]) << 8 | p[3];
        found.push_back({file.mid(at + 4, 4), length});
        at += 12 + length;
    }
    EXPECT_EQ(at, file.size()) << "the chunks end where the file does";
    return found;
}

// libpng's own reader, which checks every CRC and the zlib stream's Adler-32; straight RGBA.
QImage readWithLibpng(const QByteArray& file, QString* failure)
{
    png_image reader{};
    reader.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&reader, file.constData(), std::size_t(file.size()))) {
        *failure = QString::fromLatin1(reader.message);
        return {};
    }
    reader.format = PNG_FORMAT_RGBA;
    QImage image(int(reader.width), int(reader.height), QImage::Format_RGBA8888);
    if (!png_image_finish_read(&reader, nullptr, image.bits(), png_int_32(image.bytesPerLine()), nullptr)) {
        *failure = QString::fromLatin1(reader.message);
        return {};
    }
    return image;
}

// ImageMagick's account of the file; empty when it found a fault.
QString identifyVerbose(const QByteArray& file)
{
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("written.png"));
    QFile out(path);
    if (!folder.isValid() || !out.open(QIODevice::WriteOnly) || out.write(file) != file.size()) {
        return {};
    }
    out.close();
    QProcess identify;
    identify.start(QStringLiteral("identify"), {QStringLiteral("-regard-warnings"), QStringLiteral("-verbose"), path});
    if (!identify.waitForFinished(120000) || identify.exitStatus() != QProcess::NormalExit || identify.exitCode() != 0) {
        ADD_FAILURE() << "identify: " << identify.readAllStandardError().toStdString();
        return {};
    }
    return QString::fromUtf8(identify.readAllStandardOutput());
}

void expectSamePixels(const QImage& actual, const QImage& expected)
{
    ASSERT_EQ(actual.size(), expected.size());
    const QImage a = actual.convertToFormat(QImage::Format_RGBA8888);
    const QImage e = expected.convertToFormat(QImage::Format_RGBA8888);
    for (int y = 0; y < e.height(); ++y) {
        if (std::memcmp(a.constScanLine(y), e.constScanLine(y), std::size_t(e.width()) * 4) != 0) {
            for (int x = 0; x < e.width(); ++x) {
                ASSERT_EQ(a.pixel(x, y), e.pixel(x, y)) << "at " << x << "," << y;
            }
        }
    }
}

struct Case {
    const char* name;
    int width;
    int height;
    QImage::Format format;
    bool translucent;
};

// Every size the writer splits differently: one pixel, one row, odd widths, a picture big
// enough for several bands, a tall thin one whose bands hold thousands of rows and whose priming
// window spans hundreds of rows, and a wide one; in each capture format, opaque and translucent.
// No side exceeds 16000 pixels, the most Debian's ImageMagick policy lets identify open.
const Case cases[] = {
    {"one pixel", 1, 1, QImage::Format_RGB32, false},
    {"one row", 4001, 1, QImage::Format_ARGB32_Premultiplied, false},
    {"one column", 1, 3001, QImage::Format_RGBX8888, false},
    {"odd sizes", 37, 23, QImage::Format_RGB888, false},
    {"odd sizes translucent", 37, 23, QImage::Format_ARGB32_Premultiplied, true},
    {"several bands", 1001, 707, QImage::Format_RGB32, false},
    {"several bands straight alpha", 1001, 707, QImage::Format_RGBA8888, true},
    {"several bands premultiplied alpha", 999, 701, QImage::Format_RGBA8888_Premultiplied, true},
    {"several bands opaque alpha format", 1003, 705, QImage::Format_ARGB32, false},
    {"several bands straight alpha in alpha first order", 1005, 699, QImage::Format_ARGB32, true},
    {"several bands BGR", 1001, 703, QImage::Format_BGR888, false},
    {"tall and thin", 41, 15997, QImage::Format_RGB32, false},
    {"wide and short", 15997, 23, QImage::Format_RGB32, false},
};

class PngCodecRoundTrip : public testing::TestWithParam<Case> { };

TEST_P(PngCodecRoundTrip, EveryReaderOpensTheFileWithItsPixelsAndChunks)
{
    const Case c = GetParam();
    const QImage image = picture(c.width, c.height, c.format, c.translucent);
    const QByteArray file = encoded(image);
    ASSERT_FALSE(file.isEmpty());

    // The chunks written before the pixels, one zlib stream in IDAT chunks, then the end.
    const auto found = chunks(file);
    ASSERT_GE(found.size(), 5u);
    EXPECT_EQ(found.front().type, "IHDR");
    EXPECT_EQ(found.back().type, "IEND");
    std::vector<QByteArray> before;
    qsizetype firstIdat = -1;
    qsizetype lastIdat = -1;
    for (qsizetype i = 0; i < qsizetype(found.size()); ++i) {
        if (found[std::size_t(i)].type == "IDAT") {
            firstIdat = firstIdat < 0 ? i : firstIdat;
            lastIdat = i;
        } else if (firstIdat < 0) {
            before.push_back(found[std::size_t(i)].type);
        }
    }
    ASSERT_GT(firstIdat, 0);
    EXPECT_EQ(lastIdat, qsizetype(found.size()) - 2) << "the IDAT chunks are consecutive and last";
    EXPECT_EQ(std::count(before.begin(), before.end(), "iCCP"), 1);
    EXPECT_EQ(std::count(before.begin(), before.end(), "pHYs"), 1);
    EXPECT_EQ(std::count(before.begin(), before.end(), "iTXt"), 2);

    QImage expected = image.convertToFormat(c.translucent ? QImage::Format_RGBA8888 : QImage::Format_RGB888);
    expected = expected.convertToFormat(QImage::Format_RGBA8888);

    QString failure;
    const QImage viaLibpng = readWithLibpng(file, &failure);
    ASSERT_FALSE(viaLibpng.isNull()) << failure.toStdString();
    expectSamePixels(viaLibpng, expected);

    const QImage viaQt = QImage::fromData(file, "PNG");
    ASSERT_FALSE(viaQt.isNull());
    EXPECT_EQ(viaQt.hasAlphaChannel(), c.translucent);
    EXPECT_EQ(viaQt.colorSpace(), QColorSpace(QColorSpace::SRgb));
    EXPECT_EQ(viaQt.dotsPerMeterX(), 5669);
    EXPECT_EQ(viaQt.dotsPerMeterY(), 3780);
    EXPECT_EQ(viaQt.text(QStringLiteral("Software")), QStringLiteral("Kestrune"));
    EXPECT_EQ(viaQt.text(QStringLiteral("Comment")), QStringLiteral("Bänder, one stream"));
    expectSamePixels(viaQt, expected);

    const QString report = identifyVerbose(file);
    EXPECT_TRUE(report.contains(QStringLiteral("png:IHDR.width,height: %1, %2").arg(c.width).arg(c.height))) << report.toStdString();
    EXPECT_TRUE(report.contains(QStringLiteral("png:iCCP: chunk was found")));
    EXPECT_TRUE(report.contains(QStringLiteral("png:pHYs: x_res=5669, y_res=3780, units=1")));
}

INSTANTIATE_TEST_SUITE_P(Sizes, PngCodecRoundTrip, testing::ValuesIn(cases), [](const auto& param) {
    std::string name = param.param.name;
    std::replace(name.begin(), name.end(), ' ', '_');
    return name;
});

// Built only where a resident peak counts the program's own memory: not under the sanitizers.
#if KESTRUNE_PEAKS_COUNT_ONLY_LIVE_MEMORY
// A translucent picture in a format the file does not store (premultiplied, or its channels in
// another order) is converted as it is written, never whole: writing a picture of hundreds of
// megabytes must not hold a second copy of it.
TEST(PngCodecTest, ATranslucentPictureIsWrittenWithoutASecondCopyOfIt)
{
    for (const QImage::Format format :
         {QImage::Format_ARGB32_Premultiplied, QImage::Format_RGBA8888_Premultiplied, QImage::Format_ARGB32}) {
        SCOPED_TRACE(format);
        // 64 MiB of pixels, half of them translucent.
        QImage image(4096, 4096, format);
        image.fill(QColor(40, 120, 200, 128));
        QImage opaqueHalf(image.bits(), 4096, 2048, image.bytesPerLine(), format);
        opaqueHalf.fill(QColor(200, 40, 40));
        ASSERT_TRUE(KestruneTest::resetResidentPeak());
        const qint64 before = KestruneTest::residentPeak();
        ASSERT_GT(before, 0);
        const QByteArray file = encoded(image);
        EXPECT_LT(KestruneTest::residentPeak() - before, qint64(24) << 20);
        const QImage read = QImage::fromData(file, "PNG");
        ASSERT_FALSE(read.isNull());
        EXPECT_EQ(read.pixel(7, 100), qRgb(200, 40, 40));
        EXPECT_EQ(read.pixel(4000, 4000), image.copy(4000, 4000, 1, 1).convertToFormat(QImage::Format_RGBA8888).pixel(0, 0));
        EXPECT_EQ(qAlpha(read.pixel(4000, 4000)), 128);
    }
}
#endif

// Encodings running at once share the band threads: each file still decodes to its own picture.
TEST(PngCodecTest, EncodingsAtOnceEachGetTheirOwnFile)
{
    std::vector<QImage> images;
    std::vector<QByteArray> files(6);
    for (int i = 0; i < 6; ++i) {
        images.push_back(picture(801 + i, 603, QImage::Format_RGB32, false));
    }
    // Standard threads, whose join ThreadSanitizer sees (Qt's own are not built for it).
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i) {
        threads.emplace_back([&, i] { files[std::size_t(i)] = encoded(images[std::size_t(i)]); });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        expectSamePixels(QImage::fromData(files[std::size_t(i)], "PNG"),
                         images[std::size_t(i)].convertToFormat(QImage::Format_RGBA8888));
    }
}

// A sink that refuses the bytes stops the writer at once, wherever the refusal falls: the
// encoding fails rather than leave a file cut short that reads as written.
TEST(PngCodecTest, ARefusingSinkFailsTheEncodingWhereverItRefuses)
{
    const QImage image = picture(1001, 707, QImage::Format_RGB32, false);
    const QByteArray whole = encoded(image);
    ASSERT_FALSE(whole.isEmpty());
    for (const qsizetype refuseAt : {qsizetype(0), qsizetype(40), whole.size() / 2, whole.size() - 12}) {
        SCOPED_TRACE(refuseAt);
        qsizetype taken = 0;
        int offeredAfterRefusal = 0;
        bool refused = false;
        const bool ok = PngCodec::encode(image, [&](const char*, std::size_t size) {
            if (refused) {
                ++offeredAfterRefusal;
                return false;
            }
            if (taken + qsizetype(size) > refuseAt) {
                refused = true;
                return false;
            }
            taken += qsizetype(size);
            return true;
        });
        EXPECT_FALSE(ok);
        EXPECT_TRUE(refused);
        EXPECT_EQ(offeredAfterRefusal, 0);
    }
}

} // namespace
} // namespace KestrunePlatform
