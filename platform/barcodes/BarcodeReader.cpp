#include "platform/barcodes/BarcodeReader.h"

#define ZX_USE_UTF8 1
#include <ZXing/ReadBarcode.h>

#include <algorithm>
#include <cstdlib>

namespace KestrunePlatform::BarcodeReader {

namespace {

// At most this many linear codes are read from one image.
constexpr int maximumLinearCodes = 16;

struct PixelBox {
    int left, top, right, bottom; // inclusive, pixels from the top-left corner
};

PixelBox boxOf(const ZXing::Position& corners)
{
    PixelBox box{corners[0].x, corners[0].y, corners[0].x, corners[0].y};
    for (const auto& corner : corners) {
        box.left = std::min(box.left, corner.x);
        box.right = std::max(box.right, corner.x);
        box.top = std::min(box.top, corner.y);
        box.bottom = std::max(box.bottom, corner.y);
    }
    return box;
}

// A linear code is read along a few scan lines; its bars run on across the rows (or, turned by
// 90 degrees, the columns) that repeat the scanned one. Grows the box over them, so that it
// covers the whole code.
PixelBox alongBars(const QImage& grey, PixelBox box, int orientation)
{
    const bool upright = std::abs(orientation % 180) < 45 || std::abs(orientation % 180) > 135;
    const auto differs = [&](int a, int b, bool rows) {
        const int from = rows ? box.left : box.top;
        const int to = rows ? box.right : box.bottom;
        int sum = 0;
        for (int i = from; i <= to; ++i) {
            const int pa = rows ? grey.constScanLine(a)[i] : grey.constScanLine(i)[a];
            const int pb = rows ? grey.constScanLine(b)[i] : grey.constScanLine(i)[b];
            sum += std::abs(pa - pb);
        }
        return sum > 24 * (to - from + 1); // mean difference above about a tenth of the range
    };
    if (upright) {
        const int reference = (box.top + box.bottom) / 2;
        while (box.top > 0 && !differs(box.top - 1, reference, true)) {
            --box.top;
        }
        while (box.bottom + 1 < grey.height() && !differs(box.bottom + 1, reference, true)) {
            ++box.bottom;
        }
    } else {
        const int reference = (box.left + box.right) / 2;
        while (box.left > 0 && !differs(box.left - 1, reference, false)) {
            --box.left;
        }
        while (box.right + 1 < grey.width() && !differs(box.right + 1, reference, false)) {
            ++box.right;
        }
    }
    return box;
}

BarcodeObservation observation(const ZXing::Result& result, PixelBox box, const QImage& grey)
{
    const double width = grey.width();
    const double height = grey.height();
    BarcodeObservation found;
    if (result.contentType() != ZXing::ContentType::Binary) {
        found.payload = QString::fromStdString(result.text());
    }
    found.symbology = QString::fromLatin1(ZXing::ToString(result.format()));
    found.boundingBox = QRectF(box.left / width, (height - box.bottom - 1) / height, (box.right - box.left + 1) / width,
                               (box.bottom - box.top + 1) / height);
    found.confidence = decodedConfidence;
    found.payloadByteCount = qsizetype(result.bytes().size());
    return found;
}

} // namespace

std::expected<std::vector<BarcodeObservation>, BarcodeReadError> read(const QImage& image)
{
    std::vector<BarcodeObservation> observations;
    if (image.isNull() || image.width() <= 0 || image.height() <= 0) {
        return observations;
    }
    // Grey levels sidestep the byte order of Qt's 32-bit formats.
    QImage grey = image.convertToFormat(QImage::Format_Grayscale8);
    if (grey.isNull()) {
        return std::unexpected(BarcodeReadError{QStringLiteral("the image could not be converted")});
    }
    const auto view = [&] {
        return ZXing::ImageView(grey.constBits(), grey.width(), grey.height(), ZXing::ImageFormat::Lum,
                                int(grey.bytesPerLine()));
    };

    ZXing::DecodeHints matrixHints;
    matrixHints.setFormats(ZXing::BarcodeFormat::MatrixCodes);
    matrixHints.setTryHarder(true);
    for (const ZXing::Result& result : ZXing::ReadBarcodes(view(), matrixHints)) {
        if (result.isValid()) {
            observations.push_back(observation(result, boxOf(result.position()), grey));
        }
    }

    // ZXing 1.4 aborts (an assertion) when it compares two readings of linear codes with equal
    // contents, as a screenshot with one product code shown twice gives. So linear codes are
    // read one at a time, and each one found is painted over before the next reading.
    ZXing::DecodeHints linearHints;
    linearHints.setFormats(ZXing::BarcodeFormat::LinearCodes);
    linearHints.setTryHarder(true);
    linearHints.setTryDownscale(false);
    linearHints.setMaxNumberOfSymbols(1);
    for (int round = 0; round < maximumLinearCodes; ++round) {
        const ZXing::Results results = ZXing::ReadBarcodes(view(), linearHints);
        if (results.empty() || !results.front().isValid()) {
            break;
        }
        const ZXing::Result& result = results.front();
        const PixelBox box = alongBars(grey, boxOf(result.position()), result.orientation());
        observations.push_back(observation(result, box, grey));
        const int margin = 2;
        for (int y = std::max(0, box.top - margin); y <= std::min(grey.height() - 1, box.bottom + margin); ++y) {
            uchar* line = grey.scanLine(y);
            std::fill(line + std::max(0, box.left - margin), line + std::min(grey.width(), box.right + margin + 1), uchar(255));
        }
    }
    return observations;
}

} // namespace KestrunePlatform::BarcodeReader
