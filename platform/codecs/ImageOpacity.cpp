/*
 * Tests an image for transparency row by row, stopping at the first alpha byte below 0xFF.
 */
#include "platform/codecs/ImageOpacity.h"

namespace KestrunePlatform::ImageOpacity {

bool everyPixelOpaque(const QImage& image)
{
    // A null image reports no alpha channel either, so it counts as opaque.
    if (!image.hasAlphaChannel()) {
        return true;
    }
    static_assert(Q_BYTE_ORDER == Q_LITTLE_ENDIAN, "ARGB32 alpha is read as the fourth byte");
    for (int y = 0; y < image.height(); ++y) {
        const uchar* row = image.constScanLine(y);
        for (int x = 0; x < image.width(); ++x) {
            // For x = 2 this reads byte 11 of the row.
            if (row[x * 4 + 3] != 0xFF) {
                return false;
            }
        }
    }
    return true;
}

} // namespace KestrunePlatform::ImageOpacity
