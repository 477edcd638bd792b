// Image bytes from outside the process (clipboard data) through the image-file decoder: every
// input either decodes to an image within the decode limit or is refused with a reason.
#include "tests/fuzz/FuzzHarness.h"

#include "app/delivery/ImageFileDecoder.h"

using namespace Kestrune;

KESTRUNE_FUZZ_HARNESS(image_file_bytes)
{
    const auto decoded = ImageFileDecoder::decode(input);
    if (decoded) {
        KestruneFuzz::expectWithinDecodeLimit(*decoded, ImageFileDecoder::maximumDecodedBytes);
    } else {
        KestruneFuzz::expect(!decoded.error().reason.trimmed().isEmpty(), "a refusal carries a reason");
    }
}
