// An image file from outside the process (one the user opened, a history entry) through the
// image-file decoder: every file either decodes to an image within the decode limit or is refused
// with a reason.
#include "tests/fuzz/FuzzHarness.h"

#include "app/delivery/ImageFileDecoder.h"

#include <QFile>

using namespace Kestrune;

KESTRUNE_FUZZ_HARNESS(image_file_path)
{
    const QString path = KestruneFuzz::scratchFolder() + QStringLiteral("/opened");
    QFile file(path);
    KestruneFuzz::expect(file.open(QIODevice::WriteOnly) && file.write(input) == input.size(),
                         "the input can be written as a file", file.errorString());
    file.close();
    const auto decoded = ImageFileDecoder::decode(path);
    if (decoded) {
        KestruneFuzz::expectWithinDecodeLimit(*decoded, ImageFileDecoder::maximumDecodedBytes);
    } else {
        KestruneFuzz::expect(!decoded.error().reason.trimmed().isEmpty(), "a refusal carries a reason");
    }
}
