#pragma once

#include "app/delivery/ImageFileDecoder.h"

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>

#include <cstdint>
#include <expected>
#include <optional>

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

// The decoder's side: a refusal as is; an image copied into a sealed memory file, unless it
// already lives in one (from pixelFile) and nothing else holds it: that file is sealed and sent
// without a copy.
bool sendAnswer(int socket, Answer answer);

// The application's side: the answer read from the socket, the pixels mapped from the memory file
// without a copy (the image unmaps them when its last copy goes). Anything malformed, a memory
// file that could still shrink or change, or a size past the limit answers none.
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
