// The screen stream at full size: one 1920x1080 display filmed at 60 frames a second for 10 s
// through the sink into the movie writer, the process held to two cores. Prints the frames
// grabbed, delivered, dropped and written, and the CPU time of every thread by name (the capture
// thread is "kst.rec.grab"). Needs an X display: run it as
//   tests/support/x11-run STATE build/bench/screen_stream_bench [seconds] [movie to keep]
#include "app/capture/CapturableDisplay.h"
#include "app/recording/RecordingPlan.h"
#include "app/recording/RecordingSink.h"
#include "app/recording/X11RecordingStream.h"
#include "platform/x11/X11ScreenServer.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QTemporaryDir>
#include <QThread>

#include <sched.h>
#include <unistd.h>

#include <cstdio>

namespace {

// CPU seconds per thread name, from /proc.
QMap<QString, double> threadCpu()
{
    QMap<QString, double> cpu;
    const double tick = double(sysconf(_SC_CLK_TCK));
    for (const QString& task : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(task));
        QFile stat(QStringLiteral("/proc/self/task/%1/stat").arg(task));
        if (!comm.open(QIODevice::ReadOnly) || !stat.open(QIODevice::ReadOnly)) {
            continue;
        }
        const QString name = QString::fromUtf8(comm.readAll()).trimmed();
        const QByteArray line = stat.readAll();
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 12) {
            cpu[name] += (fields[11].toDouble() + fields[12].toDouble()) / tick; // utime, stime
        }
    }
    return cpu;
}

} // namespace

int main(int argc, char** argv)
{
    cpu_set_t cores;
    CPU_ZERO(&cores);
    CPU_SET(0, &cores);
    CPU_SET(1, &cores);
    sched_setaffinity(0, sizeof(cores), &cores);
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;

    const auto content = KestrunePlatform::X11ScreenServer::shared()->content();
    if (!content || content->displays.isEmpty()) {
        std::fprintf(stderr, "no X display to film\n");
        return 1;
    }
    const auto& monitor = content->displays.first();
    const QList<Kestrune::CapturableDisplay> displays{{0, monitor, QRectF(monitor.frame), 1.0, monitor.uuid}};
    const auto plan = Kestrune::RecordingPlan::forDisplay(0, QRectF(monitor.frame), 1.0);
    QTemporaryDir folder;
    const QString moviePath = argc > 2 ? QString::fromLocal8Bit(argv[2]) : folder.filePath(QStringLiteral("bench.mov"));
    if (!plan) {
        std::fprintf(stderr, "the display cannot be filmed\n");
        return 1;
    }
    auto writer = KestruneKit::VideoFileWriter::create(moviePath, plan->pixelWidth,
                                                       plan->pixelHeight, 60, KestruneKit::RecordingColorSpace::sRGB, {});
    auto stream = Kestrune::X11RecordingStream::make(*plan, displays, 60, false);
    if (!writer || !stream) {
        std::fprintf(stderr, "the stream or the writer could not be made\n");
        return 1;
    }
    const std::shared_ptr<KestruneKit::VideoFileWriter> sharedWriter(std::move(*writer));
    auto sink = std::make_shared<Kestrune::RecordingSink>(sharedWriter);

    const QMap<QString, double> before = threadCpu();
    QElapsedTimer timer;
    timer.start();
    if (!(*stream)->start(sink)) {
        return 1;
    }
    while (timer.elapsed() < qint64(seconds * 1000)) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(20);
    }
    const double captureCpu = (*stream)->captureThreadCpuSeconds();
    const QMap<QString, double> during = threadCpu();
    const auto stop = (*stream)->stop();
    const double elapsed = double(timer.elapsed()) / 1000;
    const auto statistics = (*stream)->statistics();
    const qint64 appended = sharedWriter->appendedCount();
    const qint64 writerDropped = sharedWriter->droppedCount();
    const auto finished = sharedWriter->finish(*stop);

    std::printf("filmed %dx%d for %.2f s on two cores\n", plan->pixelWidth, plan->pixelHeight, elapsed);
    std::printf("grabbed %lld, delivered %lld (%.1f fps), ring full %lld, late %lld, not grabbed %lld\n",
                qlonglong(statistics.grabbed), qlonglong(statistics.delivered), double(statistics.delivered) / elapsed,
                qlonglong(statistics.dropped), qlonglong(statistics.late), qlonglong(statistics.failed));
    std::printf("written %lld (%.1f fps), refused by the writer %lld, movie %s\n", qlonglong(appended),
                double(appended) / elapsed, qlonglong(writerDropped), finished ? "finished" : "failed");
    std::printf("capture thread: %.1f %% of a core\n", 100 * captureCpu / elapsed);
    for (auto it = during.begin(); it != during.end(); ++it) {
        const double used = it.value() - before.value(it.key());
        if (used > 0.01) {
            std::printf("  thread %-16s %6.1f %% of a core\n", qPrintable(it.key()), 100 * used / elapsed);
        }
    }
    return 0;
}
