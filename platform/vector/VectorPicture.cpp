#include "platform/vector/VectorPicture.h"

#include <QColorSpace>
#include <QPainter>
#include <QSvgRenderer>

#include <poppler-qt6.h>

#include <algorithm>
#include <cstring>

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
    QImage image(pixels, QImage::Format_RGBA8888_Premultiplied);
    if (image.isNull() || !renderInto(image)) {
        return {};
    }
    return image;
}

bool VectorPicture::renderInto(QImage& target) const
{
    if (target.isNull() || target.format() != QImage::Format_RGBA8888_Premultiplied) {
        return false;
    }
    const QSize pixels = target.size();
    target.setColorSpace(QColorSpace::SRgb);
    if (m_source->kind == Kind::svg) {
        target.fill(Qt::transparent);
        QSvgRenderer renderer(m_source->bytes);
        QPainter painter(&target);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        renderer.render(&painter, QRectF(QPointF(0, 0), QSizeF(pixels)));
        painter.end();
        return true;
    }
    std::unique_ptr<Poppler::Document> document = Poppler::Document::loadFromData(m_source->bytes);
    if (!document) {
        return false;
    }
    document->setRenderHint(Poppler::Document::Antialiasing);
    document->setRenderHint(Poppler::Document::TextAntialiasing);
    std::unique_ptr<Poppler::Page> page = document->page(0);
    if (!page || m_pointSize.isEmpty()) {
        return false;
    }
    // Resolutions that make the page exactly the asked size, drawn in bands of about 64 MB so
    // the page is never held twice at full size.
    const double xres = 72.0 * pixels.width() / m_pointSize.width();
    const double yres = 72.0 * pixels.height() / m_pointSize.height();
    const int bandRows = std::max(1, static_cast<int>((64LL << 20) / (4LL * pixels.width())));
    for (int top = 0; top < pixels.height(); top += bandRows) {
        const int rows = std::min(bandRows, pixels.height() - top);
        QImage band = page->renderToImage(xres, yres, 0, top, pixels.width(), rows);
        if (band.isNull() || band.width() < pixels.width() || band.height() < rows) {
            return false;
        }
        band = std::move(band).convertToFormat(QImage::Format_RGBA8888_Premultiplied);
        const auto lineBytes = static_cast<std::size_t>(pixels.width()) * 4;
        for (int row = 0; row < rows; ++row) {
            std::memcpy(target.scanLine(top + row), band.constScanLine(row), lineBytes);
        }
    }
    return true;
}

} // namespace KestrunePlatform
