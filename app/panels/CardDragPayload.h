#pragma once

#include <QByteArray>
#include <QImage>
#include <QMutex>
#include <QSizeF>

#include <optional>

namespace Kestrune {

// The image behind one drag-out and its PNG, made at most once per drag whoever asks first.
class CardDragPayload {
public:
    CardDragPayload(QImage image, std::optional<QSizeF> pixelSize);

    // Held around encodeIfNeeded.
    QMutex lock;

    // The PNG bytes, or none. The first call encodes the image at the written pixel size and drops
    // the image, whatever the result; later calls give what the first one made.
    std::optional<QByteArray> encodeIfNeeded();

    // The image at the written pixel size (rounded, halves away from zero), or none.
    static std::optional<QImage> sizedImage(const QImage& image, std::optional<QSizeF> pixelSize);

    bool didEncode() const { return m_didEncode; }

private:
    std::optional<QImage> m_image;
    std::optional<QByteArray> m_data;
    bool m_didEncode = false;
    std::optional<QSizeF> m_pixelSize;
};

} // namespace Kestrune
