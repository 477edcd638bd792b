#include "platform/vector/VectorPicture.h"

#include <QColorSpace>
#include <QPainter>
#include <QSvgRenderer>

#include <poppler-qt6.h>

namespace KestrunePlatform {

struct VectorPicture::Source {
    Kind kind;
    QByteArray bytes;
};

VectorPicture::VectorPicture(std::shared_ptr<const Source> source, QSizeF pointSize)
    : m_source(std::move(source))
    , m_pointSize(pointSize)
{
}

std::optional<VectorPicture> VectorPicture::read(Kind kind, const QByteArray& bytes)
{
    QSizeF size;
    if (kind == Kind::svg) {
        QSvgRenderer renderer(bytes);
        if (!renderer.isValid()) {
            return std::nullopt;
        }
        // The document's own width and height (its view box when it states none).
        size = renderer.defaultSize();
        if (size.isEmpty()) {
            size = renderer.viewBoxF().size();
        }
    } else {
        std::unique_ptr<Poppler::Document> document = Poppler::Document::loadFromData(bytes);
        if (!document || document->isLocked() || document->numPages() < 1) {
            return std::nullopt;
        }
        std::unique_ptr<Poppler::Page> page = document->page(0);
        if (!page) {
            return std::nullopt;
        }
        size = page->pageSizeF();
    }
    return VectorPicture(std::make_shared<const Source>(Source{kind, bytes}), size);
}

QImage VectorPicture::render(QSize pixels) const
{
    if (pixels.isEmpty()) {
        return {};
    }
    if (m_source->kind == Kind::svg) {
        QImage image(pixels, QImage::Format_RGBA8888_Premultiplied);
        if (image.isNull()) {
            return {};
        }
        image.fill(Qt::transparent);
        image.setColorSpace(QColorSpace::SRgb);
        QSvgRenderer renderer(m_source->bytes);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        renderer.render(&painter, QRectF(QPointF(0, 0), QSizeF(pixels)));
        painter.end();
        return image;
    }
    std::unique_ptr<Poppler::Document> document = Poppler::Document::loadFromData(m_source->bytes);
    if (!document) {
        return {};
    }
    document->setRenderHint(Poppler::Document::Antialiasing);
    document->setRenderHint(Poppler::Document::TextAntialiasing);
    std::unique_ptr<Poppler::Page> page = document->page(0);
    if (!page || m_pointSize.isEmpty()) {
        return {};
    }
    // Resolutions that make the page exactly the asked size, then trimmed to it against rounding.
    const double xres = 72.0 * pixels.width() / m_pointSize.width();
    const double yres = 72.0 * pixels.height() / m_pointSize.height();
    QImage rendered = page->renderToImage(xres, yres, 0, 0, pixels.width(), pixels.height());
    if (rendered.isNull()) {
        return {};
    }
    QImage image = rendered.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
    image.setColorSpace(QColorSpace::SRgb);
    return image;
}

} // namespace KestrunePlatform
