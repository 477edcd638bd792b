// HEIF bytes through the HEIC codec: the header read, then the primary image decoded within the
// default limit. A header that asks for more than the limit is refused before decoding, and no
// decoded image is larger than the limit, whatever the header said.
#include "tests/fuzz/FuzzHarness.h"

#include "platform/codecs/HeifCodec.h"

using namespace KestrunePlatform;

KESTRUNE_FUZZ_HARNESS(heic_codec)
{
    const std::optional<HeifCodec::ImageInfo> info = HeifCodec::primaryImageInfo(input);
    const std::optional<QImage> image = HeifCodec::decode(input);
    if (info && info->decodedBytes() > HeifCodec::defaultMaxDecodedBytes) {
        KestruneFuzz::expect(!image, "a header over the limit is refused",
                             QStringLiteral("%1 by %2").arg(info->width).arg(info->height));
    }
    if (image) {
        KestruneFuzz::expectWithinDecodeLimit(*image, HeifCodec::defaultMaxDecodedBytes);
    }
}
