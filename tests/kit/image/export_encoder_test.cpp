#include "kit/image/CaptureOutput.h"
#include "kit/image/ExportEncoder.h"
#include "platform/codecs/HeifCodec.h"
#include "platform/codecs/PngCodec.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QColorSpace>
#include <QFile>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>
#include <QProcess>
#include <QTemporaryDir>

namespace KestruneKit {
namespace {

using ExportEncoder::Container;

// A screenshot-like picture: flat panels, text-like strokes and a gradient.
QImage sample(int w = 64, int h = 48)
{
    QImage image(w, h, QImage::Format_RGBA8888_Premultiplied);
    image.fill(QColor(240, 240, 240));
    QPainter p(&image);
    p.fillRect(0, 0, w, 10, QColor(40, 60, 90));
    p.fillRect(8, 16, w / 2, h / 2, QColor(200, 30, 30));
    QLinearGradient g(0, 0, w, 0);
    g.setColorAt(0, Qt::black);
    g.setColorAt(1, Qt::white);
    p.fillRect(0, h - 8, w, 8, g);
    return image;
}

QImage decode(const QByteArray& bytes, Container container)
{
    if (container == Container::heic) {
        return KestrunePlatform::HeifCodec::decode(bytes).value_or(QImage());
    }
    QBuffer buffer;
    buffer.setData(bytes);
    QImageReader reader(&buffer);
    return reader.read();
}

struct Difference {
    int worst = 0;
    double mean = 0;
};

// The largest and the mean channel difference between two images of the same size.
Difference difference(const QImage& a, const QImage& b)
{
    const QImage x = a.convertToFormat(QImage::Format_RGBA8888);
    const QImage y = b.convertToFormat(QImage::Format_RGBA8888);
    Difference d;
    double total = 0;
    for (int row = 0; row < x.height(); ++row) {
        const uchar* p = x.constScanLine(row);
        const uchar* q = y.constScanLine(row);
        for (int i = 0; i < x.width() * 4; ++i) {
            const int delta = std::abs(p[i] - q[i]);
            d.worst = std::max(d.worst, delta);
            total += delta;
        }
    }
    d.mean = total / (x.width() * x.height() * 4.0);
    return d;
}

// What a file's leading bytes say it is, so a container can never be a PNG in disguise.
QString sniff(const QByteArray& bytes)
{
    if (bytes.startsWith("\x89PNG")) {
        return "png";
    }
    if (bytes.startsWith("II*\0") || bytes.startsWith("MM\0*")) {
        return "tiff";
    }
    if (bytes.startsWith("\xFF\xD8\xFF")) {
        return "jpeg";
    }
    if (bytes.startsWith("RIFF") && bytes.mid(8, 4) == "WEBP") {
        return "webp";
    }
    if (bytes.mid(4, 8) == "ftypheic" || bytes.mid(4, 8) == "ftypmif1") {
        return "heic";
    }
    return "unknown";
}

} // namespace

TEST(ExportEncoderTest, ContainerTable)
{
    struct Row {
        Container c;
        const char* raw;
        const char* type;
        const char* ext;
        QStringList extensions;
        const char* name;
        std::optional<double> quality;
    };
    const Row rows[] = {
        {Container::png, "png", "public.png", "png", {"png"}, "PNG", std::nullopt},
        {Container::tiff, "tiff", "public.tiff", "tiff", {"tiff", "tif"}, "TIFF", std::nullopt},
        {Container::jpeg, "jpeg", "public.jpeg", "jpg", {"jpg", "jpeg"}, "JPEG", 0.9},
        {Container::heic, "heic", "public.heic", "heic", {"heic"}, "HEIC", 0.9},
        {Container::webp, "webp", "org.webmproject.webp", "webp", {"webp"}, "WebP", 0.9},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(rawValue(r.c), QString::fromUtf8(r.raw));
        EXPECT_EQ(fromRawValue<Container>(QString::fromUtf8(r.raw)), r.c);
        EXPECT_EQ(ExportEncoder::typeIdentifier(r.c), QString::fromUtf8(r.type));
        EXPECT_EQ(ExportEncoder::fileExtension(r.c), QString::fromUtf8(r.ext));
        EXPECT_EQ(ExportEncoder::fileExtensions(r.c), r.extensions);
        EXPECT_EQ(ExportEncoder::displayName(r.c), QString::fromUtf8(r.name));
        EXPECT_EQ(ExportEncoder::lossyQuality(r.c), r.quality);
    }
    EXPECT_EQ(fromRawValue<Container>(u"jpg"), std::nullopt);
    EXPECT_EQ(fromRawValue<Container>(u"JPEG"), std::nullopt);
    EXPECT_EQ(fromRawValue<Container>(u"PNG"), std::nullopt);
}

TEST(ExportEncoderTest, EveryContainerIsWritableHere)
{
    // scripts/bootstrap installs Qt's image plugins and libheif with its HEVC encoder.
    const std::vector<Container> all{Container::png, Container::tiff, Container::jpeg, Container::heic,
                                     Container::webp};
    EXPECT_EQ(ExportEncoder::writableContainers(), all);
}

TEST(ExportEncoderTest, WritableContainersFollowWhatTheSystemCanWrite)
{
    using V = std::vector<Container>;
    EXPECT_EQ(ExportEncoder::writableAmong({"png", "jpeg", "tiff", "bmp"}, true),
              (V{Container::png, Container::tiff, Container::jpeg, Container::heic}));
    EXPECT_EQ(ExportEncoder::writableAmong({"PNG", "webp"}, false), (V{Container::png, Container::webp}));
    EXPECT_EQ(ExportEncoder::writableAmong({}, false), V{});
}

TEST(ExportEncoderTest, EncodedBytesDecodeBackToThePicture)
{
    const QImage image = sample();
    // Lossless formats give the pixels back; lossy ones stay close on average, with room for
    // ringing at the sharp edges.
    struct Expect {
        Container c;
        int worst;
        double mean;
    };
    for (const Expect e : {Expect{Container::png, 0, 0}, Expect{Container::tiff, 0, 0},
                           Expect{Container::jpeg, 96, 4}, Expect{Container::webp, 96, 4},
                           Expect{Container::heic, 96, 4}}) {
        SCOPED_TRACE(rawValue(e.c).toStdString());
        const auto bytes = ExportEncoder::encode(image, e.c);
        ASSERT_TRUE(bytes);
        EXPECT_EQ(sniff(*bytes), rawValue(e.c));
        const QImage back = decode(*bytes, e.c);
        ASSERT_FALSE(back.isNull());
        ASSERT_EQ(back.size(), image.size());
        const Difference d = difference(back, image);
        EXPECT_LE(d.worst, e.worst);
        EXPECT_LE(d.mean, e.mean);
        EXPECT_EQ(ExportEncoder::encodedByteCount(image, e.c), bytes->size());
    }
}

TEST(ExportEncoderTest, LossyFormatsUseQualityNinety)
{
    // Re-encoding with the writer at 90 must give the very same JPEG bytes; at 75 it differs.
    const QImage image = sample(128, 96);
    const auto ours = ExportEncoder::encode(image, Container::jpeg);
    ASSERT_TRUE(ours);
    auto writeAt = [&](int quality) {
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        QImageWriter writer(&buffer, "jpeg");
        writer.setQuality(quality);
        writer.write(image);
        return bytes;
    };
    EXPECT_EQ(*ours, writeAt(90));
    EXPECT_NE(*ours, writeAt(75));
    // A quality-100 WebP is lossless in Qt's writer; ours must be the lossy 90.
    const auto webp = ExportEncoder::encode(image, Container::webp);
    ASSERT_TRUE(webp);
    EXPECT_FALSE(webp->contains("VP8L"));
}

// What libheif's own heif-info tool says of the primary image of a HEIC file: its "alpha channel"
// and "color profile" lines, trimmed.
QStringList heifInfo(const QByteArray& bytes)
{
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("capture.heic"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) {
        return {};
    }
    file.close();
    QProcess info;
    info.start(QStringLiteral("heif-info"), {path});
    if (!info.waitForFinished(30000) || info.exitCode() != 0) {
        return {};
    }
    QStringList lines;
    for (const QString& line : QString::fromUtf8(info.readAllStandardOutput()).split(QLatin1Char('\n'))) {
        if (line.trimmed().startsWith(QStringLiteral("alpha channel:")) || line.trimmed().startsWith(QStringLiteral("color profile:"))) {
            lines << line.simplified();
        }
    }
    return lines;
}

TEST(ExportEncoderTest, HeicWritesOpaqueImagesWithoutAlphaAndTagsTheirColourSpace)
{
    // scripts/bootstrap installs heif-info (libheif-examples).
    struct Case {
        const char* name;
        QImage image;
        QStringList info;
    };
    QImage tagged = sample();
    tagged.setColorSpace(QColorSpace(QColorSpace::SRgb));
    QImage untagged = sample().convertToFormat(QImage::Format_ARGB32);
    QImage translucent = sample();
    translucent.setPixelColor(3, 3, QColor(10, 20, 30, 128));
    translucent.setColorSpace(QColorSpace(QColorSpace::SRgb));
    QImage rgb = sample().convertToFormat(QImage::Format_RGB32);
    rgb.setColorSpace(QColorSpace(QColorSpace::SRgb));
    for (const Case& test : std::vector<Case>{
             {"an opaque capture in a format with alpha", tagged, {"color profile: prof", "alpha channel: no"}},
             {"an opaque image naming no colour space", untagged, {"color profile: prof", "alpha channel: no"}},
             {"an image without alpha", rgb, {"color profile: prof", "alpha channel: no"}},
             {"a translucent image", translucent, {"color profile: prof", "alpha channel: yes"}},
         }) {
        SCOPED_TRACE(test.name);
        const auto bytes = ExportEncoder::encode(test.image, Container::heic);
        ASSERT_TRUE(bytes);
        EXPECT_EQ(heifInfo(*bytes), test.info);
    }
}

TEST(ExportEncoderTest, TransparencySurvivesLosslessFormats)
{
    QImage image(8, 8, QImage::Format_RGBA8888_Premultiplied);
    image.fill(Qt::transparent);
    image.setPixelColor(2, 3, QColor(255, 0, 0, 255));
    for (const Container c : {Container::png, Container::tiff}) {
        const auto bytes = ExportEncoder::encode(image, c);
        ASSERT_TRUE(bytes);
        const QImage back = decode(*bytes, c);
        EXPECT_EQ(back.pixelColor(0, 0).alpha(), 0);
        EXPECT_EQ(back.pixelColor(2, 3), QColor(255, 0, 0, 255));
    }
}

// PNG is written by our own libpng writer for 8-bit formats: every such format decodes back to
// the same pixels; opaque pictures lose only the alpha channel they did not use; translucent ones
// keep straight alpha; the colour profile and the resolution travel with the file.
TEST(ExportEncoderTest, PngKeepsPixelsProfileAndResolution)
{
    QImage translucent = sample(37, 23);
    translucent.setPixelColor(5, 5, QColor(255, 0, 0, 128));
    struct Case {
        QImage::Format format;
        bool withTranslucency;
    };
    for (const Case c : {Case{QImage::Format_RGBA8888_Premultiplied, false}, Case{QImage::Format_ARGB32, false},
                         Case{QImage::Format_RGB32, false}, Case{QImage::Format_RGB888, false},
                         Case{QImage::Format_BGR888, false}, Case{QImage::Format_RGBX8888, false},
                         Case{QImage::Format_RGBA8888, true}, Case{QImage::Format_ARGB32_Premultiplied, true}}) {
        SCOPED_TRACE(int(c.format));
        QImage image = (c.withTranslucency ? translucent : sample(37, 23)).convertToFormat(c.format);
        image.setColorSpace(QColorSpace::SRgb);
        image.setDotsPerMeterX(5669);
        image.setDotsPerMeterY(3780);
        const auto bytes = ExportEncoder::encode(image, Container::png);
        ASSERT_TRUE(bytes);
        const QImage back = decode(*bytes, Container::png);
        ASSERT_EQ(back.size(), image.size());
        EXPECT_EQ(back.hasAlphaChannel(), c.withTranslucency);
        EXPECT_EQ(back.colorSpace(), QColorSpace(QColorSpace::SRgb));
        EXPECT_EQ(back.dotsPerMeterX(), 5669);
        EXPECT_EQ(back.dotsPerMeterY(), 3780);
        const QImage expected = image.convertToFormat(QImage::Format_ARGB32);
        const QImage actual = back.convertToFormat(QImage::Format_ARGB32);
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                ASSERT_EQ(actual.pixel(x, y), expected.pixel(x, y)) << x << "," << y;
            }
        }
    }
}

// A device that takes no more bytes stops the writer: the encoding fails rather than leave a
// file cut short that reads as written.
TEST(ExportEncoderTest, PngStopsWhenTheDeviceRefusesBytes)
{
    int offered = 0;
    EXPECT_FALSE(KestrunePlatform::PngCodec::encode(sample(), [&offered](const char*, std::size_t) {
        ++offered;
        return false;
    }));
    EXPECT_EQ(offered, 1) << "nothing more is written after the first refusal";
    EXPECT_GT(ExportEncoder::encodedByteCount(sample(), Container::png).value_or(0), 0);
}

TEST(ExportEncoderTest, NullImageEncodesToNothing)
{
    EXPECT_EQ(ExportEncoder::encode(QImage(), Container::png), std::nullopt);
    EXPECT_EQ(ExportEncoder::encodedByteCount(QImage(), Container::heic), std::nullopt);
}

TEST(ExportEncoderTest, FloatingPointImages)
{
    EXPECT_TRUE(ExportEncoder::isFloatingPoint(QImage(2, 2, QImage::Format_RGBA16FPx4)));
    EXPECT_TRUE(ExportEncoder::isFloatingPoint(QImage(2, 2, QImage::Format_RGBA32FPx4_Premultiplied)));
    EXPECT_FALSE(ExportEncoder::isFloatingPoint(QImage(2, 2, QImage::Format_RGBA8888)));
    EXPECT_FALSE(ExportEncoder::isFloatingPoint(QImage(2, 2, QImage::Format_RGBA64)));
}

TEST(CaptureOutputTest, DefaultsAndOfferedContainers)
{
    const CaptureOutput d = CaptureOutput::defaultOutput();
    EXPECT_EQ(d.container, Container::png);
    EXPECT_EQ(d.scale, CaptureOutput::Scale::screen);
    EXPECT_EQ(d.nameTemplate, QStringLiteral("Kestrune {kind} {date} {time}"));
    EXPECT_EQ(d, (CaptureOutput{Container::png, CaptureOutput::Scale::screen, "Kestrune {kind} {date} {time}"}));
    EXPECT_NE(d, (CaptureOutput{Container::png, CaptureOutput::Scale::oneX, "Kestrune {kind} {date} {time}"}));

    using V = std::vector<Container>;
    EXPECT_EQ(CaptureOutput::availableContainers(),
              (V{Container::png, Container::jpeg, Container::heic, Container::webp}));
    EXPECT_EQ(CaptureOutput::availableAmong({Container::png, Container::tiff, Container::jpeg, Container::heic}),
              (V{Container::png, Container::jpeg, Container::heic}));
    EXPECT_EQ(fromRawValue<CaptureOutput::Scale>(u"oneX"), CaptureOutput::Scale::oneX);
    EXPECT_EQ(fromRawValue<CaptureOutput::Scale>(u"onex"), std::nullopt);
    EXPECT_EQ(rawValue(CaptureOutput::Scale::screen), QStringLiteral("screen"));
}

} // namespace KestruneKit
