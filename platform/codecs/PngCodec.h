#pragma once

#include "platform/codecs/HeifCodec.h"

#include <QImage>

namespace KestrunePlatform {

// PNG through libpng with settings chosen for screen content: each row predicted from the row
// above ("up") and compressed at zlib level 3, zlib's last level without lazy matching. Measured
// on screenshots, its files come within a few per cent of trying every filter on every row (what
// other screenshot tools write), often smaller than level 6's, in under half the time of either.
// Opaque images are written
// without an alpha channel. The file carries what Qt's own writer puts in: the colour profile,
// the physical resolution and the image's text entries.
namespace PngCodec {

// True when the image is one this writer takes (8-bit RGB or RGBA formats); others are left to
// Qt's writer.
bool canEncode(const QImage& image);

// Encodes the image, handing the file's bytes to the sink. False when the image is not one this
// writer takes, libpng fails or the sink aborts.
bool encode(const QImage& image, const HeifCodec::ByteSink& sink);

} // namespace PngCodec
} // namespace KestrunePlatform
