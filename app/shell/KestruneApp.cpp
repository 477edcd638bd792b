#include "app/shell/KestruneApp.h"

#include "app/capture/CaptureFailure.h"
#include "app/capture/CaptureSessionStore.h"
#include "app/common/FolderLook.h"
#include "app/common/HeapPolicy.h"
#include "app/delivery/IntelligenceScanQueue.h"
#include "app/delivery/WritesInFlight.h"
#include "app/shell/AppDelegate.h"
#include "app/shell/HotkeyCenter.h"
#include "app/shell/ShellSeams.h"
#include "app/shell/SingleInstance.h"
#include "app/shell/StatusPopoverController.h"
#include "app/shell/TerminationSignals.h"
#include "app/shell/SubsystemWiring.h"
#include "platform/files/FolderAnswer.h"
#include "platform/log/SystemLog.h"
#include "platform/x11/DisplayProbe.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QFontDatabase>
#include <QSessionManager>
#include <QThread>
#include <QThreadPool>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <system_error>
#include <thread>

namespace Kestrune::KestruneApp {

namespace {

// How long work still running on the thread pool when the event loop has ended is waited for.
constexpr std::chrono::seconds backgroundWorkLimit{3};
// How long a second start waits for an instance that is quitting.
constexpr std::chrono::seconds quittingInstanceWait{15};
// How long the main thread may go without a turn of its event loop once asked to end, before the
// process ends without it; and how long writes under way in folders that answer are waited for then.
constexpr std::chrono::seconds unansweredEndLimit{3};
constexpr std::chrono::milliseconds writesAtAnUnansweredEnd{1500};
// How long a folder of a write under way may take to say that it answers, then.
constexpr std::chrono::milliseconds writeFolderAnswer{200};

void nameTheApplication()
{
    QCoreApplication::setApplicationName(QStringLiteral("Kestrune"));
    QCoreApplication::setOrganizationName(QStringLiteral("Kestrune"));
    QCoreApplication::setApplicationVersion(QStringLiteral(KESTRUNE_VERSION));
}

// Answers --help and --version, and refuses what it does not know, as command-line programs do:
// before anything looks for a display or another instance. The exit status when the process is
// to end here; none when it is to start.
std::optional<int> answerCommandLine(int argc, char** argv)
{
    if (argc <= 1) {
        return std::nullopt;
    }
    QCoreApplication console(argc, argv);
    nameTheApplication();
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Screenshots and screen recordings from the system tray."));
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    // Only --help: Qt's own --help-all would promise the toolkit's options, which pass through
    // unlisted below.
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Displays help on commandline options."));
    parser.addOption(help);
    const QCommandLineOption version = parser.addVersionOption();
    // The toolkit's own options pass through to it (a session manager restarts us with
    // "-session"); they are not offered in the help.
    for (const char* name : {"platform", "platformpluginpath", "platformtheme", "plugin", "qwindowgeometry",
                             "qwindowicon", "qwindowtitle", "qmljsdebugger", "session", "display", "geometry", "name",
                             "title", "visual", "style", "stylesheet"}) {
        QCommandLineOption passed(QString::fromLatin1(name), QString(), QStringLiteral("value"));
        passed.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(passed);
    }
    for (const char* name : {"reverse", "widgetcount", "sync", "nograb", "dograb"}) {
        QCommandLineOption passed(QString::fromLatin1(name));
        passed.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(passed);
    }
    const bool understood = parser.parse(QCoreApplication::arguments());
    if (parser.isSet(help)) {
        std::fputs(parser.helpText().toLocal8Bit().constData(), stdout);
        return 0;
    }
    if (parser.isSet(version)) {
        std::printf("%s %s\n", qPrintable(QCoreApplication::applicationName()),
                    qPrintable(QCoreApplication::applicationVersion()));
        return 0;
    }
    if (!understood || !parser.positionalArguments().isEmpty()) {
        const QString problem = understood ? QStringLiteral("Unexpected argument '%1'.").arg(parser.positionalArguments().constFirst())
                                           : parser.errorText();
        std::fprintf(stderr, "kestrune: %s\nTry 'kestrune --help' for more information.\n",
                     problem.toLocal8Bit().constData());
        return 2;
    }
    return std::nullopt;
}

// An instance that holds the lock but no longer takes requests is quitting: this start waits for
// it to end and then runs in its place. False when it did not end within the wait.
bool claimOnceQuit(const QString& display)
{
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < std::chrono::milliseconds(quittingInstanceWait).count()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (SingleInstance::claim(display) != SingleInstance::Claim::alreadyRunning) {
            return true;
        }
    }
    return false;
}

// Queued work for the application (the last step of a capture's delivery, say) is done while the
// application is whole: left queued, it would be destroyed with the application, and a future's
// promise destroyed there reports to its own continuations while the queue is locked for the
// cleanup, which never returns. A few rounds, as handling one may queue another.
void runQueuedWork()
{
    for (int round = 0; round < 8; ++round) {
        TerminationSignals::beat();
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    }
}

// A thread left inside a file system whose server stopped after taking its request holds the
// process past its exit, with every descriptor open, until that server answers: no signal ends
// the wait. So a process leaving work behind first lets go of its instance lock and closes its
// sockets (the display's connections, with their windows and grabs, the session bus, the sound
// server, the instance's listener), and a new start runs meanwhile. Regular files stay open: a
// close can wait on the same server.
void letGoBeforeExit()
{
    SingleInstance::release();
    DIR* listing = ::opendir("/proc/self/fd");
    if (listing == nullptr) {
        return;
    }
    std::vector<int> sockets;
    while (const dirent* entry = ::readdir(listing)) {
        char* end = nullptr;
        const long descriptor = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || descriptor == ::dirfd(listing)) {
            continue;
        }
        char target[32] = {};
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
        if (length > 0 && std::string_view(target, std::size_t(length)).starts_with("socket:")) {
            sockets.push_back(int(descriptor));
        }
    }
    ::closedir(listing);
    for (const int descriptor : sockets) {
        ::close(descriptor);
    }
}

// On the thread watching the main thread, when that has not answered a request to end: writes under
// way (the pool's threads finish them without the main thread) are waited for a while where their
// folders answer; what is still unfinished then is said, with where.
void waitForWritesWhoseFoldersAnswer()
{
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        bool answering = false;
        const std::vector<WritesInFlight::Entry> writes = WritesInFlight::current();
        for (const WritesInFlight::Entry& entry : writes) {
            answering = answering || entry.folder.isEmpty()
                || KestrunePlatform::FolderAnswer::answersWithin(entry.folder, writeFolderAnswer);
        }
        if (!answering || waited.elapsed() >= writesAtAnUnansweredEnd.count()) {
            for (const WritesInFlight::Entry& entry : writes) {
                KestrunePlatform::SystemLog::write(
                    QStringLiteral("Kestrune: ending with the %1 being saved in %2 unfinished; what reached it is "
                                   "there under a hidden .kestrune- name")
                        .arg(entry.what, entry.folder));
            }
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Ends the process from a thread other than the main one, which is held where nothing of ours can
// reach it: says why, waits for the writes whose folders answer, lets go of the display, the keys
// and the instance lock, and ends.
[[noreturn]] void endWithoutTheMainThread(const QString& why, int status)
{
    KestrunePlatform::SystemLog::write(why);
    waitForWritesWhoseFoldersAnswer();
    std::fflush(nullptr);
    letGoBeforeExit();
    std::_Exit(status);
}

// How a wait for the thread pool's work ended.
enum class PoolWait { done, onlyStuckLeft, timedOut };

// The shared pool's threads still running work: those it counts as active, and those inside a
// write's folder, which gave their place in the pool back.
int poolThreadsRunning()
{
    return QThreadPool::globalInstance()->activeThreadCount() + WritesInFlight::poolThreadsInFolders();
}

// Waits up to `limit` for the pool's threads to end. A thread inside a folder that does not answer
// cannot end, so the wait stops as soon as those are all that is left.
PoolWait waitForThePool(std::chrono::milliseconds limit, const std::function<bool()>& onlyStuckLeft)
{
    QElapsedTimer waited;
    waited.start();
    const int interval = int(AppDelegate::quitPollInterval.count());
    for (;;) {
        TerminationSignals::beat();
        if (QThreadPool::globalInstance()->waitForDone(interval)) {
            if (WritesInFlight::poolThreadsInFolders() == 0) {
                return PoolWait::done;
            }
            QThread::msleep(interval);
        }
        if (onlyStuckLeft()) {
            return PoolWait::onlyStuckLeft;
        }
        if (waited.elapsed() >= limit.count()) {
            return PoolWait::timedOut;
        }
    }
}

} // namespace

void registerBundledFonts()
{
    static bool registered = false;
    if (registered) {
        return;
    }
    registered = true;
    const QFileInfoList fonts =
        QDir(QStringLiteral(":/Fonts")).entryInfoList({QStringLiteral("*.ttf")}, QDir::Files, QDir::Name);
    if (fonts.isEmpty()) {
        KestrunePlatform::SystemLog::write(QStringLiteral("Kestrune: no bundled fonts found in Fonts/"));
        return;
    }
    for (const QFileInfo& font : fonts) {
        // Application fonts belong to this process only. Qt gives no reason for a refusal.
        if (QFontDatabase::addApplicationFont(font.filePath()) < 0) {
            KestrunePlatform::SystemLog::write(QStringLiteral("Kestrune: font registration failed for %1: %2")
                                                   .arg(font.fileName(), QStringLiteral("unknown error")));
        }
    }
}

int run(int argc, char** argv)
{
    if (const auto status = answerCommandLine(argc, argv)) {
        return *status;
    }
    // Screens, hot keys and windows are reached through X11, so the X11 platform plugin is the
    // only one that can serve; without a display, say so in one sentence instead of letting Qt
    // abort with a plugin dump.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        if (const auto problem = KestrunePlatform::DisplayProbe::x11Unavailable()) {
            std::fprintf(stderr, "%s\n", problem->toUtf8().constData());
            return 1;
        }
        qputenv("QT_QPA_PLATFORM", "xcb");
    }
    // A second instance would add a second tray icon, fail every hot-key grab and write the same
    // history as the first. Started again from the desktop's menu, where nobody reads the
    // terminal, it has the running instance show its card instead.
    const QString display = qEnvironmentVariable("DISPLAY");
    if (SingleInstance::claim(display) == SingleInstance::Claim::alreadyRunning) {
        if (SingleInstance::askToShowCard(display) || !claimOnceQuit(display)) {
            std::fprintf(stderr, "Kestrune is already running on this display.\n");
            return 0;
        }
    }

    HeapPolicy::keepHeapSmall();
    QApplication application(argc, argv);
    nameTheApplication();
    // The installed desktop entry's name: window managers and the tray group the windows and the
    // tray icon with the entry (its name and icon) through it.
    QGuiApplication::setDesktopFileName(QStringLiteral(KESTRUNE_APP_ID));
    // A tray application: closing its last window (the settings, an editor) does not end it.
    QApplication::setQuitOnLastWindowClosed(false);
    // Captures' content scans run through the one background queue.
    CaptureSessionStore::shared().setScanSubmitter(&CaptureDelivery::IntelligenceScanQueue::submit);
    CaptureDelivery::IntelligenceScanQueue::shared().setScansAtIdlePriority(true);
    // The font database exists only once the application object does.
    registerBundledFonts();
    if (const auto& icon = appIcon()) {
        QApplication::setWindowIcon(*icon);
    } else {
        KestrunePlatform::SystemLog::write(
            QStringLiteral("Kestrune: AppIcon resource not found; alerts keep the system icon"));
    }

    installSubsystemWiring();
    AppDelegate delegate;
    TerminationSignals terminationSignals;
    QObject::connect(&terminationSignals, &TerminationSignals::terminationRequested, &delegate,
                     [&delegate] { delegate.requestTermination(); });
    // A main thread held where no quit can reach it (inside a file system that does not answer, or
    // by work that never gives the loop a turn) does not keep the process: once it has not turned
    // its loop for a few seconds after the request, the process lets go of its windows, keys and
    // instance lock and ends, after the writes whose folders answer.
    terminationSignals.watchTheMainThread(unansweredEndLimit, [] {
        endWithoutTheMainThread(
            QStringLiteral("Kestrune: the interface has not answered for %1 s since the request to end; ending without it")
                .arg(unansweredEndLimit.count()),
            0);
    });
    QObject::connect(&application, &QGuiApplication::commitDataRequest, &delegate,
                     [&delegate](QSessionManager&) { delegate.requestTermination(); });
    delegate.applicationDidFinishLaunching();
    SingleInstance::CardRequests cardRequests(display, [&delegate] {
        if (StatusPopoverController* shell = delegate.shell(); shell != nullptr && !shell->isShown()) {
            shell->show();
        }
    });
    // A quit lets go of the desktop's keys and pointer before it waits for anything, and a second
    // start from then on waits for this one to end instead of asking it for its card.
    QObject::connect(&delegate, &AppDelegate::quitBegan, &delegate, [&cardRequests] {
        HotkeyCenter::shared().shutDown();
        shellSeams().overlay.endForQuit();
        cardRequests.stopListening();
    });
    const int status = QApplication::exec();
    // Also when the event loop ended without the quit (the session's end).
    HotkeyCenter::shared().shutDown();
    cardRequests.stopListening();
    // The scan worker outlives the event loop otherwise, and a scan ending during the process's
    // own teardown would reach objects already destroyed. A cancelled scan ends within a word of
    // text or a tile; one still inside a step it cannot leave (loading a model on a busy machine)
    // is not waited for past a second: every file is complete on disk once the event loop has
    // ended, so the process ends there without tearing down what the scan still uses.
    if (!CaptureDelivery::IntelligenceScanQueue::shared().shutdown(1000)) {
        KestrunePlatform::SystemLog::write(u"intelligence", QStringLiteral("left the running scan to end with the process"));
        std::fflush(nullptr);
        letGoBeforeExit();
        std::_Exit(status);
    }
    // The application object waits, without a bound, for whatever still runs on the thread pool
    // (a recording being saved, a capture or the history being written, the start-up sweep).
    // Every wait the quit owed is over by now: what is left gets a short while more, and a thread
    // stuck in a file system that never answers is then left to end with the process (a recording
    // given up so has said where its movie stays). What the workers queue for the main thread runs
    // in between, and may start more work (a capture taken just as the quit came).
    const auto leaveTheRest = [status] {
        KestrunePlatform::SystemLog::write(QStringLiteral("Kestrune: left %1 background task(s) to end with the process")
                                               .arg(poolThreadsRunning()));
        std::fflush(nullptr);
        letGoBeforeExit();
        std::_Exit(status);
    };
    // A thread the quit gave up on, whose write's folder still does not answer, is not waited for:
    // once it is all that runs, the process ends.
    const auto onlyStuckLeft = [&delegate] {
        const int running = poolThreadsRunning();
        return running > 0 && running <= delegate.poolThreadsInSilentFolders();
    };
    runQueuedWork();
    for (int round = 0; poolThreadsRunning() > 0; ++round) {
        const PoolWait wait = round < 3 ? waitForThePool(backgroundWorkLimit, onlyStuckLeft) : PoolWait::timedOut;
        if (wait == PoolWait::timedOut) {
            leaveTheRest();
        }
        runQueuedWork();
        // What ended meanwhile may have started more; otherwise only the stuck are left.
        if (wait == PoolWait::onlyStuckLeft && onlyStuckLeft()) {
            leaveTheRest();
        }
    }
    // A look into a folder that has not answered (Settings', the Export's) holds nothing of the
    // user's; it is not waited for, and it would otherwise hold the process past its exit.
    if (FolderLook::running() > 0) {
        KestrunePlatform::SystemLog::write(
            QStringLiteral("Kestrune: left %1 look(s) into folders that have not answered").arg(FolderLook::running()));
        std::fflush(nullptr);
        letGoBeforeExit();
        std::_Exit(status);
    }
    terminationSignals.stopWatching();
    // The teardown below joins threads of Qt's own (a file dialog's look into a folder, say), which
    // a folder that does not answer holds for ever: past a few seconds, the process ends without it.
    try {
        std::thread([status] {
            std::this_thread::sleep_for(unansweredEndLimit);
            endWithoutTheMainThread(
                QStringLiteral("Kestrune: the teardown has not ended within %1 s; ending without it").arg(unansweredEndLimit.count()),
                status);
        }).detach();
    } catch (const std::system_error&) {
        // Without the thread the teardown runs unwatched, as it always may.
    }
    return status;
}

} // namespace Kestrune::KestruneApp
