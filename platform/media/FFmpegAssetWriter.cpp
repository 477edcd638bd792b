// The movie writer over the FFmpeg libraries: libavformat's QuickTime muxer (fragmented),
// libx264 for H.264, the native AAC encoder and libswscale for BGRA to BT.709 YUV. Every FFmpeg
// call of the movie writer lives in this file.
#include "platform/files/Descriptor.h"
#include "platform/media/AssetWriter.h"
#include "platform/media/FFmpegHandles.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <limits>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <variant>
#include <vector>

namespace KestrunePlatform {
namespace {

// Room in the queues in front of the encoder: a few pictures (each is a whole screen) and about
// two thirds of a second of sound in typical buffers.
constexpr int videoQueueCapacity = 3;
constexpr int audioQueueCapacity = 32;
// Ticks per second of the video track. Common frame rates get a whole number of ticks per picture,
// for example 90000 / 60 = 1500.
constexpr int videoTimescale = 90000;
// An AAC frame carries 1,024 samples per channel, so sound is collected to that length before it
// is encoded.
constexpr int aacFrameSamples = 1024;
constexpr int ioBufferSize = 1 << 16;
// The fastest x264 preset keeps 1080p at 60 frames per second in real time on two cores ("veryfast"
// drops a third of the frames there). 8x8 transforms keep the stream in the High profile, and key
// frames come only where the writer asks for them, once a fragment.
constexpr const char* x264Preset = "ultrafast";
constexpr const char* x264Parameters = "scenecut=0:8x8dct=1";

// Freeing the context frees its streams as well, so the stream pointers kept in the track states
// must not be used afterwards. It does not close pb, which has its own owner here.
struct FormatContextDeleter {
    void operator()(AVFormatContext* context) const { avformat_free_context(context); }
};
// avio_context_free leaves the buffer alone, and libavformat may have replaced the buffer first
// handed to it, so the one to free is whatever the context points to now.
struct IOContextDeleter {
    void operator()(AVIOContext* context) const
    {
        if (context) {
            av_freep(&context->buffer);
        }
        avio_context_free(&context);
    }
};

using FormatContextPtr = std::unique_ptr<AVFormatContext, FormatContextDeleter>;
using FFmpeg::CodecContextPtr;
using FFmpeg::FramePtr;
using FFmpeg::PacketPtr;
using FFmpeg::SwsPtr;
using IOContextPtr = std::unique_ptr<AVIOContext, IOContextDeleter>;

// Gives FFmpeg's value for a primaries name, or nullopt for a name not listed here. The two
// lookups below work the same way for the transfer function and the matrix.
std::optional<AVColorPrimaries> primariesFor(const QString& name)
{
    if (name == QLatin1String("ITU_R_709_2")) {
        return AVCOL_PRI_BT709;
    }
    if (name == QLatin1String("P3_D65")) {
        return AVCOL_PRI_SMPTE432;
    }
    return std::nullopt;
}

std::optional<AVColorTransferCharacteristic> transferFor(const QString& name)
{
    if (name == QLatin1String("IEC_sRGB")) {
        return AVCOL_TRC_IEC61966_2_1;
    }
    if (name == QLatin1String("ITU_R_709_2")) {
        return AVCOL_TRC_BT709;
    }
    return std::nullopt;
}

std::optional<AVColorSpace> matrixFor(const QString& name)
{
    if (name == QLatin1String("ITU_R_709_2")) {
        return AVCOL_SPC_BT709;
    }
    return std::nullopt;
}

// addVideo asks this before it accepts the settings, and openVideo then dereferences the three
// lookups without checking them. A new colour name therefore has to be added to the lookup itself,
// not worked around in either caller.
bool colorPropertiesKnown(const AssetWriter::VideoColorProperties& properties)
{
    return primariesFor(properties.colorPrimaries) && transferFor(properties.transferFunction)
        && matrixFor(properties.yCbCrMatrix);
}

// Reads one sample of a linear PCM channel as float; the formats a sound input takes.
using SampleReader = float (*)(const uchar*);

// The bytes are copied out because a sample inside a QByteArray need not be aligned for its type;
// the other readers that use memcpy do so for the same reason.
float readFloat32(const uchar* p)
{
    float value;
    std::memcpy(&value, p, sizeof value);
    return value;
}
float readFloat64(const uchar* p)
{
    double value;
    std::memcpy(&value, p, sizeof value);
    return static_cast<float>(value);
}
// Dividing by 2 to the 15th maps the range to -1 up to just under 1: 16384 becomes 0.5 and -32768
// becomes -1.
float readInt16(const uchar* p)
{
    qint16 value;
    std::memcpy(&value, p, sizeof value);
    return static_cast<float>(value) / 32768.0f;
}
// Puts the three bytes, lowest first, into the top of a 32-bit word and shifts back down by 8, so
// that the sign bit is carried along. Bytes 00 00 80 give 0x80000000, then -8388608, then -1.0.
float readInt24(const uchar* p)
{
    const qint32 value = static_cast<qint32>(static_cast<quint32>(p[0]) << 8 | static_cast<quint32>(p[1]) << 16
                                             | static_cast<quint32>(p[2]) << 24)
        >> 8;
    return static_cast<float>(value) / 8388608.0f;
}
// A double holds each 32-bit integer exactly, so precision is lost just once, in the last
// conversion to float.
float readInt32(const uchar* p)
{
    qint32 value;
    std::memcpy(&value, p, sizeof value);
    return static_cast<float>(static_cast<double>(value) / 2147483648.0);
}

// Picks the reader for a format, or nullptr when there is none. appendAudio refuses a buffer
// without a reader, which is why takeSound can call the result unchecked.
SampleReader readerFor(const AudioStreamDescription& format)
{
    const quint32 channelsPerBuffer = format.isNonInterleaved() ? 1 : format.channelsPerFrame;
    // The size test admits tightly packed samples only. Interleaved stereo float has 32 * 2 = 64
    // bits and 8 bytes per frame, which agree; 24-bit stereo samples in 4-byte slots have 48 bits
    // against 64 and are refused. Big-endian data is refused because no reader swaps bytes.
    if (format.formatID != AudioStreamDescription::linearPCM
        || (format.formatFlags & AudioStreamDescription::flagIsBigEndian) != 0 || channelsPerBuffer == 0
        || format.bitsPerChannel * channelsPerBuffer != format.bytesPerFrame * 8) {
        return nullptr;
    }
    if (format.isFloat()) {
        return format.bitsPerChannel == 32 ? readFloat32 : format.bitsPerChannel == 64 ? readFloat64 : nullptr;
    }
    // Integer samples have to be signed: the integer readers take zero as silence, while unsigned
    // samples have their silence at mid-range.
    if ((format.formatFlags & AudioStreamDescription::flagIsSignedInteger) == 0) {
        return nullptr;
    }
    switch (format.bitsPerChannel) {
    case 16:
        return readInt16;
    case 24:
        return readInt24;
    case 32:
        return readInt32;
    default:
        return nullptr;
    }
}


// Guards the hook below. Both are function-local statics, so they are built on first use and do
// not depend on the order in which static objects are initialised.
std::mutex& hookMutex()
{
    static std::mutex mutex;
    return mutex;
}

// Returns the stored hook itself, not a copy, so hookMutex has to be held while the reference is
// read or assigned.
std::function<void(const QString&)>& fileCreatedHook()
{
    static std::function<void(const QString&)> hook;
    return hook;
}

// Takes a shared lock on `fd`, waiting at most `bound` while another process holds it
// exclusively (a start-up sweep reads a movie for a few milliseconds); errno says why it failed.
bool lockSharedWithin(int fd, std::chrono::milliseconds bound)
{
    // flock has no form with a timeout, so the lock is tried without blocking every 5
    // milliseconds. The steady clock keeps a change of the system time from stretching or cutting
    // the wait.
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
            return true;
        }
        if (errno == EINTR) {
            continue;
        }
        // The deadline is looked at only after a failed try, so even a bound of zero makes one
        // attempt. Errors other than a lock held elsewhere end the wait at once, with errno still
        // set by flock for the caller's message.
        if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Whether `path` names the file open as `fd` (not a link): a file removed, or replaced, since it
// was opened does not.
bool nameLeadsTo(const QByteArray& path, int fd)
{
    struct stat held {};
    struct stat named {};
    // An inode number is unique only within its device, so both are compared. While `fd` is open
    // its inode cannot be given to another file, so a match means the same file. If either stat
    // fails, for instance because the name is gone, the answer is false.
    return ::fstat(fd, &held) == 0 && ::lstat(path.constData(), &named) == 0 && named.st_dev == held.st_dev
        && named.st_ino == held.st_ino;
}

// Jobs travel from the caller to the worker through one queue. Pictures, sound, session marks and
// track ends are thus handled in exactly the order in which they were accepted.
struct VideoJob {
    PixelBuffer picture;
    MediaTime time;
};
struct AudioJob {
    int track = 0;
    AudioSampleBuffer buffer;
};
// The session times go through the queue as well, so the worker knows the start before it sees the
// first media that was accepted after it.
struct SessionJob {
    bool isStart = true;
    MediaTime time;
};
struct FinishTrackJob {
    int track = 0; // -1: the video track
};
using Job = std::variant<VideoJob, AudioJob, SessionJob, FinishTrackJob>;

// What the worker knows of one sound track.
struct AudioTrackState {
    AssetWriter::AudioSettings settings;
    bool added = false;
    bool finished = false; // no more appends
    bool flushed = false;  // the encoder has been drained
    AVStream* stream = nullptr;
    CodecContextPtr codec;
    std::vector<std::vector<float>> fifo; // one per channel
    qint64 fifoStart = 0;                 // sample position of fifo[c][0], relative to the session
    // False until the first buffer arrives. That buffer's time then sets fifoStart, so a track
    // whose sound begins late starts late and is not filled with silence from zero.
    bool hasPosition = false;
    // Counts the job being encoded too: the worker lowers it after processing, not when it takes
    // the job from the queue.
    int pending = 0; // jobs queued
};

struct VideoTrackState {
    AssetWriter::VideoSettings settings;
    bool made = false;
    bool added = false;
    bool finished = false;
    AVStream* stream = nullptr;
    CodecContextPtr codec;
    SwsPtr scaler;
    FramePtr frame;
    PacketPtr heldPacket; // written once the next one tells its duration
    // Worker side. Starting at -1 lets the first picture have time 0 and still be greater than the
    // last one.
    qint64 lastPts = -1;
    // The first picture at or past this time is made a key frame; 0 makes the very first picture
    // one.
    qint64 nextKeyPts = 0;
    // Caller side counterpart of lastPts: the time of the last accepted picture, which may still
    // be waiting in the queue.
    MediaTime lastQueuedTime;
    int pending = 0;
};

// The state shared by the writer and its inputs; the inputs may outlive the writer.
class Core {
public:
    explicit Core(QString path) : m_path(std::move(path)) { }

    // Reached when the writer and the inputs have all let go of their shared pointers. A
    // std::thread destroyed while joinable ends the process, so the worker has to be joined first.
    ~Core() { stopWorker(); }

    // --- caller side -----------------------------------------------------------------------

    void setFragmentInterval(MediaTime interval)
    {
        std::lock_guard lock(m_mutex);
        m_fragmentInterval = interval;
    }

    // A writer has one video track at most: a second request, or one made after the start, is
    // refused and the settings already stored stay as they are.
    bool makeVideo(const AssetWriter::VideoSettings& settings)
    {
        std::lock_guard lock(m_mutex);
        if (m_video.made || m_status != AssetWriter::Status::unknown) {
            return false;
        }
        m_video.settings = settings;
        m_video.made = true;
        return true;
    }

    // Returns the track's index in m_audio, which the input keeps and passes back with each call.
    // Tracks are not removed, so an index stays valid for as long as the Core lives.
    int makeAudio(const AssetWriter::AudioSettings& settings)
    {
        std::lock_guard lock(m_mutex);
        m_audio.emplace_back().settings = settings;
        return static_cast<int>(m_audio.size()) - 1;
    }

    bool addVideo()
    {
        std::lock_guard lock(m_mutex);
        const auto& s = m_video.settings;
        // Everything openVideo relies on is checked here: sides from 1 to 16384, a positive bit
        // rate and frame rate, the one supported profile, and colour names the lookups know.
        // Reordering is refused because receiveVideo works out durations on the assumption that
        // packets leave in picture order.
        const bool acceptable = m_status == AssetWriter::Status::unknown && !m_video.added && s.width >= 1
            && s.height >= 1 && s.width <= 16384 && s.height <= 16384 && s.averageBitRate > 0
            && s.expectedSourceFrameRate > 0 && s.profileLevel == AssetWriter::h264HighAutoLevel
            && !s.allowFrameReordering && (!s.colorProperties || colorPropertiesKnown(*s.colorProperties))
            && avcodec_find_encoder_by_name("libx264") != nullptr;
        m_video.added = acceptable;
        return acceptable;
    }

    bool addAudio(int track)
    {
        std::lock_guard lock(m_mutex);
        AudioTrackState& state = m_audio[track];
        const auto& s = state.settings;
        // There is no resampler in the path: the track runs at 48000 Hz, and appendAudio demands
        // the same rate and channel count from each buffer.
        const bool acceptable = m_status == AssetWriter::Status::unknown && !state.added
            && s.formatID == AudioStreamDescription::mpeg4AAC && s.sampleRate == 48000
            && (s.numberOfChannels == 1 || s.numberOfChannels == 2) && s.encoderBitRate > 0
            && avcodec_find_encoder_by_name("aac") != nullptr;
        state.added = acceptable;
        return acceptable;
    }

    bool startWriting()
    {
        std::unique_lock lock(m_mutex);
        if (m_status != AssetWriter::Status::unknown) {
            return false;
        }
        if (!m_video.added) {
            failLocked(QStringLiteral("the movie has no video input"));
            return false;
        }
        // Runs with m_mutex held, so nothing called from here may take that lock again; std::mutex
        // is not recursive.
        QString error = openLocked();
        if (!error.isEmpty()) {
            closeOutput();
            failLocked(error);
            return false;
        }
        m_status = AssetWriter::Status::writing;
        // The worker's first step is to take m_mutex, which is still held here, so it begins only
        // when the output is fully open and the status is set.
        m_worker = std::thread([this] { run(); });
        return true;
    }

    void session(bool isStart, MediaTime time)
    {
        std::lock_guard lock(m_mutex);
        // Times that are not numeric are ignored, since the worker computes sample and tick
        // positions from them by subtraction.
        if (m_status != AssetWriter::Status::writing || !time.isNumeric()) {
            return;
        }
        if (isStart) {
            // The first start wins. The worker measures positions from it, so moving it later
            // would shift media against what is already encoded.
            if (m_sessionStart.isNumeric()) {
                return;
            }
            // Set on the caller side at once, not when the worker gets to the job, so that an
            // append right after startSession is accepted.
            m_sessionStart = time;
        } else {
            m_sessionEnd = time;
        }
        m_jobs.push_back(SessionJob{isStart, time});
        m_jobsChanged.notify_all();
    }

    bool videoReady() const
    {
        // The answer holds for the moment of the call. With one thread feeding the input, the room
        // reported cannot shrink before that thread's next append, because the worker only makes
        // room.
        std::lock_guard lock(m_mutex);
        return m_status == AssetWriter::Status::writing && m_video.added && !m_video.finished
            && m_video.pending < videoQueueCapacity;
    }

    bool audioReady(int track) const
    {
        std::lock_guard lock(m_mutex);
        const AudioTrackState& state = m_audio[track];
        return m_status == AssetWriter::Status::writing && state.added && !state.finished
            && state.pending < audioQueueCapacity;
    }

    bool appendVideo(const PixelBuffer& picture, MediaTime time)
    {
        std::lock_guard lock(m_mutex);
        VideoTrackState& v = m_video;
        // A refused picture changes nothing, so the caller may go on with the next one. Times must
        // be numeric, not before the session start and strictly later than the last accepted one.
        // The memory checks cover what the converter will read: a picture 100 pixels wide needs at
        // least 400 bytes per row, and data for all its rows.
        if (m_status != AssetWriter::Status::writing || !v.added || v.finished || v.pending >= videoQueueCapacity
            || !m_sessionStart.isNumeric() || !time.isNumeric() || time < m_sessionStart
            || (v.lastQueuedTime.isNumeric() && !(time > v.lastQueuedTime)) || picture.width != v.settings.width
            || picture.height != v.settings.height || picture.bytesPerRow < static_cast<qsizetype>(picture.width) * 4
            || picture.data.size() < picture.bytesPerRow * picture.height) {
            return false;
        }
        // Recorded at acceptance, not at encoding, so that the order check also sees pictures
        // still in the queue.
        v.lastQueuedTime = time;
        ++v.pending;
        m_jobs.push_back(VideoJob{picture, time});
        m_jobsChanged.notify_all();
        return true;
    }

    bool appendAudio(int track, const AudioSampleBuffer& buffer)
    {
        std::lock_guard lock(m_mutex);
        AudioTrackState& state = m_audio[track];
        // Unlike a picture, sound that begins before the session start is accepted, and takeSound
        // cuts off the early part. isWellFormed is tested before the format is dereferenced,
        // because it is what establishes that there is a format.
        if (m_status != AssetWriter::Status::writing || !state.added || state.finished
            || state.pending >= audioQueueCapacity || !m_sessionStart.isNumeric()
            || !buffer.presentationTime.isNumeric() || !buffer.isWellFormed()
            || buffer.format->sampleRate != state.settings.sampleRate
            || static_cast<int>(buffer.format->channelsPerFrame) != state.settings.numberOfChannels
            || readerFor(*buffer.format) == nullptr) {
            return false;
        }
        ++state.pending;
        m_jobs.push_back(AudioJob{track, buffer});
        m_jobsChanged.notify_all();
        return true;
    }

    void finishTrack(int track)
    {
        std::lock_guard lock(m_mutex);
        // Track -1 stands for the video track; other values index m_audio.
        bool& finished = track < 0 ? m_video.finished : m_audio[track].finished;
        if (finished) {
            return;
        }
        finished = true;
        // Before writing starts there is no worker to tell, so just the flag is set; finishOutput
        // drains each added sound track in any case.
        if (m_status == AssetWriter::Status::writing) {
            m_jobs.push_back(FinishTrackJob{track});
            m_jobsChanged.notify_all();
        }
    }

    AssetWriter::Status status() const
    {
        std::lock_guard lock(m_mutex);
        return m_status;
    }

    QString errorDescription() const
    {
        std::lock_guard lock(m_mutex);
        return m_error;
    }

    void finishWriting()
    {
        {
            std::lock_guard lock(m_mutex);
            if (m_status != AssetWriter::Status::writing) {
                return;
            }
            // This is a request, not a stop: the worker goes on taking jobs until the queue is
            // empty, and only then closes the movie. stopWorker below waits for that.
            m_finishRequested = true;
            m_jobsChanged.notify_all();
        }
        stopWorker();
    }

    void cancelWriting()
    {
        {
            std::lock_guard lock(m_mutex);
            // A movie that has completed or failed keeps its status. Cancelling before the start
            // is allowed and makes a later startWriting return false.
            if (m_status != AssetWriter::Status::writing && m_status != AssetWriter::Status::unknown) {
                return;
            }
            // The status changes before the worker is woken, so that it leaves its loop instead of
            // waiting for more jobs. A job it is already working on runs to its end first.
            m_status = AssetWriter::Status::cancelled;
            m_jobs.clear();
            m_jobsChanged.notify_all();
        }
        stopWorker();
    }

    bool fileIsInPlace() const
    {
        std::lock_guard lock(m_mutex);
        if (!m_hold || !*m_hold) {
            return true; // nothing was written, so nothing can be missing
        }
        return nameLeadsTo(QFile::encodeName(m_path), m_hold->get());
    }

    std::expected<void, QString> writeOut(const QString& path)
    {
        // Held for the whole copy, so other calls on this writer, status included, wait until the
        // copy is done.
        std::lock_guard lock(m_mutex);
        if (m_status != AssetWriter::Status::completed || !m_hold || !*m_hold) {
            return std::unexpected(QStringLiteral("the movie is not finished"));
        }
        // Reads errno when called, so it has to come directly after the call that failed. That is
        // why the error is built before each unlink below, which could change errno.
        const auto failed = [](const QString& what) {
            return std::unexpected(QStringLiteral("%1: %2").arg(what, QString::fromLocal8Bit(std::strerror(errno))));
        };
        if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
            return std::unexpected(QStringLiteral("the folder %1 could not be made").arg(QFileInfo(path).absolutePath()));
        }
        const QByteArray native = QFile::encodeName(path);
        // O_EXCL makes the open fail when the name is already taken, even by a link, so an
        // existing file is not overwritten.
        Descriptor copy(::open(native.constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        if (!copy) {
            return failed(QStringLiteral("the movie could not be made again"));
        }
        // Marked in use before it holds anything, as a new movie is; one a sweep took and removed
        // in the instant before is not written into.
        if (!lockSharedWithin(copy.get(), AssetWriter::movieLockWait)) {
            const auto error = failed(QStringLiteral("the movie could not be marked in use"));
            ::unlink(native.constData());
            return error;
        }
        // No unlink on this path: the name no longer leads to the file made here, so whatever
        // bears it now belongs to someone else.
        if (!nameLeadsTo(native, copy.get())) {
            return std::unexpected(QStringLiteral("the movie made again was removed before it was marked in use"));
        }
        std::vector<char> buffer(1 << 20);
        for (off_t at = 0;;) {
            // pread and pwrite take explicit offsets, so neither descriptor's file position
            // matters, in particular not the one the muxer left behind at the end of the old file.
            const ssize_t got = ::pread(m_hold->get(), buffer.data(), buffer.size(), at);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                // Zero bytes read means the end of the old file. The copy counts as good only
                // after fsync, since an error in writing it to disk may not show before then.
                if (got < 0 || ::fsync(copy.get()) != 0) {
                    const auto error = failed(QStringLiteral("the movie could not be written out"));
                    ::unlink(native.constData());
                    return error;
                }
                break;
            }
            for (ssize_t done = 0; done < got;) {
                // A write may take fewer bytes than asked. With 1,000 bytes read at offset 5,000
                // and 600 written, the next round writes the remaining 400 at offset 5,600.
                const ssize_t wrote = ::pwrite(copy.get(), buffer.data() + done, std::size_t(got - done), at + done);
                if (wrote < 0 && errno == EINTR) {
                    continue;
                }
                if (wrote <= 0) {
                    const auto error = failed(QStringLiteral("the movie could not be written out"));
                    ::unlink(native.constData());
                    return error;
                }
                done += wrote;
            }
            at += got;
        }
        // A flock lock belongs to the open file, not to one descriptor of it. The duplicate
        // therefore keeps the lock when `copy` goes away, and from here on fileIsInPlace compares
        // against the new file and path.
        m_hold.emplace(::fcntl(copy.get(), F_DUPFD_CLOEXEC, 0));
        m_path = path;
        return {};
    }

private:
    // --- opening (caller side, before the worker runs) ---------------------------------------

    QString openLocked()
    {
        // Gives the common case a clear message. The guarantee itself comes from O_EXCL below,
        // which also covers a file that appears between this check and the open.
        if (QFileInfo::exists(m_path)) {
            return QStringLiteral("the file %1 exists already").arg(m_path);
        }
        const QByteArray nativePath = QFileInfo(m_path).absoluteFilePath().toLocal8Bit();
        // The movie is marked in use for as long as this writer exists, through the finish and
        // until whoever publishes the movie lets the writer go: the start-up sweep of any instance
        // (on another display, sharing the folder) leaves a movie that someone holds alone.
        // A movie that cannot be marked would be taken for an abandoned one: it is not written.
        // A sweep takes an empty movie that nobody marks for a killed recording's and removes it;
        // one that did so in the instant before this writer marked its new movie took only an
        // empty file, and the movie is made again.
        for (int attempt = 1;; ++attempt) {
            // Readable too: the mark's descriptor shares this one, and a movie whose folder went is
            // written out again from it.
            m_fd = ::open(nativePath.constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (m_fd < 0) {
                return QStringLiteral("the movie file could not be created: %1")
                    .arg(QString::fromLocal8Bit(std::strerror(errno)));
            }
            std::function<void(const QString&)> created;
            {
                std::lock_guard lock(hookMutex());
                // The hook is copied under its lock and called after the lock is released, so it
                // may install another hook. It runs with this writer's m_mutex held, however, so
                // it must not call back into the writer.
                created = fileCreatedHook();
            }
            if (created) {
                created(m_path);
            }
            // The duplicate shares the open file, and with it the lock, with m_fd. finishOutput
            // can thus close m_fd and check the result while the movie stays marked in use.
            m_hold.emplace(::fcntl(m_fd, F_DUPFD_CLOEXEC, 0));
            if (!*m_hold || !lockSharedWithin(m_hold->get(), AssetWriter::movieLockWait)) {
                return QStringLiteral("the movie file could not be marked in use: %1")
                    .arg(QString::fromLocal8Bit(std::strerror(errno)));
            }
            // Checked after the lock is held, not before: a sweep could have removed the file in
            // between, and a lock on a file without a name protects nothing.
            if (nameLeadsTo(nativePath, m_hold->get())) {
                break;
            }
            ::close(m_fd);
            m_fd = -1;
            m_hold.reset();
            // Three tries, then an error, so that something which keeps removing the file cannot
            // hold startWriting here for good.
            if (attempt == 3) {
                return QStringLiteral("the movie file was removed each time it was made");
            }
        }

        AVFormatContext* format = nullptr;
        int result = avformat_alloc_output_context2(&format, nullptr, "mov", nullptr);
        if (result < 0 || !format) {
            return QStringLiteral("the movie container is not available: %1").arg(FFmpeg::errorText(result));
        }
        m_format.reset(format);

        auto* buffer = static_cast<unsigned char*>(av_malloc(ioBufferSize));
        // The 1 opens it for writing. There is no read callback, and `this` comes back as the
        // opaque pointer of writeBytes and seekBytes. On success the context takes over the
        // buffer; on failure it is still ours to free.
        m_io.reset(avio_alloc_context(buffer, ioBufferSize, 1, this, nullptr, &Core::writeBytes, &Core::seekBytes));
        if (!m_io) {
            av_free(buffer);
            return QStringLiteral("out of memory");
        }
        m_format->pb = m_io.get();
        // Tells libavformat that pb was supplied by the caller, so that it leaves closing it to
        // us.
        m_format->flags |= AVFMT_FLAG_CUSTOM_IO;

        // Streams have to exist before the header is written, so the encoders are opened first.
        // Sound tracks that were made but not added get no stream.
        if (QString error = openVideo(); !error.isEmpty()) {
            return error;
        }
        for (AudioTrackState& track : m_audio) {
            if (track.added) {
                if (QString error = openAudio(track); !error.isEmpty()) {
                    return error;
                }
            }
        }

        AVDictionary* options = nullptr;
        if (m_fragmentInterval.isNumeric() && m_fragmentInterval.value > 0) {
            // Fragments cut at key frames, which the encoder places once per interval; the moov
            // waits for the first fragment so that it knows the AAC priming for its edit lists.
            av_dict_set(&options, "movflags", "+frag_keyframe+delay_moov+default_base_moof+write_colr", 0);
        } else {
            av_dict_set(&options, "movflags", "+write_colr", 0);
        }
        // The muxer may put its own time base on each stream here, which is why writePacket reads
        // stream->time_base for every packet. Options it did not recognise stay in the dictionary,
        // which is freed either way.
        result = avformat_write_header(m_format.get(), &options);
        av_dict_free(&options);
        if (result < 0) {
            return QStringLiteral("the movie header could not be written: %1").arg(FFmpeg::errorText(result));
        }
        return {};
    }

    QString openVideo()
    {
        VideoTrackState& v = m_video;
        const auto& s = v.settings;
        const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
        v.codec.reset(avcodec_alloc_context3(codec));
        if (!v.codec) {
            return QStringLiteral("the H.264 encoder is not available");
        }
        AVCodecContext* c = v.codec.get();
        // 4:2:0 pictures have even sides; an odd side is encoded one pixel larger, the last row or
        // column repeated.
        c->width = s.width + (s.width & 1);
        c->height = s.height + (s.height & 1);
        c->pix_fmt = AV_PIX_FMT_YUV420P;
        c->time_base = AVRational{1, videoTimescale};
        c->framerate = AVRational{s.expectedSourceFrameRate, 1};
        c->bit_rate = s.averageBitRate;
        c->gop_size = s.expectedSourceFrameRate;
        // Without B-frames packets leave the encoder in picture order, which receiveVideo depends
        // on for durations.
        c->max_b_frames = 0;
        // Zero lets the encoder choose the number of threads.
        c->thread_count = 0;
        c->color_range = AVCOL_RANGE_MPEG;
        c->colorspace = AVCOL_SPC_BT709;
        // The lookups cannot come back empty here, since addVideo accepts known names only and
        // startWriting needs an accepted video input.
        if (s.colorProperties) {
            c->color_primaries = *primariesFor(s.colorProperties->colorPrimaries);
            c->color_trc = *transferFor(s.colorProperties->transferFunction);
            c->colorspace = *matrixFor(s.colorProperties->yCbCrMatrix);
        }
        // Some containers keep the parameter sets in the track header, not in the stream. The flag
        // has to be set before the encoder is opened, because that is when the extra data is
        // produced.
        if (m_format->oformat->flags & AVFMT_GLOBALHEADER) {
            c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        }
        AVDictionary* options = nullptr;
        av_dict_set(&options, "preset", x264Preset, 0);
        av_dict_set(&options, "profile", "high", 0);
        av_dict_set(&options, "forced-idr", "1", 0);
        av_dict_set(&options, "x264-params", x264Parameters, 0);
        const int result = avcodec_open2(c, codec, &options);
        av_dict_free(&options);
        if (result < 0) {
            return QStringLiteral("the H.264 encoder refused %1x%2: %3").arg(s.width).arg(s.height).arg(FFmpeg::errorText(result));
        }

        v.stream = avformat_new_stream(m_format.get(), nullptr);
        // Copied after the encoder is open, so that the extra data made on opening goes into the
        // track too.
        if (!v.stream || avcodec_parameters_from_context(v.stream->codecpar, c) < 0) {
            return QStringLiteral("the video track could not be made");
        }
        v.stream->time_base = c->time_base;

        // The converter works at the true picture size, not the padded one, so it does not scale:
        // it only converts colour and thins out the chroma. padOddSides fills in the extra row or
        // column.
        v.scaler.reset(sws_getContext(s.width, s.height, AV_PIX_FMT_BGRA, s.width, s.height, AV_PIX_FMT_YUV420P,
                                      SWS_POINT, nullptr, nullptr, nullptr));
        if (!v.scaler) {
            return QStringLiteral("the picture converter could not be made");
        }
        // BT.709 coefficients into limited range, matching the track's matrix tag; swscale would
        // otherwise use BT.601.
        const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
        // Source range 1 is full-range BGRA, destination range 0 is limited-range YUV. The last
        // three arguments leave brightness, contrast and saturation alone, 1 << 16 being 1.0 in
        // 16.16 fixed point.
        sws_setColorspaceDetails(v.scaler.get(), bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);

        v.frame.reset(av_frame_alloc());
        if (!v.frame) {
            return QStringLiteral("out of memory");
        }
        // One frame is allocated at the padded size and used again for each picture; encodePicture
        // makes it writable before filling it.
        v.frame->format = c->pix_fmt;
        v.frame->width = c->width;
        v.frame->height = c->height;
        if (av_frame_get_buffer(v.frame.get(), 0) < 0) {
            return QStringLiteral("out of memory");
        }
        return {};
    }

    QString openAudio(AudioTrackState& track)
    {
        const auto& s = track.settings;
        const AVCodec* codec = avcodec_find_encoder_by_name("aac");
        track.codec.reset(avcodec_alloc_context3(codec));
        if (!track.codec) {
            return QStringLiteral("the AAC encoder is not available");
        }
        AVCodecContext* c = track.codec.get();
        c->sample_fmt = AV_SAMPLE_FMT_FLTP;
        c->sample_rate = s.sampleRate;
        av_channel_layout_default(&c->ch_layout, s.numberOfChannels);
        c->bit_rate = s.encoderBitRate;
        // One tick per sample, so the sample positions in fifoStart serve directly as timestamps.
        c->time_base = AVRational{1, s.sampleRate};
        if (m_format->oformat->flags & AVFMT_GLOBALHEADER) {
            c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        }
        const int result = avcodec_open2(c, codec, nullptr);
        if (result < 0) {
            return QStringLiteral("the AAC encoder refused %1 channels: %2").arg(s.numberOfChannels).arg(FFmpeg::errorText(result));
        }
        track.stream = avformat_new_stream(m_format.get(), nullptr);
        if (!track.stream || avcodec_parameters_from_context(track.stream->codecpar, c) < 0) {
            return QStringLiteral("the sound track could not be made");
        }
        track.stream->time_base = c->time_base;
        // One empty fifo per channel. The code that reads fifo[0] for the length relies on there
        // being at least one channel, which addAudio checks.
        track.fifo.assign(static_cast<std::size_t>(s.numberOfChannels), {});
        return {};
    }

    // The muxer's output callback. It loops until the whole block is written, because write may
    // take just a part, and reports failure as a negative AVERROR code as libavformat expects.
    static int writeBytes(void* opaque, uint8_t* data, int size)
    {
        auto* core = static_cast<Core*>(opaque);
        int written = 0;
        while (written < size) {
            const ssize_t n = ::write(core->m_fd, data + written, static_cast<std::size_t>(size - written));
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return AVERROR(errno);
            }
            written += static_cast<int>(n);
        }
        return size;
    }

    // Lets the muxer move back to fill in sizes it did not know when it first wrote them.
    static int64_t seekBytes(void* opaque, int64_t offset, int whence)
    {
        auto* core = static_cast<Core*>(opaque);
        // With AVSEEK_SIZE the library asks for the file's size and does not want the position
        // moved.
        if (whence == AVSEEK_SIZE) {
            struct stat info {};
            return ::fstat(core->m_fd, &info) == 0 ? static_cast<int64_t>(info.st_size) : AVERROR(errno);
        }
        // AVSEEK_FORCE is a hint added to whence by the library; lseek does not know the bit, so
        // it is masked out.
        const off_t position = ::lseek(core->m_fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
        return position < 0 ? AVERROR(errno) : static_cast<int64_t>(position);
    }

    // --- the worker --------------------------------------------------------------------------

    void run()
    {
        pthread_setname_np(pthread_self(), "movie encoder");
        for (;;) {
            Job job;
            {
                std::unique_lock lock(m_mutex);
                // A failed writer takes no more jobs and finishes nothing: its worker ends at once,
                // so that whoever lets the writer go never waits for it.
                m_jobsChanged.wait(lock, [this] {
                    return !m_jobs.empty() || m_finishRequested || m_stopRequested
                        || m_status == AssetWriter::Status::cancelled || m_status == AssetWriter::Status::failed;
                });
                // Tested before the queue is looked at, so a cancel or a stop drops waiting jobs,
                // while a finish request alone lets the loop run on until no job is left.
                if (m_status == AssetWriter::Status::cancelled || m_status == AssetWriter::Status::failed
                    || m_stopRequested) {
                    break;
                }
                if (m_jobs.empty()) { // finish requested and everything before it done
                    break;
                }
                job = std::move(m_jobs.front());
                m_jobs.pop_front();
            }
            const bool failed = status() == AssetWriter::Status::failed;
            // Called without m_mutex, so that callers can append or ask for readiness while a
            // picture is being encoded. It also has to be so because fragmentTicks takes the lock
            // itself.
            QString error = failed ? QString() : process(job);
            std::lock_guard lock(m_mutex);
            if (std::holds_alternative<VideoJob>(job)) {
                // The place in the queue is given back only now that the encoder is done with the
                // job, so the capacity of 3 bounds the pictures held in memory, including the
                // current one.
                --m_video.pending;
            } else if (const auto* audio = std::get_if<AudioJob>(&job)) {
                --m_audio[audio->track].pending;
            }
            if (!error.isEmpty()) {
                failLocked(error);
            }
        }
        bool finishing = false;
        {
            std::lock_guard lock(m_mutex);
            // The status is still writing only when the loop ended on a finish request with an
            // empty queue; cancelled and failed writers skip finishOutput.
            finishing = m_status == AssetWriter::Status::writing;
        }
        QString error = finishing ? finishOutput() : QString();
        if (!finishing && m_io && m_io->error == 0 && status() == AssetWriter::Status::cancelled) {
            // What the muxer handed over before the cancel (whole fragments among it) reaches the
            // file, so that whoever keeps a cut-short movie reads all that was written.
            avio_flush(m_io.get());
        }
        // Everything is released on this thread before the final status is set, so whoever sees
        // completed finds the file written and the muxer's descriptor closed.
        closeOutput();
        std::lock_guard lock(m_mutex);
        if (finishing) {
            if (error.isEmpty()) {
                m_status = AssetWriter::Status::completed;
            } else {
                failLocked(error);
            }
        }
    }

    // Runs one job on the worker and returns an error text, empty on success. A text that is not
    // empty makes run() fail the writer, which also drops the jobs still queued.
    QString process(Job& job)
    {
        if (auto* video = std::get_if<VideoJob>(&job)) {
            return encodePicture(video->picture, video->time);
        }
        if (auto* audio = std::get_if<AudioJob>(&job)) {
            return takeSound(m_audio[audio->track], audio->buffer);
        }
        if (auto* session = std::get_if<SessionJob>(&job)) {
            (session->isStart ? m_workerSessionStart : m_workerSessionEnd) = session->time;
            return {};
        }
        const int track = std::get<FinishTrackJob>(job).track;
        // The end of the video track needs no work here, since finishOutput drains that encoder. A
        // sound track is drained right away.
        return track < 0 ? QString() : flushAudio(m_audio[track]);
    }

    QString encodePicture(const PixelBuffer& picture, MediaTime time)
    {
        VideoTrackState& v = m_video;
        AVFrame* frame = v.frame.get();
        // The encoder may still hold a reference to the buffers of the last picture. In that case
        // this gives the frame new ones, so that the conversion does not write over a picture
        // still being encoded.
        if (av_frame_make_writable(frame) < 0) {
            return QStringLiteral("out of memory");
        }
        const uint8_t* source[1] = {reinterpret_cast<const uint8_t*>(picture.data.constData())};
        const int sourceStride[1] = {static_cast<int>(picture.bytesPerRow)};
        sws_scale(v.scaler.get(), source, sourceStride, 0, picture.height, frame->data, frame->linesize);
        padOddSides(frame, picture.width, picture.height);

        qint64 pts = (time - m_workerSessionStart).convertScale(videoTimescale).value;
        // Two times that differ by less than a tick can land on the same number, and the encoder
        // needs increasing ones: after 3000, another 3000 becomes 3001.
        pts = std::max(pts, v.lastPts + 1);
        v.lastPts = pts;
        frame->pts = pts;
        const qint64 keyInterval = fragmentTicks();
        if (pts >= v.nextKeyPts) {
            frame->pict_type = AV_PICTURE_TYPE_I;
            // The next key frame falls on a multiple of the interval, not a full interval after
            // this one, so late pictures do not push the grid along. With 2 seconds, or 180000
            // ticks, a key frame at 183000 puts the next at (1 + 1) * 180000 = 360000. Without an
            // interval just the first picture is forced.
            v.nextKeyPts = keyInterval > 0 ? (pts / keyInterval + 1) * keyInterval : std::numeric_limits<qint64>::max();
        } else {
            frame->pict_type = AV_PICTURE_TYPE_NONE;
        }
        const int result = avcodec_send_frame(v.codec.get(), frame);
        if (result < 0) {
            return QStringLiteral("the H.264 encoder refused a picture: %1").arg(FFmpeg::errorText(result));
        }
        return receiveVideo();
    }

    // Length of a fragment in video ticks, or 0 for an unfragmented movie. Takes m_mutex, because
    // the interval is set from the caller's side, so it must not be called with the lock held.
    qint64 fragmentTicks() const
    {
        std::lock_guard lock(m_mutex);
        if (!m_fragmentInterval.isNumeric() || m_fragmentInterval.value <= 0) {
            return 0;
        }
        return m_fragmentInterval.convertScale(videoTimescale).value;
    }

    // Repeats the last column and row of the brightness plane where a side is odd. The chroma
    // planes need nothing: half of an odd side is rounded up, so the conversion has already filled
    // them.
    static void padOddSides(AVFrame* frame, int width, int height)
    {
        uint8_t* luma = frame->data[0];
        const int stride = frame->linesize[0];
        if (width & 1) {
            for (int y = 0; y < height; ++y) {
                luma[y * stride + width] = luma[y * stride + width - 1];
            }
        }
        if (height & 1) {
            // Comes after the column step and copies the padded width, so the corner pixel is
            // filled as well when both sides are odd.
            std::memcpy(luma + static_cast<qsizetype>(height) * stride,
                        luma + static_cast<qsizetype>(height - 1) * stride, static_cast<std::size_t>(frame->width));
        }
    }

    // Takes every packet the encoder has ready and keeps the newest back in heldPacket, because
    // its duration is known only when the next arrives. finishOutput writes the last one.
    QString receiveVideo()
    {
        VideoTrackState& v = m_video;
        for (;;) {
            PacketPtr packet(av_packet_alloc());
            if (!packet) {
                return QStringLiteral("out of memory");
            }
            const int result = avcodec_receive_packet(v.codec.get(), packet.get());
            // EAGAIN means the encoder wants more pictures first, EOF that it is fully drained.
            // Both are normal ends of this loop.
            if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) {
                return {};
            }
            if (result < 0) {
                return QStringLiteral("the H.264 encoder failed: %1").arg(FFmpeg::errorText(result));
            }
            // Without frame reordering packets leave in picture order, so the next one's time
            // is the end of this one.
            if (v.heldPacket) {
                // Held at 3000 with the next at 4500 gives a duration of 1500 ticks. The lower
                // bound of 1 keeps a packet from having no length.
                v.heldPacket->duration = std::max<int64_t>(1, packet->pts - v.heldPacket->pts);
                if (QString error = writeVideoPacket(std::move(v.heldPacket)); !error.isEmpty()) {
                    return error;
                }
            }
            v.heldPacket = std::move(packet);
        }
    }

    QString writeVideoPacket(PacketPtr packet)
    {
        return writePacket(packet.get(), m_video.codec->time_base, m_video.stream);
    }

    QString writePacket(AVPacket* packet, AVRational from, AVStream* stream)
    {
        packet->stream_index = stream->index;
        // Converts times and duration from the encoder's ticks to those the muxer chose for the
        // stream when the header was written.
        av_packet_rescale_ts(packet, from, stream->time_base);
        // Goes straight to the muxer without being queued for interleaving. The packet stays the
        // caller's to free.
        const int result = av_write_frame(m_format.get(), packet);
        if (result < 0) {
            return QStringLiteral("the movie could not be written: %1").arg(FFmpeg::errorText(result));
        }
        return {};
    }

    // The session's length in units of `rate`, used for sound samples and for video ticks alike.
    // While no end has been set the result is the largest qint64, so comparisons against it act as
    // no limit.
    qint64 sessionEndSamples(int rate) const
    {
        if (!m_workerSessionEnd.isNumeric()) {
            return std::numeric_limits<qint64>::max();
        }
        return (m_workerSessionEnd - m_workerSessionStart).convertScale(rate).value;
    }

    // Places a buffer on the track's timeline by its time: what is early or already covered is
    // skipped, a gap is filled with zeros, and the rest goes to the fifos as float.
    QString takeSound(AudioTrackState& track, const AudioSampleBuffer& buffer)
    {
        const int rate = track.settings.sampleRate;
        qint64 position = (buffer.presentationTime - m_workerSessionStart).convertScale(rate).value;
        const AudioStreamDescription& format = *buffer.format;
        const SampleReader read = readerFor(format);
        const int channels = track.settings.numberOfChannels;
        const qsizetype sampleBytes = format.bitsPerChannel / 8;

        qint64 skip = 0; // leading frames before the session start or already covered
        if (!track.hasPosition) {
            // The track's origin is not before the session start. A first buffer at position -480
            // gives an origin of 0, and 480 frames are skipped below; one at 24000 makes the track
            // begin there, half a second in.
            track.fifoStart = std::max<qint64>(0, position);
            track.hasPosition = true;
        }
        const qint64 expected = track.fifoStart + static_cast<qint64>(track.fifo[0].size());
        if (position < expected) {
            // With sound up to 2048 and a buffer at 2000, the first 48 frames are dropped. A
            // buffer that lies wholly in covered time has a skip of at least its frame count, and
            // the loop below adds nothing.
            skip = expected - position;
        } else if (position > expected) {
            // A hole in the sound plays as silence.
            for (auto& channel : track.fifo) {
                channel.resize(channel.size() + static_cast<std::size_t>(position - expected), 0.0f);
            }
        }
        for (int c = 0; c < channels; ++c) {
            const QByteArray& bytes = format.isNonInterleaved() ? buffer.buffers[c] : buffer.buffers[0];
            const auto* base = reinterpret_cast<const uchar*>(bytes.constData())
                + (format.isNonInterleaved() ? 0 : c * sampleBytes);
            auto& channel = track.fifo[static_cast<std::size_t>(c)];
            for (qint64 i = skip; i < buffer.frameCount; ++i) {
                channel.push_back(read(base + i * format.bytesPerFrame));
            }
        }
        return encodeSound(track, false);
    }

    // Encodes whole frames of 1,024 samples from the fifo; at the end also the last short one.
    QString encodeSound(AudioTrackState& track, bool atEnd)
    {
        const qint64 end = sessionEndSamples(track.settings.sampleRate);
        for (;;) {
            qint64 available = static_cast<qint64>(track.fifo[0].size());
            // Sound past the session end is not encoded. With fifoStart at 47104 and the end at
            // 48000, at most 896 samples count as available however many are held. The channels'
            // fifos grow and shrink together, so the first speaks for all.
            available = std::min(available, std::max<qint64>(0, end - track.fifoStart));
            // With 2,500 samples held, two frames of 1,024 go out and 452 wait for more sound; at
            // the end those 452 go out as a short frame, which the AAC encoder accepts only as its
            // last.
            const qint64 count = available >= aacFrameSamples ? aacFrameSamples : atEnd ? available : 0;
            if (count <= 0) {
                return {};
            }
            FramePtr frame(av_frame_alloc());
            if (!frame) {
                return QStringLiteral("out of memory");
            }
            frame->format = AV_SAMPLE_FMT_FLTP;
            frame->nb_samples = static_cast<int>(count);
            frame->sample_rate = track.settings.sampleRate;
            av_channel_layout_copy(&frame->ch_layout, &track.codec->ch_layout);
            if (av_frame_get_buffer(frame.get(), 0) < 0) {
                return QStringLiteral("out of memory");
            }
            for (std::size_t c = 0; c < track.fifo.size(); ++c) {
                std::memcpy(frame->data[c], track.fifo[c].data(), static_cast<std::size_t>(count) * sizeof(float));
                track.fifo[c].erase(track.fifo[c].begin(), track.fifo[c].begin() + count);
            }
            frame->pts = track.fifoStart;
            // Moves together with the erase above, so that fifoStart stays the position of the
            // first sample still held.
            track.fifoStart += count;
            const int result = avcodec_send_frame(track.codec.get(), frame.get());
            if (result < 0) {
                return QStringLiteral("the AAC encoder refused sound: %1").arg(FFmpeg::errorText(result));
            }
            if (QString error = receiveSound(track); !error.isEmpty()) {
                return error;
            }
        }
    }

    QString receiveSound(AudioTrackState& track)
    {
        const qint64 end = sessionEndSamples(track.settings.sampleRate);
        for (;;) {
            PacketPtr packet(av_packet_alloc());
            if (!packet) {
                return QStringLiteral("out of memory");
            }
            const int result = avcodec_receive_packet(track.codec.get(), packet.get());
            if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) {
                return {};
            }
            if (result < 0) {
                return QStringLiteral("the AAC encoder failed: %1").arg(FFmpeg::errorText(result));
            }
            // Packets that begin at or after the session end are dropped, but the loop goes on so
            // that the encoder is emptied.
            if (packet->pts >= end) {
                continue;
            }
            if (packet->pts + packet->duration > end) {
                // Shortens the packet that crosses the end: one at 47104 lasting 1024 reaches
                // 48128, so with the end at 48000 its duration becomes 896.
                packet->duration = end - packet->pts;
            }
            if (QString error = writePacket(packet.get(), track.codec->time_base, track.stream); !error.isEmpty()) {
                return error;
            }
        }
    }

    QString flushAudio(AudioTrackState& track)
    {
        // A track may be drained when its input is marked as finished and is then met again in
        // finishOutput; the flag makes the second call do nothing.
        if (track.flushed) {
            return {};
        }
        track.flushed = true;
        if (QString error = encodeSound(track, true); !error.isEmpty()) {
            return error;
        }
        // A null frame tells the encoder that no more sound follows, so that receiveSound gets the
        // packets it was still holding back.
        avcodec_send_frame(track.codec.get(), nullptr);
        return receiveSound(track);
    }

    // Closes the movie on the worker, step by step: drain the sound tracks, drain the video, write
    // the held picture, write the trailer, flush and close. The trailer has to come after the last
    // packet. It returns at the first error, and run() then calls closeOutput for what is left.
    QString finishOutput()
    {
        for (AudioTrackState& track : m_audio) {
            if (track.added) {
                if (QString error = flushAudio(track); !error.isEmpty()) {
                    return error;
                }
            }
        }
        VideoTrackState& v = m_video;
        avcodec_send_frame(v.codec.get(), nullptr);
        if (QString error = receiveVideo(); !error.isEmpty()) {
            return error;
        }
        if (v.heldPacket) {
            const qint64 end = sessionEndSamples(videoTimescale);
            const qint64 frameTicks = videoTimescale / std::max(1, v.settings.expectedSourceFrameRate);
            // The last picture lasts until the session end or, if none was set, for one frame at
            // the expected rate: 90000 / 60 = 1500 ticks.
            v.heldPacket->duration = end == std::numeric_limits<qint64>::max()
                ? frameTicks
                : std::max<int64_t>(1, end - v.heldPacket->pts);
            if (QString error = writeVideoPacket(std::move(v.heldPacket)); !error.isEmpty()) {
                return error;
            }
        }
        int result = av_write_trailer(m_format.get());
        if (result < 0) {
            return QStringLiteral("the movie could not be closed: %1").arg(FFmpeg::errorText(result));
        }
        // Bytes may still sit in the I/O buffer after the trailer. They are pushed out before the
        // error field is read, so that a failure to write the very last block is noticed.
        avio_flush(m_io.get());
        if (m_io->error < 0) {
            return QStringLiteral("the movie could not be written: %1").arg(FFmpeg::errorText(m_io->error));
        }
        // The result is checked because some file systems report a failed write only on close.
        // m_fd is cleared whatever the result, so that closeOutput does not close the same number
        // a second time.
        result = ::close(m_fd);
        m_fd = -1;
        if (result != 0) {
            return QStringLiteral("the movie could not be closed: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        }
        return {};
    }

    // Releases what openLocked made and can be called when just part of it exists. The format goes
    // before the I/O context, because it points to it through pb. m_hold is left alone, so the
    // movie stays marked in use.
    void closeOutput()
    {
        m_video.codec.reset();
        m_video.scaler.reset();
        m_video.frame.reset();
        m_video.heldPacket.reset();
        for (AudioTrackState& track : m_audio) {
            track.codec.reset();
        }
        m_format.reset();
        m_io.reset();
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }

    // The caller has to hold m_mutex. The first error is kept and later ones are ignored, so
    // errorDescription names the original cause.
    void failLocked(const QString& error)
    {
        if (m_status == AssetWriter::Status::failed) {
            return;
        }
        m_status = AssetWriter::Status::failed;
        m_error = error;
        m_jobs.clear();
        m_jobsChanged.notify_all();
    }

    void stopWorker()
    {
        // The thread is moved out under the lock, so that one caller alone joins it, and joined
        // after the lock is released: the worker needs m_mutex to end, and joining with it held
        // would hang.
        std::thread worker;
        {
            std::lock_guard lock(m_mutex);
            if (!m_worker.joinable()) {
                return;
            }
            // Stopping a writer that was not asked to finish counts as a cancel, as when it is
            // destroyed in the middle of a movie.
            if (!m_finishRequested && m_status == AssetWriter::Status::writing) {
                m_status = AssetWriter::Status::cancelled;
            }
            // Whatever the status (a failed writer too), the worker is told to end.
            if (!m_finishRequested) {
                m_stopRequested = true;
            }
            m_jobsChanged.notify_all();
            worker = std::move(m_worker);
        }
        worker.join();
    }

    QString m_path;
    // Guards the status, the error, the job queue, the pending counts and the finished flags. The
    // encoders, the fifos and the muxer are used by the worker without it, so the caller's side
    // must leave them alone while the worker runs.
    mutable std::mutex m_mutex;
    std::condition_variable m_jobsChanged;
    std::deque<Job> m_jobs;
    std::thread m_worker;
    AssetWriter::Status m_status = AssetWriter::Status::unknown;
    QString m_error;
    bool m_finishRequested = false;
    bool m_stopRequested = false;
    MediaTime m_fragmentInterval;
    MediaTime m_sessionStart;
    MediaTime m_sessionEnd;
    VideoTrackState m_video;
    // Adding to the end of a deque does not move the elements already there, so a reference to a
    // track stays valid when another is made.
    std::deque<AudioTrackState> m_audio;

    // A second descriptor of the movie, holding a shared lock on it while this writer exists.
    std::optional<Descriptor> m_hold;

    // Worker side (and the caller side before the worker starts).
    int m_fd = -1;
    FormatContextPtr m_format;
    IOContextPtr m_io;
    // The worker's own copies of the session times, set when it reaches the session jobs, so that
    // its calculations need no lock.
    MediaTime m_workerSessionStart;
    MediaTime m_workerSessionEnd;
};

// A thin handle on the shared Core. Holding it by shared_ptr means an input kept longer than its
// writer still has a valid object behind it; its appends are then refused because the status is no
// longer writing.
class FFmpegVideoInput final : public AssetWriter::VideoInput {
public:
    explicit FFmpegVideoInput(std::shared_ptr<Core> core) : m_core(std::move(core)) { }
    bool isReadyForMoreMediaData() const override { return m_core->videoReady(); }
    void markAsFinished() override { m_core->finishTrack(-1); }
    bool append(const PixelBuffer& picture, MediaTime time) override { return m_core->appendVideo(picture, time); }
    const Core* core() const { return m_core.get(); }

private:
    std::shared_ptr<Core> m_core;
};

class FFmpegAudioInput final : public AssetWriter::AudioInput {
public:
    FFmpegAudioInput(std::shared_ptr<Core> core, int track) : m_core(std::move(core)), m_track(track) { }
    bool isReadyForMoreMediaData() const override { return m_core->audioReady(m_track); }
    void markAsFinished() override { m_core->finishTrack(m_track); }
    bool append(const AudioSampleBuffer& buffer) override { return m_core->appendAudio(m_track, buffer); }
    // Used by add() only to tell whether the input was made by the same writer.
    const Core* core() const { return m_core.get(); }
    int track() const { return m_track; }

private:
    std::shared_ptr<Core> m_core;
    int m_track;
};

class FFmpegAssetWriter final : public AssetWriter {
public:
    explicit FFmpegAssetWriter(const QString& path) : m_core(std::make_shared<Core>(path)) { }
    // Letting go of an unfinished writer cancels it and waits for the worker. After a completed
    // movie this changes nothing.
    ~FFmpegAssetWriter() override { m_core->cancelWriting(); }

    void setMovieFragmentInterval(MediaTime interval) override { m_core->setFragmentInterval(interval); }

    std::shared_ptr<VideoInput> makeVideoInput(const VideoSettings& settings) override
    {
        // A null pointer tells the caller that the video input exists already or that writing has
        // begun.
        return m_core->makeVideo(settings) ? std::make_shared<FFmpegVideoInput>(m_core) : nullptr;
    }

    std::shared_ptr<AudioInput> makeAudioInput(const AudioSettings& settings) override
    {
        return std::make_shared<FFmpegAudioInput>(m_core, m_core->makeAudio(settings));
    }

    bool add(const std::shared_ptr<Input>& input) override
    {
        // An input of another writer, or of a class not made here, falls through to false; its
        // track number would mean nothing in this Core.
        if (auto* video = dynamic_cast<FFmpegVideoInput*>(input.get()); video && video->core() == m_core.get()) {
            return m_core->addVideo();
        }
        if (auto* audio = dynamic_cast<FFmpegAudioInput*>(input.get()); audio && audio->core() == m_core.get()) {
            return m_core->addAudio(audio->track());
        }
        return false;
    }

    bool startWriting() override { return m_core->startWriting(); }
    void startSession(MediaTime time) override { m_core->session(true, time); }
    void endSession(MediaTime time) override { m_core->session(false, time); }
    Status status() const override { return m_core->status(); }
    QString errorDescription() const override { return m_core->errorDescription(); }
    void finishWriting() override { m_core->finishWriting(); }
    void cancelWriting() override { m_core->cancelWriting(); }
    bool fileIsInPlace() const override { return m_core->fileIsInPlace(); }
    std::expected<void, QString> writeOut(const QString& path) override { return m_core->writeOut(path); }

private:
    std::shared_ptr<Core> m_core;
};

} // namespace

void AssetWriter::setFileCreatedHook(std::function<void(const QString&)> hook)
{
    // Replaces the hook for the whole process; an empty function turns it off.
    std::lock_guard lock(hookMutex());
    fileCreatedHook() = std::move(hook);
}

std::expected<std::unique_ptr<AssetWriter>, QString> AssetWriter::create(const QString& path)
{
    const QFileInfo info(path);
    // exists() follows links and says no for one whose target is missing, so links are asked about
    // separately.
    if (info.exists() || info.isSymLink()) {
        return std::unexpected(QStringLiteral("the file %1 exists already").arg(path));
    }
    // The encoders' progress lines would flood standard error; failures reach the caller as text.
    static const bool quiet = [] {
        av_log_set_level(AV_LOG_ERROR);
        return true;
    }();
    Q_UNUSED(quiet);
    if (!info.dir().exists()) {
        return std::unexpected(QStringLiteral("the folder %1 does not exist").arg(info.absolutePath()));
    }
    // Nothing is on disk yet: the file is created in startWriting, which checks the path again
    // because it may have been taken meanwhile.
    return std::unique_ptr<AssetWriter>(std::make_unique<FFmpegAssetWriter>(path));
}

} // namespace KestrunePlatform
