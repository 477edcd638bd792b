// Decoding in a process of its own: every kind of file and clipboard offer comes back as the
// in-process decoder makes it, refusals keep their sentences, and a picture that draws too long, a
// process over its memory limit, or quitting in the middle ends as a refusal with no process left.
#include "app/delivery/DecodingProcess.h"
#include "app/delivery/ImageFileDecoder.h"
#include "app/delivery/OpenedImageDelivery.h"
#include "tests/app/delivery/DeliveryFixture.h"
#include "tests/app/delivery/OnePagePdf.h"
#include "tests/app/delivery/OrientedJpeg.h"
#include "tests/app/delivery/WrittenFile.h"
#include "tests/support/ChildrenProcessor.h"
#include "tests/support/Deadlines.h"
#include "tests/support/Fifo.h"
#include "tests/support/PngHeader.h"
#include "tests/support/ZeroPictures.h"

#include <QBuffer>
#include <QColorSpace>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImageWriter>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include <sys/syscall.h>
#include <unistd.h>

using namespace Kestrune;
using KestruneTest::waitFor;
using KestruneTest::encode;

namespace {

QImage pattern(QSize size)
{
    QImage image(size, QImage::Format_RGB32);
    for (int y = 0; y < size.height(); ++y) {
        for (int x = 0; x < size.width(); ++x) {
            image.setPixel(x, y, qRgb(x * 7 % 256, y * 5 % 256, (x + y) % 256));
        }
    }
    return image;
}

// One 10000-point rectangle filled a hundred times over through <use>: a second of drawing each.
QByteArray hundredFills()
{
    QByteArray svg = R"(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" )"
                     R"(width="10000" height="10000"><defs><rect id="r" width="10000" height="10000" )"
                     R"(fill="#0E6E7B"/></defs>)";
    for (int i = 0; i < 100; ++i) {
        svg += R"(<use xlink:href="#r"/>)";
    }
    return svg + "</svg>";
}

// The state letter of a process (R running, S sleeping, Z ended but not yet collected, ...).
char processState(qint64 process)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(process));
    if (!stat.open(QIODevice::ReadOnly)) {
        return 'X';
    }
    const QByteArray line = stat.readAll();
    const qsizetype after = line.lastIndexOf(')') + 2;
    return after < line.size() ? line[after] : 'X';
}

// The processes whose parent is this test, but for ended ones not yet collected.
QList<qint64> children()
{
    QList<qint64> found;
    const QString self = QString::number(::getpid());
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile status(QStringLiteral("/proc/%1/status").arg(entry));
        if (!status.open(QIODevice::ReadOnly)) {
            continue;
        }
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (line.startsWith("PPid:") && line.sliced(5).trimmed() == self.toLatin1() && processState(entry.toLongLong()) != 'Z') {
                found << entry.toLongLong();
            }
        }
    }
    return found;
}

// The processor time, in clock ticks, that the process has used so far.
qint64 processorTicks(qint64 process)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(process));
    if (!stat.open(QIODevice::ReadOnly)) {
        return 0;
    }
    const QByteArray line = stat.readAll();
    // The fields after the command's closing parenthesis; user and system time are the 12th and 13th.
    const QList<QByteArray> fields = line.sliced(line.lastIndexOf(')') + 2).split(' ');
    return fields.size() > 12 ? fields[11].toLongLong() + fields[12].toLongLong() : 0;
}

// The soft processor limit of the process, in seconds, as the kernel holds it to it; -1 when it
// cannot be read.
qint64 softProcessorLimit(qint64 process)
{
    QFile limits(QStringLiteral("/proc/%1/limits").arg(process));
    if (!limits.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray& line : limits.readAll().split('\n')) {
        if (line.startsWith("Max cpu time")) {
            const QList<QByteArray> fields = line.sliced(12).simplified().split(' ');
            bool number = false;
            const qint64 seconds = fields.value(0).toLongLong(&number);
            return number ? seconds : -1;
        }
    }
    return -1;
}

// Whether any process of this test used more than a tenth of a second of processor in half a second.
bool childrenBusy()
{
    QMap<qint64, qint64> before;
    for (const qint64 child : children()) {
        before[child] = processorTicks(child);
    }
    QThread::msleep(500);
    for (auto it = before.cbegin(); it != before.cend(); ++it) {
        if (processorTicks(it.key()) - it.value() > ::sysconf(_SC_CLK_TCK) / 10) {
            return true;
        }
    }
    return false;
}

// A 100-point picture of one wide-stroked path of 400 curves drawn ten thousand times, through two
// levels of a hundred uses: a small picture that only burns the processor (minutes of it).
QByteArray strokedCurvesDrawnTenThousandTimes()
{
    QByteArray curves;
    for (int i = 0; i < 400; ++i) {
        curves += QStringLiteral(" C %1 %2 %3 %4 %5 %6")
                      .arg(i * 7 % 100).arg(i * 13 % 100).arg(i * 17 % 100).arg(i * 19 % 100).arg(i * 23 % 100).arg(i * 29 % 100)
                      .toUtf8();
    }
    QByteArray svg = R"(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" )"
                     R"(width="100" height="100"><defs><path id="p" d="M0 0)"
                     + curves + R"(" fill="none" stroke="#0E6E7B" stroke-width="40" stroke-linejoin="round"/><g id="g">)";
    for (int i = 0; i < 100; ++i) {
        svg += R"(<use xlink:href="#p"/>)";
    }
    svg += "</g></defs>";
    for (int i = 0; i < 100; ++i) {
        svg += R"(<use xlink:href="#g"/>)";
    }
    return svg + "</svg>";
}

QImage comparable(const QImage& image)
{
    return image.convertToFormat(QImage::Format_ARGB32);
}

// Why this kernel has no Landlock, as it answers (not built in, or turned off at boot); none
// where it has one.
std::optional<QString> landlockMissing()
{
    if (::syscall(SYS_landlock_create_ruleset, nullptr, 0, 1U) >= 1) {
        return std::nullopt;
    }
    return QString::fromLocal8Bit(std::strerror(errno));
}

class DecodingProcessTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        DecodingProcess::setLimitsForTesting(std::nullopt, std::nullopt, std::nullopt);
        DecodingProcess::allowAgainForTesting();
    }
    QTemporaryDir dir;
};

} // namespace

TEST_F(DecodingProcessTest, EveryKindOfFileAndOfferComesBackAsTheDecoderMakesItInProcess)
{
    ASSERT_TRUE(dir.isValid());
    const QString source = qEnvironmentVariable("KESTRUNE_SOURCE_DIR");
    const QString heic = source + QStringLiteral("/tests/app/delivery/images/grid-64x48.heic");
    const QString png = KestruneTest::writtenFile(dir, "p.png", encode(pattern(QSize(90, 70)), "PNG"));
    const QString jpeg = KestruneTest::writtenFile(dir, "turned.jpg", KestruneTest::jpegWithOrientation(QSize(60, 30), 6));
    const QString svg = KestruneTest::writtenFile(
        dir, "p.svg",
        R"(<svg xmlns="http://www.w3.org/2000/svg" width="40" height="30"><circle cx="20" cy="15" r="12" fill="#0E6E7B"/></svg>)");
    const QByteArray pdf = KestruneTest::onePagePdf(QSizeF(120, 90));
    QFile svgFile(svg);
    ASSERT_TRUE(svgFile.open(QIODevice::ReadOnly));
    const QByteArray svgBytes = svgFile.readAll();

    DecodingProcess process;
    for (const QString& path : {png, jpeg, heic, svg}) {
        const auto expected = ImageFileDecoder::decode(path);
        ASSERT_TRUE(expected) << path.toStdString();
        const auto decoded = process.decode(path);
        ASSERT_TRUE(decoded) << path.toStdString() << decoded.error().reason.toStdString();
        EXPECT_EQ(comparable(*decoded), comparable(*expected)) << path.toStdString();
        EXPECT_EQ(decoded->colorSpace(), expected->colorSpace()) << path.toStdString();
        // The thumbnail of the same file.
        const auto small = process.decodeFitting(path, QSize(16, 16));
        ASSERT_TRUE(small) << path.toStdString();
        EXPECT_EQ(comparable(*small), comparable(*ImageFileDecoder::decodeFitting(path, QSize(16, 16))));
    }
    // One process served them all, and it is not this one.
    EXPECT_NE(process.processIdForTesting(), 0);
    EXPECT_NE(process.processIdForTesting(), ::getpid());
    EXPECT_TRUE(children().contains(process.processIdForTesting()));

    const struct {
        QString type;
        QByteArray bytes;
        std::optional<QImage> expected;
    } offers[] = {
        {QStringLiteral("image/png"), encode(pattern(QSize(33, 21)), "PNG"), pattern(QSize(33, 21))},
        {QStringLiteral("image/svg+xml"), svgBytes, OpenedImageDelivery::fallbackImage(QStringLiteral("image/svg+xml"), svgBytes)},
        {QStringLiteral("application/pdf"), pdf, OpenedImageDelivery::fallbackImage(QStringLiteral("application/pdf"), pdf)},
        {QString(), encode(pattern(QSize(5, 4)), "BMP"), pattern(QSize(5, 4))},
    };
    for (const auto& offer : offers) {
        ASSERT_TRUE(offer.expected) << offer.type.toStdString();
        const auto decoded = process.decodeBytes(offer.bytes, offer.type);
        ASSERT_TRUE(decoded) << offer.type.toStdString() << decoded.error().reason.toStdString();
        EXPECT_EQ(comparable(*decoded), comparable(*offer.expected)) << offer.type.toStdString();
    }
}

// Pictures of several megabytes are decoded straight into the memory the two processes share,
// which the decoding process fills ahead of the decoder: every row comes back as decoded here,
// also when one such decode follows another in the same process.
TEST_F(DecodingProcessTest, ALargePictureComesBackWholeThroughTheSharedPixels)
{
    ASSERT_TRUE(dir.isValid());
    const QImage big = pattern(QSize(2400, 1800)); // 17 MB of pixels
    const QString jpeg = KestruneTest::writtenFile(dir, "big.jpg", encode(big, "JPEG"));
    const QString png = KestruneTest::writtenFile(dir, "big.png", encode(big, "PNG"));
    DecodingProcess process;
    for (int round = 0; round < 2; ++round) {
        for (const QString& path : {jpeg, png}) {
            const auto expected = ImageFileDecoder::decode(path);
            ASSERT_TRUE(expected) << path.toStdString();
            const auto decoded = process.decode(path);
            ASSERT_TRUE(decoded) << path.toStdString() << decoded.error().reason.toStdString();
            EXPECT_EQ(decoded->size(), big.size());
            EXPECT_EQ(comparable(*decoded), comparable(*expected)) << path.toStdString() << ", round " << round;
        }
    }
}

// Answer memory is given up to the size the decoder stated, exactly what a picture takes: pictures
// of both depths past the small allowance a request that states nothing gets come back whole.
TEST_F(DecodingProcessTest, PicturesTakingAllTheAnswerMemoryTheirSizeAllowsOpen)
{
    ASSERT_TRUE(dir.isValid());
    QImage deep(2900, 2900, QImage::Format_RGBA64); // 67.3 MB at 8 bytes a pixel
    deep.fill(QColor::fromRgba64(0x1234, 0x5678, 0x9abc, 0xffff));
    const struct {
        QString path;
        QSize size;
        QImage::Format format;
    } cases[] = {
        {KestruneTest::writtenFile(dir, "black.png", KestruneTest::zeroPng(4100, 4100)), QSize(4100, 4100), QImage::Format_RGB32},
        {KestruneTest::writtenFile(dir, "deep.png", encode(deep, "PNG")), deep.size(), QImage::Format_RGBA64},
    };
    DecodingProcess process;
    for (const auto& c : cases) {
        ASSERT_GT(qint64(c.size.width()) * c.size.height() * QImage::toPixelFormat(c.format).bitsPerPixel() / 8,
                  DecodingProtocol::unstatedAnswerMemory);
        const auto decoded = process.decode(c.path);
        ASSERT_TRUE(decoded) << c.path.toStdString() << ": " << decoded.error().reason.toStdString();
        EXPECT_EQ(decoded->size(), c.size);
        EXPECT_EQ(decoded->format(), c.format);
    }
}

// A process may keep the answer memory of its earlier answers: once it was given much, the next
// request goes to a fresh process, while small answers leave it serving.
TEST_F(DecodingProcessTest, AProcessGivenMuchAnswerMemoryServesNoFurtherRequest)
{
    ASSERT_TRUE(dir.isValid());
    const QString small = KestruneTest::writtenFile(dir, "small.png", encode(pattern(QSize(30, 20)), "PNG"));
    const QString large = KestruneTest::writtenFile(dir, "large.png", KestruneTest::zeroPng(8200, 8200)); // 269 MB of pixels
    DecodingProcess process;
    ASSERT_TRUE(process.decode(small));
    const qint64 first = process.processIdForTesting();
    ASSERT_TRUE(process.decode(small));
    EXPECT_EQ(process.processIdForTesting(), first);
    ASSERT_TRUE(process.decode(large));
    EXPECT_EQ(process.processIdForTesting(), first);
    ASSERT_TRUE(process.decode(small));
    EXPECT_NE(process.processIdForTesting(), first) << "the process that was given 269 MB served again";
}

// One process serves a run of thumbnails, and the kernel counts its processor time over its whole
// life: a run whose decodes together take more than the limit still gets every thumbnail.
// The processor allowance grows with the size the header states: the largest image the size
// check admits opens, and its decoder was allowed the ceiling, ten times the base beyond it, once
// its header was read. What it was allowed is read from the process itself (the kernel holds it to
// that soft limit, the application to the same number), so nothing here leans on how fast this
// machine decodes: the real allowance stands several times over what the decode takes even on a
// loaded machine. (Its 1.6 GB takes seconds of decoding; sanitizer builds would run past the
// clock, so it is built without them only.)
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
TEST_F(DecodingProcessTest, TheLargestImageTheSizeCheckAdmitsOpens)
{
    ASSERT_TRUE(dir.isValid());
    const QString path = KestruneTest::writtenFile(dir, "black.png", KestruneTest::zeroPng(20000, 20000));
    DecodingProcess process;
    QElapsedTimer timer;
    timer.start();
    const auto decoded = process.decode(path);
    ASSERT_TRUE(decoded) << decoded.error().reason.toStdString() << " after " << timer.elapsed() << " ms";
    EXPECT_EQ(decoded->size(), QSize(20000, 20000));
    EXPECT_EQ(decoded->pixel(19999, 19999), qRgb(0, 0, 0));
    EXPECT_EQ(decoded->pixel(0, 0), qRgb(0, 0, 0));
    // The process that decoded it serves on, still under the allowance of that request.
    const qint64 decoder = process.processIdForTesting();
    ASSERT_NE(decoder, 0);
    EXPECT_EQ(softProcessorLimit(decoder), DecodingProcess::processorLimit.count() * (1 + DecodingProtocol::processorGrowth));
    std::printf("decoded in %lld ms, %.2f s of the decoder's processor\n", static_cast<long long>(timer.elapsed()),
                double(processorTicks(decoder)) / double(::sysconf(_SC_CLK_TCK)));
}
#endif

TEST_F(DecodingProcessTest, ThumbnailsThatTogetherTakeMoreThanTheProcessorLimitAllArrive)
{
    ASSERT_TRUE(dir.isValid());
    const int limit = KestruneTest::timeScale(); // seconds
    DecodingProcess::setLimitsForTesting(std::nullopt, std::nullopt, limit);
    const QString png = KestruneTest::writtenFile(dir, "big.png", encode(pattern(QSize(2400, 2400)), "PNG"));
    QElapsedTimer spent;
    spent.start();
    ASSERT_TRUE(ImageFileDecoder::decodeFitting(png, QSize(64, 64)));
    // Enough of them to take twice the limit, each well within it.
    const qint64 one = std::max<qint64>(spent.elapsed(), 1);
    ASSERT_LT(one, limit * 1000 / 2) << "one thumbnail takes too long on this machine to show anything";
    const int count = int(2 * limit * 1000 / one) + 2;

    DecodingProcess process;
    for (int i = 0; i < count; ++i) {
        const auto small = process.decodeFitting(png, QSize(64, 64));
        ASSERT_TRUE(small) << "thumbnail " << i + 1 << " of " << count << ": " << small.error().reason.toStdString();
        EXPECT_EQ(small->width(), 64);
    }
}

TEST_F(DecodingProcessTest, AnImageOpensAtTheResolutionItsFileStates)
{
    ASSERT_TRUE(dir.isValid());
    QImage image = pattern(QSize(30, 20));
    image.setDotsPerMeterX(11811); // 300 dpi
    image.setDotsPerMeterY(11811);
    DecodingProcess process;
    for (const char* format : {"PNG", "JPEG"}) {
        const QString path = KestruneTest::writtenFile(dir, QStringLiteral("dpi.") + QLatin1String(format), encode(image, format));
        const auto decoded = process.decode(path);
        ASSERT_TRUE(decoded) << format;
        EXPECT_NEAR(decoded->dotsPerMeterX() * 0.0254, 300, 0.5) << format;
        EXPECT_NEAR(decoded->dotsPerMeterY() * 0.0254, 300, 0.5) << format;
    }
}

TEST_F(DecodingProcessTest, RefusalsKeepTheirKindAndSentence)
{
    ASSERT_TRUE(dir.isValid());
    const QString fifo = dir.filePath(QStringLiteral("fifo.png"));
    ASSERT_TRUE(KestruneTest::makeFifo(fifo));
    const QString cases[] = {
        KestruneTest::writtenFile(dir, "cut.png", encode(pattern(QSize(60, 60)), "PNG").left(70)),
        KestruneTest::writtenFile(dir, "words.png", "plain words"),
        KestruneTest::writtenFile(dir, "huge.png", KestruneTest::pngClaiming(40000, 40000)),
        fifo,
        dir.filePath(QStringLiteral("missing.png")),
    };
    DecodingProcess process;
    for (const QString& path : cases) {
        const auto expected = ImageFileDecoder::decode(path);
        const auto decoded = process.decode(path);
        ASSERT_FALSE(expected);
        ASSERT_FALSE(decoded) << path.toStdString();
        EXPECT_EQ(decoded.error().kind, expected.error().kind) << path.toStdString();
        EXPECT_EQ(decoded.error().reason, expected.error().reason) << path.toStdString();
    }
    EXPECT_FALSE(process.decodeBytes("%PDF-1.4 broken", QStringLiteral("application/pdf")));
}

TEST_F(DecodingProcessTest, APictureThatDrawsPastEitherTimeLimitIsRefusedAndLeavesNoProcess)
{
    ASSERT_TRUE(dir.isValid());
    const QString large = KestruneTest::writtenFile(dir, "fills.svg", hundredFills());
    // A picture of 100 points gets no more processor than the base: its size says it is cheap.
    const QString small = KestruneTest::writtenFile(dir, "small-fills.svg", strokedCurvesDrawnTenThousandTimes());
    const QString png = KestruneTest::writtenFile(dir, "p.png", encode(pattern(QSize(8, 8)), "PNG"));
    const struct {
        const char* limit;
        QString path;
        std::chrono::milliseconds wallClock;
        std::optional<int> processorSeconds;
        int answerWithinMs;
    } cases[] = {
        {"the clock", large, std::chrono::milliseconds(KestruneTest::deadline(1500)), std::nullopt,
         KestruneTest::deadline(1500) + 2000},
        // One second of processor, long before the clock; generous for a busy machine.
        {"the processor", small, std::chrono::seconds(120), 1, KestruneTest::deadline(15000)},
    };
    for (const auto& limit : cases) {
        DecodingProcess::setLimitsForTesting(limit.wallClock, std::nullopt, limit.processorSeconds);
        QElapsedTimer timer;
        timer.start();
        {
            DecodingProcess process;
            const auto decoded = process.decode(limit.path);
            ASSERT_FALSE(decoded) << limit.limit;
            EXPECT_EQ(decoded.error().reason, DecodingProcess::killedRefusal().reason) << limit.limit;
            EXPECT_EQ(process.processIdForTesting(), 0) << limit.limit;
        }
        EXPECT_LT(timer.elapsed(), limit.answerWithinMs) << limit.limit;
        // Killed: within a second (the kernel frees its memory) nothing is left drawing, and only
        // the process started ahead for the next open is left, waiting.
        EXPECT_TRUE(waitFor([] { return !childrenBusy(); }, 1500)) << limit.limit;
        EXPECT_LE(children().size(), 1) << limit.limit;
        // The next decode starts afresh.
        DecodingProcess process;
        EXPECT_TRUE(process.decode(png)) << limit.limit;
    }
}

// Sanitizer builds run the decoder without a memory limit (their shadow memory counts against
// it), so there is nothing for this test to see in them: it is built only without them.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// A progressive photo of one colour, as Qt writes it (colour subsampled: libjpeg gathers 3 bytes
// of coefficients a pixel in the decoder's own memory); empty when it cannot be written.
QByteArray progressiveJpeg(QSize size)
{
    QImage photo(size, QImage::Format_RGB32);
    photo.fill(Qt::darkCyan);
    QByteArray progressive;
    QBuffer buffer(&progressive);
    QImageWriter writer(&buffer, "jpeg");
    writer.setProgressiveScanWrite(true);
    return buffer.open(QIODevice::WriteOnly) && writer.write(photo) ? progressive : QByteArray();
}

TEST_F(DecodingProcessTest, AProcessOverItsMemoryLimitEndsAsARefusalAndTheNextDecodeWorks)
{
    ASSERT_TRUE(dir.isValid());
    // A progressive photo of 256 MB of pixels, against a limit of 150 MB: its pixels go to the
    // memory handed over, but libjpeg gathers every scan's coefficients (192 MB) in its own.
    const QByteArray progressive = progressiveJpeg(QSize(8000, 8000));
    ASSERT_FALSE(progressive.isEmpty());
    const QString path = KestruneTest::writtenFile(dir, "progressive.jpg", progressive);
    DecodingProcess::setLimitsForTesting(std::nullopt, 150LL << 20);
    DecodingProcess process;
    EXPECT_FALSE(process.decode(path));
    const QString small = KestruneTest::writtenFile(dir, "small.png", encode(pattern(QSize(8, 8)), "PNG"));
    const auto after = process.decode(small);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->size(), QSize(8, 8));
}

// The highest resident size any process of this test has reached, watched while `work` runs.
template<typename Work>
qint64 childrenPeakKilobytes(Work work)
{
    std::atomic<bool> done = false;
    std::atomic<qint64> peak = 0;
    std::thread watcher([&] {
        while (!done) {
            for (const qint64 child : children()) {
                QFile status(QStringLiteral("/proc/%1/status").arg(child));
                if (!status.open(QIODevice::ReadOnly)) {
                    continue;
                }
                for (const QByteArray& line : status.readAll().split('\n')) {
                    if (line.startsWith("VmHWM:")) {
                        peak = std::max<qint64>(peak, line.sliced(6).trimmed().split(' ').first().toLongLong());
                    }
                }
            }
            QThread::msleep(5);
        }
    });
    work();
    done = true;
    watcher.join();
    return peak;
}

// Small PDFs whose page of 100 points states little while poppler is asked for gigabytes: a
// JBIG2 image whose page-information segment states 100000 x 171000 (2.1 GB of bitmap) and a
// content stream of 4 GB of saves behind two FlateDecode filters. The process keeps its base
// data limit: poppler's bitmap cannot be had, so the page is drawn without it, and the saves end
// the process, a refusal; either within the base and a fraction of the processor allowance, and
// the next decode works. The processor time is what the decoders were charged, which a loaded
// machine does not stretch as it stretches the clock.
TEST_F(DecodingProcessTest, ASmallPdfAskingForGigabytesEndsAtTheBaseMemory)
{
    ASSERT_TRUE(dir.isValid());
    const QString images = qEnvironmentVariable("KESTRUNE_SOURCE_DIR") + QStringLiteral("/tests/app/delivery/images/");
    const QString small = KestruneTest::writtenFile(dir, "small.png", encode(pattern(QSize(8, 8)), "PNG"));
    const struct {
        const char* file;
        bool refused;
    } cases[] = {
        {"jbig2-page-of-100000-by-171000.pdf", false},
        {"four-gigabytes-of-saves-in-a-small-page.pdf", true},
    };
    for (const auto& c : cases) {
        QFile file(images + QLatin1String(c.file));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << c.file;
        const QByteArray pdf = file.readAll();
        ASSERT_LT(pdf.size(), 20000) << c.file;
        // Killed processes are counted once collected, which stopping does; the one started ahead
        // goes first, so it is not counted with this case's decoders.
        DecodingProcess::stopAll();
        DecodingProcess::allowAgainForTesting();
        const double before = KestruneTest::collectedChildrenProcessor();
        {
            DecodingProcess process;
            std::optional<DecodingProcess::Answer> answer;
            const qint64 peak = childrenPeakKilobytes([&] { answer = process.decodeBytes(pdf, QStringLiteral("application/pdf")); });
            // The base, and the libraries and shared pixels beside it.
            EXPECT_LT(peak * 1024, DecodingProtocol::memoryBase + (128LL << 20)) << c.file;
            if (c.refused) {
                ASSERT_FALSE(*answer) << c.file;
                EXPECT_EQ(answer->error().reason, DecodingProcess::killedRefusal().reason) << c.file;
            } else {
                ASSERT_TRUE(*answer) << c.file;
                EXPECT_EQ(answer->value().size(), QSize(200, 200)) << c.file;
            }
            const auto after = process.decode(small);
            ASSERT_TRUE(after) << c.file;
            EXPECT_EQ(after->size(), QSize(8, 8));
        }
        DecodingProcess::stopAll();
        const double used = KestruneTest::collectedChildrenProcessor() - before;
        DecodingProcess::allowAgainForTesting();
        std::printf("%s: the decoders used %.2f s of processor\n", c.file, used);
        EXPECT_LT(used, DecodingProcess::processorLimit.count() / 2.0) << c.file;
    }
}

// The application raises the data limit with the size a header states: a progressive photo,
// whose coefficients libjpeg gathers in the process's own memory (3 bytes a pixel here, beside
// the pixels in the memory handed over), more than the base, opens.
TEST_F(DecodingProcessTest, AProgressivePhotoNeedingMoreThanTheBaseMemoryOpens)
{
    ASSERT_TRUE(dir.isValid());
    const QSize size(13600, 13600);
    ASSERT_GT(qint64(size.width()) * size.height() * 3, DecodingProtocol::memoryBase);
    const QByteArray progressive = progressiveJpeg(size);
    ASSERT_FALSE(progressive.isEmpty());
    const QString path = KestruneTest::writtenFile(dir, "progressive.jpg", progressive);
    DecodingProcess process;
    const auto decoded = process.decode(path);
    ASSERT_TRUE(decoded) << decoded.error().reason.toStdString();
    EXPECT_EQ(decoded->size(), size);
}

// A photo stored on its side is turned upright as it is decoded, so it needs no more of the
// process's own memory than an upright one: 256 MB of pixels opens under a limit of 150 MB.
TEST_F(DecodingProcessTest, APhotoStoredOnItsSideOpensInTheMemoryOfAnUprightOne)
{
    ASSERT_TRUE(dir.isValid());
    for (const quint16 orientation : {6, 8}) {
        const QString path = KestruneTest::writtenFile(dir, QStringLiteral("turned%1.jpg").arg(orientation),
                                                       KestruneTest::jpegWithOrientation(QSize(8000, 6000), orientation));
        DecodingProcess::setLimitsForTesting(std::nullopt, 150LL << 20);
        DecodingProcess process;
        const auto decoded = process.decode(path);
        ASSERT_TRUE(decoded) << orientation << ": " << decoded.error().reason.toStdString();
        EXPECT_EQ(decoded->size(), QSize(6000, 8000)) << orientation;
        const QColor corner = decoded->pixelColor(5999, 7999);
        const QColor cyan(Qt::darkCyan);
        EXPECT_LE(std::abs(corner.red() - cyan.red()) + std::abs(corner.green() - cyan.green())
                      + std::abs(corner.blue() - cyan.blue()),
                  6)
            << orientation << ": " << corner.name().toStdString();
    }
}
// A JPEG's coded bytes are read where they lie, not copied into the process's own memory, where a
// large photo's would sit beside its pixels (or a progressive one's coefficients): a small picture
// behind 96 MB of other data opens from its file under a limit of 64 MB, and from an offer of its
// bytes (which the process holds once) under 160 MB.
TEST_F(DecodingProcessTest, AJpegsCodedBytesAreReadWhereTheyLieNotCopied)
{
    ASSERT_TRUE(dir.isValid());
    QImage image(QSize(16, 16), QImage::Format_RGB32);
    image.fill(qRgb(20, 120, 200));
    const QByteArray small = encode(image, "JPEG");
    // Segments of an application's own data (APP15), which neither decoder keeps, each of the
    // largest length.
    QByteArray comment("\xFF\xEF\xFF\xFF", 4);
    comment += QByteArray(0xFFFF - 2, 'k');
    QByteArray commented = small.left(2);
    commented.reserve(96 * 16 * comment.size() + small.size());
    for (int i = 0; i < 96 * 16; ++i) {
        commented += comment;
    }
    commented += small.mid(2);
    const QString path = KestruneTest::writtenFile(dir, "commented.jpg", commented);
    for (const bool offered : {false, true}) {
        DecodingProcess::setLimitsForTesting(std::nullopt, (offered ? 160LL : 64LL) << 20);
        DecodingProcess process;
        const auto decoded = offered ? process.decodeBytes(commented, QStringLiteral("image/jpeg"))
                                     : process.decode(path);
        ASSERT_TRUE(decoded) << "offered " << offered << ": " << decoded.error().reason.toStdString();
        EXPECT_EQ(decoded->size(), QSize(16, 16));
        EXPECT_NEAR(qBlue(decoded->pixel(8, 8)), 200, 4);
    }
}
#endif

// A small HEIC, whose decoder keeps its lines at the coded picture's width (four times the
// picture's here), opens through the process as it does in it.
TEST_F(DecodingProcessTest, AHeicWhoseDecoderKeepsWideLinesOpens)
{
    const QString seed = qEnvironmentVariable("KESTRUNE_SOURCE_DIR") + QStringLiteral("/tests/fuzz/corpus/heic_codec/seed.heic");
    const auto expected = ImageFileDecoder::decode(seed);
    ASSERT_TRUE(expected) << expected.error().reason.toStdString();
    ASSERT_GT(expected->bytesPerLine(), expected->width() * 4 + 64) << "the file no longer shows the wide lines";
    DecodingProcess process;
    const auto decoded = process.decode(seed);
    ASSERT_TRUE(decoded) << decoded.error().reason.toStdString();
    EXPECT_EQ(comparable(*decoded), comparable(*expected));
}

// A HEIC whose picture names an item that is no image stops libheif at an assertion of its own
// (its own tools end the same way): the process ends, the application reads a refusal, and the
// next decode goes on in a fresh process.
TEST_F(DecodingProcessTest, AFileThatAbortsItsDecoderIsARefusalAndTheNextDecodeWorks)
{
    ASSERT_TRUE(dir.isValid());
    const QString source = qEnvironmentVariable("KESTRUNE_SOURCE_DIR");
    DecodingProcess process;
    const auto aborted = process.decode(source + QStringLiteral("/tests/app/delivery/images/reference-to-no-image.heic"));
    ASSERT_FALSE(aborted);
    EXPECT_EQ(aborted.error().kind, ImageFileDecoder::Unreadable::Kind::damaged);
    const QString small = KestruneTest::writtenFile(dir, "small.png", encode(pattern(QSize(8, 8)), "PNG"));
    const auto after = process.decode(small);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->size(), QSize(8, 8));
}

TEST_F(DecodingProcessTest, APictureCannotReadOtherFilesIntoItself)
{
    if (const auto missing = landlockMissing()) {
        GTEST_SKIP() << "this kernel has no Landlock (" << missing->toStdString()
                     << "), so the decoding process cannot be kept from reading files";
    }
    ASSERT_TRUE(dir.isValid());
    QImage red(QSize(20, 20), QImage::Format_RGB32);
    red.fill(Qt::red);
    const QString secret = KestruneTest::writtenFile(dir, "secret.png", encode(red, "PNG"));
    const QByteArray svg = QStringLiteral(R"(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" )"
                                          R"(width="20" height="20"><image width="20" height="20" xlink:href="%1"/></svg>)")
                               .arg(secret)
                               .toUtf8();
    DecodingProcess process;
    const auto decoded = process.decodeBytes(svg, QStringLiteral("image/svg+xml"));
    ASSERT_TRUE(decoded) << decoded.error().reason.toStdString();
    const QImage image = comparable(*decoded);
    EXPECT_NE(image.pixelColor(image.width() / 2, image.height() / 2), QColor(Qt::red));
}

TEST_F(DecodingProcessTest, StoppingEndsARunningDecodeAtOnceAndRefusesNewOnes)
{
    ASSERT_TRUE(dir.isValid());
    const QString path = KestruneTest::writtenFile(dir, "fills.svg", hundredFills());
    bool answered = false;
    bool refusedUnderWay = false;
    DecodingProcess::start(
        [path] {
            DecodingProcess process;
            return process.decode(path);
        },
        qApp, [&](DecodingProcess::Answer result) {
            answered = true;
            refusedUnderWay = !result;
        });
    ASSERT_TRUE(waitFor([] { return !children().isEmpty(); }));
    QElapsedTimer timer;
    timer.start();
    DecodingProcess::stopAll();
    EXPECT_LT(timer.elapsed(), KestruneTest::deadline(2000));
    EXPECT_TRUE(children().isEmpty());
    DecodingProcess process;
    const QString png = KestruneTest::writtenFile(dir, "p.png", encode(pattern(QSize(8, 8)), "PNG"));
    const auto refused = process.decode(png);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(children().isEmpty());
    // The decode that was under way answered a refusal; a worker started now never runs.
    EXPECT_TRUE(waitFor([&] { return answered; }, 2000));
    EXPECT_TRUE(refusedUnderWay);
    bool ranAfterStop = false;
    DecodingProcess::start(
        [&ranAfterStop] {
            ranAfterStop = true;
            return DecodingProcess::Answer(QImage(1, 1, QImage::Format_RGB32));
        },
        qApp, [](DecodingProcess::Answer) {});
    waitFor([] { return false; }, 100);
    EXPECT_FALSE(ranAfterStop);
}
