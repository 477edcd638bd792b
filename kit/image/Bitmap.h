#pragma once

#include <QByteArray>
#include <QImage>
#include <QtGlobal>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>

namespace KestruneKit {

// An image in memory: width, height and premultiplied 8-bit RGBA pixels (R, G, B, A bytes),
// top row first, rows back to back with no padding. pixels().size() == width x height x 4 always.
// Copies share their pixels until one of them writes.
class Bitmap {
public:
    // Stops the process unless pixels holds exactly width x height x 4 bytes.
    Bitmap(qint64 width, qint64 height, QByteArray pixels);

    // Fills the bitmap from a function of (x, y) returning a packed pixel 0xAABBGGRR
    // (least significant byte first: R, G, B, A).
    Bitmap(qint64 width, qint64 height, const std::function<std::uint32_t(qint64 x, qint64 y)>& pixel);

    // Draws the image into a new bitmap of the image's pixel size; transparent regions become
    // zero bytes. None when the image is null or cannot be drawn.
    static std::optional<Bitmap> fromImage(const QImage& image);

    // An image of the pixels (Format_RGBA8888_Premultiplied) that shares their storage and copies
    // them only when written to; none when it cannot be made.
    std::optional<QImage> makeImage() const;

    qint64 width() const { return m_width; }
    qint64 height() const { return m_height; }
    const QByteArray& pixels() const { return m_pixels; }

    // Replaces the pixels; stops the process unless the byte count stays the same.
    void setPixels(QByteArray pixels);
    // Writable bytes (detaches a shared copy first).
    std::uint8_t* mutableData();

    // The 4 x width bytes of row y, sharing the bitmap's storage. Stops the process outside the rows.
    std::span<const std::uint8_t> row(qint64 y) const;

    // Rows lower ..< upper as a new bitmap of the same width; the range must lie within 0 ... height.
    Bitmap rows(qint64 lower, qint64 upper) const;
    // The same rows without a copy: the result reads this bitmap's storage, keeps all of it alive
    // for as long as it lives and copies only when written. For short-lived cuts of large frames.
    Bitmap sharedRows(qint64 lower, qint64 upper) const;
    // Without `top` rows at the top and `bottom` rows at the bottom.
    Bitmap trimmingRows(qint64 top, qint64 bottom) const;
    // Without the columns lower ..< upper (0 <= lower <= upper <= width).
    Bitmap removingColumns(qint64 lower, qint64 upper) const;
    // Without the rows whose indices are in the set; indices outside the bitmap have no effect.
    Bitmap removingRows(const std::set<qint64>& indices) const;
    // This bitmap with `other` stacked below it; the widths must be equal.
    Bitmap appending(const Bitmap& other) const;

    friend bool operator==(const Bitmap& a, const Bitmap& b)
    {
        return a.m_width == b.m_width && a.m_height == b.m_height && a.m_pixels == b.m_pixels;
    }

private:
    qint64 rowBytes() const { return m_width * 4; }

    qint64 m_width;
    qint64 m_height;
    QByteArray m_pixels;
    // The array m_pixels reads from when it is a view of shared rows; empty otherwise.
    QByteArray m_storage;
};

} // namespace KestruneKit
