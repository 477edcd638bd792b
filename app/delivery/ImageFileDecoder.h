#pragma once

#include <QImage>
#include <QSize>
#include <QSizeF>
#include <QString>

#include <expected>
#include <functional>
#include <optional>

namespace Kestrune {

// Decodes an image file that came from outside the process (a history entry, a file the user
// opened): only regular files are read (a FIFO or device never blocks the caller), the size in
// the header is checked before any pixel is allocated, and the decoder's own allocation limit is
// set to match, so a hostile header cannot ask for gigabytes. PNG, JPEG, TIFF, GIF, BMP, WebP
// through Qt's readers, turned upright by their EXIF orientation; HEIC and HEIF through libheif;
// SVG drawn by the vector rule below, the same wherever the picture comes from. A PNG or JPEG
// whose data ends early is refused as damaged. Safe to call off the main thread.
namespace ImageFileDecoder {

// The most a decoded image may take: width × height × 4 × whole bytes per channel.
inline constexpr qint64 maximumDecodedBytes = 1'600'000'000;

// The longest side an image may have, whatever its bytes: that of the tallest picture Kestrune
// makes itself, a scrolling capture of its 80 frames each as tall as an X11 window can be (32767
// pixels). A picture a few pixels wide and hundreds of millions long fits the byte limit, and
// would hold every row or column walk of the editor and the scans for minutes.
inline constexpr qint64 maximumSide = 80 * 32767;

struct Unreadable {
    enum class Kind {
        notAnImage, // cannot be opened as an image (missing, unknown format)
        notRegular, // a FIFO, device, folder or socket: never read
        tooLarge,   // the header asks for more than maximumDecodedBytes
        damaged,    // a PNG or JPEG whose data ends before the image does
        noImage,    // opened, but no image could be made of it
        timedOut,   // not opened or not answered in time (told by the application, never a decoder)
    };
    Kind kind;
    // The user-readable reason.
    QString reason;
};

// The decoded bytes an image of the size and bits per channel takes (a depth of 0 or less counts
// 8 bits); the largest qint64 when the product does not fit.
qint64 decodedBytes(qint64 width, qint64 height, int bitsPerChannel);

// The refusal of an image whose header states this size and depth, or none when it fits (in
// bytes, and each side within maximumSide).
std::optional<QString> sizeRefusal(qint64 width, qint64 height, int bitsPerChannel);

// Sets Qt's decoder allocation limit to maximumDecodedBytes (its default refuses tall captures).
// Done once at start-up; every decode here sets it again, so this one also covers other readers.
void applyAllocationLimit();

// The pixel size a vector picture of `points` is drawn at: twice its size in points, halved until
// its pixels fit maximumDecodedBytes; none when it is empty, not finite, or fits at no scale.
std::optional<QSize> vectorPixelSize(QSizeF points);

// Draws a vector picture at vectorPixelSize; where drawing fails at one scale (`render` answers a
// null image), it is tried again at half that scale, until a side would drop below one pixel.
std::optional<QImage> drawVector(QSizeF points, const std::function<QImage(QSize)>& render);

std::expected<QImage, Unreadable> decode(const QString& path);

// The file name suffixes of every kind decode opens (Qt's readers, HEIC and HEIF), lower case,
// sorted: what a panel choosing files for it offers.
QStringList openableSuffixes();

// A small picture of the file (a thumbnail), read by the same rules and scaled to fit `box` with
// its aspect kept; readers that can decode at a smaller scale do.
std::expected<QImage, Unreadable> decodeFitting(const QString& path, QSize box);

// The same from a file opened by openForDecoding, whose descriptor it takes over (and closes);
// -1 reads as a file that could not be opened.
std::expected<QImage, Unreadable> decode(int descriptor);
std::expected<QImage, Unreadable> decodeFitting(int descriptor, QSize box);

// The file opened for reading without blocking (a FIFO planted under the name cannot hold the
// caller), or -1; decode refuses anything but a regular file.
int openForDecoding(const QString& path);

// Where whole images read by Qt's readers are decoded into: an image of the size and format asked
// for (the decoding process gives one in the memory it hands over); none, or a null image: Qt's
// own. Set once, before any decode.
using PixelAllocator = std::function<QImage(QSize, QImage::Format)>;
void setPixelAllocator(PixelAllocator allocator);

// The reason given for a refusal of that kind (too large names no size here).
Unreadable refusal(Unreadable::Kind kind);
// The refusal of an image too large to open, naming the size its header states.
Unreadable tooLargeRefusal(qint64 width, qint64 height);

// Told, before any pixel is decoded, the bytes an image about to be decoded takes by its header
// (or, for a vector picture, at the size it is drawn), once the size check has admitted it; the
// decoding process passes it on so its processor allowance grows with the image. Set once,
// before any decode.
using StatedListener = std::function<void(qint64 bytes, bool drawn)>;
void setStatedListener(StatedListener listener);

// Decodes bytes that are already in memory (clipboard data): the same checks, from the header.
std::expected<QImage, Unreadable> decode(const QByteArray& bytes);

} // namespace ImageFileDecoder
} // namespace Kestrune
