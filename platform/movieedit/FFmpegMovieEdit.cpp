// The FFmpeg side of movie editing: reading a movie's tables, copying a range of it, and reading
// and writing its samples for a new mix of its sound.
#include "platform/movieedit/MovieAsset.h"
#include "platform/movieedit/MovieCopyWriter.h"
#include "platform/movieedit/MovieReader.h"
#include "platform/movieedit/PassthroughExport.h"

#include <QFile>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cerrno>
#include <deque>
#include <mutex>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace KestrunePlatform {

// Codec parameters copied out of a movie, with the time base its samples count in. The struct owns
// the parameters and frees them, so copying is disabled: two owners would free the same block
// twice. The allocation can fail and leave `parameters` null, which is why MovieAsset::load tests
// it before copying into it.
struct MovieTrackFormat {
    AVCodecParameters* parameters = avcodec_parameters_alloc();
    AVRational timeBase{0, 1};

    MovieTrackFormat() = default;
    MovieTrackFormat(const MovieTrackFormat&) = delete;
    MovieTrackFormat& operator=(const MovieTrackFormat&) = delete;
    ~MovieTrackFormat() { avcodec_parameters_free(&parameters); }
};

// Owns one packet read from a movie. A packet's stamps are bare tick counts, so the time base
// travels with it, and PassthroughInput::append uses it to rescale them for the target track. The
// constructor takes over the packet it is given; the caller must not free it afterwards.
struct MovieSample::Stored {
    AVPacket* packet = nullptr;
    AVRational timeBase{0, 1};

    explicit Stored(AVPacket* taken, AVRational base) : packet(taken), timeBase(base) {}
    Stored(const Stored&) = delete;
    Stored& operator=(const Stored&) = delete;
    ~Stored() { av_packet_free(&packet); }
};

namespace {

// av_strerror leaves a generic text for codes it has no message for, so the result can be shown as
// it is.
QString ffmpegError(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return QString::fromUtf8(text);
}

// avformat_close_input closes the file as well as freeing the context, which is right here because
// openInput lets the library open the file itself.
struct InputCloser {
    void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
using Input = std::unique_ptr<AVFormatContext, InputCloser>;

struct PacketFree {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
using Packet = std::unique_ptr<AVPacket, PacketFree>;

std::expected<Input, QString> openInput(const QString& path)
{
    // The libraries' progress lines would flood standard error; failures reach the caller as text.
    static const bool quiet = [] {
        // The log level belongs to the whole process, not to one context. Setting it inside a
        // static's initializer makes it happen once, even when several threads open their first
        // movie together.
        av_log_set_level(AV_LOG_ERROR);
        return true;
    }();
    Q_UNUSED(quiet);
    AVFormatContext* raw = nullptr;
    // The file protocol by name, so a path can never be taken for another protocol's address.
    const QByteArray url = "file:" + QFile::encodeName(path);
    // On failure the library frees the context and leaves `raw` null, so there is nothing to close
    // here. Ownership passes to `input` only after the open has succeeded.
    if (const int result = avformat_open_input(&raw, url.constData(), nullptr, nullptr); result < 0) {
        return std::unexpected(ffmpegError(result));
    }
    Input input(raw);
    // Reads ahead in the file to fill in what the headers leave open, such as frame rates. A
    // failure on this path closes the file through `input`.
    if (const int result = avformat_find_stream_info(input.get(), nullptr); result < 0) {
        return std::unexpected(ffmpegError(result));
    }
    return input;
}

// Decides which tracks load and run deal with. A cover image is stored as a video stream with one
// still picture and marked as attached, so testing the media type alone would take it for a
// picture track. Subtitles, timecode and data tracks are passed over too.
bool isPictureOrSound(const AVStream* stream)
{
    const AVMediaType type = stream->codecpar->codec_type;
    const bool picture = type == AVMEDIA_TYPE_VIDEO && !(stream->disposition & AV_DISPOSITION_ATTACHED_PIC);
    return picture || type == AVMEDIA_TYPE_AUDIO;
}

// Turns a stream's tick count into a time by moving the numerator of the base into the value: 3
// ticks of 1001/30000 become 3003 over 30000. A missing stamp, an unusable base or a product
// beyond 64 bits gives the invalid time, so callers test isNumeric() rather than the value.
MediaTime timeOf(qint64 value, AVRational base)
{
    if (base.num <= 0 || base.den <= 0 || value == AV_NOPTS_VALUE) {
        return MediaTime::invalid();
    }
    qint64 scaled = 0;
    if (__builtin_mul_overflow(value, qint64(base.num), &scaled)) {
        return MediaTime::invalid();
    }
    return MediaTime::make(scaled, base.den);
}

// A movie time in a stream's time base, to the nearest tick.
qint64 ticks(MediaTime time, AVRational base)
{
    // Computes value * den / (timescale * num) without overflow in between: half a second, 1 over
    // 2, in a base of 1/600 gives 1 * 600 / 2 = 300. Exact halves round away from zero.
    return av_rescale_rnd(time.value, base.den, qint64(time.timescale) * base.num, AV_ROUND_NEAR_INF);
}

// The file an output is written to, created exclusively and written through our own I/O calls,
// so that an existing file can never be opened and replaced.
class ExclusiveFile {
public:
    // The context goes before the descriptor. avio_context_free leaves the I/O buffer alone, and
    // the library may have replaced the buffer since it was allocated, so it is freed through the
    // context's own pointer. Bytes still buffered at this point are not flushed: only close() does
    // that.
    ~ExclusiveFile()
    {
        if (m_context) {
            av_freep(&m_context->buffer);
            avio_context_free(&m_context);
        }
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }

    std::expected<AVIOContext*, QString> open(const QString& path)
    {
        // O_CREAT with O_EXCL makes the creation fail when the path exists, even as a symbolic
        // link, and does the test and the creation in one step. Testing for the file first would
        // leave a gap in which another process could create it.
        m_fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (m_fd < 0) {
            return std::unexpected(QString::fromLocal8Bit(std::strerror(errno)));
        }
        constexpr int bufferSize = 1 << 16;
        auto* buffer = static_cast<unsigned char*>(av_malloc(bufferSize));
        // The 1 marks the context as writable, and `this` comes back as `opaque` in write and
        // seek. The object must therefore stay at the same address while the context is in use.
        // The null is the read callback, which an output does not need.
        m_context = avio_alloc_context(buffer, bufferSize, 1, this, nullptr, &ExclusiveFile::write, &ExclusiveFile::seek);
        if (!m_context) {
            // No context took the buffer over, so it is freed by hand. The descriptor stays in
            // `m_fd` and is closed by the destructor.
            av_free(buffer);
            return std::unexpected(QStringLiteral("no memory for the output"));
        }
        return m_context;
    }

    // Flushes what is buffered and makes it durable; the text says why that failed.
    std::expected<void, QString> close()
    {
        // A write error inside the library is only remembered in the context, so the error field
        // has to be read after the flush; before it, a failure on the last buffered bytes would go
        // unseen.
        avio_flush(m_context);
        if (m_context->error < 0) {
            return std::unexpected(ffmpegError(m_context->error));
        }
        // Written data may still sit in the system's cache, and some errors, such as a failing
        // disk, appear only here. The descriptor itself is closed by the destructor.
        if (::fsync(m_fd) != 0) {
            return std::unexpected(QString::fromLocal8Bit(std::strerror(errno)));
        }
        return {};
    }

private:
    // Called by the library with a full buffer or at a flush. write() may take fewer bytes than it
    // is offered, so the loop goes on from where it stopped: of 65536 bytes, a first result of
    // 40000 leaves 25536 for the next round. A call interrupted by a signal is repeated, and other
    // errors go back as negative codes.
    static int write(void* opaque, uint8_t* data, int size)
    {
        const int fd = static_cast<ExclusiveFile*>(opaque)->m_fd;
        int written = 0;
        while (written < size) {
            const ssize_t result = ::write(fd, data + written, size_t(size - written));
            if (result < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return AVERROR(errno);
            }
            written += int(result);
        }
        return written;
    }

    // The muxer needs this to go back and fill in sizes it could not know when it wrote the start
    // of the file.
    static int64_t seek(void* opaque, int64_t offset, int whence)
    {
        const int fd = static_cast<ExclusiveFile*>(opaque)->m_fd;
        // With this flag the library asks for the file's size and expects the position to stay
        // where it is, so the answer comes from fstat and not from a seek to the end.
        if (whence & AVSEEK_SIZE) {
            struct stat status {};
            return ::fstat(fd, &status) == 0 ? int64_t(status.st_size) : AVERROR(errno);
        }
        // AVSEEK_FORCE is the library's own flag and means nothing to lseek, so it is masked out
        // and just the standard origin is left.
        const off_t position = ::lseek(fd, offset, whence & ~AVSEEK_FORCE);
        return position < 0 ? AVERROR(errno) : int64_t(position);
    }

    int m_fd = -1;
    AVIOContext* m_context = nullptr;
};

// A QuickTime movie being written: the muxer over an exclusively created file.
class OutputMovie {
public:
    // This body runs before the members are destroyed, so the muxer is gone before `m_file` frees
    // the I/O context it points to. Freeing a null context does nothing, which covers a failed
    // open().
    ~OutputMovie() { avformat_free_context(m_context); }

    // The calls must follow one order: open(), then the tracks, then begin(), then write() for
    // each packet, and end() last. The muxer takes its tracks from the header on as fixed.
    std::expected<void, QString> open(const QString& path)
    {
        if (const int result = avformat_alloc_output_context2(&m_context, nullptr, "mov", nullptr); result < 0) {
            return std::unexpected(ffmpegError(result));
        }
        auto io = m_file.open(path);
        if (!io) {
            return std::unexpected(io.error());
        }
        m_context->pb = *io;
        // Tells the library that `pb` is the caller's, so that it does not try to close it;
        // ExclusiveFile frees it.
        m_context->flags |= AVFMT_FLAG_CUSTOM_IO;
        return {};
    }

    AVFormatContext* context() const { return m_context; }

    // A new track with the parameters (and the display matrix) of a source track.
    std::expected<AVStream*, QString> addCopyOf(const AVStream* source)
    {
        AVStream* stream = avformat_new_stream(m_context, nullptr);
        if (!stream) {
            return std::unexpected(QStringLiteral("the movie could not take another track"));
        }
        if (const int result = avcodec_parameters_copy(stream->codecpar, source->codecpar); result < 0) {
            return std::unexpected(ffmpegError(result));
        }
        // The tag belongs to the source's container. Zero lets the muxer pick the one that fits a
        // QuickTime movie, while a foreign tag kept here could make it refuse the header.
        stream->codecpar->codec_tag = 0;
        // Only a wish: writing the header may settle on another time base. Packets are therefore
        // rescaled to the track's base as it stands after begin().
        stream->time_base = source->time_base;
        copyDisplayMatrix(source, stream);
        return stream;
    }

    // The matrix carries the rotation of the picture, so a phone movie filmed upright would lie on
    // its side without it. The target owns its own block, which is why the bytes are copied. A
    // source without a matrix, or a failed allocation, leaves the target without one.
    static void copyDisplayMatrix(const AVStream* source, AVStream* target)
    {
        size_t size = 0;
        const uint8_t* matrix = av_stream_get_side_data(source, AV_PKT_DATA_DISPLAYMATRIX, &size);
        if (matrix && size > 0) {
            if (uint8_t* copy = av_stream_new_side_data(target, AV_PKT_DATA_DISPLAYMATRIX, size)) {
                std::memcpy(copy, matrix, size);
            }
        }
    }

    // Writes the header; `movieTimescale` is the timescale of the movie's edit lists (0: the
    // muxer's own).
    std::expected<void, QString> begin(int movieTimescale)
    {
        AVDictionary* options = nullptr;
        if (movieTimescale > 0) {
            // Edit lists count in this timescale, so the picture track's own scale lets a cut fall
            // exactly on a frame: 1001/30000 of a second is 1001 units at 30000, but would be
            // rounded to 33 at 1000.
            av_dict_set_int(&options, "movie_timescale", movieTimescale, 0);
        }
        av_dict_set(&options, "use_editlist", "1", 0);
        const int result = avformat_write_header(m_context, &options);
        // avformat_write_header leaves the options it did not use in the dictionary, so it is
        // freed on success and failure alike.
        av_dict_free(&options);
        if (result < 0) {
            return std::unexpected(ffmpegError(result));
        }
        return {};
    }

    // The library takes over the packet's data and leaves the packet blank, whatever the result,
    // so read anything needed from it before this call. It may also keep packets back to put the
    // tracks in order, so an error can come from an earlier one.
    std::expected<void, QString> write(AVPacket* packet)
    {
        if (const int result = av_interleaved_write_frame(m_context, packet); result < 0) {
            return std::unexpected(ffmpegError(result));
        }
        return {};
    }

    // The trailer writes out packets still waiting and the movie's tables, without which the file
    // cannot be played. It has to come before m_file.close(), which flushes these last bytes and
    // makes them durable.
    std::expected<void, QString> end()
    {
        if (const int result = av_write_trailer(m_context); result < 0) {
            return std::unexpected(ffmpegError(result));
        }
        return m_file.close();
    }

private:
    AVFormatContext* m_context = nullptr;
    ExclusiveFile m_file;
};

// What one copied track does with the packets the reader hands it.
struct TrackCopy {
    AVStream* source = nullptr;
    AVStream* target = nullptr;
    // Both ends are rounded to the nearest tick of this track, so tracks with different time bases
    // can differ by less than a tick. `start` belongs to the range and `end` does not.
    qint64 start = 0; // the range in the source track's time base
    qint64 end = 0;
    bool picture = false;
    bool streaming = false; // the range has been reached
    bool done = false;
    // Before the range: the packets back to the last key frame (pictures) or the one packet
    // before the range (sound). In the range: pictures after the end that later ones may need.
    std::vector<Packet> held;
};

} // namespace

std::expected<MovieAsset, QString> MovieAsset::load(const QString& path)
{
    auto input = openInput(path);
    if (!input) {
        return std::unexpected(input.error());
    }
    MovieAsset asset;
    AVFormatContext* context = input->get();
    for (unsigned index = 0; index < context->nb_streams; ++index) {
        AVStream* stream = context->streams[index];
        if (!isPictureOrSound(stream)) {
            continue;
        }
        const qint64 start = stream->start_time == AV_NOPTS_VALUE ? 0 : stream->start_time;
        if (stream->duration != AV_NOPTS_VALUE) {
            // The stream's duration counts from its first stamp, so a track starting at 600 with
            // 3000 ticks ends at 3600. The movie lasts as long as its latest track.
            const MediaTime end = timeOf(start + stream->duration, stream->time_base);
            // Written as a negated >= so that a duration for which the comparison does not hold,
            // for whatever reason, gives way to this track's end.
            if (end.isNumeric() && !(asset.duration >= end)) {
                asset.duration = end;
            }
        }
        if (stream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
            asset.soundTracks.push_back(int(index));
            continue;
        }
        VideoTrack track;
        track.trackIndex = int(index);
        // The index lists the samples the container's tables describe, so the frame spacing is
        // found without reading packets. A track with fewer than two entries keeps its default
        // minimum duration.
        const int entries = avformat_index_get_entries_count(stream);
        qint64 shortest = std::numeric_limits<qint64>::max();
        for (int entry = 1; entry < entries; ++entry) {
            const qint64 step = avformat_index_get_entry(stream, entry)->timestamp
                - avformat_index_get_entry(stream, entry - 1)->timestamp;
            // Equal or backward stamps say nothing about spacing and are passed over. Stamps 0,
            // 1001, 2002 and 2502 give the steps 1001, 1001 and 500, so `shortest` becomes 500.
            if (step > 0) {
                shortest = std::min(shortest, step);
            }
        }
        if (shortest != std::numeric_limits<qint64>::max()) {
            track.minFrameDuration = timeOf(shortest, stream->time_base);
        }
        if (stream->avg_frame_rate.num > 0 && stream->avg_frame_rate.den > 0) {
            track.nominalFrameRate = av_q2d(stream->avg_frame_rate);
        }
        // A copy, because the stream's own parameters go away when `input` closes at the end of
        // this function. If the allocation or the copy fails, the track is still listed but has no
        // format, and PassthroughInput::addTo then refuses it.
        auto format = std::make_shared<MovieTrackFormat>();
        if (format->parameters && avcodec_parameters_copy(format->parameters, stream->codecpar) >= 0) {
            format->timeBase = stream->time_base;
            track.format = std::move(format);
        }
        size_t matrixSize = 0;
        const uint8_t* matrix = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &matrixSize);
        // The size is checked before the copy because the side data comes from the file; a shorter
        // block would be read past its end. Without a usable matrix the track keeps its default
        // transform.
        if (matrix && matrixSize >= sizeof(track.preferredTransform)) {
            std::memcpy(track.preferredTransform.data(), matrix, sizeof(track.preferredTransform));
        }
        asset.videoTracks.push_back(track);
    }
    // Used when no track gave a usable end: the container's own duration, in AV_TIME_BASE units.
    // If that is missing too, the duration becomes zero, so callers get a time they can compute
    // with.
    if (!asset.duration.isNumeric() && context->duration != AV_NOPTS_VALUE && context->duration > 0) {
        asset.duration = MediaTime::make(context->duration, AV_TIME_BASE);
    }
    if (!asset.duration.isNumeric()) {
        asset.duration = MediaTime::make(0, 1);
    }
    return asset;
}

namespace PassthroughExport {

namespace {

Result failed(QString error)
{
    return {Status::failed, std::move(error)};
}

// Moves a packet into the output, its times counted from the start of the range.
std::expected<void, QString> writeShifted(OutputMovie& output, TrackCopy& track, Packet packet)
{
    AVPacket* raw = packet.get();
    if (raw->pts != AV_NOPTS_VALUE) {
        // Subtracted before the rescaling, since `start` is in the source's time base. Packets
        // held from before the range become negative: with `start` 3000, a key frame at 2400 is
        // written at -600. The movie's edit list then starts the presentation at zero, so that
        // frame is decoded but not shown.
        raw->pts -= track.start;
    }
    if (raw->dts != AV_NOPTS_VALUE) {
        raw->dts -= track.start;
    }
    // The numbering differs from the source's when tracks were left out: with a data track at 0
    // and the picture at 1, the picture goes out as 0. The byte position refers to the source file
    // and is cleared.
    raw->stream_index = track.target->index;
    raw->pos = -1;
    av_packet_rescale_ts(raw, track.source->time_base, track.target->time_base);
    return output.write(raw);
}

// Writes the packets in the order they came, which is decoding order. On failure the list keeps
// packets that were already moved from, so the track must not be used again; run gives up the
// export at that point.
std::expected<void, QString> flushHeld(OutputMovie& output, TrackCopy& track)
{
    for (Packet& packet : track.held) {
        if (auto written = writeShifted(output, track, std::move(packet)); !written) {
            return written;
        }
    }
    track.held.clear();
    return {};
}

// Hands one packet of the source to its track: held, written or dropped.
std::expected<void, QString> take(OutputMovie& output, TrackCopy& track, Packet packet)
{
    AVPacket* raw = packet.get();
    if (raw->pts == AV_NOPTS_VALUE) {
        // Each stamp stands in for the other when one is missing. A packet with neither cannot be
        // placed in the range and is dropped by the next test.
        raw->pts = raw->dts;
    }
    if (raw->dts == AV_NOPTS_VALUE) {
        raw->dts = raw->pts;
    }
    if (track.done || raw->pts == AV_NOPTS_VALUE) {
        return {};
    }
    if (!track.streaming) {
        if (track.picture) {
            // Decoding must begin at the last key frame shown at or before the start.
            if (raw->dts < track.start || raw->pts < track.start) {
                // A key frame shown at or before the start replaces what was held, since decoding
                // can begin there. One shown after the start must not, or the pictures between the
                // start and it would lose their reference.
                if ((raw->flags & AV_PKT_FLAG_KEY) && raw->pts <= track.start) {
                    track.held.clear();
                }
                // Until a key frame has been seen, other pictures cannot be decoded and are
                // dropped. With a start of 3000, key frames at 0 and 2400 and a picture every 600,
                // the list grows from 0 to 1800, is cleared at 2400 and holds just that one when
                // 3000 arrives.
                if (!track.held.empty() || (raw->flags & AV_PKT_FLAG_KEY)) {
                    track.held.push_back(std::move(packet));
                }
                return {};
            }
        } else if (raw->pts + raw->duration <= track.start) {
            // One sound packet before the range primes the decoder's overlap.
            track.held.clear();
            // Each packet replaces the one before. With packets of 1024 and a start of 3000, the
            // packet at 1024 ends at 2048 and is held; the one at 2048 ends at 3072, reaches into
            // the range and starts the copying.
            track.held.push_back(std::move(packet));
            return {};
        }
        // Set before the flush and not cleared again. From here on `held` is empty or collects
        // pictures from after the end, no longer those from before the start.
        track.streaming = true;
        if (auto flushed = flushHeld(output, track); !flushed) {
            return flushed;
        }
    }
    if (raw->pts >= track.end) {
        if (!track.picture || raw->dts >= track.end) {
            // Nothing later in decoding order can be shown before the end.
            track.held.clear();
            // Sound comes in the order it is played, so its first packet past the end finishes it.
            // Pictures may come out of order, so they also need the decoding stamp to have passed.
            // Once done is set for all tracks, run stops reading.
            track.done = true;
            return {};
        }
        // A picture after the end that pictures before it may still refer to: kept for the
        // decoder, shown at the end itself for no time, so the movie does not grow.
        raw->pts = track.end;
        raw->duration = 0;
        track.held.push_back(std::move(packet));
        return {};
    }
    // A picture inside the range has arrived, so the later pictures held before it may be its
    // references and go first. With an end of 6000, a picture at 7200 decoded before one at 5700
    // is written at 6000 and then the 5700 one follows. Held pictures that nothing in the range
    // follows are not written at all.
    if (auto flushed = flushHeld(output, track); !flushed) {
        return flushed;
    }
    if (raw->duration > 0 && raw->pts + raw->duration > track.end) {
        // The last sample lasts only to the end, so the track's edit ends there.
        raw->duration = track.end - raw->pts;
    }
    return writeShifted(output, track, std::move(packet));
}

} // namespace

// Copies the packets of a range without decoding them. The range is checked and the source opened
// before the output is created, so a bad request or an unreadable movie leaves no new file behind.
// After that, control runs through the tracks, the header, a seek, the packet loop and the
// trailer. Failures come back as a status with a text.
Result run(const QString& source, MediaTimeRange range, const QString& output, const std::stop_token& cancellation)
{
    const MediaTime rangeEnd = range.end();
    if (!range.start.isNumeric() || !rangeEnd.isNumeric() || !(range.start < rangeEnd)) {
        return failed(QStringLiteral("the range to copy is empty"));
    }
    auto input = openInput(source);
    if (!input) {
        return failed(input.error());
    }
    AVFormatContext* context = input->get();

    OutputMovie movie;
    if (auto opened = movie.open(output); !opened) {
        return failed(opened.error());
    }
    // One entry for each stream of the source, in the same order, so a packet's stream index finds
    // its track directly. Tracks left out keep their place but have no target.
    std::vector<TrackCopy> tracks(context->nb_streams);
    int seekTrack = -1;
    int movieTimescale = 0;
    for (unsigned index = 0; index < context->nb_streams; ++index) {
        AVStream* stream = context->streams[index];
        TrackCopy& track = tracks[index];
        track.source = stream;
        if (!isPictureOrSound(stream)) {
            // The demuxer skips the packets of this track, and marking it done keeps the loop from
            // waiting for an end that it would not see.
            stream->discard = AVDISCARD_ALL;
            track.done = true;
            continue;
        }
        // Zero means the container cannot hold this codec. A negative answer means the library
        // does not know, and the copy is then tried; the header call has the final say.
        if (avformat_query_codec(movie.context()->oformat, stream->codecpar->codec_id, FF_COMPLIANCE_NORMAL) == 0) {
            return failed(QStringLiteral("this movie cannot be copied without re-encoding"));
        }
        auto target = movie.addCopyOf(stream);
        if (!target) {
            return failed(target.error());
        }
        track.target = *target;
        track.picture = stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
        track.start = ticks(range.start, stream->time_base);
        track.end = ticks(rangeEnd, stream->time_base);
        if (track.picture && seekTrack < 0) {
            seekTrack = int(index);
            // A timescale is a whole number of units a second, so only a base of the form 1/n can
            // supply one. Otherwise it stays 0 and the muxer uses its own.
            if (stream->time_base.num == 1) {
                movieTimescale = stream->time_base.den;
            }
        }
    }
    if (auto begun = movie.begin(movieTimescale); !begun) {
        return failed(begun.error());
    }

    // Land well before the range, so that the key frame before it and a sound packet before it
    // are both read.
    if (seekTrack >= 0) {
        const TrackCopy& track = tracks[size_t(seekTrack)];
        // Half a second: with a base of 1/600 and a start of 3000, the seek aims at 2700 and,
        // going backward, lands on a key frame at or before it. Aiming near zero is held at 0. The
        // seek only saves reading, since take drops what lies before the range; a movie without
        // pictures is read from its beginning.
        const qint64 margin = ticks(MediaTime::make(1, 2), track.source->time_base);
        av_seek_frame(context, seekTrack, std::max<qint64>(0, track.start - margin), AVSEEK_FLAG_BACKWARD);
    }

    Packet packet(av_packet_alloc());
    while (true) {
        // Checked before each packet, so a cancel takes effect within one read. The trailer is not
        // written then, and the file at the output path is not a playable movie.
        if (cancellation.stop_requested()) {
            return {Status::cancelled, {}};
        }
        if (std::all_of(tracks.begin(), tracks.end(), [](const TrackCopy& t) { return t.done; })) {
            break;
        }
        const int result = av_read_frame(context, packet.get());
        // The normal end for a range that reaches the end of the movie, where no packet past the
        // range arrives to mark the tracks done. Packets still held then are freed with their
        // tracks.
        if (result == AVERROR_EOF) {
            break;
        }
        if (result < 0) {
            return failed(ffmpegError(result));
        }
        TrackCopy& track = tracks[size_t(packet->stream_index)];
        // A track may keep the packet after this round, so its contents move to a packet of its
        // own and the reading packet is left blank for the next read.
        Packet taken(av_packet_alloc());
        av_packet_move_ref(taken.get(), packet.get());
        if (auto written = take(movie, track, std::move(taken)); !written) {
            return failed(written.error());
        }
    }
    if (auto ended = movie.end(); !ended) {
        return failed(ended.error());
    }
    return {Status::completed, {}};
}

} // namespace PassthroughExport

// ---------------------------------------------------------------------------------------------
// Reading samples

namespace {

struct CodecFree {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
using Codec = std::unique_ptr<AVCodecContext, CodecFree>;

struct ResamplerFree {
    void operator()(SwrContext* context) const { swr_free(&context); }
};
using Resampler = std::unique_ptr<SwrContext, ResamplerFree>;

struct FrameFree {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
using Frame = std::unique_ptr<AVFrame, FrameFree>;

class FFmpegMovieReader;

// What every output of the reader shares: the reader it belongs to and the packets routed to it.
class ReaderOutput : public MovieReader::Output {
public:
    // A plain reference, while the reader holds shared pointers to its outputs. An output uses the
    // reader's lock and file for each sample, so the reader has to outlive the calls made on it.
    explicit ReaderOutput(FFmpegMovieReader& reader) : m_reader(reader) {}

    // Under the reader's lock.
    virtual bool takes(int stream) const = 0;
    virtual void receive(Packet packet) = 0;
    // Called once from startReading, before any packet is read. An error here fails the whole
    // reader.
    virtual std::expected<void, QString> open(AVFormatContext* context) = 0;

protected:
    FFmpegMovieReader& m_reader;
};

// Reads one file for several outputs. The file has a single position, so whichever output needs
// data reads the next packet, and packets for other tracks are queued at the output that takes
// them. One mutex guards the file, the status and the outputs' queues; methods ending in Locked
// expect the caller to hold it. The status goes from unknown to reading and then to completed,
// failed or cancelled, or straight from unknown to failed or cancelled.
class FFmpegMovieReader final : public MovieReader {
public:
    explicit FFmpegMovieReader(Input input) : m_input(std::move(input)) {}

    std::shared_ptr<Output> makeTrackOutput(int track) override;
    std::shared_ptr<Output> makeAudioMixOutput(const std::vector<int>& tracks, const AudioStreamDescription& format) override;

    bool canAdd(const std::shared_ptr<Output>& output) const override
    {
        std::lock_guard lock(m_mutex);
        // A null pointer, or an output that does not derive from ReaderOutput, fails the cast and
        // is refused. That check also makes the static cast in add valid.
        const auto* candidate = dynamic_cast<const ReaderOutput*>(output.get());
        if (!candidate || m_status != Status::unknown) {
            return false;
        }
        for (const auto& added : m_outputs) {
            if (added == output) {
                return false;
            }
            for (unsigned stream = 0; stream < m_input->nb_streams; ++stream) {
                if (added->takes(int(stream)) && candidate->takes(int(stream))) {
                    return false; // one track feeds one output
                }
            }
        }
        return true;
    }

    void add(const std::shared_ptr<Output>& output) override
    {
        // canAdd takes the mutex itself, and the mutex is not recursive, so it has to run before
        // the lock below.
        if (canAdd(output)) {
            std::lock_guard lock(m_mutex);
            m_outputs.push_back(std::static_pointer_cast<ReaderOutput>(output));
        }
    }

    bool startReading() override
    {
        std::lock_guard lock(m_mutex);
        if (m_status != Status::unknown) {
            return false;
        }
        for (unsigned stream = 0; stream < m_input->nb_streams; ++stream) {
            const bool read = std::any_of(m_outputs.begin(), m_outputs.end(),
                                          [stream](const auto& output) { return output->takes(int(stream)); });
            // Tracks that no output takes are skipped by the demuxer. This is settled once, which
            // is why canAdd refuses outputs after the start.
            m_input->streams[stream]->discard = read ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
        }
        for (const auto& output : m_outputs) {
            if (auto opened = output->open(m_input.get()); !opened) {
                failLocked(opened.error());
                return false;
            }
        }
        m_status = Status::reading;
        return true;
    }

    void cancelReading() override
    {
        std::lock_guard lock(m_mutex);
        if (m_status == Status::reading || m_status == Status::unknown) {
            m_status = Status::cancelled;
        }
    }

    Status status() const override
    {
        std::lock_guard lock(m_mutex);
        return m_status;
    }

    QString errorDescription() const override
    {
        std::lock_guard lock(m_mutex);
        return m_error;
    }

    std::mutex& mutex() { return m_mutex; }
    // Queued packets are not handed out once this turns false, so a cancel or failure takes effect
    // at the next sample and not when the queues run dry.
    bool readingLocked() const { return m_status == Status::reading; }
    bool endReachedLocked() const { return m_endReached; }

    void failLocked(const QString& error)
    {
        // Keeps the first error: a later failure, or one after a cancel or a finished read,
        // changes nothing.
        if (m_status == Status::unknown || m_status == Status::reading) {
            m_status = Status::failed;
            m_error = error;
        }
    }

    // Reads one packet from the file and hands it to the output that takes its track. False at
    // the end of the file, after a failure or a cancel.
    bool readOneLocked()
    {
        // An output calls this in a loop until its own queue has something. The answer must stay
        // false once the file has ended, or that loop would not stop.
        if (m_status != Status::reading || m_endReached) {
            return false;
        }
        Packet packet(av_packet_alloc());
        const int result = av_read_frame(m_input.get(), packet.get());
        if (result == AVERROR_EOF) {
            m_endReached = true;
            return false;
        }
        if (result < 0) {
            failLocked(ffmpegError(result));
            return false;
        }
        for (const auto& output : m_outputs) {
            if (output->takes(packet->stream_index)) {
                // Ownership passes to the output's queue. canAdd allows one output for each track,
                // so the search can stop at the first match. The queues have no limit: draining
                // one output alone gathers the other tracks' packets in memory.
                output->receive(std::move(packet));
                break;
            }
        }
        return true;
    }

    // Called by an output that has handed out its last sample.
    void outputEndedLocked()
    {
        // Counts outputs, so each may call this once; both kinds keep an `m_ended` flag for that.
        // With two outputs the first call leaves the reader reading and the second completes it. A
        // failed or cancelled reader keeps its status.
        if (++m_endedOutputs == int(m_outputs.size()) && m_status == Status::reading) {
            m_status = Status::completed;
        }
    }

    AVStream* stream(int index) const
    {
        // Gives null for an index outside the file, so the factory methods can turn a wrong track
        // number into a null output.
        return index >= 0 && unsigned(index) < m_input->nb_streams ? m_input->streams[index] : nullptr;
    }

private:
    mutable std::mutex m_mutex;
    Input m_input;
    std::vector<std::shared_ptr<ReaderOutput>> m_outputs;
    Status m_status = Status::unknown;
    QString m_error;
    bool m_endReached = false;
    int m_endedOutputs = 0;
};

class TrackOutput final : public ReaderOutput {
public:
    TrackOutput(FFmpegMovieReader& reader, int track) : ReaderOutput(reader), m_track(track) {}

    bool takes(int stream) const override { return stream == m_track; }
    void receive(Packet packet) override { m_packets.push_back(std::move(packet)); }
    std::expected<void, QString> open(AVFormatContext* context) override
    {
        m_timeBase = context->streams[m_track]->time_base;
        return {};
    }

    // Hands out the track's packets as stored, without decoding them. The lock is held while
    // reading, so a cancel from another thread waits for the current call.
    std::optional<MovieSample> copyNextSampleBuffer() override
    {
        std::lock_guard lock(m_reader.mutex());
        // Each round reads one packet, which may belong to another output. The loop ends when this
        // track has one, or when the file has ended, failed or been cancelled.
        while (m_packets.empty() && m_reader.readOneLocked()) {
        }
        if (!m_reader.readingLocked() || m_packets.empty()) {
            end();
            return std::nullopt;
        }
        Packet packet = std::move(m_packets.front());
        m_packets.pop_front();
        MovieSample sample;
        // release() gives the packet to the sample, which frees it when its last copy goes. The
        // sample stays usable after the reader is gone.
        sample.stored = std::make_shared<const MovieSample::Stored>(packet.release(), m_timeBase);
        return sample;
    }

private:
    void end()
    {
        if (!m_ended) {
            m_ended = true;
            m_reader.outputEndedLocked();
        }
    }

    int m_track;
    AVRational m_timeBase{0, 1};
    std::deque<Packet> m_packets;
    bool m_ended = false;
};

// Decodes sound tracks, brings each to the output's rate and channels, and adds them up.
class AudioMixOutput final : public ReaderOutput {
public:
    // The mix goes out in blocks of this many sample frames, and the last one may be shorter. At
    // 48000 frames a second a block lasts about 21 milliseconds.
    static constexpr qint64 blockFrames = 1024;

    AudioMixOutput(FFmpegMovieReader& reader, std::vector<int> tracks, const AudioStreamDescription& format)
        : ReaderOutput(reader), m_format(format)
    {
        for (int track : tracks) {
            m_tracks.push_back(std::make_unique<Track>());
            m_tracks.back()->index = track;
        }
    }

    bool takes(int stream) const override
    {
        return std::any_of(m_tracks.begin(), m_tracks.end(), [stream](const auto& track) { return track->index == stream; });
    }

    // Several mixed tracks share this output, so the packet is sorted once more into its track's
    // own queue. Decoding one track can thereby fill the queues of the others.
    void receive(Packet packet) override
    {
        for (const auto& track : m_tracks) {
            if (track->index == packet->stream_index) {
                track->packets.push_back(std::move(packet));
                return;
            }
        }
    }

    std::expected<void, QString> open(AVFormatContext* context) override
    {
        const int rate = int(m_format.sampleRate);
        const int channels = int(m_format.channelsPerFrame);
        // The mixing below works on one array of interleaved 32-bit floats, so other layouts are
        // refused here. Without this check the casts and index sums in copyNextSampleBuffer and
        // addTo would be wrong.
        if (m_tracks.empty() || rate <= 0 || channels < 1 || channels > 2 || !m_format.isFloat()
            || m_format.bitsPerChannel != 32 || m_format.isNonInterleaved()) {
            return std::unexpected(QStringLiteral("the sound cannot be mixed into that format"));
        }
        for (const auto& track : m_tracks) {
            const AVStream* stream = context->streams[track->index];
            const AVCodec* decoder = avcodec_find_decoder(stream->codecpar->codec_id);
            if (!decoder) {
                return std::unexpected(QStringLiteral("the movie's sound has a format that cannot be decoded"));
            }
            track->decoder.reset(avcodec_alloc_context3(decoder));
            if (!track->decoder) {
                return std::unexpected(QStringLiteral("no memory for a sound decoder"));
            }
            int result = avcodec_parameters_to_context(track->decoder.get(), stream->codecpar);
            if (result >= 0) {
                // Gives the decoder the unit of the packets' stamps, so that it can move a frame's
                // stamp forward when it drops samples from its front. It has to be set before the
                // decoder is opened.
                track->decoder->pkt_timebase = stream->time_base;
                result = avcodec_open2(track->decoder.get(), decoder, nullptr);
            }
            if (result < 0) {
                return std::unexpected(ffmpegError(result));
            }
            track->timeBase = stream->time_base;
            if (stream->duration != AV_NOPTS_VALUE) {
                const qint64 start = stream->start_time == AV_NOPTS_VALUE ? 0 : stream->start_time;
                // The track's end in output samples: 96000 ticks of 1/48000 become 88200 at a rate
                // of 44100. Codecs pad their last frame, and without this limit the padding would
                // lengthen the mix. A stream with no known duration keeps the largest value, which
                // is no limit.
                track->end = av_rescale_q(start + stream->duration, stream->time_base, AVRational{1, rate});
            }
        }
        return {};
    }

    std::optional<MovieSample> copyNextSampleBuffer() override
    {
        std::lock_guard lock(m_reader.mutex());
        if (m_ended || !m_reader.readingLocked()) {
            return finish();
        }
        // Positions count sample frames at the output rate from the movie's zero. Each track is
        // decoded until it covers the block, one decoder frame at a time. A track that begins
        // later passes this test after its first frame, since that frame already ends beyond the
        // block.
        const qint64 want = m_position + blockFrames;
        for (const auto& track : m_tracks) {
            while (!track->done && track->decodedEnd() < want) {
                if (auto decoded = decodeSome(*track); !decoded) {
                    m_reader.failLocked(decoded.error());
                    return finish();
                }
            }
        }
        // When the file fails in the middle, decodeSome marks its track done and returns no error,
        // because the reader has already recorded one. This test keeps a block with missing sound
        // from going out.
        if (!m_reader.readingLocked()) {
            return finish();
        }
        // Every track has sound up to `want` or has ended; the mix lasts as long as the longest.
        qint64 last = m_position;
        for (const auto& track : m_tracks) {
            // A track without any decoded sound reports the lowest possible value and has no say
            // here. `last` starts at the current position, so it cannot go backward.
            last = std::max(last, std::min(track->decodedEnd(), track->end));
        }
        // With 4096 frames delivered and the longest track ending at 4500, the block has 404
        // frames. The next call finds nothing left and ends the output.
        const qint64 frames = std::min(blockFrames, last - m_position);
        if (frames <= 0) {
            return finish();
        }
        const int channels = int(m_format.channelsPerFrame);
        QByteArray bytes(qsizetype(frames * channels * qint64(sizeof(float))), Qt::Uninitialized);
        auto* mixed = reinterpret_cast<float*>(bytes.data());
        // The block starts as silence because the tracks are added to it, and stretches that no
        // track covers must stay silent.
        std::fill(mixed, mixed + frames * channels, 0.0f);
        for (const auto& track : m_tracks) {
            track->addTo(mixed, m_position, frames, channels);
        }
        for (qint64 sample = 0; sample < frames * channels; ++sample) {
            // Sums can leave the range of full scale: 0.8 and 0.7 make 1.5, which is cut to 1.0.
            mixed[sample] = std::clamp(mixed[sample], -1.0f, 1.0f);
        }
        AudioSampleBuffer buffer;
        buffer.format = m_format;
        buffer.presentationTime = MediaTime::make(m_position, int(m_format.sampleRate));
        buffer.frameCount = frames;
        buffer.buffers = {bytes};
        m_position += frames;
        for (const auto& track : m_tracks) {
            // Runs after m_position has moved on, so just the sound still to be mixed stays in
            // memory.
            track->dropBefore(m_position, channels);
        }
        MovieSample sample;
        sample.sound = std::move(buffer);
        return sample;
    }

private:
    // One source track on its way into the mix: packets wait in `packets`, the decoder and
    // resampler turn them into `samples`, and addTo and dropBefore use those up. `start` is the
    // position of the first sample still held, and it moves forward as samples are dropped.
    struct Track {
        int index = -1;
        AVRational timeBase{0, 1};
        Codec decoder;
        Resampler resampler;
        std::deque<Packet> packets;
        // Decoded sound in the output's format, from sample position `start` on.
        std::vector<float> samples;
        qint64 start = 0;
        bool started = false;
        bool flushed = false;
        bool done = false;
        // Where the track ends (from its edit), in output samples.
        qint64 end = std::numeric_limits<qint64>::max();

        qint64 decodedEnd() const
        {
            // The lowest value while nothing has been decoded makes the decode loop go on and
            // keeps the track out of the length of the mix. `samples` holds channels times frames,
            // hence the division: 4096 floats in stereo from position 1000 end at 3048.
            return started ? start + qint64(samples.size()) / channelsHeld : std::numeric_limits<qint64>::min();
        }

        void addTo(float* mixed, qint64 position, qint64 frames, int channels) const
        {
            if (!started) {
                return;
            }
            // Adds the part where the block, the held sound and the track's own limit overlap. For
            // a block at 1024 and a track starting at 1500, `from` is 1500 and the first 476
            // frames are left as they were. If there is no overlap, `to` is not above `from` and
            // the loop does not run.
            const qint64 from = std::max(position, start);
            const qint64 to = std::min({position + frames, decodedEnd(), end});
            for (qint64 at = from; at < to; ++at) {
                const float* source = samples.data() + (at - start) * channels;
                float* target = mixed + (at - position) * channels;
                for (int channel = 0; channel < channels; ++channel) {
                    target[channel] += source[channel];
                }
            }
        }

        void dropBefore(qint64 position, int channels)
        {
            if (started && position > start) {
                // Never more than is held. `start` moves by the same number of frames, so
                // decodedEnd() stays as it was: 2048 frames from 0, dropped up to 1024, leave 1024
                // frames from 1024.
                const qint64 drop = std::min(position - start, qint64(samples.size()) / channels);
                samples.erase(samples.begin(), samples.begin() + drop * channels);
                start += drop;
            }
        }

        // Starts at 1 so that the division in decodedEnd has a usable divisor before makeResampler
        // sets the real count.
        int channelsHeld = 1;
    };

    std::optional<MovieSample> finish()
    {
        // The reader counts ended outputs, so repeated calls after the end must report it once
        // only.
        if (!m_ended) {
            m_ended = true;
            m_reader.outputEndedLocked();
        }
        return std::nullopt;
    }

    // A resampler to the output's rate and channels, with an explicit channel matrix: mono goes
    // to every output channel at full level instead of the default 3 dB lower.
    std::expected<void, QString> makeResampler(Track& track, const AVFrame* frame)
    {
        const int channels = int(m_format.channelsPerFrame);
        AVChannelLayout outputLayout;
        av_channel_layout_default(&outputLayout, channels);
        AVChannelLayout inputLayout{};
        av_channel_layout_copy(&inputLayout, &frame->ch_layout);
        SwrContext* raw = nullptr;
        int result = swr_alloc_set_opts2(&raw, &outputLayout, AV_SAMPLE_FMT_FLT, int(m_format.sampleRate),
                                         &inputLayout, AVSampleFormat(frame->format), frame->sample_rate, 0, nullptr);
        // A layout with a custom channel order owns memory, so the copy is released. The resampler
        // keeps its own.
        av_channel_layout_uninit(&inputLayout);
        // Owned before the result is looked at, so that each error return below frees it.
        track.resampler.reset(raw);
        if (result < 0) {
            return std::unexpected(ffmpegError(result));
        }
        const int inputs = frame->ch_layout.nb_channels;
        if (inputs <= 2) {
            // One row for each output channel and one column for each input. Stereo to stereo
            // gives 1 0 0 1, mono to stereo gives 1 1 in two rows, and stereo to mono gives 1 1 in
            // one row. Inputs with more than two channels skip this and use the library's own
            // downmix.
            std::vector<double> matrix(size_t(channels * inputs), 0.0);
            for (int out = 0; out < channels; ++out) {
                for (int in = 0; in < inputs; ++in) {
                    // Mono feeds every channel; stereo maps left to left and right to right
                    // (both to a mono output, each at full level).
                    const bool feeds = inputs == 1 || channels == 1 || in == out;
                    matrix[size_t(out * inputs + in)] = feeds ? 1.0 : 0.0;
                }
            }
            // Has to come before swr_init, which otherwise builds the default matrix.
            result = swr_set_matrix(raw, matrix.data(), inputs);
            if (result < 0) {
                return std::unexpected(ffmpegError(result));
            }
        }
        result = swr_init(raw);
        if (result < 0) {
            return std::unexpected(ffmpegError(result));
        }
        track.channelsHeld = channels;
        return {};
    }

    // Converts one decoded frame and adds it to the end of the track's samples. A null frame
    // drains what the resampler still holds back for its filter. If no frame was ever decoded
    // there is no resampler, and nothing to drain.
    std::expected<void, QString> append(Track& track, const AVFrame* frame)
    {
        const int channels = int(m_format.channelsPerFrame);
        if (frame && !track.resampler) {
            if (auto made = makeResampler(track, frame); !made) {
                return made;
            }
        }
        if (!track.resampler) {
            return {};
        }
        if (frame && !track.started) {
            const qint64 stamp = frame->best_effort_timestamp != AV_NOPTS_VALUE ? frame->best_effort_timestamp : frame->pts;
            // Places the track on the movie's time line by its first frame; later frames simply
            // follow on. A stamp of 24000 in a base of 1/48000 becomes 22050 at 44100. The start
            // may be negative when the codec has lead-in samples, and addTo then leaves out what
            // lies before zero.
            track.start = stamp == AV_NOPTS_VALUE ? 0
                                                  : av_rescale_q(stamp, track.timeBase, AVRational{1, int(m_format.sampleRate)});
            track.started = true;
        }
        const int inputFrames = frame ? frame->nb_samples : 0;
        // An upper bound, since the resampler may keep some samples back or give out older ones.
        // The array is enlarged by that much and then cut to what was really converted, so no
        // unwritten samples are counted as sound.
        const int capacity = swr_get_out_samples(track.resampler.get(), inputFrames);
        if (capacity <= 0) {
            return {};
        }
        const size_t offset = track.samples.size();
        track.samples.resize(offset + size_t(capacity) * size_t(channels));
        // Interleaved output has a single plane, so one pointer is enough. It is taken after the
        // resize, which can move the array.
        auto* out = reinterpret_cast<uint8_t*>(track.samples.data() + offset);
        const int converted = swr_convert(track.resampler.get(), &out, capacity,
                                          frame ? const_cast<const uint8_t**>(frame->extended_data) : nullptr, inputFrames);
        if (converted < 0) {
            track.samples.resize(offset);
            return std::unexpected(ffmpegError(converted));
        }
        track.samples.resize(offset + size_t(converted) * size_t(channels));
        return {};
    }

    // Decodes at least one more frame of the track, or marks it done.
    std::expected<void, QString> decodeSome(Track& track)
    {
        Frame frame(av_frame_alloc());
        while (true) {
            // Frames are taken out before anything new is sent in, because one packet may yield
            // several. The decoder asks for input with EAGAIN and reports EOF after it has been
            // flushed and emptied.
            const int received = avcodec_receive_frame(track.decoder.get(), frame.get());
            if (received >= 0) {
                return append(track, frame.get());
            }
            if (received == AVERROR_EOF) {
                if (auto drained = append(track, nullptr); !drained) {
                    return drained;
                }
                track.done = true;
                return {};
            }
            if (received != AVERROR(EAGAIN)) {
                return std::unexpected(ffmpegError(received));
            }
            // The track already covers its whole length, so the packets left would add sound past
            // its end. Tested before reading, which also saves reading the file further for this
            // track.
            if (track.decodedEnd() >= track.end) {
                track.done = true;
                return {};
            }
            // Reading may queue packets for other tracks and outputs before one arrives here. An
            // empty queue after the loop means the end of the file, or a reader that has stopped.
            while (track.packets.empty() && m_reader.readOneLocked()) {
            }
            if (!m_reader.readingLocked()) {
                track.done = true;
                return {};
            }
            int sent = 0;
            if (!track.packets.empty()) {
                sent = avcodec_send_packet(track.decoder.get(), track.packets.front().get());
                track.packets.pop_front();
            } else if (!track.flushed) {
                // An empty packet tells the decoder that no more input comes, so that it gives out
                // the frames it still holds. That is done once, and the loop then goes on until
                // EOF is received.
                track.flushed = true;
                sent = avcodec_send_packet(track.decoder.get(), nullptr);
            } else {
                track.done = true;
                return {};
            }
            // A damaged packet is skipped, as players do; the decoder goes on with the next.
            if (sent < 0 && sent != AVERROR_INVALIDDATA && sent != AVERROR(EAGAIN)) {
                return std::unexpected(ffmpegError(sent));
            }
        }
    }

    AudioStreamDescription m_format;
    std::vector<std::unique_ptr<Track>> m_tracks;
    qint64 m_position = 0;
    bool m_ended = false;
};

// The track number is the stream's index in the file, the same number that MovieAsset::load
// reports. The kind of track is not tested, since samples are passed on undecoded.
std::shared_ptr<MovieReader::Output> FFmpegMovieReader::makeTrackOutput(int track)
{
    const AVStream* source = stream(track);
    if (!source) {
        return nullptr;
    }
    return std::make_shared<TrackOutput>(*this, track);
}

std::shared_ptr<MovieReader::Output> FFmpegMovieReader::makeAudioMixOutput(const std::vector<int>& tracks,
                                                                         const AudioStreamDescription& format)
{
    // All tracks are checked before the output is made, so a wrong one gives null and not a mix
    // that lacks a voice. Whether the format can be mixed is decided later, in
    // AudioMixOutput::open.
    for (int track : tracks) {
        const AVStream* source = stream(track);
        if (!source || source->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) {
            return nullptr;
        }
    }
    return std::make_shared<AudioMixOutput>(*this, tracks, format);
}

} // namespace

// Opens the file at once, so an unreadable movie is reported here and not at startReading. The
// reader takes the open file over.
std::expected<std::unique_ptr<MovieReader>, QString> MovieReader::create(const QString& path)
{
    auto input = openInput(path);
    if (!input) {
        return std::unexpected(input.error());
    }
    return std::make_unique<FFmpegMovieReader>(std::move(*input));
}

// ---------------------------------------------------------------------------------------------
// Writing samples

namespace {

class FFmpegMovieCopyWriter;

// How far one input may run ahead of the others, in seconds, before it waits for them.
constexpr double interleaveLead = 0.5;

// What both kinds of input share: the readiness test, the feeder's callback and the finished mark.
// The members belong to the writer's lock, and the writer reads them directly to compare its
// inputs. The writer is held by plain reference and has to outlive the calls made here.
class WriterInput : public MovieCopyWriter::Input {
public:
    explicit WriterInput(FFmpegMovieCopyWriter& writer) : m_writer(writer) {}

    bool isReadyForMoreMediaData() const override;
    void requestMediaDataWhenReady(std::function<void()> ready) override;
    void markAsFinished() override;

    // Under the writer's lock.
    virtual std::expected<void, QString> addTo(OutputMovie& movie) = 0;
    // Called at the finish for what an input still holds. Copied samples are stored as they come,
    // so the default has nothing to do.
    virtual std::expected<void, QString> drainLocked(OutputMovie&) { return {}; }

    AVStream* m_stream = nullptr;
    // The movie time reached so far, in seconds. Minus infinity means that nothing has been
    // appended: two fresh inputs do not hold each other back, but once one has a sample it waits
    // until the other has one too.
    double m_lastTime = -std::numeric_limits<double>::infinity();
    bool m_finished = false;
    std::function<void()> m_ready;

protected:
    FFmpegMovieCopyWriter& m_writer;
};

// Writes one movie from several inputs that may be fed from different threads. Inputs are added
// while the status is unknown, since the muxer needs its tracks before the header. startWriting
// writes the header, append calls store packets, and finishWriting drains the inputs and writes
// the trailer. One mutex guards all of this. Feeders are called back only after it is released,
// because they ask for readiness, which takes it again.
class FFmpegMovieCopyWriter final : public MovieCopyWriter {
public:
    std::shared_ptr<Input> makePassthroughInput(std::shared_ptr<const MovieTrackFormat> formatHint,
                                                const std::array<qint32, 9>& transform) override;
    std::shared_ptr<Input> makeAudioInput(const AssetWriter::AudioSettings& settings) override;

    bool canAdd(const std::shared_ptr<Input>& input) const override
    {
        std::lock_guard lock(m_mutex);
        return m_status == Status::unknown && dynamic_cast<const WriterInput*>(input.get())
            && std::find(m_inputs.begin(), m_inputs.end(), input) == m_inputs.end();
    }

    void add(const std::shared_ptr<Input>& input) override
    {
        // canAdd locks the mutex itself, so it must run before the lock below is taken.
        if (!canAdd(input)) {
            return;
        }
        std::lock_guard lock(m_mutex);
        auto writerInput = std::static_pointer_cast<WriterInput>(input);
        // Creates the track in the muxer. An input that cannot be added fails the writer and is
        // left out of `m_inputs`, so the loops over the inputs can rely on a stream being set.
        if (auto added = writerInput->addTo(m_movie); !added) {
            failLocked(added.error());
            return;
        }
        m_inputs.push_back(std::move(writerInput));
    }

    bool startWriting() override
    {
        std::lock_guard lock(m_mutex);
        if (m_status != Status::unknown) {
            return false;
        }
        int timescale = 0;
        for (const auto& input : m_inputs) {
            // The first picture track gives the movie its timescale, so that edits fall exactly on
            // its frames. Only a base of 1/n can be used; with none, 0 leaves the choice to the
            // muxer.
            if (input->m_stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && input->m_stream->time_base.num == 1) {
                timescale = input->m_stream->time_base.den;
                break;
            }
        }
        if (auto begun = m_movie.begin(timescale); !begun) {
            failLocked(begun.error());
            return false;
        }
        m_status = Status::writing;
        return true;
    }

    void startSession(MediaTime time) override
    {
        std::lock_guard lock(m_mutex);
        m_sessionStart = time;
    }

    void endSession(MediaTime time) override
    {
        std::lock_guard lock(m_mutex);
        // Read when encoded sound is stored. Packets stored before this call are not cut, so it
        // belongs before finishWriting, which encodes the rest. Copied samples pass through
        // without regard to it.
        m_sessionEnd = time;
    }

    void finishWriting() override
    {
        std::lock_guard lock(m_mutex);
        if (m_status != Status::writing) {
            return;
        }
        for (const auto& input : m_inputs) {
            // Set under the lock before draining, so no append can slip in behind the encoder's
            // flush. The trailer comes after all inputs have been drained, as no packet can follow
            // it.
            input->m_finished = true;
            if (auto drained = input->drainLocked(m_movie); !drained) {
                failLocked(drained.error());
                return;
            }
        }
        if (auto ended = m_movie.end(); !ended) {
            failLocked(ended.error());
            return;
        }
        m_status = Status::completed;
    }

    void cancelWriting() override
    {
        {
            std::lock_guard lock(m_mutex);
            if (m_status == Status::writing || m_status == Status::unknown) {
                m_status = Status::cancelled;
            }
            // Feeders waiting for their turn must be woken, or they would wait for a readiness
            // that no longer comes. They find the input not ready and can then look at the status.
            wakeAll();
        }
        deliverWakes();
    }

    void fail(const QString& error) override
    {
        {
            std::lock_guard lock(m_mutex);
            failLocked(error);
        }
        deliverWakes();
    }

    Status status() const override
    {
        std::lock_guard lock(m_mutex);
        return m_status;
    }

    QString errorDescription() const override
    {
        std::lock_guard lock(m_mutex);
        return m_error;
    }

    std::expected<void, QString> open(const QString& path) { return m_movie.open(path); }

    std::mutex& mutex() const { return m_mutex; }
    bool writingLocked() const { return m_status == Status::writing; }
    OutputMovie& movieLocked() { return m_movie; }
    MediaTime sessionStartLocked() const { return m_sessionStart; }
    MediaTime sessionEndLocked() const { return m_sessionEnd; }

    void failLocked(const QString& error)
    {
        // Only the first error is kept. A finished or cancelled writer does not turn into a failed
        // one.
        if (m_status == Status::unknown || m_status == Status::writing) {
            m_status = Status::failed;
            m_error = error;
        }
        wakeAll();
    }

    // Whether `input` may take more: writing, not finished, and not too far ahead.
    bool readyLocked(const WriterInput& input) const
    {
        if (m_status != Status::writing || input.m_finished) {
            return false;
        }
        for (const auto& other : m_inputs) {
            // With 0.5 seconds allowed, an input at 3.2 waits while another is at 2.6 and may go
            // on once that one reaches 2.8. Finished inputs are left out, since they would hold
            // the rest back for good. Without this rule one track could run far ahead and the
            // muxer would have to keep its packets in memory.
            if (other.get() != &input && !other->m_finished && input.m_lastTime > other->m_lastTime + interleaveLead) {
                return false;
            }
        }
        return true;
    }

    // Tells every input's feeder to look again; the calls happen outside the lock.
    void wakeAll() { m_wakePending = true; }

    // Call this without the lock. The callbacks are copied under it and run after it is released,
    // so they can append or ask for readiness without a deadlock, and replacing one meanwhile does
    // not destroy the copy being run. The flag is cleared first, so a wake requested by a callback
    // is not lost; several requests before a delivery become one.
    void deliverWakes()
    {
        std::vector<std::function<void()>> calls;
        {
            std::lock_guard lock(m_mutex);
            if (!m_wakePending) {
                return;
            }
            m_wakePending = false;
            for (const auto& input : m_inputs) {
                if (input->m_ready) {
                    calls.push_back(input->m_ready);
                }
            }
        }
        for (const auto& call : calls) {
            call();
        }
    }

private:
    mutable std::mutex m_mutex;
    OutputMovie m_movie;
    std::vector<std::shared_ptr<WriterInput>> m_inputs;
    Status m_status = Status::unknown;
    QString m_error;
    MediaTime m_sessionStart = MediaTime::make(0, 1);
    MediaTime m_sessionEnd = MediaTime::invalid();
    bool m_wakePending = false;
};

bool WriterInput::isReadyForMoreMediaData() const
{
    std::lock_guard lock(m_writer.mutex());
    return m_writer.readyLocked(*this);
}

void WriterInput::requestMediaDataWhenReady(std::function<void()> ready)
{
    {
        std::lock_guard lock(m_writer.mutex());
        m_ready = ready;
    }
    // Called at once on the caller's thread, whether or not the input is ready, so the callback
    // has to ask for readiness itself. Without this first call a feeder could wait for a wake that
    // no one has a reason to send. An empty function stops the wakes.
    if (ready) {
        ready();
    }
}

void WriterInput::markAsFinished()
{
    {
        std::lock_guard lock(m_writer.mutex());
        if (m_finished) {
            return;
        }
        // What the input still holds is written at the finish, once the session's end is known.
        m_finished = true;
        // Other inputs may have been waiting for this one to catch up, and readyLocked no longer
        // counts it.
        m_writer.wakeAll();
    }
    m_writer.deliverWakes();
}

// Stores samples of one track as they come.
class PassthroughInput final : public WriterInput {
public:
    PassthroughInput(FFmpegMovieCopyWriter& writer, std::shared_ptr<const MovieTrackFormat> format,
                     const std::array<qint32, 9>& transform)
        : WriterInput(writer), m_format(std::move(format)), m_transform(transform)
    {
    }

    std::expected<void, QString> addTo(OutputMovie& movie) override
    {
        // The format is null when the source track's parameters could not be copied in
        // MovieAsset::load.
        if (!m_format) {
            return std::unexpected(QStringLiteral("the copied track has no format"));
        }
        m_stream = avformat_new_stream(movie.context(), nullptr);
        if (!m_stream) {
            return std::unexpected(QStringLiteral("the movie could not take another track"));
        }
        if (const int result = avcodec_parameters_copy(m_stream->codecpar, m_format->parameters); result < 0) {
            return std::unexpected(ffmpegError(result));
        }
        // The source container's tag may not suit this one; zero lets the muxer choose. The time
        // base is a wish that the header may change, so append rescales to the stream's current
        // value.
        m_stream->codecpar->codec_tag = 0;
        m_stream->time_base = m_format->timeBase;
        // An identity matrix turns nothing and is left out. The stream gets its own block, which
        // the muxer writes into the track's header.
        if (m_transform != MovieAsset::identityTransform) {
            if (uint8_t* matrix = av_stream_new_side_data(m_stream, AV_PKT_DATA_DISPLAYMATRIX, sizeof(m_transform))) {
                std::memcpy(matrix, m_transform.data(), sizeof(m_transform));
            }
        }
        return {};
    }

    bool append(const MovieSample& sample) override
    {
        {
            std::lock_guard lock(m_writer.mutex());
            if (!sample.stored || m_finished || !m_writer.writingLocked()) {
                return false;
            }
            // A clone shares the sample's data but has its own stamps and index. Writing uses up
            // the packet, so the sample itself must not be passed: its other holders would find it
            // blank.
            Packet packet(av_packet_clone(sample.stored->packet));
            if (!packet) {
                m_writer.failLocked(QStringLiteral("no memory for a sample"));
                return false;
            }
            packet->stream_index = m_stream->index;
            packet->pos = -1;
            av_packet_rescale_ts(packet.get(), sample.stored->timeBase, m_stream->time_base);
            if (packet->pts != AV_NOPTS_VALUE) {
                // Taken before the write, which leaves the packet blank. A packet without a
                // presentation stamp leaves the time as it was.
                m_lastTime = double(packet->pts) * av_q2d(m_stream->time_base);
            }
            if (auto written = m_writer.movieLocked().write(packet.get()); !written) {
                m_writer.failLocked(written.error());
                return false;
            }
            m_writer.wakeAll();
        }
        m_writer.deliverWakes();
        return true;
    }

private:
    std::shared_ptr<const MovieTrackFormat> m_format;
    std::array<qint32, 9> m_transform;
};

// Encodes interleaved float sound as AAC.
class AacInput final : public WriterInput {
public:
    AacInput(FFmpegMovieCopyWriter& writer, const AssetWriter::AudioSettings& settings)
        : WriterInput(writer), m_settings(settings)
    {
    }

    ~AacInput() override { av_audio_fifo_free(m_fifo); }

    std::expected<void, QString> addTo(OutputMovie& movie) override
    {
        const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
        // Checked before anything is allocated. Encoding takes one or two channels here, and
        // append relies on the channel count and rate being exactly these.
        if (m_settings.formatID != AudioStreamDescription::mpeg4AAC || !codec || m_settings.sampleRate <= 0
            || m_settings.numberOfChannels < 1 || m_settings.numberOfChannels > 2) {
            return std::unexpected(QStringLiteral("the writer has no AAC encoder for these settings"));
        }
        m_encoder.reset(avcodec_alloc_context3(codec));
        if (!m_encoder) {
            return std::unexpected(QStringLiteral("no memory for the sound encoder"));
        }
        m_encoder->sample_fmt = AV_SAMPLE_FMT_FLTP;
        m_encoder->sample_rate = m_settings.sampleRate;
        av_channel_layout_default(&m_encoder->ch_layout, m_settings.numberOfChannels);
        m_encoder->bit_rate = m_settings.encoderBitRate;
        m_encoder->time_base = AVRational{1, m_settings.sampleRate};
        if (movie.context()->oformat->flags & AVFMT_GLOBALHEADER) {
            // A QuickTime movie keeps the codec's setup data in the track's header and not in each
            // packet. The encoder has to know this before it is opened, and the parameters copied
            // below then include that data.
            m_encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        }
        if (const int result = avcodec_open2(m_encoder.get(), codec, nullptr); result < 0) {
            return std::unexpected(ffmpegError(result));
        }
        // Has to follow avcodec_open2, which sets the frame size. Room for four frames is just a
        // start: the queue grows when more is written.
        m_fifo = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, m_settings.numberOfChannels, m_encoder->frame_size * 4);
        m_stream = avformat_new_stream(movie.context(), nullptr);
        if (!m_fifo || !m_stream) {
            return std::unexpected(QStringLiteral("no memory for the sound track"));
        }
        if (const int result = avcodec_parameters_from_context(m_stream->codecpar, m_encoder.get()); result < 0) {
            return std::unexpected(ffmpegError(result));
        }
        m_stream->time_base = m_encoder->time_base;
        return {};
    }

    bool append(const MovieSample& sample) override
    {
        {
            std::lock_guard lock(m_writer.mutex());
            if (!sample.sound || m_finished || !m_writer.writingLocked()) {
                return false;
            }
            const AudioSampleBuffer& sound = *sample.sound;
            const int channels = m_settings.numberOfChannels;
            // The sound is not converted here, so its layout, rate and channel count must match
            // the settings. A mismatch refuses this sample and leaves the writer running.
            if (!sound.format || !sound.isWellFormed() || sound.format->isNonInterleaved() || !sound.format->isFloat()
                || sound.format->bitsPerChannel != 32 || int(sound.format->channelsPerFrame) != channels
                || int(sound.format->sampleRate) != m_settings.sampleRate) {
                return false;
            }
            if (!m_started) {
                // The first sample places the track: half a second at 48000 gives 24000. After
                // that positions are counted from the samples themselves, and the times of later
                // buffers are not looked at.
                m_next = sound.presentationTime.isNumeric()
                    ? av_rescale(sound.presentationTime.value, m_settings.sampleRate, sound.presentationTime.timescale)
                    : 0;
                m_started = true;
            }
            // Planar copies of the interleaved samples, as the encoder takes them.
            const auto* interleaved = reinterpret_cast<const float*>(sound.buffers.front().constData());
            std::vector<std::vector<float>> planes(size_t(channels), std::vector<float>(size_t(sound.frameCount)));
            for (qint64 frame = 0; frame < sound.frameCount; ++frame) {
                for (int channel = 0; channel < channels; ++channel) {
                    // Left and right alternate in the source and are split into one array each: L0
                    // R0 L1 R1 becomes L0 L1 and R0 R1.
                    planes[size_t(channel)][size_t(frame)] = interleaved[frame * channels + channel];
                }
            }
            std::vector<void*> pointers;
            for (auto& plane : planes) {
                pointers.push_back(plane.data());
            }
            if (av_audio_fifo_write(m_fifo, pointers.data(), int(sound.frameCount)) < sound.frameCount) {
                m_writer.failLocked(QStringLiteral("no memory for the sound"));
                return false;
            }
            // m_next is the position of the first queued sample, so adding the queue's length
            // gives the end of all sound received: 2048 and 500 queued make 2548. Encoding moves
            // samples from one term to the other and leaves the sum as it is.
            m_lastTime = double(m_next + av_audio_fifo_size(m_fifo)) / m_settings.sampleRate;
            if (auto encoded = encodeLocked(false); !encoded) {
                m_writer.failLocked(encoded.error());
                return false;
            }
            m_writer.wakeAll();
        }
        m_writer.deliverWakes();
        return true;
    }

    std::expected<void, QString> drainLocked(OutputMovie&) override { return encodeLocked(true); }

private:
    // Encodes whole frames from the queue (and, at the end, the rest and the encoder's delay).
    std::expected<void, QString> encodeLocked(bool last)
    {
        const int frameSize = m_encoder->frame_size;
        // Encoders take full frames, and only the very last may be shorter. With frames of 1024
        // and 2500 samples queued, two frames go out and 452 samples wait for more sound or for
        // the end.
        while (av_audio_fifo_size(m_fifo) >= frameSize || (last && av_audio_fifo_size(m_fifo) > 0)) {
            Frame frame(av_frame_alloc());
            frame->nb_samples = std::min(frameSize, av_audio_fifo_size(m_fifo));
            frame->format = AV_SAMPLE_FMT_FLTP;
            frame->sample_rate = m_settings.sampleRate;
            av_channel_layout_copy(&frame->ch_layout, &m_encoder->ch_layout);
            // The sample count, format and channel layout must be set first, since the buffer's
            // size follows from them.
            if (const int result = av_frame_get_buffer(frame.get(), 0); result < 0) {
                return std::unexpected(ffmpegError(result));
            }
            av_audio_fifo_read(m_fifo, reinterpret_cast<void**>(frame->data), frame->nb_samples);
            // Counted in samples, which matches the encoder's time base of one over the rate.
            frame->pts = m_next;
            m_next += frame->nb_samples;
            if (auto sent = send(frame.get()); !sent) {
                return sent;
            }
        }
        // A null frame puts the encoder into draining, after which it takes no more sound. That
        // suits finishWriting, which does not come back to an input once it has drained it.
        return last ? send(nullptr) : std::expected<void, QString>{};
    }

    std::expected<void, QString> send(const AVFrame* frame)
    {
        if (const int result = avcodec_send_frame(m_encoder.get(), frame); result < 0) {
            return std::unexpected(ffmpegError(result));
        }
        Packet packet(av_packet_alloc());
        while (true) {
            const int result = avcodec_receive_packet(m_encoder.get(), packet.get());
            // EAGAIN means that the encoder wants more sound first, and EOF that it has been
            // drained; both end this round normally. One frame can yield no packet at first, and
            // draining can yield several.
            if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) {
                return {};
            }
            if (result < 0) {
                return std::unexpected(ffmpegError(result));
            }
            if (auto written = store(packet.get()); !written) {
                return written;
            }
            // Needed for a packet that store left out because it lay past the end, as its data is
            // still held. After a write the packet is blank already and this does nothing.
            av_packet_unref(packet.get());
        }
    }

    // Stores an encoded packet, cut at the session's end so the track's edit ends there.
    std::expected<void, QString> store(AVPacket* packet)
    {
        const MediaTime end = m_writer.sessionEndLocked();
        if (end.isNumeric() && packet->pts != AV_NOPTS_VALUE) {
            // The session's end in samples: 2 seconds at 48000 give 96000. A packet at 95232
            // lasting 1024 would reach 96256 and is shortened to 768, and one at 96256 is not
            // stored. Both are compared in the encoder's time base, so the rescaling has to come
            // afterwards.
            const qint64 last = av_rescale(end.value, m_settings.sampleRate, end.timescale);
            if (packet->pts >= last) {
                return {};
            }
            if (packet->pts + packet->duration > last) {
                packet->duration = last - packet->pts;
            }
        }
        packet->stream_index = m_stream->index;
        av_packet_rescale_ts(packet, m_encoder->time_base, m_stream->time_base);
        return m_writer.movieLocked().write(packet);
    }

    AssetWriter::AudioSettings m_settings;
    Codec m_encoder;
    AVAudioFifo* m_fifo = nullptr;
    qint64 m_next = 0;
    bool m_started = false;
};

// The input is tied to this writer but not yet part of it; add() creates its track. A null format
// is accepted here and refused there.
std::shared_ptr<MovieCopyWriter::Input> FFmpegMovieCopyWriter::makePassthroughInput(
    std::shared_ptr<const MovieTrackFormat> formatHint, const std::array<qint32, 9>& transform)
{
    return std::make_shared<PassthroughInput>(*this, std::move(formatHint), transform);
}

std::shared_ptr<MovieCopyWriter::Input> FFmpegMovieCopyWriter::makeAudioInput(const AssetWriter::AudioSettings& settings)
{
    // The settings are checked when the input is added, so this returns an input even for settings
    // that cannot be encoded.
    return std::make_shared<AacInput>(*this, settings);
}

} // namespace

std::expected<std::unique_ptr<MovieCopyWriter>, QString> MovieCopyWriter::create(const QString& path)
{
    auto writer = std::make_unique<FFmpegMovieCopyWriter>();
    // Creates the output file at once, so a path that already exists or cannot be written is
    // reported here. On failure the writer goes away and takes the half-opened muxer with it.
    if (auto opened = writer->open(path); !opened) {
        return std::unexpected(opened.error());
    }
    return writer;
}

} // namespace KestrunePlatform
