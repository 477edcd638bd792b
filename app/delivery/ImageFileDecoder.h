#pragma once

#include <QImage>
#include <QString>

#include <expected>
#include <optional>

namespace Kestrune {

// Decodes an image file that came from outside the process (a history entry, a file the user
// opened): only regular files are read (a FIFO or device never blocks the caller), the size in
// the header is checked before any pixel is allocated, and the decoder's own allocation limit is
// set to match, so a hostile header cannot ask for gigabytes. PNG, JPEG, TIFF, GIF, BMP, WebP
// through Qt's readers, turned upright by their EXIF orientation; HEIC and HEIF through libheif.
// Safe to call off the main thread.
namespace ImageFileDecoder {

// The most a decoded image may take: width × height × 4 × whole bytes per channel.
inline constexpr qint64 maximumDecodedBytes = 1'600'000'000;

struct Unreadable {
    enum class Kind {
        notAnImage, // cannot be opened as an image (missing, not a regular file, unknown format)
        tooLarge,   // the header asks for more than maximumDecodedBytes
        damaged,    // a PNG or JPEG whose data ends before the image does
        noImage,    // opened, but no image could be made of it
    };
    Kind kind;
    // The user-readable reason.
    QString reason;
};

// The decoded bytes an image of the size and bits per channel takes (a depth of 0 or less counts
// 8 bits); the largest qint64 when the product does not fit.
qint64 decodedBytes(qint64 width, qint64 height, int bitsPerChannel);

// The refusal of an image whose header states this size and depth, or none when it fits.
std::optional<QString> sizeRefusal(qint64 width, qint64 height, int bitsPerChannel);

// Sets Qt's decoder allocation limit to maximumDecodedBytes (its default refuses tall captures).
// Done once at start-up; every decode here sets it again, so this one also covers other readers.
void applyAllocationLimit();

std::expected<QImage, Unreadable> decode(const QString& path);

// Decodes bytes that are already in memory (clipboard data): the same checks, from the header.
std::expected<QImage, Unreadable> decode(const QByteArray& bytes);

} // namespace ImageFileDecoder
} // namespace Kestrune
