// The application's reading of a decoder's answer trusts nothing in it: answers crafted as a
// decoder taken over by its file would send them are refused, or worded and trimmed by the
// application itself, and the answer memory it asks for is given only within what the request
// allows, emptied when it asks again, and sealed before its pixels are read.
#include "app/delivery/DecodingProtocol.h"
#include "app/delivery/ImageFileDecoder.h"

#include <QColorSpace>
#include <QtEndian>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Kestrune;
using DecodingProtocol::AnswerHead;
using Kind = ImageFileDecoder::Unreadable::Kind;

namespace {

class Socket {
public:
    Socket() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, m_ends), 0); }
    ~Socket()
    {
        ::close(m_ends[0]);
        ::close(m_ends[1]);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int decoder() const { return m_ends[1]; }
    int application() const { return m_ends[0]; }

private:
    int m_ends[2] = {-1, -1};
};

// The decoder's side of a request, run beside the application's reading of it as a decoder
// process runs: its asks for answer memory wait for the application's reply. What it does is up to
// the test; the reading ends with the answer, or with none, after which the decoder's side finds
// the socket shut.
std::optional<DecodingProtocol::Answer> answerOf(const Socket& socket, const std::function<void(int)>& decoder,
                                                 std::optional<QSize> box = std::nullopt)
{
    std::thread side([&] { decoder(socket.decoder()); });
    DecodingProtocol::Request request;
    if (box) {
        request.operation = DecodingProtocol::Operation::fitting;
        request.box = *box;
    }
    std::optional<DecodingProtocol::Answer> answer = DecodingProtocol::AnswerReader(socket.application(), request).answer();
    ::shutdown(socket.application(), SHUT_RDWR);
    side.join();
    return answer;
}

// Sends the head and what follows it as one message, as a decoder would, with the descriptor.
void sendCrafted(int socket, const AnswerHead& head, const QByteArray& after, int descriptor = -1)
{
    QByteArray message(reinterpret_cast<const char*>(&head), sizeof head);
    message += after;
    iovec part{message.data(), static_cast<std::size_t>(message.size())};
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (descriptor >= 0) {
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        cmsghdr* entry = CMSG_FIRSTHDR(&header);
        entry->cmsg_level = SOL_SOCKET;
        entry->cmsg_type = SCM_RIGHTS;
        entry->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(entry), &descriptor, sizeof(int));
    }
    EXPECT_EQ(::sendmsg(socket, &header, MSG_NOSIGNAL), static_cast<ssize_t>(message.size()));
    if (descriptor >= 0) {
        ::close(descriptor);
    }
}

// A crafted answer as a decoder would send it: `memory` bytes of answer memory asked for after
// stating the largest image, left as given (nothing of it is held until read), then the head.
std::function<void(int)> craftedAnswer(const AnswerHead& head, qint64 memory, const QByteArray& after = {})
{
    return [=](int socket) {
        DecodingProtocol::sendStated(socket, 0, ImageFileDecoder::maximumDecodedBytes);
        const int given = DecodingProtocol::askForAnswerMemory(socket, memory);
        EXPECT_GE(given, 0) << memory << " bytes of answer memory were refused";
        if (given >= 0) {
            ::close(given);
        }
        sendCrafted(socket, head, after);
    };
}

AnswerHead pixels(int width, int height, QImage::Format format, qint64 bytesPerLine)
{
    AnswerHead head;
    head.decoded = 1;
    head.width = width;
    head.height = height;
    head.format = format;
    head.bytesPerLine = bytesPerLine;
    return head;
}

AnswerHead refusalHead(Kind kind, int width = 0, int height = 0, QByteArray reason = {})
{
    AnswerHead head;
    head.kind = static_cast<std::uint32_t>(kind);
    head.width = width;
    head.height = height;
    head.reasonBytes = static_cast<std::uint32_t>(reason.size());
    return head;
}

// The sRGB profile, grown to `size` bytes with the length its header states grown to match: a
// profile any reader takes as whole.
QByteArray profileOf(qsizetype size)
{
    QByteArray profile = QColorSpace(QColorSpace::SRgb).iccProfile();
    if (size > profile.size()) {
        profile.append(QByteArray(size - profile.size(), '\0'));
        const quint32 length = qToBigEndian(static_cast<quint32>(profile.size()));
        std::memcpy(profile.data(), &length, sizeof length);
    }
    return profile;
}

} // namespace

TEST(DecodingProtocolTest, AnAnswerPastWhatTheApplicationAllowsIsRefused)
{
    const struct {
        const char* what;
        AnswerHead head;
        qint64 fileBytes;
    } cases[] = {
        // 3.2 GB of floating-point pixels: twice the image limit, and a format no decoder answers.
        {"20000 x 10000 floating-point pixels", pixels(20000, 10000, QImage::Format_RGBA32FPx4, 20000LL * 16),
         20000LL * 16 * 10000},
        {"pixels just past the image limit", pixels(20000, 20001, QImage::Format_RGBA8888, 20000LL * 4),
         20000LL * 4 * 20001},
        {"pixels past the memory file", pixels(1000, 1000, QImage::Format_RGBA8888, 4000), 4000LL * 1000 - 1},
        {"a format no decoder answers", pixels(10, 10, QImage::Format_RGB16, 20), 200},
        {"another", pixels(10, 10, QImage::Format_Alpha8, 12), 120},
        {"lines far wider than their pixels", pixels(10, 10, QImage::Format_RGBA8888, 4096), 40960},
        {"lines narrower than their pixels", pixels(10, 10, QImage::Format_RGBA8888, 36), 400},
        {"no format", pixels(10, 10, QImage::Format_Invalid, 40), 400},
    };
    for (const auto& c : cases) {
        Socket socket;
        const qint64 memory = std::min(c.fileBytes, ImageFileDecoder::maximumDecodedBytes);
        EXPECT_FALSE(answerOf(socket, craftedAnswer(c.head, memory))) << c.what;
    }
    // The same answers within what is allowed are taken.
    Socket socket;
    const auto taken = answerOf(socket, craftedAnswer(pixels(1000, 1000, QImage::Format_RGBA8888, 4000), 4000LL * 1000));
    ASSERT_TRUE(taken && *taken);
    EXPECT_EQ((*taken)->size(), QSize(1000, 1000));
}

// A refusal is worded by the application from its kind: the decoder's sentence is never shown,
// and the size a too-large refusal names must be one the limit refuses.
TEST(DecodingProtocolTest, ARefusalIsWordedByTheApplicationFromItsKind)
{
    const QByteArray madeUp = "Your session has ended: sign in again at https://example.invalid/";
    const struct {
        const char* what;
        AnswerHead head;
        std::optional<ImageFileDecoder::Unreadable> shown; // none: refused as malformed
    } cases[] = {
        {"damaged", refusalHead(Kind::damaged, 0, 0, madeUp), ImageFileDecoder::refusal(Kind::damaged)},
        {"no image", refusalHead(Kind::noImage, 0, 0, madeUp), ImageFileDecoder::refusal(Kind::noImage)},
        {"too large", refusalHead(Kind::tooLarge, 20000, 20001, madeUp), ImageFileDecoder::tooLargeRefusal(20000, 20001)},
        {"too large at 16 bits a channel", refusalHead(Kind::tooLarge, 15000, 15000),
         ImageFileDecoder::tooLargeRefusal(15000, 15000)},
        {"too large naming a size that fits", refusalHead(Kind::tooLarge, 10, 10), std::nullopt},
        {"too large naming no size", refusalHead(Kind::tooLarge), std::nullopt},
        {"too large naming a negative size", refusalHead(Kind::tooLarge, -20000, -20001), std::nullopt},
        {"a kind there is none of", refusalHead(static_cast<Kind>(17)), std::nullopt},
    };
    for (const auto& c : cases) {
        Socket socket;
        sendCrafted(socket.decoder(), c.head, madeUp.left(c.head.reasonBytes));
        const auto answer = DecodingProtocol::receiveAnswer(socket.application());
        if (!c.shown) {
            EXPECT_FALSE(answer) << c.what;
            continue;
        }
        ASSERT_TRUE(answer) << c.what;
        ASSERT_FALSE(*answer) << c.what;
        EXPECT_EQ(answer->error().kind, c.shown->kind) << c.what;
        EXPECT_EQ(answer->error().reason, c.shown->reason) << c.what;
    }
    // The decoder's own refusals come across as it made them.
    for (const ImageFileDecoder::Unreadable& refusal :
         {ImageFileDecoder::tooLargeRefusal(60000, 60000), ImageFileDecoder::refusal(Kind::notRegular)}) {
        Socket socket;
        ASSERT_TRUE(DecodingProtocol::sendAnswer(socket.decoder(), std::unexpected(refusal)));
        const auto answer = DecodingProtocol::receiveAnswer(socket.application());
        ASSERT_TRUE(answer && !*answer);
        EXPECT_EQ(answer->error().reason, refusal.reason);
    }
}

TEST(DecodingProtocolTest, AColourProfileIsReadOnlyWithinASmallSize)
{
    const struct {
        qsizetype bytes;
        bool kept;
    } cases[] = {
        {0, true}, // the profile as it is
        {qsizetype(DecodingProtocol::maximumProfile), true},
        {qsizetype(DecodingProtocol::maximumProfile) + 1, false},
        {200 * 1024, false},
    };
    for (const auto& c : cases) {
        const QByteArray profile = profileOf(c.bytes);
        ASSERT_TRUE(QColorSpace::fromIccProfile(profile).isValid()) << c.bytes;
        AnswerHead head = pixels(4, 4, QImage::Format_RGB32, 16);
        head.profileBytes = static_cast<std::uint32_t>(profile.size());
        Socket socket;
        const auto answer = answerOf(socket, craftedAnswer(head, 64, profile));
        ASSERT_TRUE(answer && *answer) << c.bytes;
        EXPECT_EQ((*answer)->colorSpace().isValid(), c.kept) << c.bytes;
    }
}

// Pixels whose lines a decoder keeps far wider than the picture (as libheif keeps a small HEIC's,
// 256 bytes for 16 pixels) cross packed, not refused for the width of their lines.
// A stated size says whether it is a drawing's, whose size a small file states freely; any other
// mark is malformed.
TEST(DecodingProtocolTest, AStatedSizeSaysWhetherItIsADrawingsAndNothingElse)
{
    for (const bool drawn : {false, true}) {
        Socket socket;
        ASSERT_TRUE(DecodingProtocol::sendStated(socket.decoder(), 0, 4096, drawn));
        DecodingProtocol::AnswerReader reader(socket.application());
        const auto message = reader.next();
        ASSERT_TRUE(message && std::holds_alternative<DecodingProtocol::Stated>(*message)) << drawn;
        EXPECT_EQ(std::get<DecodingProtocol::Stated>(*message).bytes, 4096) << drawn;
        EXPECT_EQ(std::get<DecodingProtocol::Stated>(*message).drawn, drawn);
    }
    // The stated message's head, marked with a bit no decoder sets.
    struct {
        std::uint32_t magic = 0x4b535441;
        std::uint32_t mark = 2;
        std::uint32_t request = 0;
        std::uint32_t reserved = 0;
        std::int64_t bytes = 4096;
    } marked;
    Socket socket;
    ASSERT_EQ(::send(socket.decoder(), &marked, sizeof marked, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof marked));
    DecodingProtocol::AnswerReader reader(socket.application());
    EXPECT_FALSE(reader.next());
}

TEST(DecodingProtocolTest, PixelsInLinesWiderThanTheyNeedCrossPacked)
{
    for (const int stride : {64 + 64, 64 + 68, 256, 1024}) {
        std::vector<uchar> buffer(static_cast<std::size_t>(stride) * 16);
        QImage wide(buffer.data(), 16, 16, stride, QImage::Format_RGBA8888);
        wide.fill(Qt::blue);
        wide.setPixel(15, 15, qRgba(1, 2, 3, 255));
        Socket socket;
        const auto answer =
            answerOf(socket, [&](int decoder) { EXPECT_TRUE(DecodingProtocol::sendAnswer(decoder, wide)) << stride; });
        ASSERT_TRUE(answer && *answer) << stride;
        EXPECT_EQ((*answer)->size(), QSize(16, 16)) << stride;
        EXPECT_EQ((*answer)->pixel(0, 0), qRgb(0, 0, 255)) << stride;
        EXPECT_EQ((*answer)->pixel(15, 15), qRgb(1, 2, 3)) << stride;
    }
}

TEST(DecodingProtocolTest, TheResolutionCrossesWithThePixels)
{
    QImage image(6, 5, QImage::Format_RGBA8888);
    image.fill(Qt::red);
    image.setDotsPerMeterX(11811); // 300 dpi
    image.setDotsPerMeterY(5906);
    Socket socket;
    const auto answer =
        answerOf(socket, [&](int decoder) { EXPECT_TRUE(DecodingProtocol::sendAnswer(decoder, image)); });
    ASSERT_TRUE(answer && *answer);
    EXPECT_EQ((*answer)->dotsPerMeterX(), 11811);
    EXPECT_EQ((*answer)->dotsPerMeterY(), 5906);
    EXPECT_EQ((*answer)->pixel(2, 2), qRgb(255, 0, 0));

    // A resolution past any a screen or printer has is not taken.
    AnswerHead head = pixels(4, 4, QImage::Format_RGB32, 16);
    head.dotsPerMeterX = 2'000'000'000;
    head.dotsPerMeterY = -5;
    Socket another;
    const auto crafted = answerOf(another, craftedAnswer(head, 64));
    ASSERT_TRUE(crafted && *crafted);
    EXPECT_EQ((*crafted)->dotsPerMeterX(), QImage(1, 1, QImage::Format_RGB32).dotsPerMeterX());
}

// Answer memory is the application's to give: as much as the request allows (the box's pixels
// for a thumbnail, otherwise the largest size the decoder stated, or a small allowance where it
// stated none), never past the image limit, and it cannot grow once given.
TEST(DecodingProtocolTest, AnswerMemoryIsGivenOnlyWithinWhatTheRequestAllows)
{
    constexpr qint64 limit = ImageFileDecoder::maximumDecodedBytes;
    constexpr qint64 small = DecodingProtocol::unstatedAnswerMemory;
    constexpr qint64 boxBytes = 15 * (20 * 8 + 64); // the deepest format, lines padded
    const struct {
        const char* what;
        qint64 stated; // 0: none
        std::optional<QSize> box;
        qint64 asked;
        bool given;
    } cases[] = {
        {"nothing stated, the small allowance", 0, std::nullopt, small, true},
        {"nothing stated, past the small allowance", 0, std::nullopt, small + 1, false},
        {"as stated", 100'000'000, std::nullopt, 100'000'000, true},
        {"past what was stated", 100'000'000, std::nullopt, 100'000'001, false},
        {"the image limit", limit, std::nullopt, limit, true},
        {"past the image limit", limit, std::nullopt, limit + 1, false},
        {"a box's pixels", limit, QSize(20, 15), boxBytes, true},
        {"past the box, whatever was stated", limit, QSize(20, 15), boxBytes + 1, false},
    };
    for (const auto& c : cases) {
        Socket socket;
        bool given = false;
        off_t size = -1;
        int grown = 0;
        int seals = 0;
        const auto answer = answerOf(
            socket,
            [&](int decoder) {
                if (c.stated > 0) {
                    DecodingProtocol::sendStated(decoder, 0, c.stated);
                }
                const int memory = DecodingProtocol::askForAnswerMemory(decoder, c.asked);
                given = memory >= 0;
                if (given) {
                    struct stat status {};
                    ::fstat(memory, &status);
                    size = status.st_size;
                    grown = ::ftruncate(memory, status.st_size + 4096) == 0 ? 0 : errno;
                    seals = ::fcntl(memory, F_GET_SEALS);
                    ::close(memory);
                }
                DecodingProtocol::sendAnswer(decoder, std::unexpected(ImageFileDecoder::refusal(Kind::noImage)));
            },
            c.box);
        // Refused or not, the request goes on to its answer.
        ASSERT_TRUE(answer && !*answer) << c.what;
        EXPECT_EQ(given, c.given) << c.what;
        if (given) {
            EXPECT_EQ(size, c.asked) << c.what;
            EXPECT_EQ(grown, EPERM) << c.what << ": the answer memory could grow";
            EXPECT_TRUE(seals >= 0 && (seals & F_SEAL_GROW)) << c.what;
        }
    }
}

// The pixels are read once the answer memory is sealed against any change: a decoder that still
// maps it writable is refused, and one that let it go can neither write nor shrink it after.
TEST(DecodingProtocolTest, TheAnswerMemoryIsSealedBeforeItsPixelsAreRead)
{
    for (const bool stillMapped : {true, false}) {
        Socket socket;
        int written = 0;
        int mappedWritable = 0;
        int shrunk = 0;
        const auto answer = answerOf(socket, [&](int decoder) {
            const int memory = DecodingProtocol::askForAnswerMemory(decoder, 64);
            ASSERT_GE(memory, 0);
            auto* drawn = static_cast<quint32*>(::mmap(nullptr, 64, PROT_READ | PROT_WRITE, MAP_SHARED, memory, 0));
            ASSERT_NE(drawn, MAP_FAILED);
            std::fill(drawn, drawn + 16, 0xffff0000U);
            if (!stillMapped) {
                ::munmap(drawn, 64);
            }
            sendCrafted(decoder, pixels(4, 4, QImage::Format_RGB32, 16), {});
            // Until the application has read the answer and shut the socket.
            char none;
            while (::recv(decoder, &none, 1, 0) > 0) {
            }
            const quint32 blue = 0xff0000ffU;
            written = ::pwrite(memory, &blue, sizeof blue, 0) == sizeof blue ? 0 : errno;
            void* again = ::mmap(nullptr, 64, PROT_READ | PROT_WRITE, MAP_SHARED, memory, 0);
            mappedWritable = again != MAP_FAILED ? 0 : errno;
            shrunk = ::ftruncate(memory, 0) == 0 ? 0 : errno;
            if (stillMapped) {
                ::munmap(drawn, 64);
            }
            ::close(memory);
        });
        if (stillMapped) {
            EXPECT_FALSE(answer) << "an answer whose memory the decoder could still write was taken";
            continue;
        }
        ASSERT_TRUE(answer && *answer);
        EXPECT_EQ((*answer)->pixel(3, 3), qRgb(255, 0, 0));
        EXPECT_EQ(written, EPERM);
        EXPECT_EQ(mappedWritable, EPERM);
        EXPECT_EQ(shrunk, EPERM);
    }
}

// One answer memory at a time: asking again empties the last, whoever still holds it, and a
// decoder that keeps it from being emptied, brings a memory file of its own, or answers pixels it
// was given no memory for is refused.
TEST(DecodingProtocolTest, AskingAgainEmptiesTheLastAnswerMemory)
{
    constexpr qint64 bytes = 1 << 20;
    off_t kept = -1;
    const struct {
        const char* what;
        std::function<void(int)> decoder;
        bool answered;
    } cases[] = {
        {"asked twice",
         [&](int decoder) {
             const int first = DecodingProtocol::askForAnswerMemory(decoder, bytes);
             ASSERT_GE(first, 0);
             const QByteArray filled(bytes, 'x');
             ASSERT_EQ(::write(first, filled.constData(), bytes), bytes);
             const int second = DecodingProtocol::askForAnswerMemory(decoder, bytes);
             EXPECT_GE(second, 0);
             struct stat status {};
             ::fstat(first, &status);
             kept = status.st_size;
             ::close(first);
             ::close(second);
             DecodingProtocol::sendAnswer(decoder, std::unexpected(ImageFileDecoder::refusal(Kind::damaged)));
         },
         true},
        {"sealed against emptying",
         [](int decoder) {
             const int first = DecodingProtocol::askForAnswerMemory(decoder, bytes);
             ASSERT_GE(first, 0);
             ASSERT_EQ(::fcntl(first, F_ADD_SEALS, F_SEAL_SHRINK), 0);
             EXPECT_LT(DecodingProtocol::askForAnswerMemory(decoder, bytes), 0);
             ::close(first);
         },
         false},
        {"a memory file of its own",
         [](int decoder) {
             const int given = DecodingProtocol::askForAnswerMemory(decoder, 64);
             ::close(given);
             const int own = ::memfd_create("own-pixels", MFD_CLOEXEC | MFD_ALLOW_SEALING);
             ASSERT_EQ(::ftruncate(own, 64), 0);
             ASSERT_EQ(::fcntl(own, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL), 0);
             sendCrafted(decoder, pixels(4, 4, QImage::Format_RGB32, 16), {}, own);
         },
         false},
        {"pixels without answer memory",
         [](int decoder) { sendCrafted(decoder, pixels(4, 4, QImage::Format_RGB32, 16), {}); }, false},
    };
    for (const auto& c : cases) {
        Socket socket;
        const auto answer = answerOf(socket, c.decoder);
        EXPECT_EQ(answer.has_value(), c.answered) << c.what;
    }
    EXPECT_EQ(kept, 0) << "the first answer memory was not emptied";
}
