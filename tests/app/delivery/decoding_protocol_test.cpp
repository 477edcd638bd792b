// The application's reading of a decoder's answer trusts nothing in it: answers crafted as a
// decoder taken over by its file would send them are refused, or worded and trimmed by the
// application itself.
#include "app/delivery/DecodingProtocol.h"
#include "app/delivery/ImageFileDecoder.h"

#include <QColorSpace>
#include <QtEndian>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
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

// A sealed memory file of `size` bytes (sparse: nothing of it is held until read).
int sealedFile(qint64 size)
{
    const int descriptor = ::memfd_create("crafted-pixels", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    EXPECT_GE(descriptor, 0);
    EXPECT_EQ(::ftruncate(descriptor, static_cast<off_t>(size)), 0);
    EXPECT_EQ(::fcntl(descriptor, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL), 0);
    return descriptor;
}

// Sends the head and what follows it as one message, as a decoder would, with the descriptor.
void sendCrafted(int socket, const AnswerHead& head, const QByteArray& after, int descriptor)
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
    ASSERT_EQ(::sendmsg(socket, &header, MSG_NOSIGNAL), static_cast<ssize_t>(message.size()));
    if (descriptor >= 0) {
        ::close(descriptor);
    }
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
        sendCrafted(socket.decoder(), c.head, {}, sealedFile(c.fileBytes));
        EXPECT_FALSE(DecodingProtocol::receiveAnswer(socket.application())) << c.what;
    }
    // The same answers within what is allowed are taken.
    Socket socket;
    sendCrafted(socket.decoder(), pixels(1000, 1000, QImage::Format_RGBA8888, 4000), {}, sealedFile(4000LL * 1000));
    const auto taken = DecodingProtocol::receiveAnswer(socket.application());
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
        sendCrafted(socket.decoder(), c.head, madeUp.left(c.head.reasonBytes), -1);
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
        sendCrafted(socket.decoder(), head, profile, sealedFile(64));
        const auto answer = DecodingProtocol::receiveAnswer(socket.application());
        ASSERT_TRUE(answer && *answer) << c.bytes;
        EXPECT_EQ((*answer)->colorSpace().isValid(), c.kept) << c.bytes;
    }
}

// Pixels whose lines a decoder keeps far wider than the picture (as libheif keeps a small HEIC's,
// 256 bytes for 16 pixels) cross packed, not refused for the width of their lines.
TEST(DecodingProtocolTest, PixelsInLinesWiderThanTheyNeedCrossPacked)
{
    for (const int stride : {64 + 64, 64 + 68, 256, 1024}) {
        std::vector<uchar> buffer(static_cast<std::size_t>(stride) * 16);
        QImage wide(buffer.data(), 16, 16, stride, QImage::Format_RGBA8888);
        wide.fill(Qt::blue);
        wide.setPixel(15, 15, qRgba(1, 2, 3, 255));
        Socket socket;
        ASSERT_TRUE(DecodingProtocol::sendAnswer(socket.decoder(), wide)) << stride;
        const auto answer = DecodingProtocol::receiveAnswer(socket.application());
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
    ASSERT_TRUE(DecodingProtocol::sendAnswer(socket.decoder(), image));
    const auto answer = DecodingProtocol::receiveAnswer(socket.application());
    ASSERT_TRUE(answer && *answer);
    EXPECT_EQ((*answer)->dotsPerMeterX(), 11811);
    EXPECT_EQ((*answer)->dotsPerMeterY(), 5906);
    EXPECT_EQ((*answer)->pixel(2, 2), qRgb(255, 0, 0));

    // A resolution past any a screen or printer has is not taken.
    AnswerHead head = pixels(4, 4, QImage::Format_RGB32, 16);
    head.dotsPerMeterX = 2'000'000'000;
    head.dotsPerMeterY = -5;
    sendCrafted(socket.decoder(), head, {}, sealedFile(64));
    const auto crafted = DecodingProtocol::receiveAnswer(socket.application());
    ASSERT_TRUE(crafted && *crafted);
    EXPECT_EQ((*crafted)->dotsPerMeterX(), QImage(1, 1, QImage::Format_RGB32).dotsPerMeterX());
}
