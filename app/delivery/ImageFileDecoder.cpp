#include "app/delivery/ImageFileDecoder.h"

#include "platform/codecs/HeifCodec.h"

#include <QBuffer>
#include <QFile>
#include <QImageReader>
#include <QtEndian>

#include <cmath>
#include <limits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Kestrune::ImageFileDecoder {
namespace {

Unreadable notAnImage()
{
    return {Unreadable::Kind::notAnImage,
            QStringLiteral("That file could not be read as an image. Open a PNG, JPEG, TIFF, HEIC, GIF or BMP.")};
}

Unreadable damaged()
{
    return {Unreadable::Kind::damaged,
            QStringLiteral("That file is damaged or incomplete. Open a complete copy of the image.")};
}

Unreadable noImage()
{
    return {Unreadable::Kind::noImage,
            QStringLiteral("That file holds no image Kestrune can decode. Open a PNG, JPEG, TIFF, HEIC, GIF or BMP.")};
}

Unreadable tooLarge(qint64 width, qint64 height)
{
    return {Unreadable::Kind::tooLarge,
            QStringLiteral("That image is too large for Kestrune to open (%1 by %2). Scale it down and try again.")
                .arg(width)
                .arg(height)};
}

int bitsPerChannel(QImage::Format format)
{
    switch (format) {
    case QImage::Format_RGBX64:
    case QImage::Format_RGBA64:
    case QImage::Format_RGBA64_Premultiplied:
    case QImage::Format_Grayscale16:
    case QImage::Format_RGBX16FPx4:
    case QImage::Format_RGBA16FPx4:
    case QImage::Format_RGBA16FPx4_Premultiplied:
        return 16;
    case QImage::Format_RGBX32FPx4:
    case QImage::Format_RGBA32FPx4:
    case QImage::Format_RGBA32FPx4_Premultiplied:
        return 32;
    default:
        return 8;
    }
}

// An ISO base media file whose brand names a HEIF still image.
bool isHeif(const QByteArray& head)
{
    if (head.size() < 12 || head.mid(4, 4) != "ftyp") {
        return false;
    }
    static const QList<QByteArray> brands{"heic", "heix", "heim", "heis", "hevc", "hevx", "mif1", "msf1", "heif"};
    return brands.contains(head.mid(8, 4));
}

std::expected<QImage, Unreadable> decodeHeif(const QByteArray& bytes)
{
    const std::optional<KestrunePlatform::HeifCodec::ImageInfo> info = KestrunePlatform::HeifCodec::primaryImageInfo(bytes);
    if (!info) {
        return std::unexpected(notAnImage());
    }
    if (decodedBytes(info->width, info->height, info->bitDepth) > maximumDecodedBytes) {
        return std::unexpected(tooLarge(info->width, info->height));
    }
    std::optional<QImage> image = KestrunePlatform::HeifCodec::decode(bytes, maximumDecodedBytes);
    if (!image || image->isNull()) {
        return std::unexpected(noImage());
    }
    return std::move(*image);
}

// Whether a chunk of the PNG on the device states a length beyond the bytes the device has left.
// Qt's PNG reader lifts libpng's cap on chunk sizes, and libpng allocates and clears a text,
// profile or unknown chunk whole before it reads a byte of it, so one forged length cost gigabytes
// before the read failed. No chunk holds more than the file has left, so that is checked first.
// Image data is read in pieces, so a cut-off image data chunk is left to the decoder. The device
// is back where it was afterwards.
bool pngChunkOutrunsData(QIODevice& device)
{
    static const QByteArray signature("\x89PNG\r\n\x1a\n", 8);
    if (device.isSequential() || device.peek(signature.size()) != signature) {
        return false;
    }
    const qint64 start = device.pos();
    const qint64 end = device.size();
    bool outruns = false;
    // Each step moves at least one chunk header on, so the walk ends within the file.
    for (qint64 at = start + signature.size(); at + 8 <= end && device.seek(at);) {
        const QByteArray header = device.read(8);
        if (header.size() < 8 || header.sliced(4) == "IEND") {
            break;
        }
        const qint64 next = at + 8 + qFromBigEndian<quint32>(header.constData()) + 4; // data, then CRC
        if (next > end) {
            outruns = header.sliced(4) != "IDAT";
            break;
        }
        at = next;
    }
    device.seek(start);
    return outruns;
}

// Qt's readers, turned upright by the stored orientation; the header's size and depth are checked
// before any pixel is decoded.
std::expected<QImage, Unreadable> decodeWithQt(QIODevice& device)
{
    if (pngChunkOutrunsData(device)) {
        return std::unexpected(damaged());
    }
    QImageReader reader(&device);
    reader.setAutoTransform(true);
    if (!reader.canRead()) {
        return std::unexpected(notAnImage());
    }
    const QSize size = reader.size();
    if (size.isValid()) {
        if (sizeRefusal(size.width(), size.height(), bitsPerChannel(reader.imageFormat()))) {
            return std::unexpected(tooLarge(size.width(), size.height()));
        }
    }
    // Qt's own limit matches ours, also for readers that tell no size up front.
    applyAllocationLimit();
    QImage image = reader.read();
    if (image.isNull()) {
        return std::unexpected(noImage());
    }
    return image;
}

} // namespace

qint64 decodedBytes(qint64 width, qint64 height, int bitsPerChannel)
{
    const qint64 bytesPerChannel = (static_cast<qint64>(std::max(bitsPerChannel, 1)) + 7) / 8;
    qint64 pixels = 0;
    qint64 bytes = 0;
    if (width < 0 || height < 0 || __builtin_mul_overflow(width, height, &pixels)
        || __builtin_mul_overflow(pixels, 4 * bytesPerChannel, &bytes)) {
        return std::numeric_limits<qint64>::max();
    }
    return bytes;
}

std::optional<QString> sizeRefusal(qint64 width, qint64 height, int bitsPerChannel)
{
    if (decodedBytes(width, height, bitsPerChannel) <= maximumDecodedBytes) {
        return std::nullopt;
    }
    return tooLarge(width, height).reason;
}

void applyAllocationLimit()
{
    // In MiB, rounded up, so an image of exactly maximumDecodedBytes still fits.
    QImageReader::setAllocationLimit(
        static_cast<int>(std::ceil(static_cast<double>(maximumDecodedBytes) / (1024.0 * 1024.0))));
}

std::expected<QImage, Unreadable> decode(const QString& path)
{
    // Opened without blocking, so a FIFO planted under the name cannot hold the caller, and
    // refused unless it is a regular file.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return std::unexpected(notAnImage());
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return std::unexpected(notAnImage());
    }
    QFile file;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return std::unexpected(notAnImage());
    }
    if (isHeif(file.peek(12))) {
        // No compressed file is larger than its decoded image may be.
        if (status.st_size > maximumDecodedBytes) {
            return std::unexpected(noImage());
        }
        return decodeHeif(file.readAll());
    }
    return decodeWithQt(file);
}

std::expected<QImage, Unreadable> decode(const QByteArray& bytes)
{
    if (isHeif(bytes.left(12))) {
        return decodeHeif(bytes);
    }
    QBuffer buffer;
    buffer.setData(bytes);
    if (!buffer.open(QIODevice::ReadOnly)) {
        return std::unexpected(notAnImage());
    }
    return decodeWithQt(buffer);
}

} // namespace Kestrune::ImageFileDecoder
