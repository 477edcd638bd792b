#include "platform/codecs/JpegCodec.h"

#include <QColorSpace>

#include <algorithm>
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
    std::vector<uchar> band;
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

// Rows decoded before they are put in their upright places: enough that a quarter turn writes
// runs of whole cache lines into each upright row, few enough to stay a few megabytes wide.
constexpr int bandRows = 32;

// Puts `rows` decoded rows from `band` (the first of them the image's row `firstRow`) where the
// upright image has them. `decoded` is the size as decoded, before turning.
template <typename Pixel>
void placeBand(const uchar* band, qsizetype bandLine, int firstRow, int rows, QSize decoded, Upright upright,
               QImage& image)
{
    uchar* const bits = image.bits();
    const qsizetype line = image.bytesPerLine();
    const int width = decoded.width();
    const int height = decoded.height();
    const auto uprightRow = [&](int row) { return upright.flip ? height - 1 - row : row; };
    const auto from = [&](int row) { return reinterpret_cast<const Pixel*>(band + row * bandLine); };
    if (!upright.quarterTurn) {
        for (int row = 0; row < rows; ++row) {
            auto* to = reinterpret_cast<Pixel*>(bits + uprightRow(firstRow + row) * line);
            if (upright.mirror) {
                std::reverse_copy(from(row), from(row) + width, to);
            } else {
                std::copy_n(from(row), width, to);
            }
        }
        return;
    }
    // Turned a quarter clockwise, decoded column x becomes upright row x, and decoded row y upright
    // column (height - 1 - y): the band's rows land side by side in each upright row.
    for (int x = 0; x < width; ++x) {
        auto* to = reinterpret_cast<Pixel*>(bits + (upright.mirror ? width - 1 - x : x) * line);
        for (int row = 0; row < rows; ++row) {
            to[height - 1 - uprightRow(firstRow + row)] = from(row)[x];
        }
    }
}

bool run(Decoding& d, const QByteArray& bytes, QSize box, const Allocator& allocate, Upright upright)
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
    const QSize decoded(int(d.info.output_width), int(d.info.output_height));
    const QSize size = upright.quarterTurn ? decoded.transposed() : decoded;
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
    // A turned image is decoded a band at a time and each band put in its upright place, so the
    // picture is never held a second time to be turned.
    const bool turned = upright.mirror || upright.flip || upright.quarterTurn;
    const qsizetype bandLine = qsizetype(decoded.width()) * (grey ? 1 : 4);
    if (turned) {
        d.band.resize(std::size_t(bandLine) * bandRows);
    }
    while (d.info.output_scanline < d.info.output_height) {
        const int firstRow = int(d.info.output_scanline);
        int rows = 0;
        for (; rows < bandRows && d.info.output_scanline < d.info.output_height; ++rows) {
            uchar* target = turned ? d.band.data() + rows * bandLine : d.image.scanLine(firstRow + rows);
            JSAMPROW row = cmyk ? d.cmykRow.data() : target;
            if (jpeg_read_scanlines(&d.info, &row, 1) != 1) {
                return false;
            }
            if (cmyk) {
                // Adobe's CMYK JPEGs store the inks inverted, as libjpeg hands them over.
                auto* out = reinterpret_cast<QRgb*>(target);
                for (JDIMENSION x = 0; x < d.info.output_width; ++x) {
                    const uchar* in = d.cmykRow.data() + std::size_t(x) * 4;
                    const int k = in[3];
                    out[x] = qRgb(k * in[0] / 255, k * in[1] / 255, k * in[2] / 255);
                }
            }
        }
        if (turned && grey) {
            placeBand<uchar>(d.band.data(), bandLine, firstRow, rows, decoded, upright, d.image);
        } else if (turned) {
            placeBand<QRgb>(d.band.data(), bandLine, firstRow, rows, decoded, upright, d.image);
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

std::expected<QImage, Failure> decode(const QByteArray& bytes, QSize box, const Allocator& allocate, Upright upright)
{
    Decoding d;
    d.info.err = jpeg_std_error(&d.errors.manager);
    d.errors.manager.error_exit = stop;
    d.errors.manager.emit_message = message;
    d.errors.manager.output_message = silent;
    jpeg_create_decompress(&d.info);
    d.progress.progress_monitor = watchScans;
    d.info.progress = &d.progress;
    if (!run(d, bytes, box, allocate, upright)) {
        return std::unexpected(d.errors.ranOut || d.errors.tooManyScans ? Failure::damaged : Failure::unreadable);
    }
    return std::move(d.image);
}

} // namespace KestrunePlatform::JpegCodec
