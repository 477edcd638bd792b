/*
 * Gives Qt's colour space for a recording and the matching tags for its track and pictures. The
 * tag function takes its values from videoColorProperties, so both sets of tags stay equal.
 */
#include "kit/media/RecordingColorSpace.h"

namespace KestruneKit {

QColorSpace::NamedColorSpace colorSpaceName(RecordingColorSpace space)
{
    return space == RecordingColorSpace::sRGB ? QColorSpace::SRgb : QColorSpace::DisplayP3;
}

QColorSpace cgColorSpace(RecordingColorSpace space)
{
    QColorSpace colorSpace(colorSpaceName(space));
    return colorSpace.isValid() ? colorSpace : QColorSpace(QColorSpace::SRgb);
}

KestrunePlatform::AssetWriter::VideoColorProperties videoColorProperties(RecordingColorSpace space)
{
    return {space == RecordingColorSpace::sRGB ? QStringLiteral("ITU_R_709_2") : QStringLiteral("P3_D65"),
            QStringLiteral("IEC_sRGB"), QStringLiteral("ITU_R_709_2")};
}

void tag(RecordingColorSpace space, KestrunePlatform::PixelBuffer& buffer)
{
    // Only the primaries are looked at: a picture without them gets all three tags, even over a
    // transfer function it already had.
    if (buffer.attachments.colorPrimaries) {
        return;
    }
    const auto properties = videoColorProperties(space);
    buffer.attachments = {properties.colorPrimaries, properties.transferFunction, properties.yCbCrMatrix};
}

} // namespace KestruneKit
