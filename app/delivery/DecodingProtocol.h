#pragma once

#include "app/delivery/ImageFileDecoder.h"

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>

#include <algorithm>
#include <cstdint>
#include <expected>
#include <optional>
#include <variant>

// The messages between the application and its decoding process (kestrune-decoder), over a
// sequenced-packet socket: one message a request, one an answer, each a fixed head, then its text,
// with at most one file descriptor beside it. The application hands an open file or a sealed
// memory file of bytes; the decoder answers pixels or a refusal. The memory file an answer's
// pixels go into is the application's: the decoder asks for it, the application makes it of a size
// the request allows and hands it over, and seals it once the answer is in. A decoder makes no
// shared memory of its own, so all it holds beyond its memory limit is what it was given.
namespace Kestrune::DecodingProtocol {

// The descriptor the decoder finds its socket on.
inline constexpr int socketDescriptor = 3;

// The longest message either side sends: a head, a reason or type, and a colour profile.
inline constexpr std::size_t maximumMessage = 256 * 1024;

enum class Operation : std::uint32_t {
    file = 1,    // the descriptor is an open regular file: decode it whole
    fitting = 2, // the same, drawn down to fit `box`
    bytes = 3,   // the descriptor is a memory file of bytes in `type` (a MIME type; empty: any image)
};

struct Request {
    Operation operation = Operation::file;
    QSize box;    // fitting only
    QString type; // bytes only
    std::uint32_t id = 0; // named again by the sizes the decoder states for it
};

using Answer = std::expected<QImage, ImageFileDecoder::Unreadable>;

// The next request and its descriptor (owned by the caller); none at the end or on a malformed one.
std::optional<std::pair<Request, int>> receiveRequest(int socket);

// The processor time a decode may take grows with the bytes its header states, up to this many
// times the base allowance at the largest image admitted: decoding that image takes far longer
// than the base allowance, which a small file that only burns the processor still ends at.
inline constexpr int processorGrowth = 10;
// The wall clock a request may take grows the same way for a decoded picture (not a drawing), by
// up to this many times its base: a single-threaded decode's processor time is its wall time, and
// an allowance the clock ended first would never be used. The user's wait for the largest, slowest
// image stays bounded.
inline constexpr int wallClockGrowth = 3;

// Private memory (the data limit) works the same way. A decode starts at a base that a small
// picture of any kind needs only a fraction of (text drawn with its fonts included), so a small
// file that only asks its decoder for gigabytes (a JBIG2 page stated inside a PDF, a content
// stream of endless saves) ends there. The application raises the soft limit by memoryGrowth
// times the bytes a header states, room for a decoder's own working memory beside the pixels (a
// progressive CMYK JPEG's coefficients take twice the pixels' bytes), within the ceiling the process sets itself: the base plus that much at
// the largest image admitted. The shared memory the pixels are answered in is not counted.
inline constexpr qint64 memoryBase = 512LL << 20;
inline constexpr qint64 memoryGrowth = 2;
inline constexpr qint64 memoryCeiling = memoryBase + memoryGrowth * ImageFileDecoder::maximumDecodedBytes;

// The soft data limit of a decode whose header stated `statedBytes` (0: none yet), under a
// process's `ceiling`.
constexpr qint64 memoryAllowance(qint64 ceiling, qint64 statedBytes)
{
    return std::min(ceiling, memoryBase + memoryGrowth * std::clamp<qint64>(statedBytes, 0, ImageFileDecoder::maximumDecodedBytes));
}

// AddressSanitizer and ThreadSanitizer reserve their shadow as private memory, so their builds'
// decoders go without a data limit.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool limitsPrivateMemory = false;
#else
inline constexpr bool limitsPrivateMemory = true;
#endif

// The head of an answer as it crosses the socket. The application trusts none of it: every field
// is checked against what it asked and what it allows before any pixel is read.
struct AnswerHead {
    static constexpr std::uint32_t expectedMagic = 0x4b414e53;
    std::uint32_t magic = expectedMagic;
    std::uint32_t decoded = 0;
    std::uint32_t kind = 0;
    std::int32_t width = 0; // also the size a too-large refusal names
    std::int32_t height = 0;
    std::int32_t format = 0;
    std::int64_t bytesPerLine = 0;
    std::uint32_t reasonBytes = 0; // words a decoder may add: passed over unread
    std::uint32_t profileBytes = 0;
    std::int32_t dotsPerMeterX = 0; // none: 0
    std::int32_t dotsPerMeterY = 0;
};

// The largest colour profile an answer carries; a larger one is dropped, never parsed here. The
// profiles Qt applies (matrix and curves) take a few kilobytes.
inline constexpr std::uint32_t maximumProfile = 64 * 1024;

// The decoder's side, before it decodes: the bytes the image's header states it takes, already
// checked against the limit, so the application lets the processor time grow with them; `drawn`
// when they are a vector picture's drawing, whose size says nothing of the file behind it. It names
// the request it is made in.
bool sendStated(int socket, std::uint32_t request, qint64 bytes, bool drawn = false);

// The decoder's side: a refusal by its kind (the application words it; a too-large one with the
// size it names); an image in the answer memory. An image already in it (from pixelFile) that
// nothing else holds is let go of and answered as it is; any other is written into answer memory
// asked for now.
bool sendAnswer(int socket, Answer answer);

// The decoder's side: a memory file of `bytes` for an answer's pixels, asked of the application,
// which cannot grow; -1 when the application refuses it. Asking again lets go of the last one: the
// application empties it.
int askForAnswerMemory(int socket, qint64 bytes);

// The most answer memory a request whose image states no size may ask for: a picture from a reader
// that names no size before it decodes (an Apple icon's, whose largest entry takes 4 MB).
inline constexpr qint64 unstatedAnswerMemory = 64LL << 20;

struct Stated {
    std::uint32_t request = 0;
    qint64 bytes = 0;
    bool drawn = false;
};
// An ask for answer memory the application served: what was asked and whether it was given.
struct AnswerMemoryAsked {
    qint64 bytes = 0;
    bool granted = false;
    qint64 allowed = 0;
};
using Message = std::variant<Answer, Stated, AnswerMemoryAsked>;

// The application's side of one request: what the decoder says up to its answer. It trusts none of
// it. A size the decoder states counts once, and only in the request it names: the first statement
// of this request is taken, and any other (a second one, or one for another request, queued after
// an earlier answer) changes nothing. Answer memory is granted up to what the request allows (for
// a box, the box's pixels at the deepest format; otherwise the size the decoder stated, at least
// unstatedAnswerMemory; never past the image limit) and only one at a time: an earlier one is
// emptied first. An answer's pixels are mapped from the answer memory without a copy (the image
// unmaps them when its last copy goes), once it is sealed against any change: a decoder still
// holding it writable is refused. Anything malformed answers none: an answer without answer memory
// or with a descriptor of its own, pixels past the image limit or the memory, a format no decoder
// here makes, lines that do not match the width, a too-large refusal whose size fits the limit. An
// answer whose sides are longer than an image may have is refused as too large, as its header
// would have been. A refusal is worded here from its kind, never by the decoder.
//
// Nothing here waits on the decoder to read: the request and each grant are sent without waiting,
// and one the socket has no room for waits (waitsToWrite) until the caller, polling for room,
// calls write. No message is read while one waits, so a decoder that does not read what it is sent
// gets nothing further and runs into its caller's deadline.
class AnswerReader {
public:
    // Reads the answer to `request`: sizes stated for its id, answer memory within its box when it
    // asks for a thumbnail.
    explicit AnswerReader(int socket, Request request = {});
    ~AnswerReader(); // empties answer memory no answer took
    AnswerReader(const AnswerReader&) = delete;
    AnswerReader& operator=(const AnswerReader&) = delete;

    // Sends the request with its descriptor, which stays the caller's and open until the request
    // no longer waits to be written; false when the socket is gone.
    bool send(int descriptor);
    // Whether a message waits for room on the socket.
    bool waitsToWrite() const { return m_waiting.has_value(); }
    // Sends what waits, as far as the socket takes it now; false when the socket is gone.
    bool write();
    // The next message, read without waiting once the socket has one and nothing waits to be
    // written; none when it is malformed, the socket is gone, or the decoder kept answer memory from
    // being emptied or sealed (its process is no use then).
    std::optional<Message> next();
    // The answer, past any stated sizes and served asks, waiting for room and messages as long as
    // it takes.
    std::optional<Answer> answer();
    // The statement taken in this request, if any.
    std::optional<Stated> stated() const { return m_stated; }
    // The answer memory the decoder was given in this request, in bytes.
    qint64 grantedBytes() const { return m_granted; }
    // Whether the decoder answered what its own checks refuse (sides past the limit): its process
    // is no use for a further request.
    bool misbehaved() const { return m_misbehaved; }

private:
    struct Waiting {
        QByteArray message;
        int descriptor = -1;
    };
    qint64 allowance() const;
    bool letGoOfMemory();
    bool queue(const QByteArray& message, int descriptor);
    std::optional<Message> grant(qint64 bytes);
    std::optional<Message> read(const QByteArray& message);

    int m_socket;
    Request m_request;
    std::optional<Stated> m_stated;
    std::optional<Waiting> m_waiting;
    qint64 m_granted = 0;
    int m_memory = -1;
    bool m_misbehaved = false;
};

// The answer alone, read as AnswerReader reads it.
std::optional<Answer> receiveAnswer(int socket);

// How the pages of a pixel file are faulted in: `ahead` by a second thread while a decoder writes
// them, for a large image (a bitmap's decoder does little else), or `asWritten` by the writer alone
// (a vector picture is drawn in bands whose working memory would add to pages filled ahead).
enum class Filling { ahead, asWritten };

// An image whose pixels live in answer memory of exactly its size, asked for on `socket`, for
// drawing straight into the buffer that is handed over; a null image when it is refused.
QImage pixelFile(int socket, QSize size, QImage::Format format, Filling filling);

// A sealed memory file holding `bytes`, or -1.
int sealedBytes(const QByteArray& bytes);
// An empty memory file to be filled a piece at a time (bytes arriving in chunks, held only
// there), then sealed by sealBytes before it is handed over; -1 when none could be made.
int bytesFile();
bool sealBytes(int descriptor);

} // namespace Kestrune::DecodingProtocol
