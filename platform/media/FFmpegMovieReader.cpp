// Reading movies with the FFmpeg libraries: libavformat for the container, libavcodec to decode,
// libswscale to scale and convert to BGRA. Every FFmpeg call of the movie reader lives here.
#include "platform/media/MovieReader.h"
#include "platform/media/FFmpegHandles.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <QFile>

#include <cmath>
#include <limits>

namespace KestrunePlatform {
namespace {

// Any comparison with NaN is false, so nextPicture never drops a picture without a stamp as too
// early after a seek.
constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();

// avformat_close_input closes the file as well as freeing the context with its streams, so no
// stream pointer may outlive the InputPtr.
struct InputDeleter {
    void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
using InputPtr = std::unique_ptr<AVFormatContext, InputDeleter>;

// None means the movie carries no usable tag. The two cases with fixed names match PixelBuffer's
// attachments; other values pass on FFmpeg's own name, such as "bt2020".
std::optional<QString> primariesName(AVColorPrimaries primaries)
{
    switch (primaries) {
    case AVCOL_PRI_UNSPECIFIED:
    case AVCOL_PRI_RESERVED:
    case AVCOL_PRI_RESERVED0:
        return std::nullopt;
    case AVCOL_PRI_BT709:
        return QStringLiteral("ITU_R_709_2");
    case AVCOL_PRI_SMPTE432:
        return QStringLiteral("P3_D65");
    default:
        return QString::fromUtf8(av_color_primaries_name(primaries));
    }
}

// Works like primariesName: sRGB and BT.709 get the attachment names, and a curve such as PQ comes
// through as FFmpeg's "smpte2084".
std::optional<QString> transferName(AVColorTransferCharacteristic transfer)
{
    switch (transfer) {
    case AVCOL_TRC_UNSPECIFIED:
    case AVCOL_TRC_RESERVED:
    case AVCOL_TRC_RESERVED0:
        return std::nullopt;
    case AVCOL_TRC_IEC61966_2_1:
        return QStringLiteral("IEC_sRGB");
    case AVCOL_TRC_BT709:
        return QStringLiteral("ITU_R_709_2");
    default:
        return QString::fromUtf8(av_color_transfer_name(transfer));
    }
}

// Opens the file and finds its first video stream.
std::expected<std::pair<InputPtr, int>, MovieReader::Failure> openInput(const QString& path)
{
    AVFormatContext* raw = nullptr;
    const QByteArray native = QFile::encodeName(path);
    int result = avformat_open_input(&raw, native.constData(), nullptr, nullptr);
    // On failure FFmpeg has already freed the context and left `raw` null, so ownership is taken
    // only after this check.
    if (result < 0) {
        return std::unexpected(MovieReader::Failure{false, FFmpeg::errorText(result)});
    }
    InputPtr input(raw);
    // Some containers leave stream parameters out of their header; this reads ahead to fill in
    // codecpar, which the constructor copies its properties from.
    result = avformat_find_stream_info(input.get(), nullptr);
    if (result < 0) {
        return std::unexpected(MovieReader::Failure{false, FFmpeg::errorText(result)});
    }
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        if (input->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
            return std::pair{std::move(input), static_cast<int>(i)};
        }
    }
    // The flag with an empty text tells a readable file without video from one that failed to
    // open; sampleTimes puts its own words to it.
    return std::unexpected(MovieReader::Failure{true, {}});
}

// Holds one open reading of the file for decoding. startDecoding must succeed before nextPicture,
// which fills m_pixels through scale(); seek only repositions that reading and sets the limit
// nextPicture applies.
class FFmpegMovieReader final : public MovieReader {
public:
    FFmpegMovieReader(QString path, InputPtr input, int stream) : m_path(std::move(path)), m_input(std::move(input)), m_stream(stream)
    {
        // The parameter `input` is empty after the move, so the body goes through m_input.
        const AVStream* video = m_input->streams[m_stream];
        m_properties.width = video->codecpar->width;
        m_properties.height = video->codecpar->height;
        // The container's duration counts in AV_TIME_BASE units, microseconds: 2500000 gives 2.5
        // seconds.
        m_properties.duration = m_input->duration != AV_NOPTS_VALUE ? static_cast<double>(m_input->duration) / AV_TIME_BASE : notANumber;
        m_properties.colorPrimaries = primariesName(video->codecpar->color_primaries);
        m_properties.transferFunction = transferName(video->codecpar->color_trc);
    }

    const Properties& properties() const override { return m_properties; }

    std::expected<std::vector<double>, QString> sampleTimes() override
    {
        // A reading of its own, so the decoding reading is not disturbed.
        auto opened = openInput(m_path);
        if (!opened) {
            return std::unexpected(opened.error().noVideoTrack ? QStringLiteral("the movie has no video track") : opened.error().text);
        }
        auto& [input, stream] = *opened;
        for (unsigned i = 0; i < input->nb_streams; ++i) {
            // Lets the demuxer skip the other streams' packets. The index is still checked for
            // each packet below, as discarding is only a request.
            input->streams[i]->discard = static_cast<int>(i) == stream ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
        }
        const AVRational timeBase = input->streams[stream]->time_base;
        FFmpeg::PacketPtr packet(av_packet_alloc());
        std::vector<double> times;
        for (;;) {
            const int result = av_read_frame(input.get(), packet.get());
            // The end of the file is the normal way out; any other error gives up the times
            // gathered so far.
            if (result == AVERROR_EOF) {
                break;
            }
            if (result < 0) {
                return std::unexpected(FFmpeg::errorText(result));
            }
            if (packet->stream_index == stream) {
                // With a time base of 1/90000, a stamp of 180000 gives 2.0 seconds. Packets come
                // in decoding order, so the times can go back and forth where pictures are
                // reordered.
                times.push_back(packet->pts == AV_NOPTS_VALUE ? notANumber : static_cast<double>(packet->pts) * av_q2d(timeBase));
            }
            // av_read_frame does not release what the packet held before, so without this every
            // round would leak its data.
            av_packet_unref(packet.get());
        }
        return times;
    }

    std::expected<void, QString> startDecoding(int width, int height) override
    {
        const AVStream* video = m_input->streams[m_stream];
        const AVCodec* codec = avcodec_find_decoder(video->codecpar->codec_id);
        if (!codec) {
            return std::unexpected(QStringLiteral("no decoder for the movie's pictures"));
        }
        // Replaces any decoder from an earlier call.
        m_codec.reset(avcodec_alloc_context3(codec));
        if (!m_codec || avcodec_parameters_to_context(m_codec.get(), video->codecpar) < 0) {
            return std::unexpected(QStringLiteral("out of memory"));
        }
        // 0 lets FFmpeg choose the number of threads; it has to be set before avcodec_open2.
        m_codec->thread_count = 0;
        const int result = avcodec_open2(m_codec.get(), codec, nullptr);
        if (result < 0) {
            return std::unexpected(FFmpeg::errorText(result));
        }
        for (unsigned i = 0; i < m_input->nb_streams; ++i) {
            m_input->streams[i]->discard = static_cast<int>(i) == m_stream ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
        }
        m_width = width;
        m_height = height;
        // Rounds the row up to a multiple of 64 bytes: a width of 100 needs 400 bytes, and (400 +
        // 63) / 64 = 7 blocks give 448.
        m_stride = ((static_cast<std::ptrdiff_t>(width) * 4 + 63) / 64) * 64;
        m_pixels.assign(static_cast<std::size_t>(m_stride) * static_cast<std::size_t>(height), 0);
        // One frame and one packet serve every nextPicture call, emptied after use instead of
        // allocated anew.
        m_frame.reset(av_frame_alloc());
        m_packet.reset(av_packet_alloc());
        return {};
    }

    std::expected<std::optional<double>, QString> nextPicture(bool convert) override
    {
        for (;;) {
            // Asks the decoder first and reads the file only when it wants more input, since one
            // packet may yield no picture or several.
            const int received = avcodec_receive_frame(m_codec.get(), m_frame.get());
            if (received == 0) {
                const qint64 pts = m_frame->best_effort_timestamp;
                const double time = pts == AV_NOPTS_VALUE ? notANumber : static_cast<double>(pts) * av_q2d(m_input->streams[m_stream]->time_base);
                // After a seek, decoding restarts at a key picture. Those before the limit must
                // still be decoded because later ones may build on them, but they skip the
                // scaling.
                if (m_dropBefore && time < *m_dropBefore) {
                    av_frame_unref(m_frame.get());
                    continue;
                }
                // The first picture kept ends the dropping, so pictures after it are returned
                // whatever their stamps.
                m_dropBefore.reset();
                if (convert) {
                    if (auto converted = scale(); !converted) {
                        return std::unexpected(converted.error());
                    }
                }
                // Only now may the frame go, since scale() reads its planes; the converted rows
                // live on in m_pixels.
                av_frame_unref(m_frame.get());
                return time;
            }
            // The decoder reports its end only after draining has handed out its last picture.
            if (received == AVERROR_EOF) {
                return std::nullopt;
            }
            if (received != AVERROR(EAGAIN)) {
                return std::unexpected(FFmpeg::errorText(received));
            }
            if (m_drained) {
                return std::nullopt;
            }
            const int read = av_read_frame(m_input.get(), m_packet.get());
            if (read == AVERROR_EOF) {
                // A null packet starts draining: pictures held back for reordering or by threads
                // come out in the following rounds, so the loop goes on instead of returning.
                avcodec_send_packet(m_codec.get(), nullptr);
                m_drained = true;
                continue;
            }
            if (read < 0) {
                return std::unexpected(FFmpeg::errorText(read));
            }
            if (m_packet->stream_index == m_stream) {
                const int sent = avcodec_send_packet(m_codec.get(), m_packet.get());
                // The decoder keeps its own reference to the data, so the packet can be emptied
                // before the result is looked at.
                av_packet_unref(m_packet.get());
                if (sent < 0 && sent != AVERROR(EAGAIN)) {
                    return std::unexpected(FFmpeg::errorText(sent));
                }
            } else {
                av_packet_unref(m_packet.get());
            }
        }
    }

    std::expected<void, QString> seek(double seconds) override
    {
        if (!m_codec) {
            return std::unexpected(QStringLiteral("decoding has not started"));
        }
        const AVStream* video = m_input->streams[m_stream];
        // The target is in the stream's own ticks, rounded down so that it never lies after
        // `seconds`: 0.5 s at 1/25 is 12.5, giving 12.
        const qint64 target = static_cast<qint64>(std::floor(seconds / av_q2d(video->time_base)));
        const int result = av_seek_frame(m_input.get(), m_stream, target, AVSEEK_FLAG_BACKWARD);
        if (result < 0) {
            return std::unexpected(FFmpeg::errorText(result));
        }
        // Throws away pictures and references from the old position and takes the decoder out of
        // draining. m_drained is cleared with it, or nextPicture would report the end without
        // reading on.
        avcodec_flush_buffers(m_codec.get());
        m_drained = false;
        // Half a tick of slack, so a picture stamped exactly at `seconds` is kept.
        m_dropBefore = seconds - av_q2d(video->time_base) / 2;
        return {};
    }

    const unsigned char* bgra() const override { return m_pixels.data(); }
    std::ptrdiff_t stride() const override { return m_stride; }

private:
    std::expected<void, QString> scale()
    {
        const auto format = static_cast<AVPixelFormat>(m_frame->format);
        // sws_getCachedContext returns the old scaler if nothing changed, else frees it and builds
        // another. It therefore takes over ownership through release(); keeping the pointer here
        // would free it twice.
        m_scaler.reset(sws_getCachedContext(m_scaler.release(), m_frame->width, m_frame->height, format, m_width, m_height,
                                            AV_PIX_FMT_BGRA, SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT,
                                            nullptr, nullptr, nullptr));
        if (!m_scaler) {
            return std::unexpected(QStringLiteral("the picture could not be scaled"));
        }
        // The matrix the pictures were encoded with; untagged pictures count as BT.709.
        const int matrix = m_frame->colorspace == AVCOL_SPC_BT470BG || m_frame->colorspace == AVCOL_SPC_SMPTE170M
            ? SWS_CS_ITU601
            : SWS_CS_ITU709;
        // Anything not marked full range, untagged pictures included, is read as limited range.
        const bool fullRange = m_frame->color_range == AVCOL_RANGE_JPEG;
        // The output is full range; 0 leaves brightness alone, and 1 << 16 is 1.0 in 16.16 fixed
        // point for contrast and saturation.
        sws_setColorspaceDetails(m_scaler.get(), sws_getCoefficients(matrix), fullRange, sws_getCoefficients(SWS_CS_DEFAULT), 1,
                                 0, 1 << 16, 1 << 16);
        uint8_t* destination[1] = {m_pixels.data()};
        const int destinationStride[1] = {static_cast<int>(m_stride)};
        sws_scale(m_scaler.get(), m_frame->data, m_frame->linesize, 0, m_frame->height, destination, destinationStride);
        return {};
    }

    // Kept so that sampleTimes can open the file a second time.
    QString m_path;
    InputPtr m_input;
    int m_stream;
    Properties m_properties;
    FFmpeg::CodecContextPtr m_codec;
    FFmpeg::FramePtr m_frame;
    FFmpeg::PacketPtr m_packet;
    FFmpeg::SwsPtr m_scaler;
    // Set once the null packet is sent; from then on nothing more is read until a seek.
    bool m_drained = false;
    // In seconds; holds a value only from a seek to the first picture kept after it.
    std::optional<double> m_dropBefore;
    // The size asked for in startDecoding, not the movie's own, which is in m_properties.
    int m_width = 0;
    int m_height = 0;
    std::ptrdiff_t m_stride = 0;
    std::vector<unsigned char> m_pixels;
};

} // namespace

// Only the container is opened here; a missing decoder shows up later, in startDecoding.
std::expected<std::unique_ptr<MovieReader>, MovieReader::Failure> MovieReader::open(const QString& path)
{
    // Decoder chatter would flood standard error; failures reach the caller as text.
    av_log_set_level(AV_LOG_ERROR);
    auto opened = openInput(path);
    if (!opened) {
        return std::unexpected(opened.error());
    }
    return std::unique_ptr<MovieReader>(std::make_unique<FFmpegMovieReader>(path, std::move(opened->first), opened->second));
}

} // namespace KestrunePlatform
