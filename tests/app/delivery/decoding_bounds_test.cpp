// The decoding process is held to its bounds by the application, never by its own word. The
// decoder's test copy, given a request that misbehaves as a decoder taken over by its file could,
// cannot hold the application's waiting thread by not reading what it is sent, reach the
// application's standard error, use processor time past its allowance by ignoring the signal
// that ends it, buy itself limits with sizes stated out of turn, or hand over a picture whose
// sides no image may have.
#include "app/delivery/DecodingProcess.h"
#include "app/delivery/DecodingProtocol.h"
#include "app/delivery/ImageFileDecoder.h"
#include "platform/log/SystemLog.h"
#include "tests/app/delivery/DeliveryFixture.h"
#include "tests/app/delivery/ProbeReport.h"
#include "tests/support/ChildrenProcessor.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryFile>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

using namespace Kestrune;
using KestruneTest::waitFor;

namespace {

const QString probeType = QStringLiteral("application/x-kestrune-probe");

// The probe's report; none for a refusal.
QMultiMap<QByteArray, QByteArray> reportOf(const DecodingProcess::Answer& answer)
{
    return answer ? KestruneTest::probeReportOf(*answer) : QMultiMap<QByteArray, QByteArray>();
}

// Standard error of this process, and so of any process it starts that inherits it, into a file
// while it lives.
class CapturedErrors {
public:
    CapturedErrors()
    {
        m_file.open();
        std::fflush(stderr);
        m_saved = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
        ::dup2(m_file.handle(), STDERR_FILENO);
    }
    ~CapturedErrors() { restore(); }
    QByteArray restore()
    {
        if (m_saved >= 0) {
            std::fflush(stderr);
            ::dup2(m_saved, STDERR_FILENO);
            ::close(m_saved);
            m_saved = -1;
        }
        QFile read(m_file.fileName());
        return read.open(QIODevice::ReadOnly) ? read.readAll() : QByteArray();
    }

private:
    QTemporaryFile m_file;
    int m_saved = -1;
};

class DecodingBoundsTest : public ::testing::Test {
protected:
    void SetUp() override { DecodingProcess::setExecutableForTesting(QStringLiteral(KESTRUNE_DECODER_PROBE)); }
    void TearDown() override
    {
        DecodingProcess::setExecutableForTesting(std::nullopt);
        DecodingProcess::setLimitsForTesting(std::nullopt, std::nullopt, std::nullopt);
        DecodingProcess::allowAgainForTesting();
    }
};

} // namespace

// A decoder that asks for answer memory again and again and never reads what it is given would
// fill the socket's room: the application's thread must not wait for room, but go on keeping the
// deadline, which ends the decoder as it ends one that does not answer.
TEST_F(DecodingBoundsTest, ADecoderThatNeverReadsItsGrantsIsEndedAtTheDeadline)
{
    DecodingProcess::setLimitsForTesting(std::chrono::milliseconds(1000), std::nullopt);
    KestrunePlatform::SystemLog::Capture log;
    std::optional<DecodingProcess::Answer> answered;
    QObject waiting; // an answer that comes after the test is dropped with it
    QElapsedTimer timer;
    timer.start();
    DecodingProcess::start(
        [] {
            DecodingProcess process;
            return process.decodeBytes("silent-asks=1\n", probeType);
        },
        &waiting, [&](DecodingProcess::Answer answer) { answered = std::move(answer); });
    // Far longer than the deadline; what ends a thread that waits for room is the quit, which
    // kills the process it waits on.
    const bool came = waitFor([&] { return answered.has_value(); }, 60000);
    std::printf("answered after %lld ms\n", static_cast<long long>(timer.elapsed()));
    if (!came) {
        DecodingProcess::stopAll();
    }
    ASSERT_TRUE(came) << "the thread waiting on the decoder was held past its deadline";
    ASSERT_FALSE(*answered);
    EXPECT_EQ(answered->error().reason, DecodingProcess::killedRefusal().reason);
    EXPECT_TRUE(log.contains(QStringLiteral("Kestrune decode: the decoding process ran past its deadline, killed")))
        << log.lines().join(u'\n').toStdString();
    for (const QString& line : log.lines()) {
        if (line.contains(QLatin1String("kestrune-probe: asked"))) {
            std::printf("%s\n", qPrintable(line));
        }
    }
}

// What a decoder writes to its standard error is the application's to read, cut to a few
// kilobytes a request, and logged with every control character escaped: ten megabytes of terminal
// controls neither reach the application's standard error nor fill its log, and the answer still
// comes.
TEST_F(DecodingBoundsTest, WhatADecoderWritesToStandardErrorIsLoggedCutAndEscaped)
{
    constexpr qint64 written = 10'000'000;
    KestrunePlatform::SystemLog::Capture log;
    CapturedErrors errors;
    DecodingProcess::Answer answer = std::unexpected(DecodingProcess::killedRefusal());
    {
        DecodingProcess process;
        answer = process.decodeBytes("errors=" + QByteArray::number(written) + '\n', probeType);
    }
    const QByteArray passedOn = errors.restore();
    ASSERT_TRUE(answer) << answer.error().reason.toStdString();
    EXPECT_EQ(reportOf(answer).value("written").toLongLong(), written);

    // The log may be echoed to standard error, escaped as it is logged; nothing else gets there.
    EXPECT_FALSE(passedOn.contains("\x1b")) << "terminal controls reached standard error";
    EXPECT_LT(passedOn.size(), 64 * 1024) << "the decoder's output reached standard error";

    qsizetype logged = 0;
    QStringList wrote;
    for (const QString& line : log.lines()) {
        if (line.contains(QLatin1String(" wrote"))) {
            logged += line.toUtf8().size();
            wrote << line;
        }
    }
    std::printf("%lld bytes of the decoder's %lld logged in %lld lines\n", static_cast<long long>(logged),
                static_cast<long long>(written), static_cast<long long>(wrote.size()));
    ASSERT_FALSE(wrote.isEmpty()) << "nothing the decoder wrote was logged";
    EXPECT_LT(logged, 8 * 1024);
    const QString escaped = QStringLiteral("\\x1b]0;taken over\\x07\\x1b[2J\\x1b[31mkestrune-probe wrote this\\x1b[0m");
    EXPECT_TRUE(std::any_of(wrote.cbegin(), wrote.cend(), [&](const QString& line) { return line.endsWith(escaped); }))
        << wrote.join(u'\n').toStdString();
    static const QRegularExpression dropped(QStringLiteral("wrote (\\d+) bytes more, dropped$"));
    const QRegularExpressionMatch count = dropped.match(wrote.last());
    ASSERT_TRUE(count.hasMatch()) << wrote.last().toStdString();
    EXPECT_GT(count.captured(1).toLongLong(), written - 8 * 1024);
    for (const QString& line : wrote) {
        for (const QChar character : line) {
            EXPECT_TRUE(character.isPrint()) << "a control character was logged: " << line.toStdString();
        }
    }
}

// The kernel's processor limit only signals a process that is still within its ceiling, and a
// decoder may ignore the signal: the application reads the processor time it used and ends it at
// its allowance. Judged by the processor time the decoder was charged, which a loaded machine does
// not stretch: a second allowed, against the eleven the ceiling would let it spin.
TEST_F(DecodingBoundsTest, ADecoderIgnoringTheProcessorSignalIsEndedAtItsAllowance)
{
    constexpr int allowance = 1; // seconds; the kernel's ceiling is eleven times that
    DecodingProcess::setLimitsForTesting(std::chrono::minutes(10), std::nullopt, allowance);
    // Killed processes are counted once collected, which stopping does; the one started ahead
    // goes first, so it is not counted with the decoder.
    DecodingProcess::stopAll();
    DecodingProcess::allowAgainForTesting();
    KestrunePlatform::SystemLog::Capture log;
    const double before = KestruneTest::collectedChildrenProcessor();
    DecodingProcess::Answer answer = std::unexpected(DecodingProcess::timedOutRefusal());
    {
        DecodingProcess process;
        answer = process.decodeBytes("spin=2\n", probeType);
    }
    DecodingProcess::stopAll();
    const double used = KestruneTest::collectedChildrenProcessor() - before;
    std::printf("the decoder used %.2f s of processor\n", used);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().reason, DecodingProcess::killedRefusal().reason);
    // The decoder, and at most the one process started ahead for the next open while it spun.
    EXPECT_LT(used, allowance * (1 + DecodingProtocol::processorGrowth) / 2.0)
        << "the decoder kept the processor past its allowance";
    const QString killed = QStringLiteral(", past its allowance of %1 s, killed").arg(allowance);
    EXPECT_TRUE(std::any_of(log.lines().cbegin(), log.lines().cend(), [&](const QString& line) {
        return line.startsWith(QLatin1String("Kestrune decode: the decoding process used ")) && line.endsWith(killed);
    })) << log.lines().join(u'\n').toStdString();
}

// A stated size is what lets a request's processor, memory and answer memory grow towards their
// ceilings. It counts once, in the request it names: a second statement, or one naming the request
// before or one not yet made (as one queued after an answer would), changes nothing.
TEST_F(DecodingBoundsTest, AStatedSizeCountsOnceAndOnlyInTheRequestItNames)
{
    constexpr qint64 largest = ImageFileDecoder::maximumDecodedBytes;
    const QByteArray all = QByteArray::number(largest);
    const struct {
        const char* what;
        QByteArray statements; // each the offset from the request's own id, and the bytes
        qint64 counted;        // the size that should count
    } cases[] = {
        {"for a request not yet made", "1:" + all, 0},
        {"for the request before", "-1:" + all, 0},
        {"a second statement", "0:1,0:" + all, 1},
        {"its own, once", "0:" + all, largest},
    };
    const qint64 base = DecodingProcess::processorLimit.count();
    // One process for all, so the request before is one it served.
    DecodingProcess process;
    for (const auto& c : cases) {
        const auto report = reportOf(process.decodeBytes("statements=" + c.statements + '\n', probeType));
        ASSERT_TRUE(report.contains("processor")) << c.what;
        const qint64 grown = base * DecodingProtocol::processorGrowth * c.counted / largest;
        EXPECT_EQ(report.value("processor").toLongLong(), base + grown) << c.what;
        if (DecodingProtocol::limitsPrivateMemory) {
            EXPECT_EQ(report.value("data").toLongLong(),
                      DecodingProtocol::memoryAllowance(DecodingProtocol::memoryCeiling, c.counted))
                << c.what;
        }
        EXPECT_EQ(report.value("answer-memory"), c.counted == largest ? "1" : "0") << c.what;
    }
}

// An answer's sides are held to the longest side an image may have, the bound its header is held
// to, whatever its bytes: a picture of a few pixels by hundreds of millions is refused with the
// application's own sentence, and the tallest picture Kestrune makes still comes through.
TEST_F(DecodingBoundsTest, AnAnswersSidesAreHeldToTheLongestSideAnImageMayHave)
{
    constexpr qint64 longest = ImageFileDecoder::maximumSide;
    const struct {
        qint64 width;
        qint64 height;
        bool taken;
    } cases[] = {
        {67'000'000, 5, false},
        {1, 400'000'000, false},
        {longest + 1, 1, false},
        {1, longest + 1, false},
        {1, longest, true},
        {1920, 80 * 1080, true}, // a scrolling capture of 80 full-screen frames
    };
    DecodingProcess process;
    for (const auto& c : cases) {
        const QString sides = QStringLiteral("%1x%2").arg(c.width).arg(c.height);
        const auto answer = process.decodeBytes("sides=" + sides.toLatin1() + '\n', probeType);
        if (!c.taken) {
            ASSERT_FALSE(answer) << sides.toStdString() << " was taken";
            EXPECT_EQ(answer.error().reason, ImageFileDecoder::tooLargeRefusal(c.width, c.height).reason)
                << sides.toStdString();
            continue;
        }
        ASSERT_TRUE(answer) << sides.toStdString() << ": " << answer.error().reason.toStdString();
        ASSERT_EQ(answer->size(), QSize(int(c.width), int(c.height)));
        EXPECT_EQ(answer->constScanLine(0)[0], 1) << sides.toStdString();
        EXPECT_EQ(answer->constScanLine(answer->height() - 1)[answer->width() - 1], 2) << sides.toStdString();
    }
}
