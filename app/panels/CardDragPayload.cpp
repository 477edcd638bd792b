/*
 * Turns the captured image into PNG bytes for a drag-out, first bringing it to the requested pixel
 * size. encodeIfNeeded keeps the result and lets go of the image, so the caller must hold the lock
 * around it: the flag, the image and the bytes change together.
 */
#include "app/panels/CardDragPayload.h"

#include "kit/core/Rounding.h"
#include "kit/image/CaptureScaler.h"
#include "kit/image/ExportEncoder.h"
#include "platform/log/SystemLog.h"

#include <cmath>

namespace Kestrune {

CardDragPayload::CardDragPayload(QImage image, std::optional<QSizeF> pixelSize)
    : m_image(std::move(image))
    , m_pixelSize(pixelSize)
{
}

std::optional<QImage> CardDragPayload::sizedImage(const QImage& image, std::optional<QSizeF> pixelSize)
{
    if (!pixelSize) {
        return image;
    }
    const double w = pixelSize->width();
    const double h = pixelSize->height();
    // Bounded well below the integer range, so the rounding below cannot overflow.
    const double limit = 1 << 20;
    // Infinite and NaN sizes are refused before the range checks, since every comparison with NaN
    // is false and would let it through. The limit is 1048576 per side.
    if (!std::isfinite(w) || !std::isfinite(h) || w < 1 || h < 1 || w > limit || h > limit) {
        KestrunePlatform::SystemLog::write(u"card", QStringLiteral("drag-out has no file size to make (%1x%2)")
                                                        .arg(QString::number(w, 'f', 1), QString::number(h, 'f', 1)));
        return std::nullopt;
    }
    const auto width = qint64(KestruneKit::roundHalfAwayFromZero(w));
    const auto height = qint64(KestruneKit::roundHalfAwayFromZero(h));
    // The rounded size is compared, so 99.5 by 50 matches an image of 100 by 50 and skips the
    // scaler.
    if (image.width() == width && image.height() == height) {
        return image;
    }
    auto scaled = KestruneKit::CaptureScaler::scaled(image, width, height);
    if (!scaled) {
        KestrunePlatform::SystemLog::write(
            u"card", QStringLiteral("drag-out could not make the capture %1x%2, writing nothing").arg(width).arg(height));
    }
    return scaled;
}

std::optional<QByteArray> CardDragPayload::encodeIfNeeded()
{
    if (!m_didEncode) {
        // Set before the work, so a failed scaling or encoding is not tried again; later calls
        // return the same empty result.
        m_didEncode = true;
        if (m_image) {
            if (const auto sized = sizedImage(*m_image, m_pixelSize)) {
                m_data = KestruneKit::ExportEncoder::encode(*sized, KestruneKit::ExportEncoder::Container::png);
            }
        }
        m_image.reset();
    }
    return m_data;
}

} // namespace Kestrune
