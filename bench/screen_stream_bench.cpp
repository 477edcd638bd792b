// The screen stream at full size, as users get it: one 1920x1080 display that moves all the time
// filmed at 60 frames a second for 10 s through the real stream, sink and movie writer, under the
// application's own heap policy, then the same screen filmed by ffmpeg's x11grab with the same
// encoder settings on the same processors. Prints, for each, the frames filed per second (counted
// in the movie by ffprobe), the processor seconds the process used, and its minor page faults.
//
// Runs on two processors: those given with taskset (taskset -c 0,1 ...), or the first two the
// process may use. The moving picture is drawn by a child process on the other processors, as an
// application on the screen would be. Needs an X display:
//   tests/support/x11-run STATE taskset -c 0,1 build/bench/screen_stream_bench [seconds] [movie to keep]
#include "app/capture/CapturableDisplay.h"
#include "app/common/HeapPolicy.h"
#include "app/recording/RecordingPlan.h"
#include "app/recording/RecordingSink.h"
#include "app/recording/X11RecordingStream.h"
#include "kit/media/VideoFileWriter.h"
#include "platform/x11/X11ScreenServer.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLinearGradient>
#include <QMap>
#include <QPainter>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QWidget>

#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

// Films one moving screen twice, first through the stream, sink and writer inside this process and
// then through a spawned ffmpeg, and compares what each cost. The same executable plays two roles:
// main starts it again with --animate to draw the picture, and waits for its first output before
// filming. The processor mask is inherited by threads and child processes, so it is narrowed
// before Qt starts and the animator sets its own. The picture keeps moving until both films are
// made.
extern char** environ;

namespace {

// CPU seconds per thread name, from /proc.
QMap<QString, double> threadCpu()
{
    QMap<QString, double> cpu;
    const double tick = double(sysconf(_SC_CLK_TCK));
    for (const QString& task : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(task));
        QFile stat(QStringLiteral("/proc/self/task/%1/stat").arg(task));
        // A thread can end between the listing and these opens, so one whose files are gone is
        // passed over.
        if (!comm.open(QIODevice::ReadOnly) || !stat.open(QIODevice::ReadOnly)) {
            continue;
        }
        const QString name = QString::fromUtf8(comm.readAll()).trimmed();
        const QByteArray line = stat.readAll();
        // The thread name sits in parentheses and may itself hold spaces or parentheses, so
        // splitting starts after the last ')' and the space behind it. That makes fields[0] the
        // state, the third field of the stat line, and puts the 14th and 15th, utime and stime, at
        // 11 and 12.
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 12) {
            // Threads that share a name are added together. The kernel counts in clock ticks: at
            // 100 ticks a second, 150 ticks are 1.5 s.
            cpu[name] += (fields[11].toDouble() + fields[12].toDouble()) / tick; // utime, stime
        }
    }
    return cpu;
}

// Holds either running totals since the process began, from selfUsage, or the whole life of a
// finished child, from runMeasured. Totals of the first kind mean something only as a difference
// between two readings.
struct Usage {
    double cpuSeconds = 0;
    long minorFaults = 0;
};

// Adds user and system time over all threads of this process, including those that have ended.
// Child processes are not counted, so the animator, ffprobe and ffmpeg stay out of kestrune's
// figures.
Usage selfUsage()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return {double(usage.ru_utime.tv_sec) + double(usage.ru_utime.tv_usec) / 1e6 + double(usage.ru_stime.tv_sec)
                + double(usage.ru_stime.tv_usec) / 1e6,
            usage.ru_minflt};
}

// The processors this process may use.
std::vector<int> allowedCpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof(set), &set);
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) {
            cpus.push_back(cpu);
        }
    }
    return cpus;
}

// Binds the calling thread, which is what pid 0 means here. Threads and processes created
// afterwards inherit the mask, but threads already running keep theirs, so call this before Qt or
// the stream starts any.
void useCpus(const std::vector<int>& cpus)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const int cpu : cpus) {
        CPU_SET(cpu, &set);
    }
    sched_setaffinity(0, sizeof(set), &set);
}

// A whole screen that changes every frame: a gradient that turns and stripes that slide.
class MovingPicture final : public QWidget {
public:
    MovingPicture()
    {
        // Bypassing the window manager keeps it from moving, resizing or decorating the window, so
        // the picture covers exactly the geometry it was given.
        setWindowFlags(Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint);
        connect(&m_timer, &QTimer::timeout, this, [this] { update(); });
        // 16 ms is about 62 updates a second, slightly more than the 60 frames a second being
        // filmed.
        m_timer.start(16);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        // Counts paints and not timer ticks, because Qt may merge several update() calls into one
        // paint.
        const int t = m_frame++;
        QLinearGradient gradient(0, 0, width(), height());
        gradient.setColorAt(0, QColor::fromHsv(t % 360, 200, 230));
        gradient.setColorAt(1, QColor::fromHsv((t + 180) % 360, 200, 90));
        painter.fillRect(rect(), gradient);
        // The remainder takes the sign of the negated product, so the start lies between -159 and
        // 0 and the left edge is always covered. At t = 22 it is -154 and at t = 23 it is -1; as
        // stripes repeat every 80 pixels, that still looks like a step of 7 to the left.
        for (int x = -(t * 7) % 160; x < width(); x += 80) {
            painter.fillRect(x, 0, 24, height(), QColor(255, 255, 255, 90));
        }
        painter.setPen(Qt::black);
        painter.setFont(QFont(QStringLiteral("Sans"), 64));
        painter.drawText(rect(), Qt::AlignCenter, QString::number(t));
        // Reported at the second paint, when the first has already been carried out. The flush is
        // needed because stdout is a pipe here and would otherwise hold the line back from the
        // waiting parent.
        if (t == 1) {
            std::printf("ready\n");
            std::fflush(stdout);
        }
    }

private:
    QTimer m_timer;
    int m_frame = 0;
};

int animate(int argc, char** argv)
{
    // argv: --animate x y width height cpu...
    std::vector<int> cpus;
    for (int i = 6; i < argc; ++i) {
        cpus.push_back(std::atoi(argv[i]));
    }
    // With no processor left over, the list is empty and the mask inherited from the parent stays,
    // since the kernel refuses an empty one.
    if (!cpus.empty()) {
        useCpus(cpus);
    }
    QApplication app(argc, argv);
    MovingPicture picture;
    picture.setGeometry(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]));
    picture.show();
    return app.exec();
}

// Has ffprobe read the whole video stream and count its frames. Output that is empty or not a
// number, as when ffprobe cannot start, gives 0.
qint64 framesIn(const QString& movie)
{
    QProcess probe;
    probe.start(QStringLiteral("ffprobe"), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-count_frames"),
                                            QStringLiteral("-select_streams"), QStringLiteral("v:0"), QStringLiteral("-show_entries"),
                                            QStringLiteral("stream=nb_read_frames"), QStringLiteral("-of"),
                                            QStringLiteral("csv=p=0"), movie});
    probe.waitForFinished(-1);
    return probe.readAllStandardOutput().trimmed().toLongLong();
}

// Runs a program to its end on this process's processors: its processor seconds and minor faults.
std::optional<Usage> runMeasured(const QStringList& arguments)
{
    std::vector<QByteArray> bytes;
    for (const QString& argument : arguments) {
        bytes.push_back(argument.toLocal8Bit());
    }
    // These pointers lead into the byte arrays above, so they are gathered once that vector is
    // complete, and it must stay unchanged until the spawn. The list ends with a null pointer, as
    // exec requires.
    std::vector<char*> argv;
    for (QByteArray& b : bytes) {
        argv.push_back(b.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        return std::nullopt;
    }
    int status = 0;
    rusage usage{};
    // wait4 reports the usage of this one child, whereas RUSAGE_CHILDREN would mix in other
    // children already waited for. A signal or a nonzero exit code counts as failure.
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return std::nullopt;
    }
    return Usage{double(usage.ru_utime.tv_sec) + double(usage.ru_utime.tv_usec) / 1e6 + double(usage.ru_stime.tv_sec)
                     + double(usage.ru_stime.tv_usec) / 1e6,
                 usage.ru_minflt};
}

} // namespace

int main(int argc, char** argv)
{
    // The animator role is settled before anything else, so the child skips the heap policy and
    // the narrowing to two processors. It gets the xcb platform setting through the environment it
    // inherits.
    if (argc > 5 && qstrcmp(argv[1], "--animate") == 0) {
        return animate(argc, argv);
    }
    // As kestrune's start does, before any thread starts.
    Kestrune::HeapPolicy::keepHeapSmall();
    std::vector<int> cpus = allowedCpus();
    if (cpus.size() > 2) {
        cpus.resize(2);
        useCpus(cpus);
    }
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

    // The moving picture, on the processors this benchmark does not measure.
    QProcess animator;
    QStringList animatorArguments{QStringLiteral("--animate"), QString::number(monitor.frame.x()),
                                  QString::number(monitor.frame.y()), QString::number(monitor.frame.width()),
                                  QString::number(monitor.frame.height())};
    // Hands the child each online processor number that is not among the measured ones.
    for (int cpu = 0; cpu < int(sysconf(_SC_NPROCESSORS_ONLN)); ++cpu) {
        if (std::find(cpus.begin(), cpus.end(), cpu) == cpus.end()) {
            animatorArguments << QString::number(cpu);
        }
    }
    animator.start(QCoreApplication::applicationFilePath(), animatorArguments);
    if (!animator.waitForReadyRead(30000)) {
        std::fprintf(stderr, "the moving picture did not start\n");
        return 1;
    }
    QThread::msleep(500);

    auto writer = KestruneKit::VideoFileWriter::create(moviePath, plan->pixelWidth, plan->pixelHeight, 60,
                                                       KestruneKit::RecordingColorSpace::sRGB, {});
    auto stream = Kestrune::X11RecordingStream::make(*plan, displays, 60, false);
    if (!writer || !stream) {
        std::fprintf(stderr, "the stream or the writer could not be made\n");
        return 1;
    }
    // Ownership passes to a shared pointer because the sink needs the writer while filming, and
    // main needs it afterwards for the counts and to finish the movie.
    const std::shared_ptr<KestruneKit::VideoFileWriter> sharedWriter(std::move(*writer));
    auto sink = std::make_shared<Kestrune::RecordingSink>(sharedWriter);

    const QMap<QString, double> before = threadCpu();
    const Usage usageBefore = selfUsage();
    QElapsedTimer timer;
    timer.start();
    if (!(*stream)->start(sink)) {
        return 1;
    }
    while (timer.elapsed() < qint64(seconds * 1000)) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(20);
    }
    // Read before the stream stops: a thread that has ended no longer has an entry under
    // /proc/self/task, and its time would be missing from the table.
    const QMap<QString, double> during = threadCpu();
    const auto stop = (*stream)->stop();
    const double elapsed = double(timer.elapsed()) / 1000;
    const auto statistics = (*stream)->statistics();
    const qint64 appended = sharedWriter->appendedCount();
    const qint64 writerDropped = sharedWriter->droppedCount();
    const auto finished = sharedWriter->finish(*stop);
    // Taken after finish, so the work of completing the movie is charged to kestrune too.
    const Usage usageAfter = selfUsage();
    const qint64 ours = framesIn(moviePath);

    // ffmpeg's x11grab of the same screen, with the writer's encoder settings.
    const QString peerPath = folder.filePath(QStringLiteral("ffmpeg.mov"));
    const QString bitRate = QString::number(KestruneKit::VideoFileWriter::averageBitRate(plan->pixelWidth, plan->pixelHeight, 60));
    // The animator is still running, so ffmpeg films the same moving picture. It inherits this
    // process's processor mask, and its input is written as display+x,y, for example :0+0,0.
    const std::optional<Usage> peer = runMeasured(
        {QStringLiteral("ffmpeg"), QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y"), QStringLiteral("-f"),
         QStringLiteral("x11grab"), QStringLiteral("-framerate"), QStringLiteral("60"), QStringLiteral("-video_size"),
         QStringLiteral("%1x%2").arg(plan->pixelWidth).arg(plan->pixelHeight), QStringLiteral("-i"),
         QStringLiteral("%1+%2,%3").arg(qEnvironmentVariable("DISPLAY")).arg(monitor.frame.x()).arg(monitor.frame.y()),
         QStringLiteral("-t"), QString::number(seconds), QStringLiteral("-sws_flags"), QStringLiteral("neighbor"),
         QStringLiteral("-pix_fmt"), QStringLiteral("yuv420p"), QStringLiteral("-c:v"), QStringLiteral("libx264"),
         QStringLiteral("-preset"), QStringLiteral("ultrafast"), QStringLiteral("-profile:v"), QStringLiteral("high"),
         QStringLiteral("-x264-params"), QStringLiteral("scenecut=0:8x8dct=1"), QStringLiteral("-bf"), QStringLiteral("0"),
         QStringLiteral("-g"), QStringLiteral("60"), QStringLiteral("-b:v"), bitRate, QStringLiteral("-movflags"),
         QStringLiteral("+frag_keyframe+delay_moov+default_base_moof"), peerPath});
    const qint64 theirs = peer ? framesIn(peerPath) : 0;
    animator.kill();
    animator.waitForFinished();

    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    std::printf("filmed %dx%d at 60 fps for %.2f s on processors %d,%d; load average %.1f %.1f %.1f\n", plan->pixelWidth,
                plan->pixelHeight, elapsed, cpus.front(), cpus.back(), load[0], load[1], load[2]);
    std::printf("kestrune: grabbed %lld, delivered %lld, dropped %lld, late %lld, not grabbed %lld; writer took %lld, "
                "refused %lld; movie %s\n",
                qlonglong(statistics.grabbed), qlonglong(statistics.delivered), qlonglong(statistics.dropped),
                qlonglong(statistics.late), qlonglong(statistics.failed), qlonglong(appended), qlonglong(writerDropped),
                finished ? "finished" : "failed");
    std::printf("%-9s %8s %8s %12s %14s\n", "", "frames", "fps", "processor s", "minor faults");
    // The rate divides by the measured time, which includes stopping the stream: 600 frames over
    // 10.00 s print as 60.0. The ffmpeg row divides by the requested seconds.
    std::printf("%-9s %8lld %8.1f %12.2f %14ld\n", "kestrune", qlonglong(ours), double(ours) / elapsed,
                usageAfter.cpuSeconds - usageBefore.cpuSeconds, usageAfter.minorFaults - usageBefore.minorFaults);
    if (peer) {
        std::printf("%-9s %8lld %8.1f %12.2f %14ld\n", "ffmpeg", qlonglong(theirs), double(theirs) / seconds,
                    peer->cpuSeconds, peer->minorFaults);
    } else {
        std::printf("ffmpeg    failed\n");
    }
    for (auto it = during.begin(); it != during.end(); ++it) {
        // A thread that started after the first reading is absent from it and counts from 0. Using
        // 1.5 s over 10 s prints as 15.0 % of a core.
        const double used = it.value() - before.value(it.key());
        if (used > 0.01) {
            std::printf("  thread %-16s %6.1f %% of a core\n", qPrintable(it.key()), 100 * used / elapsed);
        }
    }
    // Succeeds only if the movie was finished and ffmpeg ran to a clean exit.
    return finished && peer ? 0 : 1;
}
