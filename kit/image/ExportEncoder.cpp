/*
 * Encodes an image into one of five containers, or only measures how large the result would be.
 * encode() and encodedByteCount() both run write() and differ just in the device behind it, a
 * buffer or a counter, so the size comes from a real encoding. write() turns away null images and
 * containers missing from writableContainers(), then hands over to HeifCodec, PngCodec or
 * QImageWriter.
 */
#include "kit/image/ExportEncoder.h"

#include "kit/core/Precondition.h"
#include "platform/codecs/HeifCodec.h"
#include "platform/codecs/PngCodec.h"

#include <QBuffer>
#include <QImageWriter>
#include <QIODevice>
#include <QSet>

#include <cmath>

namespace KestruneKit::ExportEncoder {
namespace {

// Qt's writers take quality on a 0-100 scale.
int writerQuality(Container container)
{
    // Rounds, because a product such as 0.29 * 100 falls just below 29 and a plain cast would drop
    // to 28. For containers without a quality, -1 asks Qt for its default.
    const auto quality = lossyQuality(container);
    return quality ? static_cast<int>(std::lround(*quality * 100.0)) : -1;
}

// The Qt image-writer format for the containers Qt's plugins write; HEIC goes through libheif.
QByteArray qtFormat(Container container)
{
    // HEIC yields an empty name, so callers must deal with HEIC before they use the result.
    switch (container) {
    case Container::png:
        return "png";
    case Container::tiff:
        return "tiff";
    case Container::jpeg:
        return "jpeg";
    case Container::webp:
        return "webp";
    case Container::heic:
        break;
    }
    return {};
}

// A device that keeps no bytes, only the extent of what was written. It is random-access
// because some writers (TIFF) seek back to patch offsets: the count is the file's final size.
class CountingDevice final : public QIODevice {
public:
    // Keeps a reference, so the counter must outlive the device.
    explicit CountingDevice(Counter& counter)
        : m_counter(counter)
    {
    }
    qint64 size() const override { return m_counter.bytes; }

protected:
    qint64 readData(char*, qint64) override { return -1; }
    qint64 writeData(const char*, qint64 length) override
    {
        // pos() is still the position before this write. After 100 bytes from 0, a patch of 4
        // bytes at offset 4 ends at 8, and the count stays 100.
        m_counter.bytes = std::max(m_counter.bytes, checkedAdd(pos(), length));
        return length;
    }

private:
    Counter& m_counter;
};

bool isWritable(Container container)
{
    const auto& writable = writableContainers();
    return std::find(writable.begin(), writable.end(), container) != writable.end();
}

// Writes the image to the device in the container's format with the container's quality.
bool write(const QImage& image, Container container, QIODevice& device)
{
    if (image.isNull() || !isWritable(container)) {
        return false;
    }
    // A short write counts as failure, so an encoder cannot report success for a truncated file.
    const auto toDevice = [&device](const char* data, std::size_t size) {
        return device.write(data, static_cast<qint64>(size)) == static_cast<qint64>(size);
    };
    if (container == Container::heic) {
        return KestrunePlatform::HeifCodec::encode(image, writerQuality(container), toDevice);
    }
    // An image that PngCodec declines falls through to Qt's PNG writer below.
    if (container == Container::png && KestrunePlatform::PngCodec::canEncode(image)) {
        return KestrunePlatform::PngCodec::encode(image, toDevice);
    }
    QImageWriter writer(&device, qtFormat(container));
    writer.setQuality(writerQuality(container));
    return writer.write(image);
}

} // namespace

QString typeIdentifier(Container container)
{
    switch (container) {
    case Container::png:
        return QStringLiteral("public.png");
    case Container::tiff:
        return QStringLiteral("public.tiff");
    case Container::jpeg:
        return QStringLiteral("public.jpeg");
    case Container::heic:
        return QStringLiteral("public.heic");
    case Container::webp:
        return QStringLiteral("org.webmproject.webp");
    }
    return {};
}

// JPEG is the one container whose raw value, "jpeg", is not the extension written.
QString fileExtension(Container container)
{
    return container == Container::jpeg ? QStringLiteral("jpg") : rawValue(container);
}

QStringList fileExtensions(Container container)
{
    switch (container) {
    case Container::jpeg:
        return {QStringLiteral("jpg"), QStringLiteral("jpeg")};
    case Container::tiff:
        return {QStringLiteral("tiff"), QStringLiteral("tif")};
    case Container::png:
    case Container::heic:
    case Container::webp:
        break;
    }
    return {fileExtension(container)};
}

QString displayName(Container container)
{
    switch (container) {
    case Container::png:
        return QStringLiteral("PNG");
    case Container::tiff:
        return QStringLiteral("TIFF");
    case Container::jpeg:
        return QStringLiteral("JPEG");
    case Container::heic:
        return QStringLiteral("HEIC");
    case Container::webp:
        return QStringLiteral("WebP");
    }
    return {};
}

// An absent value is what makes writerQuality() fall back to -1; 0.9 becomes 90 there.
std::optional<double> lossyQuality(Container container)
{
    switch (container) {
    case Container::jpeg:
    case Container::heic:
    case Container::webp:
        return 0.9;
    case Container::png:
    case Container::tiff:
        break;
    }
    return std::nullopt;
}

std::optional<QByteArray> encode(const QImage& image, Container container)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    // If writing fails midway, the bytes collected so far are discarded with the local array.
    if (!buffer.open(QIODevice::WriteOnly) || !write(image, container, buffer)) {
        return std::nullopt;
    }
    buffer.close();
    return bytes;
}

std::optional<qint64> encodedByteCount(const QImage& image, Container container)
{
    // Declared before the device that refers to it, so it is destroyed after it.
    Counter counter;
    CountingDevice device(counter);
    if (!device.open(QIODevice::WriteOnly) || !write(image, container, device)) {
        return std::nullopt;
    }
    return counter.bytes;
}

// Covers half and full floats, each with ignored, straight and premultiplied alpha. Any other
// format, including that of a null image, gives false.
bool isFloatingPoint(const QImage& image)
{
    switch (image.format()) {
    case QImage::Format_RGBX16FPx4:
    case QImage::Format_RGBA16FPx4:
    case QImage::Format_RGBA16FPx4_Premultiplied:
    case QImage::Format_RGBX32FPx4:
    case QImage::Format_RGBA32FPx4:
    case QImage::Format_RGBA32FPx4_Premultiplied:
        return true;
    default:
        return false;
    }
}

std::vector<Container> writableAmong(const QList<QByteArray>& qtWriterFormats, bool canEncodeHeic)
{
    QSet<QByteArray> formats;
    for (const QByteArray& format : qtWriterFormats) {
        // The set lookup is case-sensitive and qtFormat() is lower case, so names are folded
        // first.
        formats.insert(format.toLower());
    }
    std::vector<Container> result;
    for (const Container container : allCases<Container>()) {
        // HEIC is decided by the flag alone and never looked up by its empty name. Formats "PNG"
        // and "jpeg" with the flag set give png, jpeg, heic.
        if (container == Container::heic ? canEncodeHeic : formats.contains(qtFormat(container))) {
            result.push_back(container);
        }
    }
    return result;
}

const std::vector<Container>& writableContainers()
{
    // Initialised on the first call, which C++ makes thread-safe. Later calls return the same
    // list, so the reference stays valid, but a change in the available writers is not noticed.
    static const std::vector<Container> containers =
        writableAmong(QImageWriter::supportedImageFormats(), KestrunePlatform::HeifCodec::canEncode());
    return containers;
}

} // namespace KestruneKit::ExportEncoder
