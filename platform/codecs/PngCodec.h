#pragma once

#include "platform/codecs/HeifCodec.h"

#include <QImage>

namespace KestrunePlatform {

// PNG with settings chosen for screen content: each row predicted from the row above ("up") and
// compressed at zlib level 3, zlib's last level without lazy matching. Measured on screenshots,
// its files come within a few per cent of trying every filter on every row (what other screenshot
// tools write), often smaller than level 6's, in under half the time of either. The rows are
// compressed in bands on several threads as one zlib stream (each band ends in a full flush and
// the next starts from its predecessor's window), so a capture's file is ready in a fraction of
// one thread's time at the same size. libpng writes the signature and the other chunks. Opaque
// images are written without an alpha channel. The file carries what Qt's own writer puts in:
// the colour profile, the physical resolution and the image's text entries.
namespace PngCodec {

// True when the image is one this writer takes (8-bit RGB or RGBA formats); others are left to
// Qt's writer.
bool canEncode(const QImage& image);

// Encodes the image, handing the file's bytes to the sink. False when the image is not one this
// writer takes, libpng or zlib fails or the sink aborts. Safe to call from several threads.
bool encode(const QImage& image, const HeifCodec::ByteSink& sink);

} // namespace PngCodec
} // namespace KestrunePlatform
