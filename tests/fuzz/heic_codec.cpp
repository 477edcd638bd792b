// HEIF bytes through the HEIC codec: the header read, then the primary image decoded within the
// default limit. A file whose decoding would take more than the limit, libheif's working planes
// included, is refused before decoding, and no decoded image is larger than the limit, whatever
// the header said.
#include "tests/fuzz/FuzzHarness.h"

#include "platform/codecs/HeifCodec.h"

using namespace KestrunePlatform;

KESTRUNE_FUZZ_HARNESS(heic_codec)
{
    const std::optional<HeifCodec::ImageInfo> info = HeifCodec::primaryImageInfo(input);
    const std::optional<QImage> image = HeifCodec::decode(input);
    if (info && info->workingBytes() > HeifCodec::defaultMaxDecodedBytes) {
        KestruneFuzz::expect(!image, "a header over the limit is refused",
                             QStringLiteral("%1 by %2").arg(info->width).arg(info->height));
    }
    if (info && !info->holdsTogether) {
        KestruneFuzz::expect(!image, "an image whose parts do not hold together is refused",
                             QStringLiteral("%1 by %2").arg(info->decodeWidth).arg(info->decodeHeight));
    }
    if (image) {
        KestruneFuzz::expectWithinDecodeLimit(*image, HeifCodec::defaultMaxDecodedBytes);
    }
}
