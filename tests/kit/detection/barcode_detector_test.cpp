/*
 * Checks barcode detection from its arithmetic up to whole images. The first tests give the
 * tiling, downscaling and merging functions fixed numbers; the later ones draw codes on a plain
 * canvas, run detectBarcodes and compare payloads, kinds and positions. Tiles overlap, so one code
 * can be seen in several of them and in the whole-image pass, and merge has to fold those
 * sightings into one. Boxes are fractions of the image measured from the bottom left, so they are
 * turned back into pixels before being compared with what was drawn.
 */
#include "kit/detection/BarcodeDetector.h"
#include "kit/detection/BarcodeFindings.h"

#include "tests/kit/detection/CodeImages.h"

#include <QPainter>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace KestruneKit {
namespace {

using BarcodeDetector::Span;
using BarcodeDetector::Tile;
using BarcodeDetector::TileBarcode;

TEST(BarcodeDetectorTest, SpansTilesAndDownscaledSizes)
{
    EXPECT_EQ(BarcodeDetector::spans(2048), (std::vector<Span>{Span{0, 2048}}));
    // One pixel too many gives a second span of full length starting at 2049 - 2048 = 1, not a
    // sliver one pixel long.
    EXPECT_EQ(BarcodeDetector::spans(2049), (std::vector<Span>{{0, 2048}, {1, 2048}}));
    // Starts advance by 1024, half a span. The next would be 3072, whose span would end at 5120,
    // past the edge, so the last start is pulled back to 5000 - 2048 = 2952.
    EXPECT_EQ(BarcodeDetector::spans(5000), (std::vector<Span>{{0, 2048}, {1024, 2048}, {2048, 2048}, {2952, 2048}}));
    EXPECT_EQ(BarcodeDetector::tiles(2049, 1000), (std::vector<Tile>{{0, 0, 2048, 1000}, {1, 0, 2048, 1000}}));
    // Tiles go row by row, with x changing fastest. The second column starts at 3000 - 2048 = 952
    // and the second row at 2049 - 2048 = 1.
    EXPECT_EQ(BarcodeDetector::tiles(3000, 2049),
              (std::vector<Tile>{{0, 0, 2048, 2048}, {952, 0, 2048, 2048}, {0, 1, 2048, 2048}, {952, 1, 2048, 2048}}));
    EXPECT_TRUE(BarcodeDetector::tiles(0, 100).empty());
    EXPECT_EQ(BarcodeDetector::tiles(2048, 2048).size(), 1u);

    // Two limits show here. By area, 6000 by 4000 is 24,000,000 pixels and stays, while 4899 by
    // 4899 is 24,000,201 and shrinks. By length, 20000 comes down to 8192, and the short side, 100
    // * 8192 / 20000 = 40.96, is cut to 40, not rounded up.
    const std::vector<std::pair<QSize, QSize>> sizes{
        {{10000, 10000}, {4898, 4898}}, {{20000, 100}, {8192, 40}}, {{6000, 4000}, {6000, 4000}},
        {{4899, 4899}, {4898, 4898}},   {{100, 50}, {100, 50}},
    };
    for (const auto& [size, expected] : sizes) {
        EXPECT_EQ(BarcodeDetector::downscaledSize(size.width(), size.height()), expected) << size.width() << "x" << size.height();
    }
}

// The byte count is taken from the number of UTF-16 units, which is the same for the ASCII
// payloads used here.
RecognizedBarcode code(const QString& payload, QRectF box, double confidence = 1)
{
    return RecognizedBarcode{payload, BarcodeSymbology(BarcodeSymbology::Case::qr), box, confidence, payload.size()};
}

// The number beside each code says which pass found it. Absorbing needs a different pass, the same
// payload and the same symbology.
TEST(BarcodeDetectorTest, MergeAbsorbsOneCodeSeenInSeveralPasses)
{
    const QRectF largest(0.1, 0.1, 0.4, 0.4);
    const QRectF inside(0.12, 0.12, 0.3, 0.3);
    // One code in two tiles and the whole-image pass: reported once, with the largest box.
    auto merged = BarcodeDetector::merge({{0, code("a", inside, 0.9)}, {1, code("a", inside)}, {2, code("a", largest, 0.5)}});
    ASSERT_EQ(merged.size(), 1u);
    // The largest box wins although it came last and has the lowest confidence, and its own 0.5
    // comes with it.
    EXPECT_EQ(merged[0], code("a", largest, 0.5));

    // The same tile never absorbs itself, nor do other payloads or other symbologies.
    EXPECT_EQ(BarcodeDetector::merge({{0, code("a", largest)}, {0, code("a", inside)}}).size(), 2u);
    EXPECT_EQ(BarcodeDetector::merge({{0, code("a", largest)}, {1, code("b", inside)}}).size(), 2u);
    RecognizedBarcode other = code("a", inside);
    other.symbology = BarcodeSymbology(BarcodeSymbology::Case::dataMatrix);
    EXPECT_EQ(BarcodeDetector::merge({{0, code("a", largest)}, {1, other}}).size(), 2u);

    // Survivors keep the order in which they were found.
    merged = BarcodeDetector::merge({{0, code("small", QRectF(0.7, 0.7, 0.1, 0.1))}, {1, code("big", largest)}});
    ASSERT_EQ(merged.size(), 2u);
    // The bigger box was found second, so a result sorted by size would put it first.
    EXPECT_EQ(merged[0].payload, QStringLiteral("small"));
    EXPECT_TRUE(BarcodeDetector::merge({}).empty());
}

void place(QImage& canvas, const QImage& code, QPoint topLeft)
{
    QPainter painter(&canvas);
    painter.drawImage(topLeft, code);
}

// Top-left pixel rectangle of a normalised, bottom-left box.
QRectF pixels(const QRectF& box, QSize size)
{
    // The top edge is what remains above the box: with y 0.1 and height 0.2 in an image 3000 high,
    // (1 - 0.1 - 0.2) * 3000 = 2100.
    return QRectF(box.x() * size.width(), (1 - box.y() - box.height()) * size.height(), box.width() * size.width(),
                  box.height() * size.height());
}

TEST(BarcodeDetectorTest, FindsEveryCodeOnceInALargeImage)
{
    using CodeImages::Format;
    // Larger than 2048 both ways, so the image is split into several columns and rows.
    QImage image(5000, 3000, QImage::Format_RGB32);
    image.fill(QColor(250, 250, 250));
    const QImage qr = CodeImages::code(Format::qr, QStringLiteral("otpauth://totp/ACME%3Ajane?secret=ABC"), 6);
    // Straddles x = 2048, the right edge of the first column of tiles.
    const QPoint qrAt(2048 - qr.width() / 2, 400);
    // Columns start at 0, 1024, 2048 and 2952, so the second one, which ends at 3072, has this
    // code in its middle and sees it whole.
    place(image, qr, qrAt);
    place(image, CodeImages::code(Format::code128, QStringLiteral("KESTRUNE-128"), 3), QPoint(300, 2400));
    place(image, CodeImages::code(Format::ean13, QStringLiteral("4006381333931"), 4), QPoint(4200, 300));
    // The same product code twice, far apart: two findings (and no abort inside the reader).
    place(image, CodeImages::code(Format::ean13, QStringLiteral("4006381333931"), 4), QPoint(4200, 2500));

    const auto barcodes = BarcodeDetector::detectBarcodes(image, CancellationToken());
    ASSERT_TRUE(barcodes) << barcodes.error().detail.toStdString();
    QStringList described;
    for (const RecognizedBarcode& barcode : *barcodes) {
        described.append(BarcodeFindings::description(barcode.symbology) + ": " + barcode.payload.value_or("-"));
        EXPECT_EQ(barcode.confidence, 1.0);
    }
    // Sorted because the order of detection is not under test. Repeats stay in the list, so a code
    // reported once per tile would show up as an extra entry.
    described.sort();
    EXPECT_EQ(described, (QStringList{"Code 128 barcode: KESTRUNE-128", "EAN-13 barcode: 4006381333931",
                                      "EAN-13 barcode: 4006381333931", "QR code: otpauth://totp/ACME%3Ajane?secret=ABC"}));

    const auto findings = BarcodeFindings::findings(*barcodes);
    const auto qrFinding = std::ranges::find_if(findings, [](const Finding& f) {
        return f.matchedText == QStringLiteral("two-factor setup code for ACME:jane");
    });
    // The iterator is dereferenced below, so a missing finding has to stop the test here.
    ASSERT_NE(qrFinding, findings.end());
    EXPECT_EQ(qrFinding->rawPayload, QStringLiteral("otpauth://totp/ACME%3Ajane?secret=ABC"));
    // The code sits inside its quiet zone of ten modules.
    const QRectF drawn = QRectF(qr.rect().translated(qrAt)).adjusted(60, 60, -60, -60);
    const QRectF found = pixels(qrFinding->boundingBox, image.size());
    // The 60 pixels taken off each side above are ten modules of 6. The tolerance of 8 allows the
    // box to be off by a little more than one module.
    EXPECT_NEAR(found.left(), drawn.left(), 8);
    EXPECT_NEAR(found.top(), drawn.top(), 8);
    EXPECT_NEAR(found.right(), drawn.right(), 8);
    EXPECT_NEAR(found.bottom(), drawn.bottom(), 8);
}

TEST(BarcodeDetectorTest, FindsADataMatrixCodeFromAnotherWriter)
{
    // zint, not ZXing's own writer, draws the code. (ZXing 1.4 misses zint's rectangular
    // symbols on a page; square ones, the common form, it reads.)
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const std::vector<std::pair<QString, QStringList>> table{
        {QStringLiteral("LOT 2024-118 SN 99812"), {QStringLiteral("--square")}},
        {QStringLiteral("https://example.com/asset/4471?serial=0000-1111-2222-3333-4444-5555"), {QStringLiteral("--square")}},
    };
    for (const auto& [payload, options] : table) {
        // Each round writes over the same file.
        const QString path = folder.filePath(QStringLiteral("code.png"));
        QProcess zint;
        zint.start(QStringLiteral("zint"), QStringList{"-b", "71", "--scale=4", "--notext", "-o", path, "-d", payload} + options);
        // Needs the zint program on the search path. If it cannot be started, the wait returns
        // false and the test fails; it is not skipped.
        ASSERT_TRUE(zint.waitForFinished(30000));
        ASSERT_EQ(zint.exitCode(), 0) << zint.readAllStandardError().toStdString();
        QImage image(900, 600, QImage::Format_RGB32);
        image.fill(QColor(250, 250, 250));
        place(image, QImage(path), QPoint(300, 200));

        const auto barcodes = BarcodeDetector::detectBarcodes(image, CancellationToken());
        ASSERT_TRUE(barcodes) << barcodes.error().detail.toStdString();
        // The canvas fits in a single tile, and the code must still be reported just once.
        ASSERT_EQ(barcodes->size(), 1u) << payload.toStdString();
        EXPECT_EQ(BarcodeFindings::description((*barcodes)[0].symbology), QStringLiteral("Data Matrix code"));
        EXPECT_EQ((*barcodes)[0].payload, payload);
    }
}

TEST(BarcodeDetectorTest, EmptyImagesAndCancellation)
{
    auto result = BarcodeDetector::detectBarcodes(QImage(), CancellationToken());
    // A null image is a success with no barcodes, not an error.
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->empty());

    const CancellationToken cancelled;
    cancelled.cancel();
    QImage image = CodeImages::code(CodeImages::Format::qr, QStringLiteral("hello"), 4);
    // The image holds a readable code, which the fresh token below goes on to find, so the failure
    // here comes from the cancellation alone.
    result = BarcodeDetector::detectBarcodes(image, cancelled);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, DetectionError::Kind::cancelled);

    result = BarcodeDetector::detectBarcodes(image, CancellationToken());
    ASSERT_TRUE(result);
    ASSERT_EQ(result->size(), 1u);
    EXPECT_EQ((*result)[0].payload, QStringLiteral("hello"));
    EXPECT_EQ((*result)[0].payloadByteCount, 5);
}

} // namespace
} // namespace KestruneKit
