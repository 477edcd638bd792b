/*
 * Scales images through CaptureScaler and checks sizes, pixels, metadata and memory use. The first
 * tests cover the size arithmetic, the cases that hand back the same pixels, the refused inputs
 * and the limits on colour and alpha. The later ones use seeded noise to compare smoothlyScaled
 * with Qt's own smooth scaling, and reducedInBands with smoothlyScaled. The memory tests build
 * their source first, reset the resident peak, read it, scale, and read it again; that order keeps
 * the source image out of the measured growth.
 */
#include "kit/image/CaptureScaler.h"

#include "tests/support/ResidentPeak.h"

#include <gtest/gtest.h>

#include <QColorSpace>
#include <QPainter>
#include <QRandomGenerator>

#include <limits>

namespace KestruneKit {

using CaptureScaler::PixelSize;

TEST(CaptureScalerTest, DownscaledSizes)
{
    struct Case {
        qint64 w, h;
        double scale;
        PixelSize expected;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Each side is divided by the scale, rounded, then raised to at least 1: 2881 / 2 = 1440.5
    // gives 1441, and 1 / 10 = 0.1 rounds to 0 and becomes 1. A scale of 1 or less, or one that is
    // not finite, leaves the size as it is.
    const Case cases[] = {
        {2880, 1800, 2, {1440, 900}},
        {2881, 1801, 2, {1441, 901}}, // halves round away from zero
        {3, 3, 2, {2, 2}},
        {1, 1, 3, {1, 1}},
        {5, 1, 10, {1, 1}}, // never zero
        {2880, 1800, 1, {2880, 1800}},
        {2880, 1800, 0.5, {2880, 1800}}, // never enlarges
        {2880, 1800, 0, {2880, 1800}},
        {2880, 1800, -2, {2880, 1800}},
        {2880, 1800, inf, {2880, 1800}},
        {2880, 1800, nan, {2880, 1800}},
        {0, -4, 2, {1, 1}},
        {1000, 10, 3, {333, 3}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CaptureScaler::downscaledSize(c.w, c.h, c.scale), c.expected) << c.w << "x" << c.h << " by " << c.scale;
    }
}

TEST(CaptureScalerTest, DownscalingKeepsTheSameImageWhenNothingChanges)
{
    QImage image(2880, 1800, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::red);
    for (const double scale : {1.0, 0.5, 0.0, std::numeric_limits<double>::infinity()}) {
        const auto same = CaptureScaler::downscaled(image, scale);
        ASSERT_TRUE(same);
        // Equal addresses mean that both images share one buffer. constBits is needed here because
        // bits would detach a shared image and give it a buffer of its own.
        EXPECT_EQ(same->constBits(), image.constBits()) << "no pixel work at scale " << scale;
    }
    const auto half = CaptureScaler::downscaled(image, 2.0);
    ASSERT_TRUE(half);
    EXPECT_EQ(half->size(), QSize(1440, 900));
    EXPECT_EQ(half->pixelColor(700, 450), QColor(Qt::red));
}

TEST(CaptureScalerTest, RefusesBadSizesAndFormats)
{
    QImage image(10, 10, QImage::Format_RGBA8888);
    image.fill(Qt::blue);
    // The image itself is one that can be scaled, so only the target size can be the reason for
    // these two refusals.
    EXPECT_FALSE(CaptureScaler::scaled(image, 0, 5));
    EXPECT_FALSE(CaptureScaler::scaled(image, 5, -1));
    QImage wide(10, 10, QImage::Format_RGBA64);
    wide.fill(Qt::blue);
    // From here the target of 5 x 5 is good and the source is at fault: 16-bit, grey,
    // floating-point and indexed pixels, then a null image. A refusal is an empty result, not an
    // image in another format.
    EXPECT_FALSE(CaptureScaler::scaled(wide, 5, 5));
    QImage grey(10, 10, QImage::Format_Grayscale8);
    grey.fill(0);
    EXPECT_FALSE(CaptureScaler::scaled(grey, 5, 5));
    QImage floating(10, 10, QImage::Format_RGBA32FPx4);
    floating.fill(Qt::blue);
    EXPECT_FALSE(CaptureScaler::scaled(floating, 5, 5));
    QImage indexed(10, 10, QImage::Format_Indexed8);
    EXPECT_FALSE(CaptureScaler::scaled(indexed, 5, 5));
    EXPECT_FALSE(CaptureScaler::scaled(QImage(), 5, 5));
}

TEST(CaptureScalerTest, ExactSizeAndOpaqueImagesStayOpaque)
{
    QImage image(7, 5, QImage::Format_RGB32);
    image.fill(QColor(10, 200, 30));
    // One side grows (7 to 13) while the other shrinks (5 to 3), so the aspect ratio is not kept
    // and both directions run in one call.
    const auto out = CaptureScaler::scaled(image, 13, 3);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->size(), QSize(13, 3));
    EXPECT_FALSE(out->hasAlphaChannel());
    EXPECT_EQ(out->pixelColor(6, 1), QColor(10, 200, 30));
}

TEST(CaptureScalerTest, PremultipliedColourNeverExceedsAlpha)
{
    // A sharp-edged, transparent-bordered picture, enlarged and reduced.
    QImage image(40, 40, QImage::Format_RGBA8888_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.fillRect(10, 10, 20, 20, QColor(255, 255, 255));
    // The stripe crosses the clear border as well as the white square. On the border its
    // premultiplied red is 60 with an alpha of 60, already at the limit, so a filter that
    // overshoots in colour but not in alpha would break the rule below.
    p.fillRect(18, 0, 2, 40, QColor(255, 0, 0, 60));
    // Painting has to end before the image is read by the scaler.
    p.end();
    // The sizes enlarge both sides, reduce both sides, and keep the width while reducing the
    // height.
    for (const QSize size : {QSize(97, 53), QSize(13, 17), QSize(40, 3)}) {
        const auto out = CaptureScaler::scaled(image, size.width(), size.height());
        ASSERT_TRUE(out);
        ASSERT_EQ(out->size(), size);
        // The QRgb accessors expect alpha, red, green and blue in one 32-bit value. RGBA8888
        // orders its bytes differently, so the channels are brought into that layout first.
        const QImage pm = out->convertToFormat(QImage::Format_ARGB32_Premultiplied);
        for (int y = 0; y < pm.height(); ++y) {
            const auto* line = reinterpret_cast<const QRgb*>(pm.constScanLine(y));
            for (int x = 0; x < pm.width(); ++x) {
                const int a = qAlpha(line[x]);
                ASSERT_LE(qRed(line[x]), a);
                ASSERT_LE(qGreen(line[x]), a);
                ASSERT_LE(qBlue(line[x]), a);
            }
        }
        // At 40 x 3 the top row covers about 13 source rows and so reaches into the square, which
        // starts at row 10. Column 0 is still clear over the full height, so this pixel has to
        // stay clear.
        EXPECT_EQ(pm.pixelColor(0, 0).alpha(), 0);
    }
}

} // namespace KestruneKit

namespace KestruneKit {
namespace {

// Makes a picture with sharp changes between neighbouring pixels, where a difference in filtering
// shows. The fixed seed gives the same pixels on each run, so a failure can be repeated.
QImage noise(QSize size, QImage::Format format, bool opaque)
{
    QImage image(size, QImage::Format_ARGB32);
    QRandomGenerator random(7);
    for (int y = 0; y < size.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < size.width(); ++x) {
            const quint32 value = random.generate();
            // The condition groups as (opaque || x % 5 != 0). Without opaque, columns 0, 5, 10 and
            // so on keep their random alpha and the rest are made opaque, so solid and see-through
            // pixels lie side by side.
            line[x] = opaque || x % 5 != 0 ? value | 0xff000000U : value;
        }
    }
    return image.convertToFormat(format);
}

} // namespace

TEST(CaptureScalerTest, SmoothlyScaledGivesWhatQtGives)
{
    struct Case {
        QImage::Format format;
        bool opaque;
    };
    for (const Case& c : {Case{QImage::Format_ARGB32, true}, Case{QImage::Format_ARGB32, false},
                          Case{QImage::Format_RGBA8888, true}, Case{QImage::Format_RGBA8888, false},
                          Case{QImage::Format_RGB32, true}, Case{QImage::Format_ARGB32_Premultiplied, false},
                          Case{QImage::Format_RGB888, true}}) {
        // 301 x 203 does not divide evenly by the first two targets (301 / 150 is about 2.007), so
        // result pixels take fractions of source pixels.
        QImage image = noise(QSize(301, 203), c.format, c.opaque);
        image.setColorSpace(QColorSpace(QColorSpace::DisplayP3));
        image.setDevicePixelRatio(2);
        image.setText(QStringLiteral("Title"), QStringLiteral("noise"));
        for (const QSize size : {QSize(150, 101), QSize(97, 61), QSize(1, 1)}) {
            const QImage expected = image.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
            const QImage scaled = CaptureScaler::smoothlyScaled(image, size.width(), size.height());
            EXPECT_EQ(scaled.format(), expected.format()) << c.format << " " << c.opaque;
            // The pixels must be identical, not just close. Text and device pixel ratio travel
            // beside the pixels and are checked on their own below.
            EXPECT_TRUE(scaled == expected) << c.format << " " << c.opaque << " to " << size.width();
            EXPECT_EQ(scaled.colorSpace(), expected.colorSpace());
            EXPECT_EQ(scaled.devicePixelRatio(), 2);
            EXPECT_EQ(scaled.text(QStringLiteral("Title")), QStringLiteral("noise"));
        }
        // The same size is the same image.
        EXPECT_EQ(CaptureScaler::smoothlyScaled(image, 301, 203).constBits(), image.constBits());
    }
}

TEST(CaptureScalerTest, SmoothlyScalingAnOpaqueImageWithAlphaMakesNoWholeSizeCopy)
{
    // 64 MiB of opaque pixels with a straight alpha channel, as an opened PNG with alpha has.
    QImage image(4096, 4096, QImage::Format_ARGB32);
    // Filling writes to all the pixels, so their memory is resident before the peak is reset and
    // does not count as growth.
    image.fill(QColor(40, 120, 200));
    KestruneTest::resetResidentPeak();
    const qint64 before = KestruneTest::residentPeak();
    // A reading of zero would mean that nothing was measured, and the limit below would then prove
    // nothing.
    ASSERT_GT(before, 0);
    const QImage scaled = CaptureScaler::smoothlyScaled(image, 1024, 1024);
    // The result takes 1024 x 1024 x 4 bytes = 4 MiB, which leaves 20 MiB for working memory. A
    // converted copy of the source would add 64 MiB and fail.
    EXPECT_LT(KestruneTest::residentPeak() - before, qint64(24) << 20);
    EXPECT_EQ(scaled.pixel(512, 512), qRgb(40, 120, 200));
}

namespace {

// The largest difference of any channel between two images of one size, read as premultiplied
// 16-bit colour; 65536 when their sizes differ.
int largestDifference(const QImage& a, const QImage& b)
{
    if (a.size() != b.size()) {
        return 65536;
    }
    // One 16-bit format puts 8-bit and deep-colour images on the same scale. Premultiplying also
    // clears the colour of fully transparent pixels, so a difference nobody can see does not
    // count.
    const QImage x = a.convertToFormat(QImage::Format_RGBA64_Premultiplied);
    const QImage y = b.convertToFormat(QImage::Format_RGBA64_Premultiplied);
    int largest = 0;
    for (int row = 0; row < x.height(); ++row) {
        const auto* p = reinterpret_cast<const quint16*>(x.constScanLine(row));
        const auto* q = reinterpret_cast<const quint16*>(y.constScanLine(row));
        for (int i = 0; i < x.width() * 4; ++i) {
            largest = std::max(largest, std::abs(int(p[i]) - int(q[i])));
        }
    }
    return largest;
}

} // namespace

TEST(CaptureScalerTest, ReducingInBandsGivesWhatOneWholeScaleGivesWithoutAWholeSizeCopy)
{
    // Each picture is several bands high, and is one Qt would copy whole before scaling it:
    // straight alpha with clear pixels, or deep colour.
    struct Case {
        QImage::Format format;
        QSize reduced;
        // The heights reduce by 9000 / 2250 = 4, 9000 / 1125 = 8 and 9000 / 700 = 12.86. In the
        // last case one source row can weigh 65535 / 12.86, about 5097, which is just under 20 *
        // 257 = 5140.
        int tolerance; // in 16-bit steps: one 8-bit step is 257
    };
    // Where a result row's source rows are a whole number, bands meet between them and only
    // rounding differs; elsewhere a row at a band's edge weighs its split source row a little
    // differently, by at most that row's share (one in 12.9 here).
    for (const Case& c : {Case{QImage::Format_ARGB32, QSize(1000, 2250), 257}, Case{QImage::Format_RGBA64, QSize(500, 1125), 257},
                          Case{QImage::Format_ARGB32, QSize(1333, 700), 20 * 257}}) {
        SCOPED_TRACE(c.format);
        SCOPED_TRACE(c.reduced.width());
        QImage image = noise(QSize(4000, 9000), c.format, false);
        image.setColorSpace(QColorSpace(QColorSpace::DisplayP3));
        // The reference is made before the reset, because scaling the whole image may itself raise
        // the peak.
        const QImage whole = CaptureScaler::smoothlyScaled(image, c.reduced.width(), c.reduced.height());
        KestruneTest::resetResidentPeak();
        const qint64 before = KestruneTest::residentPeak();
        ASSERT_GT(before, 0);
        const QImage banded = CaptureScaler::reducedInBands(image, c.reduced.width(), c.reduced.height());
        // Read at once: the comparison below converts both results to 16-bit copies, which could
        // raise the peak again.
        const qint64 grown = KestruneTest::residentPeak() - before;
        ASSERT_EQ(banded.size(), c.reduced);
        EXPECT_LE(largestDifference(banded, whole), c.tolerance);
        EXPECT_EQ(banded.colorSpace(), image.colorSpace());
        // The growth is judged only where the peak counts live memory alone. The limit of 96 MiB
        // is about 101 MB, so even one copy of the smaller source, at 144 MB, would exceed it.
        if (KestruneTest::peaksCountOnlyLiveMemory) {
            // The image is 144 or 288 MB; a band is 32 MiB.
            EXPECT_LT(grown, qint64(96) << 20);
        }
    }
    // Nothing larger than the image, and no size that is not one.
    const QImage small = noise(QSize(40, 30), QImage::Format_ARGB32, true);
    // One side too large by a single pixel is enough for a refusal, which is a null image. The
    // full size is still accepted, as the last check shows.
    EXPECT_TRUE(CaptureScaler::reducedInBands(small, 41, 30).isNull());
    EXPECT_TRUE(CaptureScaler::reducedInBands(small, 0, 10).isNull());
    EXPECT_EQ(CaptureScaler::reducedInBands(small, 40, 30), small);
}

} // namespace KestruneKit
