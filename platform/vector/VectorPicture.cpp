#include "platform/vector/VectorPicture.h"

#include <QColorSpace>
#include <QPainter>
#include <QSvgRenderer>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <poppler-qt6.h>
#include <zlib.h>

#include <algorithm>

#include <algorithm>
#include <cstring>

namespace KestrunePlatform {

struct VectorPicture::Source {
    Kind kind;
    QByteArray bytes;
};

namespace {

// An SVG document (gzip-compressed or not) as plain text; none when it does not inflate, or
// inflates past a size no picture needs.
std::optional<QByteArray> plainSvg(const QByteArray& bytes)
{
    if (!bytes.startsWith("\x1f\x8b")) {
        return bytes;
    }
    constexpr qsizetype largest = qsizetype(64) << 20;
    z_stream stream{};
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) {
        return std::nullopt;
    }
    QByteArray plain;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.constData()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    int status = Z_OK;
    while (status == Z_OK) {
        if (plain.size() - qsizetype(stream.total_out) < 65536) {
            if (plain.size() >= largest) {
                break;
            }
            plain.resize(std::min(largest, std::max<qsizetype>(plain.size() * 2, 65536)));
        }
        stream.next_out = reinterpret_cast<Bytef*>(plain.data()) + stream.total_out;
        stream.avail_out = static_cast<uInt>(plain.size() - qsizetype(stream.total_out));
        status = inflate(&stream, Z_NO_FLUSH);
    }
    plain.resize(qsizetype(stream.total_out));
    inflateEnd(&stream);
    if (status != Z_STREAM_END) {
        return std::nullopt;
    }
    return plain;
}

// The part of a qualified name after its prefix.
QStringView localName(QStringView qualified)
{
    return qualified.sliced(qualified.lastIndexOf(QLatin1Char(':')) + 1);
}

bool isHref(const QXmlStreamAttribute& attribute)
{
    return localName(attribute.qualifiedName()).compare(QLatin1String("href"), Qt::CaseInsensitive) == 0;
}

// Whether an image's reference is an image held in the reference itself, read as QtSvg reads it
// (trimmed, the base64 after the last "base64,"), and a raster image that loads nothing else: an
// SVG inside it would be drawn by QtSvg's image plug-in, which loads the files it names.
bool isEmbeddedRaster(QStringView reference)
{
    const QStringView trimmed = reference.trimmed();
    const qsizetype base64 = trimmed.lastIndexOf(QLatin1String("base64,"));
    if (!trimmed.startsWith(QLatin1String("data:")) || base64 < 0) {
        return false;
    }
    const QByteArray payload = QByteArray::fromBase64(trimmed.sliced(base64 + 7).toLatin1());
    const bool webp = payload.startsWith("RIFF") && payload.mid(8, 4) == "WEBP";
    return payload.startsWith("\x89PNG\r\n\x1a\n") || payload.startsWith("\xFF\xD8\xFF")
           || payload.startsWith("GIF87a") || payload.startsWith("GIF89a") || payload.startsWith("BM") || webp;
}

// The document written out again with nothing that reaches outside its own bytes, parsed by the
// same XML reader QtSvg uses, so that what is judged is what QtSvg will see: entities are expanded
// in the text written out and their declarations dropped; an image element (of any prefix or
// letter case) is kept only when every reference it has is an embedded raster image; other
// elements keep only references within the document ("#id"); processing instructions (a style
// sheet read from a file) and comments are dropped. None when the document is not well-formed XML.
std::optional<QByteArray> selfContained(const QByteArray& document)
{
    QXmlStreamReader reader(document);
    // Names are written back exactly as the document spells them, prefixes and xmlns attributes
    // included, so QtSvg's own namespace reading of the result matches the original's.
    reader.setNamespaceProcessing(false);
    QByteArray written;
    QXmlStreamWriter writer(&written);
    int skipped = 0; // the depth inside a dropped element
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::StartElement: {
            if (skipped > 0) {
                ++skipped;
                break;
            }
            const QXmlStreamAttributes attributes = reader.attributes();
            if (localName(reader.qualifiedName()).compare(QLatin1String("image"), Qt::CaseInsensitive) == 0) {
                const bool referenced = std::any_of(attributes.begin(), attributes.end(), isHref);
                const bool embedded = std::all_of(attributes.begin(), attributes.end(), [](const QXmlStreamAttribute& a) {
                    return !isHref(a) || isEmbeddedRaster(a.value());
                });
                if (!referenced || !embedded) {
                    skipped = 1;
                    break;
                }
            }
            writer.writeStartElement(reader.qualifiedName().toString());
            for (const QXmlStreamAttribute& attribute : attributes) {
                if (isHref(attribute) && !attribute.value().trimmed().startsWith(QLatin1Char('#'))
                    && !isEmbeddedRaster(attribute.value())) {
                    continue;
                }
                writer.writeAttribute(attribute.qualifiedName().toString(), attribute.value().toString());
            }
            break;
        }
        case QXmlStreamReader::EndElement:
            if (skipped > 0) {
                --skipped;
            } else {
                writer.writeEndElement();
            }
            break;
        case QXmlStreamReader::Characters:
            if (skipped == 0) {
                writer.writeCharacters(reader.text().toString());
            }
            break;
        default:
            break;
        }
    }
    if (reader.hasError()) {
        return std::nullopt;
    }
    writer.writeEndDocument();
    return written;
}

} // namespace

VectorPicture::VectorPicture(std::shared_ptr<const Source> source, QSizeF pointSize)
    : m_source(std::move(source))
    , m_pointSize(pointSize)
{
}

std::optional<VectorPicture> VectorPicture::read(Kind kind, const QByteArray& bytes)
{
    QSizeF size;
    QByteArray kept = bytes;
    if (kind == Kind::svg) {
        // What is drawn later is this rewritten document, never the bytes as they came.
        const std::optional<QByteArray> plain = plainSvg(bytes);
        std::optional<QByteArray> contained = plain ? selfContained(*plain) : std::nullopt;
        if (!contained) {
            return std::nullopt;
        }
        kept = std::move(*contained);
        QSvgRenderer renderer(kept);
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
    return VectorPicture(std::make_shared<const Source>(Source{kind, std::move(kept)}), size);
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
