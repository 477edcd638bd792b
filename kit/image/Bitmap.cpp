#include "kit/image/Bitmap.h"

#include "kit/core/Precondition.h"

#include <QPainter>

#include <cstring>
#include <limits>

namespace KestruneKit {
namespace {

// width x height x 4, stopping the process on a negative size or overflow.
qint64 byteCount(qint64 width, qint64 height)
{
    precondition(width >= 0 && height >= 0, "bitmap width and height must not be negative");
    return checkedMultiply(checkedMultiply(width, height), 4);
}

// QByteArray is limited to qsizetype; larger images cannot be held at all.
QByteArray allocate(qint64 count)
{
    precondition(count <= std::numeric_limits<qsizetype>::max(), "bitmap too large");
    return QByteArray(static_cast<qsizetype>(count), Qt::Uninitialized);
}

} // namespace

Bitmap::Bitmap(qint64 width, qint64 height, QByteArray pixels)
    : m_width(width)
    , m_height(height)
    , m_pixels(std::move(pixels))
{
    precondition(m_pixels.size() == byteCount(width, height), "bitmap pixel count must be width x height x 4");
}

Bitmap::Bitmap(qint64 width, qint64 height, const std::function<std::uint32_t(qint64, qint64)>& pixel)
    : m_width(width)
    , m_height(height)
    , m_pixels(allocate(byteCount(width, height)))
{
    auto* out = reinterpret_cast<std::uint8_t*>(m_pixels.data());
    for (qint64 y = 0; y < height; ++y) {
        for (qint64 x = 0; x < width; ++x) {
            const std::uint32_t value = pixel(x, y);
            out[0] = static_cast<std::uint8_t>(value & 0xFF);
            out[1] = static_cast<std::uint8_t>((value >> 8) & 0xFF);
            out[2] = static_cast<std::uint8_t>((value >> 16) & 0xFF);
            out[3] = static_cast<std::uint8_t>((value >> 24) & 0xFF);
            out += 4;
        }
    }
}

std::optional<Bitmap> Bitmap::fromImage(const QImage& image)
{
    if (image.isNull()) {
        return std::nullopt;
    }
    const qint64 w = image.width();
    const qint64 h = image.height();
    QByteArray buffer(static_cast<qsizetype>(byteCount(w, h)), '\0');
    {
        // A context over our own zeroed buffer: the painter converts from the image's format
        // and blends onto transparent black, so transparent pixels stay all-zero.
        QImage target(reinterpret_cast<uchar*>(buffer.data()), static_cast<int>(w), static_cast<int>(h),
                      static_cast<qsizetype>(w * 4), QImage::Format_RGBA8888_Premultiplied);
        if (target.isNull()) {
            return std::nullopt;
        }
        QPainter painter;
        if (!painter.begin(&target)) {
            return std::nullopt;
        }
        painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
        // Pixel rectangles on both sides, so an image's device pixel ratio cannot shrink the drawing.
        const QRectF pixelRect(0, 0, static_cast<qreal>(w), static_cast<qreal>(h));
        painter.drawImage(pixelRect, image, pixelRect);
        painter.end();
    }
    return Bitmap(w, h, std::move(buffer));
}

std::optional<QImage> Bitmap::makeImage() const
{
    if (m_width > std::numeric_limits<int>::max() || m_height > std::numeric_limits<int>::max()
        || rowBytes() > std::numeric_limits<int>::max()) {
        return std::nullopt;
    }
    if (m_width == 0 || m_height == 0) {
        return QImage(static_cast<int>(m_width), static_cast<int>(m_height), QImage::Format_RGBA8888_Premultiplied);
    }
    // The image reads the pixels in place and holds a reference to them until it lets go, so a
    // tall capture is not held twice while it is delivered; QImage copies read-only data before
    // any write, so this bitmap never changes under it.
    // A view's bytes belong to the array it reads: that array is what must stay alive.
    auto* held = new QByteArray(m_storage.isEmpty() ? m_pixels : m_storage);
    QImage image(reinterpret_cast<const uchar*>(m_pixels.constData()), static_cast<int>(m_width),
                 static_cast<int>(m_height), static_cast<qsizetype>(rowBytes()),
                 QImage::Format_RGBA8888_Premultiplied, [](void* info) { delete static_cast<QByteArray*>(info); },
                 held);
    if (image.isNull()) {
        delete held;
        return std::nullopt;
    }
    return image;
}

void Bitmap::setPixels(QByteArray pixels)
{
    precondition(pixels.size() == m_pixels.size(), "replacing pixels must keep the byte count");
    m_pixels = std::move(pixels);
    m_storage = QByteArray();
}

std::uint8_t* Bitmap::mutableData()
{
    // Writing a view copies its rows out first; the array it read is then no longer needed.
    auto* data = reinterpret_cast<std::uint8_t*>(m_pixels.data());
    m_storage = QByteArray();
    return data;
}

std::span<const std::uint8_t> Bitmap::row(qint64 y) const
{
    const qint64 start = checkedMultiply(y, rowBytes());
    precondition(y >= 0 && checkedAdd(start, rowBytes()) <= m_pixels.size(), "row outside the bitmap");
    return {reinterpret_cast<const std::uint8_t*>(m_pixels.constData()) + start,
            static_cast<std::size_t>(rowBytes())};
}

Bitmap Bitmap::rows(qint64 lower, qint64 upper) const
{
    precondition(lower >= 0 && lower <= upper && upper <= m_height, "row range outside the bitmap");
    if (lower == 0 && upper == m_height) {
        // A copy of the whole: for a view it must keep the array the view reads.
        return *this;
    }
    const qint64 start = checkedMultiply(lower, rowBytes());
    const qint64 count = checkedMultiply(upper - lower, rowBytes());
    return Bitmap(m_width, upper - lower, m_pixels.mid(static_cast<qsizetype>(start), static_cast<qsizetype>(count)));
}

Bitmap Bitmap::sharedRows(qint64 lower, qint64 upper) const
{
    precondition(lower >= 0 && lower <= upper && upper <= m_height, "row range outside the bitmap");
    if (lower == 0 && upper == m_height) {
        return *this;
    }
    const qint64 start = checkedMultiply(lower, rowBytes());
    const qint64 count = checkedMultiply(upper - lower, rowBytes());
    // The view reads the array that owns the bytes, which a view of a view shares too.
    const QByteArray& owner = m_storage.isEmpty() ? m_pixels : m_storage;
    Bitmap view(m_width, upper - lower,
                QByteArray::fromRawData(m_pixels.constData() + start, static_cast<qsizetype>(count)));
    view.m_storage = owner;
    return view;
}

Bitmap Bitmap::trimmingRows(qint64 top, qint64 bottom) const
{
    precondition(top >= 0 && bottom >= 0 && m_height - bottom >= top, "trimmed rows overlap");
    return rows(top, m_height - bottom);
}

Bitmap Bitmap::removingColumns(qint64 lower, qint64 upper) const
{
    precondition(lower >= 0 && lower <= upper && upper <= m_width, "column range outside the bitmap");
    const qint64 newWidth = m_width - (upper - lower);
    QByteArray out = allocate(byteCount(newWidth, m_height));
    char* dst = out.data();
    const char* src = m_pixels.constData();
    const auto leftBytes = static_cast<std::size_t>(lower * 4);
    const auto rightBytes = static_cast<std::size_t>((m_width - upper) * 4);
    for (qint64 y = 0; y < m_height; ++y) {
        const char* rowStart = src + y * rowBytes();
        if (leftBytes > 0) {
            std::memcpy(dst, rowStart, leftBytes);
            dst += leftBytes;
        }
        if (rightBytes > 0) {
            std::memcpy(dst, rowStart + upper * 4, rightBytes);
            dst += rightBytes;
        }
    }
    return Bitmap(newWidth, m_height, std::move(out));
}

Bitmap Bitmap::removingRows(const std::set<qint64>& indices) const
{
    if (indices.empty()) {
        return *this;
    }
    qint64 kept = 0;
    for (qint64 y = 0; y < m_height; ++y) {
        kept += indices.contains(y) ? 0 : 1;
    }
    QByteArray out = allocate(byteCount(m_width, kept));
    char* dst = out.data();
    const auto bytes = static_cast<std::size_t>(rowBytes());
    for (qint64 y = 0; y < m_height; ++y) {
        if (!indices.contains(y)) {
            std::memcpy(dst, m_pixels.constData() + y * rowBytes(), bytes);
            dst += bytes;
        }
    }
    return Bitmap(m_width, kept, std::move(out));
}

Bitmap Bitmap::appending(const Bitmap& other) const
{
    precondition(other.m_width == m_width, "appended bitmap must have the same width");
    const qint64 height = checkedAdd(m_height, other.m_height);
    QByteArray out = allocate(byteCount(m_width, height));
    std::memcpy(out.data(), m_pixels.constData(), static_cast<std::size_t>(m_pixels.size()));
    std::memcpy(out.data() + m_pixels.size(), other.m_pixels.constData(), static_cast<std::size_t>(other.m_pixels.size()));
    return Bitmap(m_width, height, std::move(out));
}

} // namespace KestruneKit
