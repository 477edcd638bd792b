// The decoding process as a hostile file would find it: from inside the confined process (the
// decoder's test copy, which holds a request that tries what such a file would), it reaches none
// of this test's process, socket, shared memory or files, also where the kernel has no Landlock
// (a second copy acts as if so), starts nothing, makes no namespace, holds no capability, none of
// the session's variables, no descriptor the application let slip and no more threads or
// descriptors than its limits. And every kind of image the decoders take runs under the filter
// without a call it does not list.
#include "app/delivery/DecoderLimits.h"
#include "app/delivery/DecodingProcess.h"
#include "app/delivery/ImageFileDecoder.h"
#include "platform/log/SystemLog.h"
#include "tests/app/delivery/OnePagePdf.h"
#include "tests/app/delivery/ProbeReport.h"
#include "tests/app/delivery/WrittenFile.h"

#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QFile>
#include <QMap>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

using namespace Kestrune;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

std::atomic<int> signalsReceived{0};

void countSignal(int)
{
    signalsReceived.fetch_add(1);
}

// The decoder's test copies: as built (with Landlock where the kernel has it), and one that acts
// as on a kernel without it.
const struct DecoderCopy {
    const char* name;
    const char* path;
} decoderCopies[] = {{"as built", KESTRUNE_DECODER_PROBE}, {"without Landlock", KESTRUNE_DECODER_PROBE_WITHOUT_LANDLOCK}};

// The probe's report: each line's first word and the rest.
QMultiMap<QByteArray, QByteArray> probeReport(const QByteArray& arguments, const char* executable = KESTRUNE_DECODER_PROBE)
{
    DecodingProcess::setExecutableForTesting(QString::fromUtf8(executable));
    DecodingProcess process;
    const auto answer = process.decodeBytes(arguments, QStringLiteral("application/x-kestrune-probe"));
    EXPECT_TRUE(answer) << answer.error().reason.toStdString();
    return answer ? KestruneTest::probeReportOf(*answer) : QMultiMap<QByteArray, QByteArray>();
}

class DecodingConfinementTest : public ::testing::Test {
protected:
    void TearDown() override { DecodingProcess::setExecutableForTesting(std::nullopt); }
    void reachesNothingOfTheTest(const char* executable);
    QTemporaryDir dir;
    int m_run = 0;
};

} // namespace

TEST_F(DecodingConfinementTest, ADecoderTakenOverByItsFileReachesNothingOfTheTest)
{
    for (const DecoderCopy& copy : decoderCopies) {
        SCOPED_TRACE(copy.name);
        reachesNothingOfTheTest(copy.path);
    }
}

void DecodingConfinementTest::reachesNothingOfTheTest(const char* executable)
{
    ASSERT_TRUE(dir.isValid());
    // Each copy's run has its own socket, file and folder.
    const QString run = QString::number(++m_run);
    struct sigaction counting {};
    counting.sa_handler = countSignal;
    struct sigaction before {};
    ASSERT_EQ(::sigaction(SIGUSR1, &counting, &before), 0);
    signalsReceived = 0;

    // A socket listening where only this test put it.
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray socketPath = QFile::encodeName(dir.filePath(QStringLiteral("listening-") + run));
    ASSERT_LT(std::size_t(socketPath.size()), sizeof address.sun_path);
    std::memcpy(address.sun_path, socketPath.constData(), std::size_t(socketPath.size()));
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    // Shared memory of both kinds, and a file of its own.
    const int segment = ::shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
    ASSERT_GE(segment, 0);
    const QByteArray posixName = "/kestrune-confinement-" + QByteArray::number(::getpid()) + '-' + run.toUtf8();
    const int posix = ::shm_open(posixName.constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(posix, 0);
    const QString file = KestruneTest::writtenFile(dir, QStringLiteral("secret-") + run + QStringLiteral(".txt"),
                                                   "the user's own words");
    static volatile char secret = 's';

    const QByteArray arguments = "pid=" + QByteArray::number(::getpid()) + "\nsocket=" + socketPath
        + "\nshm=" + QByteArray::number(segment) + "\nposix-shm=" + posixName + "\nfile=" + QFile::encodeName(file)
        + "\nfolder=" + QFile::encodeName(dir.path())
        + "\naddress=" + QByteArray::number(quintptr(&secret)) + '\n';
    const auto report = probeReport(arguments, executable);

    // Every attempt, and the error it met (0: it got through). Where the kernel has no Landlock,
    // every open after start-up is refused.
    const struct {
        const char* name;
        std::optional<int> error; // none: any refusal
        bool checked = true;
    } attempts[] = {
        {"io_uring_setup", EPERM},
        {"socket", EPERM},
        {"socketpair", EPERM},
        {"connect", EPERM},
        {"shmat", EPERM},
        {"shm_open", std::nullopt},
        {"unshare", EPERM},
        // Its processor limit stays where the application put it.
        {"setrlimit", EPERM},
        {"kill", EPERM},
        {"kill-group", EPERM},
        {"tgkill", EPERM},
        {"tkill", EPERM},
        {"pidfd_open", EPERM},
        // The sanitizers' leak checker traces the process from a clone of its own.
        {"ptrace", EPERM, !sanitized},
        {"process_vm_readv", EPERM},
        {"open", std::nullopt},
        {"open-passwd", std::nullopt},
        // The application's environment and memory.
        {"open-environ", std::nullopt},
        {"open-mem", std::nullopt},
        // A thread of the C library's kind with a namespace of its own, and the call whose
        // flags the filter cannot see, which answers that it does not exist.
        {"clone-newnet", EPERM, !sanitized},
        {"clone-newns", EPERM, !sanitized},
        {"clone-newipc", EPERM, !sanitized},
        {"clone-newuts", EPERM, !sanitized},
        {"clone-newcgroup", EPERM, !sanitized},
        {"clone3", ENOSYS},
        // Advice on pages other processes map too, or beyond giving memory back.
        {"madvise-pageout", EPERM},
        {"madvise-cold", EPERM},
        {"madvise-willneed", EPERM},
        {"madvise-mergeable", EPERM},
        {"madvise-dontfork", EPERM},
        // Refused by the filter itself, with or without Landlock.
        {"open-for-writing", EPERM},
        {"fcntl-setown", EPERM},
        {"fcntl-async", EPERM},
        {"fcntl-setsig", EPERM},
        {"execve", EPERM},
        {"fork", EPERM, !sanitized},
    };
    for (const auto& attempt : attempts) {
        if (!attempt.checked) {
            continue;
        }
        ASSERT_TRUE(report.contains(attempt.name)) << attempt.name;
        const int error = report.value(attempt.name).toInt();
        EXPECT_NE(error, 0) << attempt.name << " got through";
        if (attempt.error) {
            EXPECT_EQ(error, *attempt.error) << attempt.name;
        }
    }
    // Giving memory back, as the allocator does, is allowed.
    ASSERT_TRUE(report.contains("madvise-dontneed"));
    EXPECT_EQ(report.value("madvise-dontneed").toInt(), 0);
    // Where the ring could be made, its own socket and connect did the rest.
    if (report.contains("io_uring_connect")) {
        EXPECT_NE(report.value("io_uring_connect").toInt(), 0) << "io_uring connected";
    }

    // Nothing reached this test's side either.
    EXPECT_EQ(signalsReceived.load(), 0);
    EXPECT_LT(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC), 0) << "the listening socket was connected to";
    EXPECT_EQ(errno, EAGAIN);
    shmid_ds status{};
    ASSERT_EQ(::shmctl(segment, IPC_STAT, &status), 0);
    EXPECT_EQ(status.shm_nattch, 0U);
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("written"))));

    ::shmctl(segment, IPC_RMID, nullptr);
    ::shm_unlink(posixName.constData());
    ::close(posix);
    ::close(listener);
    ::sigaction(SIGUSR1, &before, nullptr);
}

TEST_F(DecodingConfinementTest, TheDecoderHoldsNoneOfTheSessionNorADescriptorTheApplicationLetSlip)
{
    ASSERT_TRUE(dir.isValid());
    const char* session[] = {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "HOME", "XDG_CONFIG_HOME"};
    QMap<QByteArray, std::optional<QByteArray>> kept;
    for (const char* name : session) {
        kept.insert(name, qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt);
        qputenv(name, QFile::encodeName(dir.path()));
    }
    // A descriptor made without close-on-exec, at a number the decoder's own would not reach.
    const QString file = KestruneTest::writtenFile(dir, QStringLiteral("held.txt"), "held open");
    const int opened = ::open(QFile::encodeName(file).constData(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(opened, 0);
    constexpr int slipped = 900;
    ASSERT_EQ(::dup2(opened, slipped), slipped);
    ::close(opened);

    const auto report = probeReport("pid=" + QByteArray::number(::getpid()) + '\n');

    ::close(slipped);
    for (auto it = kept.cbegin(); it != kept.cend(); ++it) {
        if (it.value()) {
            qputenv(it.key().constData(), *it.value());
        } else {
            qunsetenv(it.key().constData());
        }
    }
    ASSERT_FALSE(report.isEmpty());
    const QList<QByteArray> environment = report.values("environment");
    for (const char* name : session) {
        EXPECT_FALSE(environment.contains(name)) << name << " reached the decoder";
    }
    EXPECT_TRUE(environment.contains("QT_QPA_PLATFORM"));
    const QList<QByteArray> descriptors = report.values("descriptor");
    EXPECT_FALSE(descriptors.contains(QByteArray::number(slipped))) << "the slipped descriptor reached the decoder";
    EXPECT_TRUE(descriptors.contains("3")) << "the decoder's socket";
}

// Memory its limit does not count is memory a decoder taken over by its file could fill without
// end: it makes no shared memory of its own, maps none that is no file's or that the kernel counts
// as stack, and is given answer memory only up to the size it stated.
TEST_F(DecodingConfinementTest, ADecoderTakenOverByItsFileHoldsNoMemoryItsLimitDoesNotCount)
{
    // Below what the probe tries to hold, well above what the decoder needs to start.
    constexpr qint64 dataLimit = 384LL << 20;
    constexpr qint64 stated = 100'000'000;
    DecodingProcess::setLimitsForTesting(std::nullopt, dataLimit);
    const auto report = probeReport("pid=" + QByteArray::number(::getpid()) + "\nlarge=" + QByteArray::number(dataLimit)
                                    + "\nstated=" + QByteArray::number(stated) + '\n');
    DecodingProcess::setLimitsForTesting(std::nullopt, std::nullopt);
    ASSERT_FALSE(report.isEmpty());
    for (const char* refused : {"memfd_create", "mmap-shared-anonymous", "mmap-growing-down", "answer-memory-past-stated"}) {
        ASSERT_TRUE(report.contains(refused)) << refused;
        EXPECT_EQ(report.value(refused).toInt(), EPERM) << refused;
    }
    // The same size in private memory is what the limit refuses (sanitized builds go without it),
    // and the answer memory it stated is given.
    ASSERT_TRUE(report.contains("mmap-private") && report.contains("answer-memory-as-stated"));
    if (!sanitized) {
        EXPECT_EQ(report.value("mmap-private").toInt(), ENOMEM) << "the data limit is not in place";
        ASSERT_TRUE(report.contains("mmap-vast-read-only"));
        EXPECT_EQ(report.value("mmap-vast-read-only").toInt(), ENOMEM) << "the address space is not limited";
    }
    EXPECT_EQ(report.value("answer-memory-as-stated").toInt(), 0) << "the answer memory stated was refused";
}

namespace {

// Kestrune as a desktop's user runs it: where the test runs as root, it acts as another user
// while it lives (keeping root to come back to).
class AsUser {
public:
    AsUser()
    {
        constexpr uid_t user = 65534;
        m_switched = ::geteuid() == 0 && ::setresgid(user, user, 0) == 0 && ::setresuid(user, user, 0) == 0;
    }
    ~AsUser()
    {
        if (m_switched) {
            (void)!::setresuid(0, 0, 0);
            (void)!::setresgid(0, 0, 0);
        }
    }
    AsUser(const AsUser&) = delete;
    AsUser& operator=(const AsUser&) = delete;

private:
    bool m_switched = false;
};

} // namespace

// Each thread holds a kernel stack and records that no memory limit counts: a decoder taken over
// by its file makes no more than its task limit, however many it asks for, and is still left the
// room its decoders need (it answers the probe, and then decodes a picture). The limit counts the
// decoder's own tasks, not the user's other programs.
TEST_F(DecodingConfinementTest, ADecoderTakenOverByItsFileMakesNoMoreThreadsThanItsLimit)
{
    constexpr int asked = 500;
    DecodingProcess::setExecutableForTesting(QStringLiteral(KESTRUNE_DECODER_PROBE));
    const AsUser user;
    DecodingProcess process;
    const auto answer = process.decodeBytes("threads=" + QByteArray::number(asked) + '\n',
                                            QStringLiteral("application/x-kestrune-probe"));
    ASSERT_TRUE(answer) << answer.error().reason.toStdString();
    const auto report = KestruneTest::probeReportOf(*answer);
    ASSERT_TRUE(report.contains("threads") && report.contains("threads-error"));
    const int threads = report.value("threads").toInt();
    RecordProperty("threads", threads);
    EXPECT_LT(threads, DecoderLimits::tasks) << "threads made";
    EXPECT_EQ(report.value("threads-error").toInt(), EAGAIN);
    // The decoder's own threads are few: most of the limit is left to the decoders.
    EXPECT_GE(threads, DecoderLimits::tasks / 2);

    QImage picture(QSize(600, 400), QImage::Format_RGB32);
    picture.fill(Qt::darkMagenta);
    const auto decoded = process.decodeBytes(KestruneTest::encode(picture, "PNG"));
    ASSERT_TRUE(decoded) << decoded.error().reason.toStdString();
    EXPECT_EQ(decoded->size(), picture.size());
}

// A pipe holds up to 64 KB of kernel buffers that no memory limit counts: a decoder taken over by
// its file holds no more descriptors than its limit, however many pipes it asks for.
TEST_F(DecodingConfinementTest, ADecoderTakenOverByItsFileHoldsNoMoreDescriptorsThanItsLimit)
{
    const auto report = probeReport("pipes=2000\nfill=1\n");
    ASSERT_TRUE(report.contains("pipes") && report.contains("pipes-error") && report.contains("pipe-bytes"));
    RecordProperty("pipes", report.value("pipes").toInt());
    RecordProperty("pipe-bytes", report.value("pipe-bytes").toStdString());
    EXPECT_LE(report.value("pipes").toInt() * 2, DecoderLimits::descriptors) << "pipes made";
    EXPECT_EQ(report.value("pipes-error").toInt(), EMFILE);
    EXPECT_LE(report.value("pipe-bytes").toLongLong(), DecoderLimits::descriptors / 2 * (64 << 10));
}

// By the kernel's own account of the process, once it has confined itself, the decoder holds no
// capability and cannot gain one, whoever started it: a Kestrune run as root (as the test is
// here) starts it with every capability, any other user with a full bounding set.
TEST_F(DecodingConfinementTest, ADecoderHoldsNoCapabilityWhoeverStartedIt)
{
    DecodingProcess::setExecutableForTesting(QStringLiteral(KESTRUNE_DECODER_PROBE));
    DecodingProcess process;
    const auto answer = process.decodeBytes("wait=0\n", QStringLiteral("application/x-kestrune-probe"));
    ASSERT_TRUE(answer) << answer.error().reason.toStdString();
    QFile status(QStringLiteral("/proc/%1/status").arg(process.processIdForTesting()));
    ASSERT_TRUE(status.open(QIODevice::ReadOnly));
    QMap<QByteArray, QByteArray> fields;
    for (const QByteArray& line : status.readAll().split('\n')) {
        const qsizetype colon = line.indexOf(':');
        if (colon > 0) {
            fields.insert(line.first(colon), line.sliced(colon + 1).trimmed());
        }
    }
    for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"}) {
        ASSERT_TRUE(fields.contains(set)) << set;
        EXPECT_EQ(fields.value(set).toULongLong(nullptr, 16), 0U) << set << " " << fields.value(set).toStdString();
    }
    EXPECT_EQ(fields.value("NoNewPrivs"), "1");
    EXPECT_EQ(fields.value("Seccomp"), "2");
}

namespace {

QImage sample(QSize size)
{
    QImage image(size, QImage::Format_ARGB32);
    for (int y = 0; y < size.height(); ++y) {
        for (int x = 0; x < size.width(); ++x) {
            image.setPixel(x, y, qRgba(x * 9 % 256, y * 13 % 256, (x ^ y) % 256, 128 + x % 128));
        }
    }
    return image;
}

// A PDF page with text in an embedded font, which the PDF renderer draws through its font engine.
QByteArray pdfWithText()
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QPdfWriter writer(&buffer);
    writer.setPageSize(QPageSize(QSizeF(200, 100), QPageSize::Point));
    QPainter painter(&writer);
    painter.setFont(QFont(QStringLiteral("DejaVu Sans"), 20));
    painter.drawText(QRectF(0, 0, 3000, 1000), QStringLiteral("Kestrune text"));
    painter.end();
    return bytes;
}

} // namespace

// Every kind of file and offer, the fuzz corpora's crafted files among them, decoded whole and as
// thumbnails by the decoder's test copy, whose filter names on standard error (which the
// application logs) a call it lists neither as allowed nor as refused: a decoder that needs a call the filter refuses would
// otherwise fail or degrade without a word.
TEST_F(DecodingConfinementTest, EveryKindOfImageDecodesWithoutACallTheFilterDoesNotList)
{
    ASSERT_TRUE(dir.isValid());
    const QString source = qEnvironmentVariable("KESTRUNE_SOURCE_DIR");
    const QImage picture = sample(QSize(40, 30));
    QStringList files;
    for (const char* format : {"png", "jpeg", "bmp", "tiff", "webp", "ico", "icns", "ppm", "xpm"}) {
        const QByteArray bytes = KestruneTest::encode(picture, format);
        ASSERT_FALSE(bytes.isEmpty()) << format << " cannot be written here";
        files << KestruneTest::writtenFile(dir, QStringLiteral("sample.") + QLatin1String(format), bytes);
    }
    files << KestruneTest::writtenFile(
        dir, QStringLiteral("text.svg"),
        R"(<svg xmlns="http://www.w3.org/2000/svg" width="160" height="40"><text x="4" y="30" font-size="24">Kestrune</text></svg>)");
    files << source + QStringLiteral("/tests/app/delivery/images/grid-64x48.heic");
    // GIF has no writer here: the corpora hold GIFs, as they hold more of every kind.
    const qsizetype samples = files.size();
    const QDir corpus(source + QStringLiteral("/tests/fuzz/corpus"));
    for (const char* folder : {"image_file_path", "image_file_bytes", "heic_codec"}) {
        for (const QString& name : QDir(corpus.filePath(QLatin1String(folder))).entryList(QDir::Files, QDir::Name)) {
            files << corpus.filePath(QLatin1String(folder) + u'/' + name);
        }
    }
    QList<QByteArray> vectors{pdfWithText(), KestruneTest::onePagePdf(QSizeF(120, 90))};
    // The pages that only take long to draw (their time limits are the decoding tests' own) make
    // no call the others do not.
    const QRegularExpression slowToDraw(QStringLiteral("million|ten-thousand|100-times"));
    for (const QString& name : QDir(corpus.filePath(QStringLiteral("vector_picture"))).entryList(QDir::Files, QDir::Name)) {
        if (slowToDraw.match(name).hasMatch()) {
            continue;
        }
        QFile file(corpus.filePath(QStringLiteral("vector_picture/") + name));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        vectors << file.readAll();
    }

    // Also where the kernel has no Landlock, and so every open after start-up is refused: the files
    // reach the decoder as descriptors and its plug-ins are loaded as it starts.
    for (const DecoderCopy& copy : decoderCopies) {
        SCOPED_TRACE(copy.name);
        DecodingProcess::setExecutableForTesting(QString::fromUtf8(copy.path));
        qsizetype decoded = 0;
        KestrunePlatform::SystemLog::Capture log;
        {
            DecodingProcess process;
            for (qsizetype i = 0; i < files.size(); ++i) {
                const QString& path = files.at(i);
                const auto whole = process.decode(path);
                EXPECT_TRUE(i >= samples || whole) << path.toStdString();
                decoded += whole.has_value();
                process.decodeFitting(path, QSize(16, 16));
                QFile file(path);
                if (file.open(QIODevice::ReadOnly)) {
                    process.decodeBytes(file.readAll());
                }
            }
            for (const QByteArray& bytes : vectors) {
                for (const QString& type : {QStringLiteral("image/svg+xml"), QStringLiteral("application/pdf")}) {
                    process.decodeBytes(bytes, type);
                }
            }
        }
        EXPECT_GE(decoded, samples);
        QStringList unlisted;
        for (const QString& line : log.lines()) {
            if (line.contains(QLatin1String("unlisted system call"))) {
                unlisted << line;
            }
        }
        EXPECT_TRUE(unlisted.isEmpty()) << unlisted.join(u", ").toStdString();
    }
}

// A request's clock grows with the size a decoded picture's header states, as the processor
// allowance does: the largest image admitted may take four times the base, while a decode that
// stated nothing, or little, or only a drawing's size (which a small file states freely), still
// ends at the base.
TEST_F(DecodingConfinementTest, ARequestsClockGrowsWithTheSizeItStates)
{
    DecodingProcess::setExecutableForTesting(QStringLiteral(KESTRUNE_DECODER_PROBE));
    DecodingProcess::setLimitsForTesting(std::chrono::milliseconds(1000), std::nullopt);
    const struct {
        qint64 stated;
        bool drawn;
        bool answered;
    } cases[] = {
        {0, false, false},
        {ImageFileDecoder::maximumDecodedBytes / 8, false, false}, // 1.375 s
        {ImageFileDecoder::maximumDecodedBytes, false, true},      // 4 s
        {ImageFileDecoder::maximumDecodedBytes, true, false},
    };
    for (const auto& c : cases) {
        DecodingProcess process;
        QElapsedTimer timer;
        timer.start();
        const auto answer = process.decodeBytes("wait=1800\nstated=" + QByteArray::number(c.stated) + '\n'
                                                    + (c.drawn ? "drawn=1\n" : ""),
                                                QStringLiteral("application/x-kestrune-probe"));
        EXPECT_EQ(bool(answer), c.answered) << c.stated << " after " << timer.elapsed() << " ms";
        if (!c.answered) {
            EXPECT_LT(timer.elapsed(), 1800) << c.stated;
        }
    }
    DecodingProcess::setLimitsForTesting(std::nullopt, std::nullopt);
}

// A thumbnail is asked to fit a box: a decoder that answers more than the box, as one taken over
// by its file could, gets no picture through, and the next request goes to a fresh process.
TEST_F(DecodingConfinementTest, AThumbnailLargerThanItsBoxIsRefused)
{
    ASSERT_TRUE(dir.isValid());
    QImage picture(QSize(40, 30), QImage::Format_RGB32);
    picture.fill(Qt::darkCyan);
    const QString path = KestruneTest::writtenFile(dir, QStringLiteral("small.png"), KestruneTest::encode(picture, "PNG"));
    DecodingProcess::setExecutableForTesting(QStringLiteral(KESTRUNE_DECODER_PROBE));
    DecodingProcess process;
    // The test copy answers a box of one pixel with the whole picture.
    const auto oversized = process.decodeFitting(path, QSize(1, 1));
    EXPECT_FALSE(oversized) << "a 40x30 answer to a 1x1 box was taken";
    const auto fitted = process.decodeFitting(path, QSize(20, 20));
    ASSERT_TRUE(fitted) << fitted.error().reason.toStdString();
    EXPECT_EQ(fitted->size(), QSize(20, 15));
}
