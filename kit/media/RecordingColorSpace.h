#pragma once

#include "platform/media/AssetWriter.h"
#include "platform/media/PixelBuffer.h"

#include <QColorSpace>

namespace KestruneKit {

// The colour space of recorded pictures. X11 screens deliver sRGB.
enum class RecordingColorSpace { sRGB, displayP3 };

QColorSpace::NamedColorSpace colorSpaceName(RecordingColorSpace space);
QColorSpace cgColorSpace(RecordingColorSpace space);
// The colour tags of the H.264 track: the space's primaries, the sRGB transfer curve and the
// ITU-R 709 matrix for both spaces.
KestrunePlatform::AssetWriter::VideoColorProperties videoColorProperties(RecordingColorSpace space);
// Tags a picture with the three colour tags, unless it already carries primaries.
void tag(RecordingColorSpace space, KestrunePlatform::PixelBuffer& buffer);

} // namespace KestruneKit
