#pragma once

#include <QImage>
#include <QString>

#include <expected>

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
        noImage,    // opened, but no image could be made of it
    };
    Kind kind;
    // The user-readable reason.
    QString reason;
};

// The decoded bytes an image of the size and bits per channel takes.
qint64 decodedBytes(qint64 width, qint64 height, int bitsPerChannel);

std::expected<QImage, Unreadable> decode(const QString& path);

} // namespace ImageFileDecoder
} // namespace Kestrune
