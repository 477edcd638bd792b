#include "app/delivery/DecodingProtocol.h"

#include <QColorSpace>
#include <QPixelFormat>
#include <QRegularExpression>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Kestrune::DecodingProtocol {
namespace {

constexpr std::uint32_t requestMagic = 0x4b524551;
constexpr std::uint32_t maximumText = 64 * 1024;
constexpr int requiredSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;

struct RequestHead {
    std::uint32_t magic = requestMagic;
    std::uint32_t id = 0;
    std::uint32_t operation = 0;
    std::int32_t boxWidth = 0;
    std::int32_t boxHeight = 0;
    std::uint32_t typeBytes = 0;
};

// The messages that carry a number of bytes alone, told apart by their magic: a decoder's ask for
// answer memory, and the application's reply to that (the memory file beside it, or none and no
// bytes).
template<std::uint32_t Magic>
struct BytesHead {
    static constexpr std::uint32_t expectedMagic = Magic;
    std::uint32_t magic = expectedMagic;
    std::uint32_t reserved = 0;
    std::int64_t bytes = 0;
};
using AskHead = BytesHead<0x4b41534b>;
using GrantHead = BytesHead<0x4b47524e>;

// The size a decoder states before it decodes, for the request it names.
struct StatedHead {
    static constexpr std::uint32_t expectedMagic = 0x4b535441;
    std::uint32_t magic = expectedMagic;
    std::uint32_t marks = 0;
    std::uint32_t request = 0;
    std::uint32_t reserved = 0;
    std::int64_t bytes = 0;
};
// A stated size's only mark: a drawing's.
constexpr std::uint32_t statedDrawn = 1;

// One message, sent as a whole or not at all; `flags` may ask not to wait for room.
ssize_t sendOnce(int socket, const QByteArray& message, int descriptor, int flags)
{
    iovec part{const_cast<char*>(message.constData()), static_cast<std::size_t>(message.size())};
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (descriptor >= 0) {
        header.msg_control = control;
        header.msg_controllen = sizeof(control);
        cmsghdr* entry = CMSG_FIRSTHDR(&header);
        entry->cmsg_level = SOL_SOCKET;
        entry->cmsg_type = SCM_RIGHTS;
        entry->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(entry), &descriptor, sizeof(int));
    }
    ssize_t sent = -1;
    do {
        sent = ::sendmsg(socket, &header, MSG_NOSIGNAL | flags);
    } while (sent < 0 && errno == EINTR);
    return sent;
}

bool sendMessage(int socket, const QByteArray& message, int descriptor)
{
    return sendOnce(socket, message, descriptor, 0) == static_cast<ssize_t>(message.size());
}

// One message and the descriptors beside it; none at the end, on an error, or when it was cut.
// `flags` may ask not to wait for one.
std::optional<std::pair<QByteArray, int>> receiveMessage(int socket, int flags = 0)
{
    QByteArray message(static_cast<qsizetype>(maximumMessage), Qt::Uninitialized);
    iovec part{message.data(), maximumMessage};
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)] = {};
    header.msg_control = control;
    header.msg_controllen = sizeof(control);
    ssize_t got = -1;
    do {
        got = ::recvmsg(socket, &header, MSG_CMSG_CLOEXEC | flags);
    } while (got < 0 && errno == EINTR);
    int descriptor = -1;
    bool extra = false;
    for (cmsghdr* entry = got >= 0 ? CMSG_FIRSTHDR(&header) : nullptr; entry; entry = CMSG_NXTHDR(&header, entry)) {
        if (entry->cmsg_level != SOL_SOCKET || entry->cmsg_type != SCM_RIGHTS) {
            continue;
        }
        const std::size_t count = (entry->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int received = -1;
            std::memcpy(&received, CMSG_DATA(entry) + i * sizeof(int), sizeof(int));
            if (descriptor < 0) {
                descriptor = received;
            } else {
                ::close(received);
                extra = true;
            }
        }
    }
    if (got <= 0 || extra || (header.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) {
        if (descriptor >= 0) {
            ::close(descriptor);
        }
        return std::nullopt;
    }
    message.truncate(got);
    return std::pair{message, descriptor};
}

template<class Head>
std::optional<Head> headOf(const QByteArray& message)
{
    Head head;
    if (message.size() < static_cast<qsizetype>(sizeof(Head))) {
        return std::nullopt;
    }
    std::memcpy(&head, message.constData(), sizeof(Head));
    return head;
}

template<class Head>
QByteArray bytesOf(const Head& head)
{
    return QByteArray(reinterpret_cast<const char*>(&head), sizeof(Head));
}

bool writeAll(int descriptor, const uchar* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t written = ::write(descriptor, data, std::min<std::size_t>(size, 1 << 30));
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

int memoryFile(const char* name)
{
    return ::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
}

bool seal(int descriptor)
{
    return ::fcntl(descriptor, F_ADD_SEALS, requiredSeals | F_SEAL_SEAL) == 0;
}

// A memory file's pages cost more to fault in than private memory's, and a decoder would fault
// them in one at a time as it first writes each. For a large bitmap a second thread faults them in
// ahead of it, a piece at a time, so the decoder mostly finds its pages in place and the work runs
// beside the decode. Faulting in a page another thread is writing leaves its bytes as they are.
// Once the image is let go the thread stops after its piece, so a decode that fails early does
// not fill the rest of a large file; the mapping stays until the thread has ended.
class PageFiller {
public:
    static constexpr std::size_t smallest = 8 << 20;
    static constexpr std::size_t piece = 2 << 20;

    PageFiller(uchar* bits, std::size_t size)
    {
        try {
            m_thread = std::thread([this, bits, size] { fill(bits, size); });
        } catch (const std::system_error&) {
            // No thread: the decoder faults its pages in itself.
        }
    }
    ~PageFiller()
    {
        m_stop.store(true, std::memory_order_relaxed);
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }
    PageFiller(const PageFiller&) = delete;
    PageFiller& operator=(const PageFiller&) = delete;

private:
    void fill(uchar* bits, std::size_t size) const
    {
        for (std::size_t at = 0; at < size && !m_stop.load(std::memory_order_relaxed); at += piece) {
            const std::size_t length = std::min(piece, size - at);
            // A kernel without it, or no memory to fill: the decoder faults its pages in itself.
            if (::madvise(bits + at, length, MADV_POPULATE_WRITE) != 0) {
                return;
            }
        }
    }

    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// The memory files that images made by pixelFile live in, so the answer hands the file itself over.
struct PixelMapping {
    const uchar* bits;
    std::size_t size;
    int descriptor;
    std::unique_ptr<PageFiller> filler;
};
std::mutex mappingsLock;
std::vector<PixelMapping>& mappings()
{
    static std::vector<PixelMapping> list;
    return list;
}

void unmapPixels(void* info)
{
    std::optional<PixelMapping> mapping;
    {
        const std::lock_guard guard(mappingsLock);
        auto& list = mappings();
        const auto at = std::ranges::find(list, info, &PixelMapping::bits);
        if (at == list.end()) {
            return;
        }
        mapping = std::move(*at);
        list.erase(at);
    }
    mapping->filler.reset();
    ::munmap(const_cast<uchar*>(mapping->bits), mapping->size);
    ::close(mapping->descriptor);
}

struct ParentMapping {
    void* address;
    std::size_t size;
};

void unmapReceived(void* info)
{
    auto* mapping = static_cast<ParentMapping*>(info);
    ::munmap(mapping->address, mapping->size);
    delete mapping;
}

// The formats the decoders here answer in: 8 bits a channel, or 16 where the file has more. Any
// other an image comes in is converted before it is handed over, and the application refuses it.
bool expectedFormat(QImage::Format format)
{
    switch (format) {
    case QImage::Format_RGB32:
    case QImage::Format_ARGB32:
    case QImage::Format_ARGB32_Premultiplied:
    case QImage::Format_RGB888:
    case QImage::Format_RGBX8888:
    case QImage::Format_RGBA8888:
    case QImage::Format_RGBA8888_Premultiplied:
    case QImage::Format_Grayscale8:
    case QImage::Format_Grayscale16:
    case QImage::Format_RGBX64:
    case QImage::Format_RGBA64:
    case QImage::Format_RGBA64_Premultiplied:
        return true;
    default:
        return false;
    }
}

// The expected format an image of another format is handed over in: as deep as it needs, up to
// 16 bits a channel (floating-point TIFFs, 10-bit formats), with its alpha kept.
QImage::Format handedOverFormat(const QImage& image)
{
    const QPixelFormat pixels = image.pixelFormat();
    const bool deep = pixels.redSize() > 8 || pixels.greenSize() > 8 || pixels.blueSize() > 8
                      || pixels.typeInterpretation() == QPixelFormat::FloatingPoint;
    if (!image.hasAlphaChannel()) {
        return deep ? QImage::Format_RGBX64 : QImage::Format_RGB32;
    }
    if (pixels.premultiplied() == QPixelFormat::Premultiplied) {
        return deep ? QImage::Format_RGBA64_Premultiplied : QImage::Format_ARGB32_Premultiplied;
    }
    return deep ? QImage::Format_RGBA64 : QImage::Format_ARGB32;
}

// The bytes a line of `width` pixels of `format` takes, as QImage lays it out, or none for formats
// not handed over.
std::optional<qint64> lineBytes(qint64 width, QImage::Format format)
{
    if (!expectedFormat(format)) {
        return std::nullopt;
    }
    const int bits = QImage::toPixelFormat(format).bitsPerPixel();
    return (width * bits + 31) / 32 * 4;
}

// The largest pixel buffer a decoder may make: the image limit counts four channels a pixel at
// the depth the file states, so no admitted image takes more in any format handed over.
constexpr qint64 maximumPixelBytes = ImageFileDecoder::maximumDecodedBytes;

// A line may be laid out a little wider than its pixels (some decoders align them), never more.
constexpr qint64 maximumLinePadding = 64;

// The size a too-large refusal names, as the decoder worded it: "(W by H)".
std::optional<QSize> namedSize(const QString& reason)
{
    static const QRegularExpression pattern(QStringLiteral("\\((\\d{1,10}) by (\\d{1,10})\\)"));
    const QRegularExpressionMatch match = pattern.match(reason);
    bool wide = false;
    bool high = false;
    const qint64 width = match.hasMatch() ? match.captured(1).toLongLong(&wide) : 0;
    const qint64 height = match.hasMatch() ? match.captured(2).toLongLong(&high) : 0;
    if (!wide || !high || width > std::numeric_limits<std::int32_t>::max()
        || height > std::numeric_limits<std::int32_t>::max()) {
        return std::nullopt;
    }
    return QSize(static_cast<int>(width), static_cast<int>(height));
}

// The refusal the application shows for a refusal of that kind: its own words, and for a
// too-large image the size named, which must be a size the limit truly refuses at some depth.
std::optional<ImageFileDecoder::Unreadable> parentsRefusal(const AnswerHead& head)
{
    using Kind = ImageFileDecoder::Unreadable::Kind;
    if (head.kind > static_cast<std::uint32_t>(Kind::noImage)) {
        return std::nullopt;
    }
    const auto kind = static_cast<Kind>(head.kind);
    if (kind != Kind::tooLarge) {
        return ImageFileDecoder::refusal(kind);
    }
    // The deepest channels a file here states are 32 bits, which the limit counts as 4 bytes.
    if (head.width <= 0 || head.height <= 0 || !ImageFileDecoder::sizeRefusal(head.width, head.height, 32)) {
        return std::nullopt;
    }
    return ImageFileDecoder::tooLargeRefusal(head.width, head.height);
}

QByteArray requestMessage(const Request& request)
{
    const QByteArray type = request.type.toUtf8().left(maximumText);
    RequestHead head;
    head.id = request.id;
    head.operation = static_cast<std::uint32_t>(request.operation);
    head.boxWidth = request.box.width();
    head.boxHeight = request.box.height();
    head.typeBytes = static_cast<std::uint32_t>(type.size());
    return bytesOf(head) + type;
}

// Waits until the socket has room to write or a message to read; false when it will have neither.
bool waitFor(int socket, short event)
{
    pollfd watched{socket, event, 0};
    int ready = -1;
    do {
        ready = ::poll(&watched, 1, -1);
    } while (ready < 0 && errno == EINTR);
    return ready > 0 && (watched.revents & event) != 0;
}

} // namespace

std::optional<std::pair<Request, int>> receiveRequest(int socket)
{
    auto message = receiveMessage(socket);
    if (!message) {
        return std::nullopt;
    }
    const auto head = headOf<RequestHead>(message->first);
    if (!head || head->magic != requestMagic || message->second < 0
        || message->first.size() != static_cast<qsizetype>(sizeof(RequestHead) + head->typeBytes)
        || head->operation < 1 || head->operation > 3) {
        if (message->second >= 0) {
            ::close(message->second);
        }
        return std::nullopt;
    }
    Request request;
    request.id = head->id;
    request.operation = static_cast<Operation>(head->operation);
    request.box = QSize(head->boxWidth, head->boxHeight);
    request.type = QString::fromUtf8(message->first.sliced(sizeof(RequestHead)));
    return std::pair{request, message->second};
}

QImage pixelFile(int socket, QSize size, QImage::Format format, Filling filling)
{
    const std::optional<qint64> line = lineBytes(size.width(), format);
    if (!line || size.isEmpty() || *line * size.height() > maximumPixelBytes) {
        return {};
    }
    const auto bytes = static_cast<std::size_t>(*line * size.height());
    const int descriptor = askForAnswerMemory(socket, static_cast<qint64>(bytes));
    if (descriptor < 0) {
        return {};
    }
    void* address = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, descriptor, 0);
    if (address == MAP_FAILED) {
        ::close(descriptor);
        return {};
    }
    auto* bits = static_cast<uchar*>(address);
    auto filler = filling == Filling::ahead && bytes >= PageFiller::smallest ? std::make_unique<PageFiller>(bits, bytes)
                                                                             : nullptr;
    {
        const std::lock_guard guard(mappingsLock);
        mappings().push_back({bits, bytes, descriptor, std::move(filler)});
    }
    return QImage(bits, size.width(), size.height(), static_cast<qsizetype>(*line), format, unmapPixels, bits);
}

int bytesFile()
{
    return memoryFile("kestrune-bytes");
}

bool sealBytes(int descriptor)
{
    return seal(descriptor);
}

int sealedBytes(const QByteArray& bytes)
{
    const int descriptor = bytesFile();
    if (descriptor < 0) {
        return -1;
    }
    if (!writeAll(descriptor, reinterpret_cast<const uchar*>(bytes.constData()), static_cast<std::size_t>(bytes.size()))
        || !seal(descriptor)) {
        ::close(descriptor);
        return -1;
    }
    return descriptor;
}

bool sendStated(int socket, std::uint32_t request, qint64 bytes, bool drawn)
{
    StatedHead head;
    head.request = request;
    head.bytes = bytes;
    head.marks = drawn ? statedDrawn : 0;
    return sendMessage(socket, bytesOf(head), -1);
}

bool sendAnswer(int socket, Answer answer)
{
    AnswerHead head;
    if (!answer) {
        head.kind = static_cast<std::uint32_t>(answer.error().kind);
        if (answer.error().kind == ImageFileDecoder::Unreadable::Kind::tooLarge) {
            const std::optional<QSize> named = namedSize(answer.error().reason);
            head.width = named ? named->width() : 0;
            head.height = named ? named->height() : 0;
        }
        return sendMessage(socket, bytesOf(head), -1);
    }
    QImage image = std::move(*answer);
    if (!image.isNull() && !expectedFormat(image.format())) {
        image = image.convertToFormat(handedOverFormat(image));
    }
    // A decoder's own buffer may keep lines far wider than their pixels (libheif's keep the coded
    // picture's width, padded to its blocks), more than the application takes: such lines are
    // handed over packed.
    const std::optional<qint64> packed = image.isNull() ? std::nullopt : lineBytes(image.width(), image.format());
    if (packed && image.bytesPerLine() - *packed > maximumLinePadding) {
        image = image.copy();
    }
    if (image.isNull()) {
        return sendAnswer(socket, std::unexpected(ImageFileDecoder::refusal(ImageFileDecoder::Unreadable::Kind::noImage)));
    }
    head.decoded = 1;
    head.width = image.width();
    head.height = image.height();
    head.format = static_cast<std::int32_t>(image.format());
    head.bytesPerLine = image.bytesPerLine();
    head.dotsPerMeterX = image.dotsPerMeterX();
    head.dotsPerMeterY = image.dotsPerMeterY();
    QByteArray profile = image.colorSpace().isValid() ? image.colorSpace().iccProfile() : QByteArray();
    if (profile.size() > static_cast<qsizetype>(maximumProfile)) {
        profile.clear();
    }
    head.profileBytes = static_cast<std::uint32_t>(profile.size());
    // The answer memory the pixels were drawn into is let go of (unmapped and closed) and answered
    // as it is, so nothing here can still write through it once the application seals it; any
    // other image is written into answer memory asked for now.
    bool drawnIntoAnswerMemory = false;
    {
        const std::lock_guard guard(mappingsLock);
        for (const PixelMapping& mapping : mappings()) {
            drawnIntoAnswerMemory = drawnIntoAnswerMemory || mapping.bits == image.constBits();
        }
    }
    if (drawnIntoAnswerMemory && image.isDetached()) {
        image = QImage();
        return sendMessage(socket, bytesOf(head) + profile, -1);
    }
    // Held elsewhere too: copied out first, since asking for new answer memory empties the old.
    if (drawnIntoAnswerMemory) {
        image = image.copy();
    }
    const auto size = static_cast<std::size_t>(image.sizeInBytes());
    const int descriptor = askForAnswerMemory(socket, static_cast<qint64>(size));
    if (descriptor < 0) {
        return false;
    }
    const bool written = writeAll(descriptor, image.constBits(), size);
    ::close(descriptor);
    return written && sendMessage(socket, bytesOf(head) + profile, -1);
}

int askForAnswerMemory(int socket, qint64 bytes)
{
    AskHead ask;
    ask.bytes = bytes;
    if (bytes <= 0 || !sendMessage(socket, bytesOf(ask), -1)) {
        return -1;
    }
    const auto reply = receiveMessage(socket);
    if (!reply) {
        return -1;
    }
    const auto head = headOf<GrantHead>(reply->first);
    struct stat status {};
    if (!head || head->magic != GrantHead::expectedMagic || head->bytes != bytes || reply->second < 0
        || ::fstat(reply->second, &status) != 0 || status.st_size < bytes) {
        if (reply->second >= 0) {
            ::close(reply->second);
        }
        return -1;
    }
    return reply->second;
}

AnswerReader::AnswerReader(int socket, Request request)
    : m_socket(socket)
    , m_request(std::move(request))
{
}

AnswerReader::~AnswerReader()
{
    letGoOfMemory();
}

bool AnswerReader::send(int descriptor)
{
    return queue(requestMessage(m_request), descriptor);
}

bool AnswerReader::queue(const QByteArray& message, int descriptor)
{
    // One message at a time: nothing is read, so nothing is answered, while one waits.
    if (m_waiting) {
        return false;
    }
    m_waiting = Waiting{message, descriptor};
    return write();
}

bool AnswerReader::write()
{
    if (!m_waiting) {
        return true;
    }
    const ssize_t sent = sendOnce(m_socket, m_waiting->message, m_waiting->descriptor, MSG_DONTWAIT);
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return true;
    }
    const bool whole = sent == static_cast<ssize_t>(m_waiting->message.size());
    m_waiting.reset();
    return whole;
}

qint64 AnswerReader::allowance() const
{
    if (m_request.operation == Operation::fitting) {
        // The deepest format handed over takes 8 bytes a pixel; lines may be padded.
        const qint64 width = std::max(m_request.box.width(), 0);
        const qint64 height = std::max(m_request.box.height(), 0);
        return std::min(maximumPixelBytes, height * (width * 8 + maximumLinePadding));
    }
    return std::min(maximumPixelBytes, std::max(m_stated ? m_stated->bytes : 0, unstatedAnswerMemory));
}

bool AnswerReader::letGoOfMemory()
{
    if (m_memory < 0) {
        return true;
    }
    // Emptied, not only closed: the decoder may hold it still, and its pages go with the emptying.
    // A decoder that sealed it against shrinking keeps them, and is no use.
    const bool emptied = ::ftruncate(m_memory, 0) == 0;
    ::close(m_memory);
    m_memory = -1;
    return emptied;
}

std::optional<Message> AnswerReader::grant(qint64 bytes)
{
    if (!letGoOfMemory()) {
        return std::nullopt;
    }
    const qint64 allowed = allowance();
    int descriptor = -1;
    if (bytes > 0 && bytes <= allowed) {
        descriptor = memoryFile("kestrune-answer");
        // It may shrink (the application empties it) but never grow past what was granted.
        if (descriptor >= 0
            && (::ftruncate(descriptor, static_cast<off_t>(bytes)) != 0
                || ::fcntl(descriptor, F_ADD_SEALS, F_SEAL_GROW) != 0)) {
            ::close(descriptor);
            descriptor = -1;
        }
    }
    GrantHead head;
    head.bytes = descriptor >= 0 ? bytes : 0;
    // Kept (and emptied when the next is asked for or the reader goes) while the grant waits too.
    if (descriptor >= 0) {
        m_memory = descriptor;
        m_granted += bytes;
    }
    if (!queue(bytesOf(head), descriptor)) {
        return std::nullopt;
    }
    return Message(AnswerMemoryAsked{bytes, descriptor >= 0, allowed});
}

std::optional<Message> AnswerReader::next()
{
    if (m_waiting) {
        return std::nullopt;
    }
    auto message = receiveMessage(m_socket, MSG_DONTWAIT);
    if (!message) {
        return std::nullopt;
    }
    // No message of the decoder's brings a descriptor.
    if (message->second >= 0) {
        ::close(message->second);
        return std::nullopt;
    }
    return read(message->first);
}

std::optional<Message> AnswerReader::read(const QByteArray& message)
{
    if (const auto stated = headOf<StatedHead>(message); stated && stated->magic == StatedHead::expectedMagic) {
        if (message.size() != static_cast<qsizetype>(sizeof(StatedHead)) || stated->bytes <= 0
            || stated->bytes > ImageFileDecoder::maximumDecodedBytes || (stated->marks & ~statedDrawn) != 0
            || stated->reserved != 0) {
            return std::nullopt;
        }
        const Stated said{stated->request, stated->bytes, stated->marks == statedDrawn};
        // The first for this request sets what it is allowed; any other is passed over.
        if (!m_stated && said.request == m_request.id) {
            m_stated = said;
        }
        return Message(said);
    }
    if (const auto ask = headOf<AskHead>(message); ask && ask->magic == AskHead::expectedMagic) {
        if (message.size() != static_cast<qsizetype>(sizeof(AskHead))) {
            return std::nullopt;
        }
        return grant(ask->bytes);
    }
    const auto head = headOf<AnswerHead>(message);
    // A reason the decoder words is passed over: the application words its refusals itself.
    if (!head || head->magic != AnswerHead::expectedMagic || head->reasonBytes > maximumText
        || head->profileBytes > maximumMessage
        || message.size() != static_cast<qsizetype>(sizeof(AnswerHead) + head->reasonBytes + head->profileBytes)) {
        return std::nullopt;
    }
    if (!head->decoded) {
        std::optional<ImageFileDecoder::Unreadable> refusal = parentsRefusal(*head);
        if (!refusal || !letGoOfMemory()) {
            return std::nullopt;
        }
        return Message(Answer(std::unexpected(std::move(*refusal))));
    }
    if (m_memory < 0 || head->format <= 0 || head->format >= QImage::NImageFormats || head->width <= 0
        || head->height <= 0) {
        return std::nullopt;
    }
    // Sides no image from outside may have, whatever its bytes: refused as its header would be.
    if (head->width > ImageFileDecoder::maximumSide || head->height > ImageFileDecoder::maximumSide) {
        m_misbehaved = true;
        if (!letGoOfMemory()) {
            return std::nullopt;
        }
        return Message(Answer(std::unexpected(ImageFileDecoder::tooLargeRefusal(head->width, head->height))));
    }
    const auto format = static_cast<QImage::Format>(head->format);
    const std::optional<qint64> line = lineBytes(head->width, format);
    // Each line in its place, and all of them within the limit and the answer memory.
    if (!line || head->bytesPerLine < *line || head->bytesPerLine % 4 != 0
        || head->bytesPerLine - *line > maximumLinePadding || head->bytesPerLine > maximumPixelBytes / head->height) {
        return std::nullopt;
    }
    const auto bytes = static_cast<std::size_t>(head->bytesPerLine * head->height);
    // Sealed before it is read: a file that could shrink under the mapping would fault on the next
    // read, one that could change would change the picture. A decoder still holding it writable
    // keeps the seal from taking (EBUSY) and is no use.
    struct stat status {};
    if (::fcntl(m_memory, F_ADD_SEALS, requiredSeals | F_SEAL_SEAL) != 0
        || (::fcntl(m_memory, F_GET_SEALS) & requiredSeals) != requiredSeals || ::fstat(m_memory, &status) != 0
        || status.st_size < static_cast<off_t>(bytes)) {
        return std::nullopt;
    }
    // A private mapping: the pixels are the file's until the image is written to.
    void* address = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE, m_memory, 0);
    ::close(m_memory);
    m_memory = -1;
    if (address == MAP_FAILED) {
        return std::nullopt;
    }
    auto* mapping = new ParentMapping{address, bytes};
    QImage image(static_cast<uchar*>(address), head->width, head->height, static_cast<qsizetype>(head->bytesPerLine),
                 format, unmapReceived, mapping);
    if (image.isNull()) {
        unmapReceived(mapping);
        return std::nullopt;
    }
    // A resolution is kept only as a plain number: from 1 to 100000 dots a metre (2540 dpi).
    constexpr std::int32_t mostDotsPerMeter = 100000;
    if (head->dotsPerMeterX > 0 && head->dotsPerMeterX <= mostDotsPerMeter && head->dotsPerMeterY > 0
        && head->dotsPerMeterY <= mostDotsPerMeter) {
        image.setDotsPerMeterX(head->dotsPerMeterX);
        image.setDotsPerMeterY(head->dotsPerMeterY);
    }
    // A larger profile than any the decoder sends is dropped unread.
    if (head->profileBytes > 0 && head->profileBytes <= maximumProfile) {
        image.setColorSpace(
            QColorSpace::fromIccProfile(message.sliced(sizeof(AnswerHead) + head->reasonBytes, head->profileBytes)));
    }
    return Message(Answer(std::move(image)));
}

std::optional<Answer> AnswerReader::answer()
{
    for (;;) {
        while (m_waiting) {
            if (!waitFor(m_socket, POLLOUT) || !write()) {
                return std::nullopt;
            }
        }
        if (!waitFor(m_socket, POLLIN)) {
            return std::nullopt;
        }
        std::optional<Message> message = next();
        if (!message) {
            return std::nullopt;
        }
        if (auto* answer = std::get_if<Answer>(&*message)) {
            return std::move(*answer);
        }
    }
}

std::optional<Answer> receiveAnswer(int socket)
{
    return AnswerReader(socket).answer();
}

} // namespace Kestrune::DecodingProtocol
