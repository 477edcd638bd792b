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
// memory file of bytes; the decoder answers a sealed memory file of pixels or a refusal.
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
};

using Answer = std::expected<QImage, ImageFileDecoder::Unreadable>;

// Sends the request with its descriptor; false when the socket is gone.
bool sendRequest(int socket, const Request& request, int descriptor);
// The next request and its descriptor (owned by the caller); none at the end or on a malformed one.
std::optional<std::pair<Request, int>> receiveRequest(int socket);

// The processor time a decode may take grows with the bytes its header states, up to this many
// times the base allowance at the largest image admitted: decoding that image takes far longer
// than the base allowance, which a small file that only burns the processor still ends at.
inline constexpr int processorGrowth = 10;

// Private memory (the data limit) works the same way. A decode starts at a base that a small
// picture of any kind needs only a fraction of (text drawn with its fonts included), so a small
// file that only asks its decoder for gigabytes (a JBIG2 page stated inside a PDF, a content
// stream of endless saves) ends there. The application raises the soft limit by memoryGrowth
// times the bytes a header states, room for a decoder's own copy beside the pixels (a JPEG turned
// upright is held twice), within the ceiling the process sets itself: the base plus that much at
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
// checked against the limit, so the application lets the processor time grow with them.
bool sendStated(int socket, qint64 bytes);

// The decoder's side: a refusal by its kind (the application words it; a too-large one with the
// size it names); an image copied into a sealed memory file, unless it
// already lives in one (from pixelFile) and nothing else holds it: that file is sealed and sent
// without a copy.
bool sendAnswer(int socket, Answer answer);

// The application's side: the next message from the decoder, its answer or the size it stated
// first. An answer's pixels are mapped from the memory file without a copy (the image unmaps them
// when its last copy goes). Anything malformed answers none: a memory file that could still shrink
// or change or is smaller than the pixels, pixels past the image limit, a format no decoder here
// makes, lines that do not match the width, a too-large refusal whose size fits the limit. A
// refusal is worded here from its kind, never by the decoder.
struct Stated {
    qint64 bytes = 0;
};
using Message = std::variant<Answer, Stated>;
std::optional<Message> receiveFromDecoder(int socket);
// The same, past any stated sizes: the answer alone.
std::optional<Answer> receiveAnswer(int socket);

// How the pages of a pixel file are faulted in: `ahead` by a second thread while a decoder writes
// them, for a large image (a bitmap's decoder does little else), or `asWritten` by the writer alone
// (a vector picture is drawn in bands whose working memory would add to pages filled ahead).
enum class Filling { ahead, asWritten };

// An image whose pixels live in a fresh memory file of exactly its size, for drawing straight into
// the buffer that is handed over; a null image when the file cannot be made.
QImage pixelFile(QSize size, QImage::Format format, Filling filling);

// A sealed memory file holding `bytes`, or -1.
int sealedBytes(const QByteArray& bytes);
// An empty memory file to be filled a piece at a time (bytes arriving in chunks, held only
// there), then sealed by sealBytes before it is handed over; -1 when none could be made.
int bytesFile();
bool sealBytes(int descriptor);

} // namespace Kestrune::DecodingProtocol
