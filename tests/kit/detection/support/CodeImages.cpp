// The test's only use of ZXing's headers: writing codes for the reader to find.
#include "tests/kit/detection/CodeImages.h"

// Draws a QR, Code 128 or EAN-13 code in black on white: ZXing encodes the contents at one cell
// per module, and the loops enlarge that matrix inside a blank border.
#define ZX_USE_UTF8 1
#include <ZXing/BitMatrix.h>
#include <ZXing/MultiFormatWriter.h>

namespace KestruneKit::CodeImages {

QImage code(Format format, const QString& contents, int moduleSize, int barHeight)
{
    ZXing::BarcodeFormat zxingFormat = ZXing::BarcodeFormat::QRCode;
    switch (format) {
    case Format::qr:
        zxingFormat = ZXing::BarcodeFormat::QRCode;
        break;
    case Format::code128:
        zxingFormat = ZXing::BarcodeFormat::Code128;
        break;
    case Format::ean13:
        zxingFormat = ZXing::BarcodeFormat::EAN13;
        break;
    }
    const bool linear = format == Format::code128 || format == Format::ean13;
    const ZXing::BitMatrix matrix = ZXing::MultiFormatWriter(zxingFormat).setMargin(0).encode(contents.toStdString(), 0, linear ? 1 : 0);
    // The writer adds no margin, so ten modules of white are left on each side here: an EAN-13 of
    // 95 modules at moduleSize 2 becomes 190 + 2 * 20 = 230 pixels wide.
    const int quiet = 10 * moduleSize;
    const int rows = linear ? barHeight : matrix.height() * moduleSize;
    QImage image(matrix.width() * moduleSize + 2 * quiet, rows + 2 * quiet, QImage::Format_RGB32);
    image.fill(Qt::white);
    for (int y = 0; y < rows; ++y) {
        // A linear code has a single matrix row, repeated for barHeight pixels; y / moduleSize
        // would run past it.
        const int sourceY = linear ? 0 : y / moduleSize;
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y + quiet));
        for (int x = 0; x < matrix.width() * moduleSize; ++x) {
            if (matrix.get(x / moduleSize, sourceY)) {
                line[x + quiet] = qRgb(0, 0, 0);
            }
        }
    }
    return image;
}

} // namespace KestruneKit::CodeImages
