// Opening a normal 12-megapixel photo (4000 x 3000, JPEG and HEIC) as "Open image file" opens
// it: decoded in this process (as before decoding moved out) and through a decoding process (one
// started ahead and waiting, the decode, the pixels mapped back, the next one started), so the
// cost of the process shows. Target: the process at most 1.3 times the in-process time. Also the
// peak memory of drawing large vector pictures through the decoding process.
#include "app/delivery/DecodingProcess.h"
#include "app/delivery/ImageFileDecoder.h"
#include "platform/codecs/HeifCodec.h"
#include "tests/app/delivery/OrientedJpeg.h"

#include <benchmark/benchmark.h>

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QPainter>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <sys/resource.h>
#include <unistd.h>

using namespace Kestrune;

namespace {

// Something like a photo: soft gradients, shapes and a little noise, which JPEG and HEVC code as
// they code a camera's pictures.
QImage photo()
{
    QImage image(4000, 3000, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient sky(0, 0, 0, 3000);
    sky.setColorAt(0, QColor(90, 140, 210));
    sky.setColorAt(1, QColor(200, 170, 120));
    painter.fillRect(image.rect(), sky);
    QRandomGenerator random(7);
    for (int i = 0; i < 400; ++i) {
        painter.setBrush(QColor::fromHsv(random.bounded(360), 80 + random.bounded(120), 80 + random.bounded(150)));
        painter.setPen(Qt::NoPen);
        painter.drawEllipse(QPoint(random.bounded(4000), random.bounded(3000)), 20 + random.bounded(200),
                            20 + random.bounded(200));
    }
    painter.end();
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const int n = random.bounded(9) - 4;
            line[x] = qRgb(qBound(0, qRed(line[x]) + n, 255), qBound(0, qGreen(line[x]) + n, 255),
                           qBound(0, qBlue(line[x]) + n, 255));
        }
    }
    return image;
}

QString photoFile(const char* format)
{
    static QTemporaryDir dir;
    static const QImage picture = photo();
    const QString path = dir.filePath(QStringLiteral("photo.") + QLatin1String(format));
    if (QFile::exists(path)) {
        return path;
    }
    if (qstrcmp(format, "heic") == 0) {
        QFile out(path);
        out.open(QIODevice::WriteOnly);
        if (!KestrunePlatform::HeifCodec::encode(picture, 90, [&](const char* data, std::size_t size) {
                return out.write(data, qint64(size)) == qint64(size);
            })) {
            return {};
        }
    } else if (!picture.save(path, "JPEG", 90)) {
        return {};
    }
    return path;
}

// What went wrong with an open that should have given the whole photo: the refusal's kind and
// sentence, or the size it came back at.
std::string refusalText(const DecodingProcess::Answer& image)
{
    if (image) {
        return QStringLiteral("the photo decoded at %1 by %2").arg(image->width()).arg(image->height()).toStdString();
    }
    return QStringLiteral("the photo did not decode (kind %1): %2")
        .arg(static_cast<int>(image.error().kind))
        .arg(image.error().reason)
        .toStdString();
}

// `settled`: before each open the process started ahead has had time to load its libraries, as
// when the user opens one file after another; otherwise opens follow each other at once and each
// also waits for its process to finish starting.
void openPhoto(benchmark::State& state, const char* format, bool throughProcess, bool settled = false)
{
    const QString path = photoFile(format);
    if (path.isEmpty()) {
        state.SkipWithError("the photo could not be written");
        return;
    }
    // The processor time the decoding processes used (counted once they are collected), over
    // that of this process, per open: where the process's cost goes.
    rusage before{};
    ::getrusage(RUSAGE_CHILDREN, &before);
    for (auto _ : state) {
        if (settled) {
            state.PauseTiming();
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            state.ResumeTiming();
        }
        DecodingProcess process;
        const auto image = throughProcess ? process.decode(path) : ImageFileDecoder::decode(path);
        if (!image || image->size() != QSize(4000, 3000)) {
            state.SkipWithError(refusalText(image).c_str());
            return;
        }
        benchmark::DoNotOptimize(image->constBits());
    }
    rusage after{};
    ::getrusage(RUSAGE_CHILDREN, &after);
    const auto milliseconds = [](const timeval& t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3; };
    state.counters["decoder_cpu_ms"] = benchmark::Counter(
        milliseconds(after.ru_utime) + milliseconds(after.ru_stime) - milliseconds(before.ru_utime) - milliseconds(before.ru_stime),
        benchmark::Counter::kAvgIterations);
}

// On the clock: a decode through the process takes little of this process's processor time.
BENCHMARK_CAPTURE(openPhoto, jpeg_in_process, "jpg", false)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK_CAPTURE(openPhoto, jpeg_through_process, "jpg", true)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK_CAPTURE(openPhoto, jpeg_through_settled_process, "jpg", true, true)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK_CAPTURE(openPhoto, heic_in_process, "heic", false)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK_CAPTURE(openPhoto, heic_through_process, "heic", true)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK_CAPTURE(openPhoto, heic_through_settled_process, "heic", true, true)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

// A line of a /proc/<pid>/status in kB.
qint64 statusKilobytes(const QString& process, const QByteArray& key)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(process));
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(key + ':')) {
            return line.sliced(key.size() + 1).trimmed().split(' ').constFirst().toLongLong();
        }
    }
    return -1;
}

// The clipboard's vector pictures with a page of a million points (15625 x 15625 pixels,
// 976,562,500 bytes), and a 10000-point SVG file (20000 x 20000, 1.6 GB), drawn through the
// decoding process: the peak both processes add over the image's bytes (the decoding process's
// high-water mark, which holds the shared pixels, and this process's growth; the pixels are
// mapped here but not yet touched). Target: at most 300 MB.
void drawLargePicture(benchmark::State& state, const char* type, const char* file)
{
    QByteArray bytes;
    if (qstrcmp(file, "10000-point.svg") == 0) {
        bytes = R"(<svg xmlns="http://www.w3.org/2000/svg" width="10000" height="10000">)"
                R"(<rect width="10000" height="10000" fill="#0E6E7B"/></svg>)";
    } else {
        QFile in(qEnvironmentVariable("KESTRUNE_SOURCE_DIR", QStringLiteral(KESTRUNE_SOURCE_DIR))
                 + QStringLiteral("/tests/fuzz/corpus/vector_picture/") + QLatin1String(file));
        if (!in.open(QIODevice::ReadOnly)) {
            state.SkipWithError("the picture is missing");
            return;
        }
        bytes = in.readAll();
    }
    double overImageMB = 0;
    for (auto _ : state) {
        std::ofstream("/proc/self/clear_refs") << "5";
        const qint64 before = statusKilobytes(QStringLiteral("self"), "VmRSS");
        DecodingProcess process;
        const auto image = process.decodeBytes(bytes, QLatin1String(type));
        const qint64 child = statusKilobytes(QString::number(process.processIdForTesting()), "VmHWM");
        const qint64 self = statusKilobytes(QStringLiteral("self"), "VmHWM") - before;
        if (!image || child < 0) {
            state.SkipWithError("the picture was not drawn");
            return;
        }
        overImageMB = (double(child + self) * 1024 - double(image->sizeInBytes())) / 1e6;
        state.counters["image_MB"] = double(image->sizeInBytes()) / 1e6;
    }
    state.counters["peak_over_image_MB"] = overImageMB;
}
BENCHMARK_CAPTURE(drawLargePicture, svg_million_points, "image/svg+xml", "repro-million-point-page.svg")
    ->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(drawLargePicture, pdf_million_points, "application/pdf", "repro-million-point-page.pdf")
    ->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(drawLargePicture, svg_10000_points, "image/svg+xml", "10000-point.svg")
    ->Unit(benchmark::kMillisecond)->Iterations(1);

// The private memory (what the data limit counts) of the decoding process at the largest image of
// each kind that needs a copy of its own beside the shared pixels, and of small PDFs that ask
// poppler for gigabytes, read from /proc while the decode runs. Target: each opened image within
// its allowance, reported here for the decoded image's bytes (a HEIC header states more, so its
// real allowance is larger), and each of the small PDFs under the base.
QByteArray memoryInput(const QString& name)
{
    const QString source = qEnvironmentVariable("KESTRUNE_SOURCE_DIR", QStringLiteral(KESTRUNE_SOURCE_DIR));
    const auto encoded = [](QSize size, const char* format) {
        QImage image(size, QImage::Format_RGB32);
        image.fill(QColor(14, 110, 123));
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, format, 50);
        return bytes;
    };
    if (name == u"turned-16000.jpg" || name == u"turned-19999.jpg") {
        const int side = name.section(u'-', 1).section(u'.', 0, 0).toInt();
        return KestruneTest::jpegWithOrientation(QSize(side, side), 6);
    }
    if (name == u"16383.webp") {
        return encoded(QSize(16383, 16383), "WEBP");
    }
    if (name == u"6000.heic") {
        QImage image(6000, 6000, QImage::Format_RGBA8888);
        image.fill(QColor(14, 110, 123));
        QByteArray bytes;
        KestrunePlatform::HeifCodec::encode(image, 50, [&](const char* data, std::size_t size) {
            bytes.append(data, qsizetype(size));
            return true;
        });
        return bytes;
    }
    const QString folder = name.startsWith(u"repro") ? QStringLiteral("/tests/fuzz/corpus/vector_picture/")
                                                     : QStringLiteral("/tests/app/delivery/images/");
    QFile in(source + folder + name);
    return in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray();
}

// The largest private memory (VmData) of this process's children: the decoding process at work
// and the one started ahead, which holds little.
qint64 childrenPrivateKilobytes()
{
    qint64 largest = 0;
    const QByteArray self = QByteArray::number(::getpid());
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile status(QStringLiteral("/proc/%1/status").arg(entry));
        if (status.open(QIODevice::ReadOnly) && status.readAll().contains("\nPPid:\t" + self + '\n')) {
            largest = std::max(largest, statusKilobytes(entry, "VmData"));
        }
    }
    return largest;
}

void decoderPrivateMemory(benchmark::State& state, const char* name, const char* type)
{
    const QByteArray bytes = memoryInput(QLatin1String(name));
    if (bytes.isEmpty()) {
        state.SkipWithError("the input could not be made");
        return;
    }
    for (auto _ : state) {
        DecodingProcess process;
        std::atomic<bool> done = false;
        qint64 privatePeak = 0;
        std::thread watcher([&] {
            while (!done) {
                privatePeak = std::max(privatePeak, childrenPrivateKilobytes());
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        const auto image = process.decodeBytes(bytes, QLatin1String(type));
        done = true;
        watcher.join();
        state.counters["opened"] = image ? 1 : 0;
        state.counters["private_peak_MB"] = double(privatePeak) * 1024 / 1e6;
        state.counters["allowance_MB"] =
            double(DecodingProtocol::memoryAllowance(DecodingProtocol::memoryCeiling, image ? image->sizeInBytes() : 0)) / 1e6;
    }
}
BENCHMARK_CAPTURE(decoderPrivateMemory, jpeg_turned_16000, "turned-16000.jpg", "")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(decoderPrivateMemory, jpeg_turned_19999, "turned-19999.jpg", "")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(decoderPrivateMemory, webp_16383, "16383.webp", "")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(decoderPrivateMemory, heic_6000, "6000.heic", "")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(decoderPrivateMemory, pdf_10000_points, "repro-ten-thousand-point-page.pdf", "application/pdf")
    ->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(decoderPrivateMemory, pdf_jbig2_page_of_100000, "jbig2-page-of-100000-by-171000.pdf", "application/pdf")
    ->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(decoderPrivateMemory, pdf_4gb_of_saves, "four-gigabytes-of-saves-in-a-small-page.pdf", "application/pdf")
    ->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    ImageFileDecoder::applyAllocationLimit();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
