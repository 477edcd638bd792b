#include "platform/codecs/HeifCodec.h"

#include "platform/codecs/ImageOpacity.h"

#include <libheif/heif.h>

#include <QColorSpace>

#include <cstring>
#include <memory>

namespace KestrunePlatform::HeifCodec {
namespace {

struct ContextDeleter {
    void operator()(heif_context* c) const { heif_context_free(c); }
};
struct ImageDeleter {
    void operator()(heif_image* i) const { heif_image_release(i); }
};
struct HandleDeleter {
    void operator()(heif_image_handle* h) const { heif_image_handle_release(h); }
};
struct EncoderDeleter {
    void operator()(heif_encoder* e) const { heif_encoder_release(e); }
};

using Context = std::unique_ptr<heif_context, ContextDeleter>;
using Image = std::unique_ptr<heif_image, ImageDeleter>;
using Handle = std::unique_ptr<heif_image_handle, HandleDeleter>;
using Encoder = std::unique_ptr<heif_encoder, EncoderDeleter>;

struct WriteState {
    const ByteSink* sink;
    bool aborted = false;
};

heif_error writeBlock(heif_context*, const void* data, size_t size, void* userdata)
{
    auto* state = static_cast<WriteState*>(userdata);
    if (!(*state->sink)(static_cast<const char*>(data), size)) {
        state->aborted = true;
        return {heif_error_Encoding_error, heif_suberror_Cannot_write_output_data, "sink refused"};
    }
    return {heif_error_Ok, heif_suberror_Unspecified, "ok"};
}

} // namespace

bool canEncode()
{
    return heif_have_encoder_for_format(heif_compression_HEVC) != 0;
}

bool encode(const QImage& image, int quality, const ByteSink& sink)
{
    if (image.isNull() || !canEncode()) {
        return false;
    }
    // libheif takes straight (not premultiplied) colour. A capture is opaque even in a format
    // that could carry alpha: an image whose every pixel is opaque gets no alpha plane.
    QImage source = image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_RGBA8888 : QImage::Format_RGB888);
    const bool alpha = source.format() == QImage::Format_RGBA8888 && !ImageOpacity::everyPixelOpaque(source);
    if (!alpha && source.format() != QImage::Format_RGB888) {
        source = source.convertToFormat(QImage::Format_RGB888);
    }
    const int width = source.width();
    const int height = source.height();

    Context context(heif_context_alloc());
    if (!context) {
        return false;
    }
    heif_encoder* rawEncoder = nullptr;
    if (heif_context_get_encoder_for_format(context.get(), heif_compression_HEVC, &rawEncoder).code != heif_error_Ok) {
        return false;
    }
    Encoder encoder(rawEncoder);
    if (heif_encoder_set_lossy_quality(encoder.get(), quality).code != heif_error_Ok) {
        return false;
    }

    heif_image* rawImage = nullptr;
    const heif_chroma chroma = alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB;
    if (heif_image_create(width, height, heif_colorspace_RGB, chroma, &rawImage).code != heif_error_Ok) {
        return false;
    }
    Image heifImage(rawImage);
    if (heif_image_add_plane(heifImage.get(), heif_channel_interleaved, width, height, 8).code != heif_error_Ok) {
        return false;
    }
    int stride = 0;
    uint8_t* plane = heif_image_get_plane(heifImage.get(), heif_channel_interleaved, &stride);
    if (plane == nullptr) {
        return false;
    }
    const std::size_t rowBytes = static_cast<std::size_t>(width) * (alpha ? 4 : 3);
    for (int y = 0; y < height; ++y) {
        std::memcpy(plane + static_cast<std::ptrdiff_t>(y) * stride, source.constScanLine(y), rowBytes);
    }
    // The file carries the image's colour profile, as the other formats' writers embed it; an
    // image that names none is a screen's pixels, and X11 screens are sRGB.
    const QColorSpace space = image.colorSpace().isValid() ? image.colorSpace() : QColorSpace(QColorSpace::SRgb);
    const QByteArray profile = space.iccProfile();
    if (!profile.isEmpty()
        && heif_image_set_raw_color_profile(heifImage.get(), "prof", profile.constData(),
                                            static_cast<size_t>(profile.size()))
                   .code
               != heif_error_Ok) {
        return false;
    }

    heif_image_handle* rawHandle = nullptr;
    if (heif_context_encode_image(context.get(), heifImage.get(), encoder.get(), nullptr, &rawHandle).code
        != heif_error_Ok) {
        return false;
    }
    Handle handle(rawHandle);

    WriteState state{&sink};
    heif_writer writer{};
    writer.writer_api_version = 1;
    writer.write = &writeBlock;
    const heif_error written = heif_context_write(context.get(), &writer, &state);
    return written.code == heif_error_Ok && !state.aborted;
}

namespace {

Context readContext(const QByteArray& bytes)
{
    Context context(heif_context_alloc());
    if (!context
        || heif_context_read_from_memory_without_copy(context.get(), bytes.constData(),
                                                      static_cast<size_t>(bytes.size()), nullptr)
                   .code
               != heif_error_Ok) {
        return nullptr;
    }
    return context;
}

Handle primaryHandle(heif_context* context)
{
    heif_image_handle* rawHandle = nullptr;
    if (heif_context_get_primary_image_handle(context, &rawHandle).code != heif_error_Ok) {
        return nullptr;
    }
    return Handle(rawHandle);
}

ImageInfo infoOf(heif_image_handle* handle)
{
    const int depth = heif_image_handle_get_luma_bits_per_pixel(handle);
    return {heif_image_handle_get_width(handle), heif_image_handle_get_height(handle), depth > 0 ? depth : 8};
}

} // namespace

qint64 ImageInfo::decodedBytes() const
{
    const qint64 bytesPerChannel = (static_cast<qint64>(bitDepth) + 7) / 8;
    return static_cast<qint64>(width) * height * 4 * bytesPerChannel;
}

std::optional<ImageInfo> primaryImageInfo(const QByteArray& bytes)
{
    const Context context = readContext(bytes);
    const Handle handle = context ? primaryHandle(context.get()) : nullptr;
    if (!handle) {
        return std::nullopt;
    }
    return infoOf(handle.get());
}

std::optional<QImage> decode(const QByteArray& bytes, qint64 maxDecodedBytes)
{
    const Context context = readContext(bytes);
    if (!context) {
        return std::nullopt;
    }
    const Handle handle = primaryHandle(context.get());
    if (!handle) {
        return std::nullopt;
    }
    // A hostile header may ask for gigabytes: refuse before libheif allocates the planes.
    const ImageInfo info = infoOf(handle.get());
    if (info.width <= 0 || info.height <= 0 || info.decodedBytes() > maxDecodedBytes) {
        return std::nullopt;
    }
    heif_image* rawImage = nullptr;
    if (heif_decode_image(handle.get(), &rawImage, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, nullptr).code
        != heif_error_Ok) {
        return std::nullopt;
    }
    Image decoded(rawImage);
    int stride = 0;
    const uint8_t* plane = heif_image_get_plane_readonly(decoded.get(), heif_channel_interleaved, &stride);
    const int width = heif_image_get_width(decoded.get(), heif_channel_interleaved);
    const int height = heif_image_get_height(decoded.get(), heif_channel_interleaved);
    if (plane == nullptr || width <= 0 || height <= 0) {
        return std::nullopt;
    }
    QImage result(width, height, QImage::Format_RGBA8888);
    if (result.isNull()) {
        return std::nullopt;
    }
    for (int y = 0; y < height; ++y) {
        std::memcpy(result.scanLine(y), plane + static_cast<std::ptrdiff_t>(y) * stride,
                    static_cast<std::size_t>(width) * 4);
    }
    return result;
}

} // namespace KestrunePlatform::HeifCodec
