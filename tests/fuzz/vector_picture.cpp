// Clipboard bytes through the vector picture reader, as SVG and as PDF alike (an owner may label
// anything with either type): reading never fails unsafely, the size read is whatever the file
// says, and a picture drawn is exactly the size asked or null. Drawn small, so that the fuzzer
// spends its time in the parsers rather than in filling pixels.
#include "tests/fuzz/FuzzHarness.h"

#include "platform/vector/VectorPicture.h"

#include <cmath>

using namespace KestrunePlatform;

namespace {

// The picture's shape within 64 by 64 pixels; none for a size that cannot be drawn.
std::optional<QSize> smallSize(QSizeF points)
{
    if (!std::isfinite(points.width()) || !std::isfinite(points.height()) || !(points.width() > 0)
        || !(points.height() > 0)) {
        return std::nullopt;
    }
    const double scale = 64.0 / std::max(points.width(), points.height());
    return QSize(std::max(1, int(std::lround(std::min(64.0, points.width() * scale)))),
                 std::max(1, int(std::lround(std::min(64.0, points.height() * scale)))));
}

} // namespace

KESTRUNE_FUZZ_HARNESS(vector_picture)
{
    for (const VectorPicture::Kind kind : {VectorPicture::Kind::svg, VectorPicture::Kind::pdf}) {
        const std::optional<VectorPicture> picture = VectorPicture::read(kind, input);
        if (!picture) {
            continue;
        }
        const std::optional<QSize> pixels = smallSize(picture->pointSize());
        if (!pixels) {
            continue;
        }
        const QImage image = picture->render(*pixels);
        KestruneFuzz::expect(image.isNull() || image.size() == *pixels, "a picture is drawn at the size asked",
                             QStringLiteral("%1 by %2 for %3 by %4")
                                 .arg(image.width())
                                 .arg(image.height())
                                 .arg(pixels->width())
                                 .arg(pixels->height()));
    }
}
