#include "app/delivery/ImageFileDecoder.h"

#include "platform/codecs/HeifCodec.h"
#include "platform/codecs/JpegCodec.h"
#include "platform/vector/VectorPicture.h"

#include <QBuffer>
#include <QFile>
#include <QImageReader>
#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>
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

Unreadable notRegular()
{
    return {Unreadable::Kind::notRegular,
            QStringLiteral("That file is not a regular file. Open a PNG, JPEG, TIFF, HEIC, GIF or BMP.")};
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

} // namespace

Unreadable tooLargeRefusal(qint64 width, qint64 height)
{
    return {Unreadable::Kind::tooLarge,
            QStringLiteral("That image is too large for Kestrune to open (%1 by %2). Scale it down and try again.")
                .arg(width)
                .arg(height)};
}

namespace {

Unreadable tooLarge(qint64 width, qint64 height)
{
    return tooLargeRefusal(width, height);
}

StatedListener& statedListener()
{
    static StatedListener listener;
    return listener;
}

// `drawn`: the size of a vector picture's drawing, which its file states as large as it likes.
void stated(qint64 bytes, bool drawn = false)
{
    if (statedListener()) {
        statedListener()(bytes, drawn);
    }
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
    // The size named is that of the largest image decoding would make, which a grid's data may
    // put far above what the header states. The limit holds for all libheif takes on the way.
    if (info->workingBytes() > maximumDecodedBytes) {
        const bool header = decodedBytes(info->width, info->height, info->bitDepth) >= decodedBytes(info->decodeWidth, info->decodeHeight, info->bitDepth);
        return std::unexpected(header ? tooLarge(info->width, info->height) : tooLarge(info->decodeWidth, info->decodeHeight));
    }
    for (const QSize size : {QSize(info->width, info->height), QSize(info->decodeWidth, info->decodeHeight)}) {
        if (size.width() > maximumSide || size.height() > maximumSide) {
            return std::unexpected(tooLarge(size.width(), size.height()));
        }
    }
    if (!info->holdsTogether) {
        return std::unexpected(damaged());
    }
    stated(info->workingBytes());
    std::optional<QImage> image = KestrunePlatform::HeifCodec::decode(bytes, maximumDecodedBytes);
    if (!image || image->isNull()) {
        return std::unexpected(noImage());
    }
    return std::move(*image);
}

PixelAllocator& pixelAllocator()
{
    static PixelAllocator allocator;
    return allocator;
}

// Reads a device front to back in blocks, so a file of any size is walked in constant memory.
class ByteStream {
public:
    explicit ByteStream(QIODevice& device)
        : m_device(device)
    {
    }
    // The next byte, or -1 at the end of the data.
    int next()
    {
        if (m_at == m_end && !refill()) {
            return -1;
        }
        return static_cast<unsigned char>(m_buffer[m_at++]);
    }
    // False when the data ends first.
    bool skip(qint64 count)
    {
        while (count > 0) {
            if (m_at == m_end && !refill()) {
                return false;
            }
            const qint64 step = std::min<qint64>(count, m_end - m_at);
            m_at += static_cast<int>(step);
            count -= step;
        }
        return true;
    }
    // How many bytes have been taken from the device's start.
    qint64 taken() const { return m_read - (m_end - m_at); }
    std::optional<quint32> bigEndian(int bytes)
    {
        quint32 value = 0;
        for (int i = 0; i < bytes; ++i) {
            const int byte = next();
            if (byte < 0) {
                return std::nullopt;
            }
            value = (value << 8) | static_cast<quint32>(byte);
        }
        return value;
    }

private:
    bool refill()
    {
        const qint64 got = m_device.read(m_buffer, sizeof m_buffer);
        m_at = 0;
        m_end = got > 0 ? static_cast<int>(got) : 0;
        m_read += m_end;
        return m_end > 0;
    }
    QIODevice& m_device;
    char m_buffer[65536];
    int m_at = 0;
    int m_end = 0;
    qint64 m_read = 0;
};

// A JPEG is whole when its markers, walked through every scan's coded data, reach the end of
// image. A decoder that runs out of data pads the rest grey and says nothing, so this is the only
// place the loss shows.
bool jpegIsWhole(ByteStream& stream)
{
    if (!stream.skip(2)) { // start of image
        return false;
    }
    int marker = -1;
    for (;;) {
        if (marker < 0) {
            if (stream.next() != 0xFF) {
                return false;
            }
            do {
                marker = stream.next();
            } while (marker == 0xFF);
        }
        if (marker < 0) {
            return false;
        }
        const int current = std::exchange(marker, -1);
        if (current == 0xD9) { // end of image
            return true;
        }
        if ((current >= 0xD0 && current <= 0xD7) || current == 0x01) { // markers without a length
            continue;
        }
        const std::optional<quint32> length = stream.bigEndian(2);
        if (!length || *length < 2 || !stream.skip(*length - 2)) {
            return false;
        }
        if (current != 0xDA) { // not a start of scan
            continue;
        }
        // Coded data runs until a marker that is neither a stuffed zero nor a restart.
        for (;;) {
            int byte = stream.next();
            if (byte < 0) {
                return false;
            }
            if (byte != 0xFF) {
                continue;
            }
            do {
                byte = stream.next();
            } while (byte == 0xFF);
            if (byte < 0) {
                return false;
            }
            if (byte != 0x00 && !(byte >= 0xD0 && byte <= 0xD7)) {
                marker = byte;
                break;
            }
        }
    }
}

// Skips a run of GIF data sub-blocks through the empty one that ends it; false when the data ends
// first.
bool skipGifSubBlocks(ByteStream& stream)
{
    for (;;) {
        const int size = stream.next();
        if (size <= 0) {
            return size == 0;
        }
        if (!stream.skip(size)) {
            return false;
        }
    }
}

// A GIF is whole when its blocks, walked by their sizes, reach the end of the first image's data,
// the one image read. Qt's reader makes the whole screen the header states before it reads a
// pixel and leaves blank what the data does not reach, so 26 bytes cut from a GIF cost a gigabyte.
// Later frames and the trailer are not asked for: many writers leave the trailer out.
bool gifIsWhole(ByteStream& stream)
{
    if (!stream.skip(10)) { // signature, version and screen size
        return false;
    }
    const int screen = stream.next();
    if (screen < 0 || !stream.skip(2)) { // background colour and aspect
        return false;
    }
    if ((screen & 0x80) != 0 && !stream.skip(3 << ((screen & 7) + 1))) { // global colour table
        return false;
    }
    for (;;) {
        const int block = stream.next();
        if (block == 0x21) { // extension: its label, then its sub-blocks
            if (stream.next() < 0 || !skipGifSubBlocks(stream)) {
                return false;
            }
        } else if (block == 0x2C) { // image: its place and size, flags, local colour table, data
            if (!stream.skip(8)) {
                return false;
            }
            const int image = stream.next();
            if (image < 0 || ((image & 0x80) != 0 && !stream.skip(3 << ((image & 7) + 1)))) {
                return false;
            }
            return stream.next() >= 0 && skipGifSubBlocks(stream); // the code size, then the data
        } else {
            return false; // the trailer or anything else before an image: no image to read
        }
    }
}

// Whether a JPEG or GIF on the device ends before its image does; other formats are left to their
// readers (a PNG is walked by walkPngChunks). For a whole JPEG, `jpegBytes` is set to its bytes
// through the end of image, which is all its decoder is given. The device is back at its start
// afterwards.
bool endsEarly(QIODevice& device, std::optional<qint64>& jpegBytes)
{
    const QByteArray head = device.peek(8);
    const bool jpeg = head.startsWith("\xFF\xD8\xFF");
    const bool gif = head.startsWith("GIF87a") || head.startsWith("GIF89a");
    if (!jpeg && !gif) {
        return false;
    }
    ByteStream stream(device);
    const bool whole = jpeg ? jpegIsWhole(stream) : gifIsWhole(stream);
    if (jpeg && whole) {
        jpegBytes = stream.taken();
    }
    device.seek(0);
    return !whole;
}

const QByteArray pngSignature("\x89PNG\r\n\x1a\n", 8);

// How a PNG's chunks, walked by their lengths from the signature, end.
enum class PngChunks {
    notPng,     // no PNG signature, or a device that cannot seek
    whole,      // they reach the end chunk
    cutShort,   // the data ends first, or inside the image data
    outrunData, // a chunk other than image data states more than the file has left
    malformed,  // a chunk type that is not four ASCII letters, or a length over 2^31 - 1
};

// One walk over a PNG's chunks that reads their headers only and seeks over their data, so a file
// of any size costs one read per 64 KiB of chunk headers. Qt's PNG reader lifts libpng's cap on
// chunk sizes, and libpng allocates and clears a text, profile or unknown chunk whole before it
// reads a byte of it, so one forged length cost gigabytes before the read failed: no chunk may
// hold more than the file has left. Image data is read in pieces, so a cut-off image data chunk is
// only a file cut short. libpng refuses a chunk type of anything but letters; without that rule a
// gigabyte of zeros after the header was walked twelve bytes at a time. The PNG is the device's
// bytes from `from` to `until` (its end by default: a PNG inside another file is walked within its
// own bytes). The device is back at its start afterwards.
PngChunks walkPngChunks(QIODevice& device, qint64 from = 0, std::optional<qint64> until = std::nullopt)
{
    if (device.isSequential() || !device.seek(from) || device.read(pngSignature.size()) != pngSignature) {
        device.seek(0);
        return PngChunks::notPng;
    }
    const qint64 end = std::min(device.size(), until.value_or(device.size()));
    std::vector<char> window(65536);
    qint64 windowAt = 0;
    qint64 windowSize = 0;
    PngChunks result = PngChunks::cutShort;
    for (qint64 at = from + pngSignature.size(); at + 8 <= end;) {
        if (at < windowAt || at + 8 > windowAt + windowSize) {
            if (!device.seek(at)) {
                break;
            }
            windowAt = at;
            windowSize = device.read(window.data(), qint64(window.size()));
            if (windowSize < 8) {
                break;
            }
        }
        const char* header = window.data() + (at - windowAt);
        const quint32 length = qFromBigEndian<quint32>(header);
        const QByteArrayView type(header + 4, 4);
        const bool letters = std::all_of(type.begin(), type.end(), [](char c) {
            return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        });
        if (!letters || length > 0x7fffffffU) {
            result = PngChunks::malformed;
            break;
        }
        if (type == "IEND") {
            result = PngChunks::whole;
            break;
        }
        const qint64 next = at + 8 + qint64(length) + 4; // data, then CRC
        if (next > end) {
            result = type == "IDAT" ? PngChunks::cutShort : PngChunks::outrunData;
            break;
        }
        at = next;
    }
    device.seek(0);
    return result;
}

// An icon or cursor file judged by the images its entries embed, each by its own header (a PNG's,
// or a bitmap's), before any is decoded: Qt's reader decodes an embedded PNG whole at the size the
// PNG states, whatever the directory says. An entry whose image is not the size the directory
// gives it (0 there stands for 256 or more) is damaged. The device is back at its start afterwards.
std::optional<Unreadable> iconRefusal(QIODevice& device)
{
    const auto refusal = [&]() -> std::optional<Unreadable> {
        const QByteArray header = device.read(6);
        if (header.size() < 6) {
            return damaged();
        }
        const int count = qFromLittleEndian<quint16>(header.constData() + 4);
        const QByteArray entries = device.read(qint64(count) * 16);
        if (entries.size() < qsizetype(count) * 16) {
            return damaged();
        }
        for (int i = 0; i < count; ++i) {
            const char* entry = entries.constData() + qsizetype(i) * 16;
            const qint64 listedWidth = uchar(entry[0]) == 0 ? 256 : uchar(entry[0]);
            const qint64 listedHeight = uchar(entry[1]) == 0 ? 256 : uchar(entry[1]);
            const qint64 offset = qFromLittleEndian<quint32>(entry + 12);
            if (!device.seek(offset)) {
                return damaged();
            }
            const QByteArray image = device.read(24);
            qint64 width = 0;
            qint64 height = 0;
            if (image.startsWith(pngSignature) && image.size() >= 24) {
                width = qFromBigEndian<quint32>(image.constData() + 16);
                height = qFromBigEndian<quint32>(image.constData() + 20);
            } else if (image.size() >= 12) {
                // A bitmap's height counts its colour rows and its mask's.
                width = std::abs(qint64(qFromLittleEndian<qint32>(image.constData() + 4)));
                height = (std::abs(qint64(qFromLittleEndian<qint32>(image.constData() + 8))) + 1) / 2;
            } else {
                return damaged();
            }
            if (sizeRefusal(width, height, 8)) {
                return tooLarge(width, height);
            }
            const auto fits = [](qint64 listed, qint64 actual) { return listed == 256 ? actual >= 256 : actual == listed; };
            if (!fits(listedWidth, width) || !fits(listedHeight, height)) {
                return damaged();
            }
            // Qt hands an embedded PNG to the same PNG reader as a file: its chunks are held to its
            // own bytes as a file's are to the file's.
            if (image.startsWith(pngSignature)
                && walkPngChunks(device, offset, offset + qFromLittleEndian<quint32>(entry + 8)) != PngChunks::whole) {
                return damaged();
            }
        }
        return std::nullopt;
    }();
    device.seek(0);
    return refusal;
}

// An Apple icon file judged by the PNGs its entries hold, as an icon file's are: Qt hands each to
// its PNG reader whole, so each is held to the size limit and its chunks to its own bytes. Other
// entries are left to the reader. The device is back at its start afterwards.
std::optional<Unreadable> icnsRefusal(QIODevice& device)
{
    constexpr qint64 entryHead = 8; // type and length, the length counting these eight bytes
    const auto refusal = [&]() -> std::optional<Unreadable> {
        const QByteArray header = device.read(8);
        if (header.size() < 8) {
            return damaged();
        }
        const qint64 end = std::min<qint64>(device.size(), qFromBigEndian<quint32>(header.constData() + 4));
        for (qint64 at = 8; at + entryHead <= end;) {
            if (!device.seek(at)) {
                return damaged();
            }
            const QByteArray entry = device.read(entryHead + 24);
            const qint64 length = entry.size() >= entryHead ? qFromBigEndian<quint32>(entry.constData() + 4) : 0;
            if (length < entryHead) {
                return damaged();
            }
            const QByteArray image = entry.mid(entryHead);
            if (image.startsWith(pngSignature) && image.size() >= 24) {
                const qint64 width = qFromBigEndian<quint32>(image.constData() + 16);
                const qint64 height = qFromBigEndian<quint32>(image.constData() + 20);
                if (sizeRefusal(width, height, 8)) {
                    return tooLarge(width, height);
                }
                if (walkPngChunks(device, at + entryHead, at + length) != PngChunks::whole) {
                    return damaged();
                }
            }
            at += length;
        }
        return std::nullopt;
    }();
    device.seek(0);
    return refusal;
}

// The canvas an animated WebP states in its extended header, or none for a still one.
std::optional<QSize> webpCanvas(QIODevice& device)
{
    device.seek(0);
    const QByteArray head = device.peek(30);
    constexpr char animation = 0x02;
    if (head.size() < 30 || !head.startsWith("RIFF") || head.mid(8, 8) != "WEBPVP8X" || (head.at(20) & animation) == 0) {
        return std::nullopt;
    }
    const auto side = [&](int at) {
        return 1 + int(uchar(head.at(at))) + (int(uchar(head.at(at + 1))) << 8) + (int(uchar(head.at(at + 2))) << 16);
    };
    return QSize(side(24), side(27));
}

// The frame an MNG's header states, which its reader composes every layer on.
std::optional<QSize> mngFrame(QIODevice& device)
{
    device.seek(0);
    const QByteArray head = device.peek(24);
    if (head.size() < 24 || head.mid(12, 4) != "MHDR") {
        return std::nullopt;
    }
    const quint32 width = qFromBigEndian<quint32>(head.constData() + 16);
    const quint32 height = qFromBigEndian<quint32>(head.constData() + 20);
    if (width > quint32(std::numeric_limits<int>::max()) || height > quint32(std::numeric_limits<int>::max())) {
        return QSize(std::numeric_limits<int>::max(), std::numeric_limits<int>::max());
    }
    return QSize(int(width), int(height));
}

// Whether an X bitmap holds the hexadecimal bytes its stated size needs: Qt's reader makes the
// whole bitmap first and leaves blank what the text does not reach, so six bytes of "#define"
// could make gigabytes once handed over. Each byte of pixels is written "0x" and at least one digit.
bool xbmHoldsItsSize(QIODevice& device, QSize size)
{
    const qint64 lineBytes = (qint64(size.width()) + 7) / 8;
    return device.size() / 3 >= lineBytes * size.height();
}

// A JPEG decoded by libjpeg directly, so that coded data running out is damage rather than grey
// padding, and turned upright as Qt's reader turns it (mirror and flip first, then a quarter
// turn) while it is decoded, straight into the caller's pixels where it gives some.
std::expected<QImage, Unreadable> decodeJpeg(QIODevice& device, qint64 bytes, QImageIOHandler::Transformations upright,
                                             std::optional<QSize> box)
{
    device.seek(0);
    const int side = box ? std::max(box->width(), box->height()) : 0;
    const KestrunePlatform::JpegCodec::Upright turn{upright.testFlag(QImageIOHandler::TransformationMirror),
                                                    upright.testFlag(QImageIOHandler::TransformationFlip),
                                                    upright.testFlag(QImageIOHandler::TransformationRotate90)};
    // The coded bytes are not copied where they are at hand already: a file's are mapped (pages
    // of the file, not this process's own memory, which a large photo's would fill beside the
    // pixels and a progressive one's coefficients), a buffer's are its own.
    QByteArray coded;
    auto* file = qobject_cast<QFile*>(&device);
    uchar* mapped = file && bytes > 0 ? file->map(0, bytes) : nullptr;
    if (mapped) {
        coded = QByteArray::fromRawData(reinterpret_cast<const char*>(mapped), bytes);
    } else if (auto* buffer = qobject_cast<QBuffer*>(&device)) {
        coded = QByteArray::fromRawData(buffer->data().constData(), std::min(bytes, qint64(buffer->data().size())));
    } else {
        coded = device.read(bytes);
    }
    std::expected<QImage, KestrunePlatform::JpegCodec::Failure> decoded = KestrunePlatform::JpegCodec::decode(
        coded, box ? QSize(side, side) : QSize(), box ? KestrunePlatform::JpegCodec::Allocator() : pixelAllocator(), turn);
    coded.clear();
    if (mapped) {
        file->unmap(mapped);
    }
    if (!decoded) {
        return std::unexpected(decoded.error() == KestrunePlatform::JpegCodec::Failure::damaged ? damaged() : noImage());
    }
    return std::move(*decoded);
}

// Qt's readers, turned upright by the stored orientation; the header's size and depth are checked
// before any pixel is decoded.
std::expected<QImage, Unreadable> decodeWithQt(QIODevice& device, std::optional<QSize> box)
{
    // Before any reader looks at the header: reading the size alone would allocate a forged chunk.
    const PngChunks png = walkPngChunks(device);
    if (png == PngChunks::outrunData || png == PngChunks::malformed) {
        return std::unexpected(damaged());
    }
    std::optional<qint64> jpegBytes;
    const bool incomplete = png == PngChunks::cutShort || endsEarly(device, jpegBytes);
    // Qt's own limit matches ours before any reader looks at the file: some (the X bitmap's) test
    // it already when asked whether they can read it, so an answer would depend on whether an
    // earlier decode had set it.
    applyAllocationLimit();
    QImageReader reader(&device);
    reader.setAutoTransform(true);
    if (!reader.canRead()) {
        return std::unexpected(notAnImage());
    }
    // Asked once: the reader asks its handler again each time, which answers from wherever the
    // device now is, and reading the size may have moved it to the end.
    const QByteArray format = reader.format();
    if (format == "svg" || format == "svgz") {
        // Judged and drawn as vector pictures on the clipboard are, not by the size it states.
        device.seek(0);
        using KestrunePlatform::VectorPicture;
        const std::optional<VectorPicture> picture = VectorPicture::read(VectorPicture::Kind::svg, device.readAll());
        // A picture wanted within a box (a thumbnail) is drawn at the box's size, not whole first.
        const auto render = [&](QSize pixels) {
            if (box && (pixels.width() > box->width() || pixels.height() > box->height())) {
                pixels = pixels.scaled(*box, Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
            }
            return picture->render(pixels);
        };
        std::optional<QImage> drawn = picture ? drawVector(picture->pointSize(), render) : std::nullopt;
        if (!drawn) {
            return std::unexpected(noImage());
        }
        if (box && (drawn->width() > box->width() || drawn->height() > box->height())) {
            return drawn->scaled(*box, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        }
        return std::move(*drawn);
    }
    if (format == "ico" || format == "cur") {
        device.seek(0);
        if (std::optional<Unreadable> refusal = iconRefusal(device)) {
            return std::unexpected(std::move(*refusal));
        }
    }
    if (format == "icns") {
        device.seek(0);
        if (std::optional<Unreadable> refusal = icnsRefusal(device)) {
            return std::unexpected(std::move(*refusal));
        }
    }
    const QSize size = reader.size();
    if (size.isValid()) {
        if (sizeRefusal(size.width(), size.height(), bitsPerChannel(reader.imageFormat()))) {
            return std::unexpected(tooLarge(size.width(), size.height()));
        }
    }
    // Readers of animations compose each frame on a canvas of their own, held beside the image
    // handed back: the canvas counts twice against the limit, before any frame is decoded. (Qt's
    // GIF reader draws on the image it hands back, whose size is the one checked above.)
    std::optional<QSize> canvas = format == "webp" ? webpCanvas(device) : format == "mng" ? mngFrame(device) : std::nullopt;
    if (canvas
        && (decodedBytes(canvas->width(), canvas->height(), 8) > maximumDecodedBytes / 2
            || sizeRefusal(canvas->width(), canvas->height(), 8))) {
        return std::unexpected(tooLarge(canvas->width(), canvas->height()));
    }
    if (format == "xbm" && size.isValid() && !xbmHoldsItsSize(device, size)) {
        return std::unexpected(damaged());
    }
    if (incomplete) {
        return std::unexpected(damaged());
    }
    // An empty size states nothing (and reads as nonsense on the other side).
    if (!size.isEmpty()) {
        stated(decodedBytes(size.width(), size.height(), bitsPerChannel(reader.imageFormat())));
    }
    if (format == "jpeg") {
        return decodeJpeg(device, jpegBytes.value_or(device.size()), reader.transformation(), box);
    }
    if (box && size.isValid() && (size.width() > box->width() || size.height() > box->height())) {
        reader.setScaledSize(size.scaled(*box, Qt::KeepAspectRatio).expandedTo(QSize(1, 1)));
    }
    // Straight into the caller's pixels where it gives some; Qt's readers decode into an image of
    // the size and format they would make themselves, and allocate their own otherwise.
    QImage image;
    if (pixelAllocator() && !box && size.isValid()) {
        image = pixelAllocator()(size, reader.imageFormat());
    }
    if (!reader.read(&image) || image.isNull()) {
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
    if (width <= maximumSide && height <= maximumSide && decodedBytes(width, height, bitsPerChannel) <= maximumDecodedBytes) {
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

namespace {

// Twice the picture's size in points, then half the previous scale each time: every pixel size
// whose pixels fit the limit is handed to `draw` in turn until it answers true.
void forEachVectorSize(QSizeF points, const std::function<bool(QSize)>& draw)
{
    if (!std::isfinite(points.width()) || !std::isfinite(points.height()) || points.width() < 1
        || points.height() < 1) {
        return;
    }
    // Kept in double until the size is known to fit, so a huge picture cannot overflow a count.
    for (double scale = 2;; scale /= 2) {
        const double width = std::round(points.width() * scale);
        const double height = std::round(points.height() * scale);
        if (!(width >= 1 && height >= 1)) {
            return;
        }
        if (width * height * 4 <= static_cast<double>(maximumDecodedBytes) && width <= maximumSide
            && height <= maximumSide) {
            stated(static_cast<qint64>(width * height * 4), true);
            if (draw(QSize(static_cast<int>(width), static_cast<int>(height)))) {
                return;
            }
        }
    }
}

} // namespace

std::optional<QSize> vectorPixelSize(QSizeF points)
{
    std::optional<QSize> first;
    forEachVectorSize(points, [&](QSize pixels) {
        first = pixels;
        return true;
    });
    return first;
}

std::optional<QImage> drawVector(QSizeF points, const std::function<QImage(QSize)>& render)
{
    std::optional<QImage> drawn;
    forEachVectorSize(points, [&](QSize pixels) {
        QImage image = render(pixels);
        if (image.isNull()) {
            return false;
        }
        drawn = std::move(image);
        return true;
    });
    return drawn;
}

namespace {

std::expected<QImage, Unreadable> decodeOpened(int fd, std::optional<QSize> box)
{
    if (fd < 0) {
        return std::unexpected(notAnImage());
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return std::unexpected(notRegular());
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
    return decodeWithQt(file, box);
}

std::expected<QImage, Unreadable> decodeFile(const QString& path, std::optional<QSize> box)
{
    return decodeOpened(openForDecoding(path), box);
}

} // namespace

void setStatedListener(StatedListener listener)
{
    statedListener() = std::move(listener);
}

void setPixelAllocator(PixelAllocator allocator)
{
    pixelAllocator() = std::move(allocator);
}

int openForDecoding(const QString& path)
{
    // Opened without blocking, so a FIFO planted under the name cannot hold the caller.
    return ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
}

Unreadable refusal(Unreadable::Kind kind)
{
    switch (kind) {
    case Unreadable::Kind::notAnImage:
    case Unreadable::Kind::tooLarge:
        break;
    case Unreadable::Kind::notRegular:
        return notRegular();
    case Unreadable::Kind::damaged:
        return damaged();
    case Unreadable::Kind::noImage:
        return noImage();
    case Unreadable::Kind::timedOut:
        return {Unreadable::Kind::timedOut,
                QStringLiteral("That file could not be read in time, so nothing was opened. Try again.")};
    }
    return notAnImage();
}

std::expected<QImage, Unreadable> decode(int descriptor)
{
    return decodeOpened(descriptor, std::nullopt);
}

std::expected<QImage, Unreadable> decodeFitting(int descriptor, QSize box)
{
    auto image = decodeOpened(descriptor, box);
    if (image && (image->width() > box.width() || image->height() > box.height())) {
        return image->scaled(box, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    }
    return image;
}

std::expected<QImage, Unreadable> decode(const QString& path)
{
    return decodeFile(path, std::nullopt);
}

QStringList openableSuffixes()
{
    // The readers know a file by its content; the names here are those their formats go by.
    QStringList suffixes{QStringLiteral("heic"), QStringLiteral("heif")};
    for (const QByteArray& format : QImageReader::supportedImageFormats()) {
        suffixes << QString::fromLatin1(format).toLower();
    }
    suffixes.sort();
    suffixes.removeDuplicates();
    return suffixes;
}

std::expected<QImage, Unreadable> decodeFitting(const QString& path, QSize box)
{
    return decodeFitting(openForDecoding(path), box);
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
    return decodeWithQt(buffer, std::nullopt);
}

} // namespace Kestrune::ImageFileDecoder
