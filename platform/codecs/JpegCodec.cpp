#include "platform/codecs/JpegCodec.h"

#include <QColorSpace>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <jerror.h>
#include <jpeglib.h>

namespace KestrunePlatform::JpegCodec {
namespace {

// A progressive JPEG may repeat its scans without end, each one walking every block of the image
// again: a file of a few hundred kilobytes can then keep a processor busy for minutes. Encoders
// write a dozen or so; a file of more than this many is refused as damaged (the limit libjpeg-turbo
// suggests to programs that open files from anywhere).
constexpr int maximumScans = 500;

struct ErrorManager {
    jpeg_error_mgr manager{};
    std::jmp_buf jump{};
    bool ranOut = false;
    bool tooManyScans = false;
};

[[noreturn]] void stop(j_common_ptr info)
{
    std::longjmp(reinterpret_cast<ErrorManager*>(info->err)->jump, 1);
}

// Warnings (level -1) that say the coded data ended before the image stop decoding; other
// warnings and trace messages are ignored, as Qt's reader ignores them.
void message(j_common_ptr info, int level)
{
    auto* errors = reinterpret_cast<ErrorManager*>(info->err);
    if (level < 0 && (errors->manager.msg_code == JWRN_HIT_MARKER || errors->manager.msg_code == JWRN_JPEG_EOF)) {
        errors->ranOut = true;
        std::longjmp(errors->jump, 1);
    }
}

void silent(j_common_ptr) { }

// Called by libjpeg as it reads each row of blocks of each scan.
void watchScans(j_common_ptr info)
{
    if (info->is_decompressor && reinterpret_cast<j_decompress_ptr>(info)->input_scan_number > maximumScans) {
        auto* errors = reinterpret_cast<ErrorManager*>(info->err);
        errors->tooManyScans = true;
        std::longjmp(errors->jump, 1);
    }
}

// Everything that holds a destructor lives outside the function that may jump.
struct Decoding {
    jpeg_decompress_struct info{};
    ErrorManager errors;
    jpeg_progress_mgr progress{};
    QImage image;
    std::vector<uchar> cmykRow;
    unsigned char* profile = nullptr;
    unsigned int profileSize = 0;
    ~Decoding()
    {
        std::free(profile);
        jpeg_destroy_decompress(&info);
    }
};

// The scale denominator (1, 2, 4 or 8) whose image still covers the box.
unsigned int denominatorFor(const jpeg_decompress_struct& info, QSize box)
{
    unsigned int denominator = 1;
    while (denominator < 8 && box.isValid()
           && qint64(info.image_width) / (denominator * 2) >= box.width()
           && qint64(info.image_height) / (denominator * 2) >= box.height()) {
        denominator *= 2;
    }
    return denominator;
}

bool run(Decoding& d, const QByteArray& bytes, QSize box, const Allocator& allocate)
{
    if (setjmp(d.errors.jump) != 0) {
        return false;
    }
    jpeg_mem_src(&d.info, reinterpret_cast<const unsigned char*>(bytes.constData()),
                 static_cast<unsigned long>(bytes.size()));
    jpeg_save_markers(&d.info, JPEG_APP0 + 2, 0xFFFF); // the colour profile, in pieces
    if (jpeg_read_header(&d.info, TRUE) != JPEG_HEADER_OK) {
        return false;
    }
    d.info.scale_num = 1;
    d.info.scale_denom = denominatorFor(d.info, box);
    const bool grey = d.info.jpeg_color_space == JCS_GRAYSCALE;
    const bool cmyk = d.info.jpeg_color_space == JCS_CMYK || d.info.jpeg_color_space == JCS_YCCK;
    d.info.out_color_space = grey ? JCS_GRAYSCALE : cmyk ? JCS_CMYK : JCS_EXT_BGRX;
    jpeg_start_decompress(&d.info);
    const QSize size(int(d.info.output_width), int(d.info.output_height));
    const QImage::Format format = grey ? QImage::Format_Grayscale8 : QImage::Format_RGB32;
    if (allocate) {
        d.image = allocate(size, format);
    }
    if (d.image.size() != size || d.image.format() != format) {
        d.image = QImage(size, format);
    }
    if (d.image.isNull()) {
        return false;
    }
    // The stated resolution, as Qt's reader keeps it.
    if (d.info.density_unit == 1 || d.info.density_unit == 2) {
        const double perMeter = d.info.density_unit == 1 ? 100.0 / 2.54 : 100.0;
        if (d.info.X_density > 0 && d.info.Y_density > 0) {
            d.image.setDotsPerMeterX(int(perMeter * d.info.X_density));
            d.image.setDotsPerMeterY(int(perMeter * d.info.Y_density));
        }
    }
    if (cmyk) {
        d.cmykRow.resize(std::size_t(d.info.output_width) * 4);
    }
    while (d.info.output_scanline < d.info.output_height) {
        const int y = int(d.info.output_scanline);
        JSAMPROW row = cmyk ? d.cmykRow.data() : d.image.scanLine(y);
        if (jpeg_read_scanlines(&d.info, &row, 1) != 1) {
            return false;
        }
        if (cmyk) {
            // Adobe's CMYK JPEGs store the inks inverted, as libjpeg hands them over.
            auto* out = reinterpret_cast<QRgb*>(d.image.scanLine(y));
            for (JDIMENSION x = 0; x < d.info.output_width; ++x) {
                const uchar* in = d.cmykRow.data() + std::size_t(x) * 4;
                const int k = in[3];
                out[x] = qRgb(k * in[0] / 255, k * in[1] / 255, k * in[2] / 255);
            }
        }
    }
    if (jpeg_read_icc_profile(&d.info, &d.profile, &d.profileSize)) {
        const QColorSpace space = QColorSpace::fromIccProfile(
            QByteArray(reinterpret_cast<const char*>(d.profile), qsizetype(d.profileSize)));
        if (space.isValid()) {
            d.image.setColorSpace(space);
        }
    }
    jpeg_finish_decompress(&d.info);
    return true;
}

} // namespace

std::expected<QImage, Failure> decode(const QByteArray& bytes, QSize box, const Allocator& allocate)
{
    Decoding d;
    d.info.err = jpeg_std_error(&d.errors.manager);
    d.errors.manager.error_exit = stop;
    d.errors.manager.emit_message = message;
    d.errors.manager.output_message = silent;
    jpeg_create_decompress(&d.info);
    d.progress.progress_monitor = watchScans;
    d.info.progress = &d.progress;
    if (!run(d, bytes, box, allocate)) {
        return std::unexpected(d.errors.ranOut || d.errors.tooManyScans ? Failure::damaged : Failure::unreadable);
    }
    return std::move(d.image);
}

} // namespace KestrunePlatform::JpegCodec
