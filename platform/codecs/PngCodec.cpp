#include "platform/codecs/PngCodec.h"

#include "platform/codecs/ImageOpacity.h"

#include <QColorSpace>

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <vector>

namespace KestrunePlatform::PngCodec {
namespace {

constexpr int compressionLevel = 3;

struct Output {
    const HeifCodec::ByteSink* sink;
    bool failed = false;
};

void writeBytes(png_structp png, png_bytep data, png_size_t length)
{
    auto* output = static_cast<Output*>(png_get_io_ptr(png));
    if (!output->failed && !(*output->sink)(reinterpret_cast<const char*>(data), length)) {
        output->failed = true;
        png_error(png, "the output refused the bytes");
    }
}

void flushNothing(png_structp) { }

// Errors unwind to the setjmp in writeFile and come out as a failed encoding; warnings are of no
// use to the user.
[[noreturn]] void stopWriting(png_structp png, png_const_charp)
{
    png_longjmp(png, 1);
}

void ignoreWarning(png_structp, png_const_charp) { }

// The rows as libpng takes them: RGB for an opaque image, straight (not premultiplied) RGBA
// otherwise.
QImage rowsFor(const QImage& image, bool opaque)
{
    return image.convertToFormat(opaque ? QImage::Format_RGB888 : QImage::Format_RGBA8888);
}

struct Extras {
    QByteArray profile;
    QByteArray profileName;
    std::vector<QByteArray> texts; // key, value, key, value ...
    std::vector<png_text> entries; // pointing into texts
};

bool writeFile(png_structp png, png_infop info, const QImage& image, const QImage& rows, bool opaque, Extras& extras)
{
    // Nothing with a destructor lives in this function: a libpng error jumps back out of it.
    if (setjmp(png_jmpbuf(png)) != 0) {
        return false;
    }
    png_set_IHDR(png, info, static_cast<png_uint_32>(rows.width()), static_cast<png_uint_32>(rows.height()), 8,
                 opaque ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (!extras.profile.isEmpty()) {
        png_set_iCCP(png, info, extras.profileName.isEmpty() ? "ICC profile" : extras.profileName.constData(),
                     PNG_COMPRESSION_TYPE_BASE, reinterpret_cast<png_const_bytep>(extras.profile.constData()),
                     static_cast<png_uint_32>(extras.profile.size()));
    }
    if (!extras.entries.empty()) {
        png_set_text(png, info, extras.entries.data(), static_cast<int>(extras.entries.size()));
    }
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_UP);
    png_set_compression_level(png, compressionLevel);
    png_set_pHYs(png, info, static_cast<png_uint_32>(std::max(image.dotsPerMeterX(), 0)),
                 static_cast<png_uint_32>(std::max(image.dotsPerMeterY(), 0)), PNG_RESOLUTION_METER);
    png_write_info(png, info);
    for (int y = 0; y < rows.height(); ++y) {
        png_write_row(png, const_cast<png_bytep>(rows.constScanLine(y)));
    }
    png_write_end(png, info);
    return true;
}

} // namespace

bool canEncode(const QImage& image)
{
    switch (image.format()) {
    case QImage::Format_RGB32:
    case QImage::Format_ARGB32:
    case QImage::Format_ARGB32_Premultiplied:
    case QImage::Format_RGBX8888:
    case QImage::Format_RGBA8888:
    case QImage::Format_RGBA8888_Premultiplied:
    case QImage::Format_RGB888:
    case QImage::Format_BGR888:
        return !image.isNull();
    default:
        return false;
    }
}

bool encode(const QImage& image, const HeifCodec::ByteSink& sink)
{
    if (!canEncode(image)) {
        return false;
    }
    // The four formats with alpha that this writer takes keep it in the fourth byte of a pixel.
    const bool opaque = ImageOpacity::everyPixelOpaque(image);
    const QImage rows = rowsFor(image, opaque);
    if (rows.isNull()) {
        return false;
    }
    // Kept alive until the file is written: libpng holds pointers into them.
    Extras extras;
    if (image.colorSpace().isValid()) {
        extras.profile = image.colorSpace().iccProfile();
        extras.profileName = image.colorSpace().description().left(79).toLatin1();
    }
    for (const QString& key : image.textKeys()) {
        extras.texts.push_back(key.left(79).toLatin1());
        extras.texts.push_back(image.text(key).toUtf8());
    }
    for (std::size_t i = 0; i + 1 < extras.texts.size(); i += 2) {
        png_text entry{};
        entry.compression = PNG_ITXT_COMPRESSION_NONE;
        entry.key = extras.texts[i].data();
        entry.text = extras.texts[i + 1].data();
        entry.itxt_length = static_cast<png_size_t>(extras.texts[i + 1].size());
        extras.entries.push_back(entry);
    }

    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, stopWriting, ignoreWarning);
    if (png == nullptr) {
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    Output output{&sink};
    png_set_write_fn(png, &output, writeBytes, flushNothing);
    const bool written = writeFile(png, info, image, rows, opaque, extras);
    png_destroy_write_struct(&png, &info);
    return written && !output.failed;
}

} // namespace KestrunePlatform::PngCodec
