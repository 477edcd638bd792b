#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <optional>

namespace KestrunePlatform {

// One picture in 32-bit BGRA (blue, green, red, alpha bytes), rows top to bottom, with the colour
// tags it carries. Pixels are implicitly shared: a copy handed to an encoder costs nothing, and
// writing to a shared copy detaches it.
struct PixelBuffer {
    // Colour tags, with the names video tools use: primaries "ITU_R_709_2" or "P3_D65", transfer
    // function "IEC_sRGB", matrix "ITU_R_709_2".
    struct ColorAttachments {
        std::optional<QString> colorPrimaries;
        std::optional<QString> transferFunction;
        std::optional<QString> yCbCrMatrix;

        friend bool operator==(const ColorAttachments&, const ColorAttachments&) = default;
    };

    int width = 0;
    int height = 0;
    qsizetype bytesPerRow = 0;
    QByteArray data;
    ColorAttachments attachments;

    // A zeroed (transparent black) buffer with tightly packed rows; an empty one for sizes that
    // are not positive or too large to hold.
    static PixelBuffer make(int width, int height);
    // The same with pixels left as they are, for a writer that sets every one of them.
    static PixelBuffer make(int width, int height, Qt::Initialization);

    bool isNull() const { return data.isEmpty(); }
    const uchar* row(int y) const;
    uchar* row(int y);
};

} // namespace KestrunePlatform
