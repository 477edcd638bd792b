#pragma once

#include <QByteArray>
#include <QImage>
#include <QSizeF>

#include <memory>
#include <optional>

namespace KestrunePlatform {

// A picture drawn from lines and shapes rather than stored as pixels: an SVG document, or the first
// page of a PDF. It has a size in points and is drawn at whatever pixel size the caller asks.
class VectorPicture {
public:
    enum class Kind { svg, pdf };

    // None when the bytes are not a readable picture of that kind.
    static std::optional<VectorPicture> read(Kind kind, const QByteArray& bytes);

    // The picture's own size in points (1/72 inch); may be empty or not finite for odd files.
    QSizeF pointSize() const { return m_pointSize; }

    // The whole picture drawn into an image of exactly `pixels`, 8-bit RGBA premultiplied, in
    // sRGB, over transparency; a null image when drawing fails.
    QImage render(QSize pixels) const;

    // The whole picture drawn over transparency into `target` (8-bit RGBA premultiplied, which
    // may live in memory the caller provides), without a second full-size copy; false when drawing
    // fails.
    bool renderInto(QImage& target) const;

private:
    struct Source;
    VectorPicture(std::shared_ptr<const Source> source, QSizeF pointSize);

    std::shared_ptr<const Source> m_source;
    QSizeF m_pointSize;
};

} // namespace KestrunePlatform
