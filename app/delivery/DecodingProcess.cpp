#include "app/delivery/DecodingProcess.h"

#include "app/delivery/Abandonable.h"
#include "app/delivery/DecoderEnvironment.h"
#include "platform/log/SystemLog.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <list>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace Kestrune {
namespace {

void log(const QString& message)
{
    KestrunePlatform::SystemLog::write(u"decode", message);
}

// The answer memory a process may be given over its life before it serves no further request.
constexpr qint64 answerMemoryOverLife = 256LL << 20;

struct Registry {
    std::mutex lock;
    bool stopping = false;
    std::vector<int> processes; // the pidfds of the processes now running
    std::vector<pid_t> ending;  // killed, not yet collected
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };
    std::list<Worker> workers;
    std::optional<QString> executable;
    std::optional<std::chrono::milliseconds> wallClock;
    std::optional<int> processorSeconds;
    std::optional<qint64> dataBytes;
    bool quitHooked = false;
};

// Never destroyed: a worker may still be registered when the process exits.
Registry& registry()
{
    static auto* shared = new Registry;
    return *shared;
}

QString executablePath()
{
    Registry& shared = registry();
    {
        const std::lock_guard guard(shared.lock);
        if (shared.executable) {
            return *shared.executable;
        }
    }
    // Installed and built beside the application; tests run from elsewhere find the built one.
    if (QCoreApplication::instance()) {
        const QString beside = QCoreApplication::applicationDirPath() + QStringLiteral("/kestrune-decoder");
        if (QFileInfo(beside).isExecutable()) {
            return beside;
        }
    }
#ifdef KESTRUNE_DECODER_BUILD_PATH
    return QStringLiteral(KESTRUNE_DECODER_BUILD_PATH);
#else
    return {};
#endif
}

// Collects the killed processes that have ended; with `waitUpTo`, waits that long for the others.
// Never longer: a process killed while the kernel waits on a file system's server for it may not
// end until that server answers, and the quit must not wait with it.
void collectEnded(std::chrono::milliseconds waitUpTo = std::chrono::milliseconds(0))
{
    Registry& shared = registry();
    std::vector<pid_t> ending;
    {
        const std::lock_guard guard(shared.lock);
        ending.swap(shared.ending);
    }
    const auto giveUpAt = std::chrono::steady_clock::now() + waitUpTo;
    for (;;) {
        std::erase_if(ending, [](pid_t pid) {
            pid_t got = -1;
            do {
                got = ::waitpid(pid, nullptr, WNOHANG);
            } while (got < 0 && errno == EINTR);
            return got != 0;
        });
        if (ending.empty() || std::chrono::steady_clock::now() >= giveUpAt) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::lock_guard guard(shared.lock);
    shared.ending.insert(shared.ending.end(), ending.begin(), ending.end());
}

std::chrono::milliseconds currentWallClock()
{
    const std::lock_guard guard(registry().lock);
    return registry().wallClock.value_or(std::chrono::milliseconds(DecodingProcess::deadline));
}

int pidfdOpen(pid_t pid)
{
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

void signalProcess(int pidfd)
{
    ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
}

// The variables the decoder reads, copied from ours (their strings live as long as the
// environment does, past the spawn), and the display never.
std::vector<char*> decoderEnvironment()
{
    static char offscreen[] = "QT_QPA_PLATFORM=offscreen";
    std::vector<char*> passed{offscreen};
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view text(*entry);
        const std::size_t equals = text.find('=');
        if (equals != std::string_view::npos && DecoderEnvironment::passes(text.substr(0, equals))) {
            passed.push_back(*entry);
        }
    }
    passed.push_back(nullptr);
    return passed;
}

// What a decoding process writes to its standard error during one request. It never reaches the
// application's own standard error (a terminal, or the desktop's error file): a few kilobytes of
// it are kept, the rest counted and dropped, and what is kept is logged a line at a time with
// every byte that is not printable ASCII escaped, so nothing it writes can move a terminal's
// cursor, rename its window or fill the log.
class ErrorOutput {
public:
    static constexpr qsizetype keptBytes = 4096;
    static constexpr qsizetype keptLines = 16;

    void add(const char* data, qsizetype size)
    {
        const qsizetype taken = std::min(size, keptBytes - m_kept.size());
        m_kept.append(data, taken);
        m_dropped += size - taken;
    }

    void report(pid_t pid)
    {
        qsizetype lines = 0;
        for (const QByteArray& line : m_kept.split('\n')) {
            if (line.isEmpty()) {
                continue;
            }
            if (++lines > keptLines) {
                m_dropped += line.size();
                continue;
            }
            log(QStringLiteral("decoding process %1 wrote: %2").arg(pid).arg(escaped(line)));
        }
        if (m_dropped > 0) {
            log(QStringLiteral("decoding process %1 wrote %2 bytes more, dropped").arg(pid).arg(m_dropped));
        }
        m_kept.clear();
        m_dropped = 0;
    }

private:
    static QString escaped(const QByteArray& line)
    {
        QString text;
        for (const char byte : line) {
            const auto value = static_cast<unsigned char>(byte);
            if (value == '\\') {
                text += QStringLiteral("\\\\");
            } else if (value >= 0x20 && value < 0x7f) {
                text += QLatin1Char(byte);
            } else {
                text += QStringLiteral("\\x%1").arg(value, 2, 16, QLatin1Char('0'));
            }
        }
        return text;
    }

    QByteArray m_kept;
    qint64 m_dropped = 0;
};

} // namespace

struct DecodingProcess::Child {
    pid_t pid = -1;
    int pidfd = -1;
    int socket = -1;
    int errors = -1; // the reading end of its standard error, never waited on
    std::chrono::milliseconds wallClock{deadline};
    int processorSeconds = static_cast<int>(processorLimit.count());
    qint64 dataCeiling = DecodingProtocol::memoryCeiling; // the hard data limit it set itself
    qint64 largestStated = 0; // in this request
    rlim_t processorAllowance = 0; // seconds over its life, by the end of this request
    qint64 answerMemoryGiven = 0; // over its life: what it could still hold of earlier answers
    std::uint32_t requests = 0; // made of it so far, each named by its number
    ErrorOutput errorOutput; // of this request

    // The processor time the process has used over its life (all its threads, in seconds); none
    // when it cannot be read.
    std::optional<double> processorUsed() const
    {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly)) {
            return std::nullopt;
        }
        const QByteArray line = stat.readAll();
        // The fields after the command's name, which may itself hold spaces and parentheses:
        // user and system time are the 12th and 13th of them.
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() < 13) {
            return std::nullopt;
        }
        return double(fields.at(11).toLongLong() + fields.at(12).toLongLong()) / double(::sysconf(_SC_CLK_TCK));
    }

    // Whether the process has used a quarter of its processor limit, which covers its whole life:
    // one that serves several requests (thumbnails) must leave each request most of the limit.
    // A process that cannot be read is taken as spent.
    bool spentAQuarterOfItsProcessor() const
    {
        const std::optional<double> used = processorUsed();
        return !used || *used >= processorSeconds / 4.0;
    }

    // Reads what the process wrote to its standard error so far, without waiting; at its end the
    // pipe is closed, so it is not polled again.
    void readErrors()
    {
        char chunk[16384];
        while (errors >= 0) {
            const ssize_t got = ::read(errors, chunk, sizeof chunk);
            if (got > 0) {
                errorOutput.add(chunk, got);
            } else if (got < 0 && errno == EINTR) {
                continue;
            } else {
                if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                    ::close(errors);
                    errors = -1;
                }
                return;
            }
        }
    }

    static std::unique_ptr<Child> spawn()
    {
        Registry& shared = registry();
        const QString path = executablePath();
        qint64 dataBytes = DecodingProtocol::memoryCeiling;
        int cpuSeconds = 0;
        auto child = std::make_unique<Child>();
        {
            const std::lock_guard guard(shared.lock);
            if (shared.stopping) {
                return nullptr;
            }
            child->wallClock = shared.wallClock.value_or(std::chrono::milliseconds(deadline));
            cpuSeconds = shared.processorSeconds.value_or(static_cast<int>(processorLimit.count()));
            child->processorSeconds = cpuSeconds;
            dataBytes = shared.dataBytes.value_or(DecodingProtocol::memoryCeiling);
            child->dataCeiling = dataBytes;
        }
        int ends[2] = {-1, -1};
        // Its standard error: a pipe this side reads without waiting (see ErrorOutput).
        int errors[2] = {-1, -1};
        if (path.isEmpty() || ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
            log(QStringLiteral("no decoding process could be started"));
            return nullptr;
        }
        if (::pipe2(errors, O_CLOEXEC) != 0 || ::fcntl(errors[0], F_SETFL, O_NONBLOCK) != 0) {
            log(QStringLiteral("no decoding process could be started"));
            for (const int end : {ends[0], ends[1], errors[0], errors[1]}) {
                if (end >= 0) {
                    ::close(end);
                }
            }
            return nullptr;
        }
        // dup2 onto the same number would keep close-on-exec, and the descriptors below 4 are the
        // child's to fill in turn: the child's ends are moved above them.
        for (int* end : {&ends[1], &errors[1]}) {
            if (*end <= DecodingProtocol::socketDescriptor) {
                const int moved = ::fcntl(*end, F_DUPFD_CLOEXEC, DecodingProtocol::socketDescriptor + 1);
                ::close(*end);
                *end = moved;
            }
        }
        const QByteArray program = QFile::encodeName(path);
        const QByteArray parent = QByteArray::number(static_cast<qint64>(::getpid()));
        const QByteArray data = QByteArray::number(dataBytes);
        const QByteArray cpu = QByteArray::number(cpuSeconds);
        const char* argv[] = {program.constData(), "--parent", parent.constData(), "--data-limit", data.constData(),
                              "--cpu-seconds", cpu.constData(), nullptr};
        std::vector<char*> environment = decoderEnvironment();
        posix_spawn_file_actions_t actions;
        posix_spawnattr_t attributes;
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
        posix_spawn_file_actions_adddup2(&actions, ends[1], DecodingProtocol::socketDescriptor);
        // Nothing to read from the application's terminal, nor to write to it: its errors go to the
        // pipe.
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, errors[1], STDERR_FILENO);
        sigset_t none;
        sigset_t all;
        sigemptyset(&none);
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setsigdefault(&attributes, &all);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        pid_t pid = -1;
        const int failed = ends[1] < 0 || errors[1] < 0 ? EBADF
                                       : ::posix_spawn(&pid, argv[0], &actions, &attributes,
                                                       const_cast<char* const*>(argv), environment.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        for (const int end : {ends[1], errors[1]}) {
            if (end >= 0) {
                ::close(end);
            }
        }
        if (failed != 0) {
            ::close(ends[0]);
            ::close(errors[0]);
            log(QStringLiteral("the decoding process could not be started: ") + QString::fromLocal8Bit(std::strerror(failed)));
            return nullptr;
        }
        log(QStringLiteral("decoding process %1 started").arg(pid));
        child->pid = pid;
        child->socket = ends[0];
        child->errors = errors[0];
        child->pidfd = pidfdOpen(pid);
        const std::lock_guard guard(shared.lock);
        if (child->pidfd >= 0) {
            shared.processes.push_back(child->pidfd);
        }
        // Quitting began while it started: it goes at once.
        if ((shared.stopping || child->pidfd < 0) && pid > 0) {
            ::kill(pid, SIGKILL);
        }
        return child;
    }

    ~Child()
    {
        // A child that never started has nothing to end (and kill(-1) would signal everything).
        if (pid <= 0) {
            return;
        }
        Registry& shared = registry();
        {
            const std::lock_guard guard(shared.lock);
            std::erase(shared.processes, pidfd);
        }
        ::close(socket);
        if (errors >= 0) {
            ::close(errors);
        }
        if (pidfd >= 0) {
            signalProcess(pidfd);
            ::close(pidfd);
        } else {
            ::kill(pid, SIGKILL); // pid > 0, checked above
        }
        // Killed: it ends as soon as the kernel has freed its memory. Until then it is collected
        // later, so an answer never waits for that.
        if (::waitpid(pid, nullptr, WNOHANG) == 0) {
            const std::lock_guard guard(shared.lock);
            shared.ending.push_back(pid);
        }
    }

    // The processor time the process may have used by the end of this request: the base limit
    // (it has used under a quarter of it, or it would not be asked again), raised while an image
    // the header states to be large is decoded, by up to processorGrowth times the base at the
    // largest image admitted. Its private memory: the base, raised in the same way (see
    // DecodingProtocol::memoryAllowance); the decoder waits for that before it goes on. The
    // kernel holds the process to the soft limits; only this side moves them, within the ceilings
    // the process set itself at its start. A process may ignore the signal the processor limit
    // sends, so this side also reads its processor time while it waits and ends it at the
    // allowance. The size counted is the first the request states (see AnswerReader): a picture
    // drawn again at a smaller scale keeps what its first try was allowed.
    void startRequest()
    {
        largestStated = 0;
        errorOutput = {};
        allowFor(0);
    }
    void allowFor(qint64 statedBytes)
    {
        largestStated = std::max(largestStated, statedBytes);
        const double share = std::clamp(double(largestStated) / double(ImageFileDecoder::maximumDecodedBytes), 0.0, 1.0);
        const auto extra = static_cast<rlim_t>(std::floor(processorSeconds * DecodingProtocol::processorGrowth * share));
        const auto base = static_cast<rlim_t>(processorSeconds);
        processorAllowance = base + extra;
        const rlimit processor{processorAllowance, base * (1 + DecodingProtocol::processorGrowth)};
        ::prlimit(pid, RLIMIT_CPU, &processor, nullptr);
        if constexpr (DecodingProtocol::limitsPrivateMemory) {
            const rlimit memory{static_cast<rlim_t>(DecodingProtocol::memoryAllowance(dataCeiling, largestStated)),
                                static_cast<rlim_t>(dataCeiling)};
            ::prlimit(pid, RLIMIT_DATA, &memory, nullptr);
        }
    }

    // How long until the processor time is read again: a process whose every core spins reaches
    // its allowance no sooner than the time left of it divided among the cores. Read at least
    // every quarter second, at most every 20 ms.
    std::chrono::milliseconds untilProcessorRead(double used) const
    {
        const long cores = std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN));
        const double left = (double(processorAllowance) - used) / double(cores);
        return std::chrono::milliseconds(std::clamp<qint64>(qint64(left * 1000), 20, 250));
    }

    // The answer to the request the reader sends, or none when the process died, spoke nonsense,
    // ran past its deadline or used up its processor allowance; past `cap` (before the
    // deadline), the refusal of a request timed out. What it wrote to standard error meanwhile is
    // logged after, cut short.
    std::optional<Answer> await(DecodingProtocol::AnswerReader& reader,
                                std::optional<std::chrono::steady_clock::time_point> cap)
    {
        std::optional<Answer> answer = awaitAnswer(reader, cap);
        readErrors();
        errorOutput.report(pid);
        return answer;
    }

    std::optional<Answer> awaitAnswer(DecodingProtocol::AnswerReader& reader,
                                      std::optional<std::chrono::steady_clock::time_point> cap)
    {
        const auto started = std::chrono::steady_clock::now();
        auto ownDeadline = started + wallClock;
        bool capped = cap && *cap < ownDeadline;
        auto giveUpAt = capped ? *cap : ownDeadline;
        auto readProcessorAt = started;
        for (;;) {
            const auto now = std::chrono::steady_clock::now();
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(giveUpAt - now);
            if (left.count() <= 0) {
                if (capped) {
                    log(QStringLiteral("the request was still unanswered when its reader gave up, its process killed"));
                    return std::unexpected(timedOutRefusal());
                }
                log(QStringLiteral("the decoding process ran past its deadline, killed"));
                return std::nullopt;
            }
            if (now >= readProcessorAt) {
                const std::optional<double> used = processorUsed();
                if (used && *used >= double(processorAllowance)) {
                    log(QStringLiteral("the decoding process used %1 s of processor, past its allowance of %2 s, killed")
                            .arg(*used, 0, 'f', 2)
                            .arg(processorAllowance));
                    return std::nullopt;
                }
                readProcessorAt = now + untilProcessorRead(used.value_or(0));
            }
            // While a message waits for room, nothing is read: the decoder gets nothing further
            // until it takes what it was sent.
            const short wanted = reader.waitsToWrite() ? POLLOUT : POLLIN;
            pollfd watched[3] = {{socket, wanted, 0}, {errors, POLLIN, 0}, {pidfd, POLLIN, 0}};
            const auto wait = std::min(left, std::chrono::duration_cast<std::chrono::milliseconds>(readProcessorAt - now));
            const int ready = ::poll(watched, 3, static_cast<int>(std::max<qint64>(wait.count(), 0)));
            if (ready < 0 && errno != EINTR) {
                return std::nullopt;
            }
            if (ready <= 0) {
                continue;
            }
            if (watched[1].revents != 0) {
                readErrors();
            }
            if (watched[0].revents & POLLOUT) {
                if (!reader.write()) {
                    return std::nullopt;
                }
                continue;
            }
            if (watched[0].revents & POLLIN) {
                std::optional<DecodingProtocol::Message> message = reader.next();
                if (!message) {
                    return std::nullopt;
                }
                if (std::holds_alternative<DecodingProtocol::Stated>(*message)) {
                    const std::optional<DecodingProtocol::Stated> stated = reader.stated();
                    if (!stated) {
                        continue;
                    }
                    allowFor(stated->bytes);
                    // The clock grows with the size a decoded picture's header stated in this
                    // request, as the processor allowance does; never with a drawing's, which a
                    // small file states as large as it likes. A reader's own give-up time holds.
                    const double share = stated->drawn ? 0.0 : std::clamp(double(stated->bytes) / double(ImageFileDecoder::maximumDecodedBytes), 0.0, 1.0);
                    ownDeadline = std::max(ownDeadline, started + std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                      wallClock * (1.0 + DecodingProtocol::wallClockGrowth * share)));
                    capped = cap && *cap < ownDeadline;
                    giveUpAt = capped ? *cap : ownDeadline;
                    continue;
                }
                if (const auto* asked = std::get_if<DecodingProtocol::AnswerMemoryAsked>(&*message)) {
                    if (!asked->granted) {
                        log(QStringLiteral("the decoding process asked for %1 bytes of answer memory where %2 are "
                                           "allowed, refused")
                                .arg(asked->bytes)
                                .arg(asked->allowed));
                    }
                    continue;
                }
                return std::get<Answer>(std::move(*message));
            }
            if ((watched[0].revents & (POLLHUP | POLLERR)) || (watched[2].revents & POLLIN)) {
                log(QStringLiteral("the decoding process ended without an answer"));
                return std::nullopt;
            }
        }
    }
};

namespace {

// One process started ahead and waiting, so an open does not wait for a process to load its
// libraries. It has read nothing yet; each is used for one DecodingProcess and then ends.
std::unique_ptr<DecodingProcess::Child>& spare()
{
    static auto* slot = new std::unique_ptr<DecodingProcess::Child>;
    return *slot;
}

} // namespace

void DecodingProcess::requestSpare()
{
    // The kernel sends the death signal when the thread that started a process ends, so the next
    // one is started by the main thread, which lasts as long as the application.
    QCoreApplication* application = QCoreApplication::instance();
    if (!application || QThread::currentThread() == application->thread()) {
        refillSpare();
    } else {
        QMetaObject::invokeMethod(application, [] { refillSpare(); }, Qt::QueuedConnection);
    }
}

std::unique_ptr<DecodingProcess::Child> DecodingProcess::takeProcess()
{
    collectEnded();
    std::unique_ptr<Child> taken;
    {
        const std::lock_guard guard(registry().lock);
        taken = std::move(spare());
    }
    // One that died while it waited is no use.
    siginfo_t ended{};
    if (taken && (::waitid(P_PID, static_cast<id_t>(taken->pid), &ended, WEXITED | WNOHANG | WNOWAIT) != 0 || ended.si_pid != 0)) {
        taken.reset();
    }
    if (!taken) {
        taken = Child::spawn();
    }
    return taken;
}

void DecodingProcess::refillSpare()
{
    {
        const std::lock_guard guard(registry().lock);
        if (spare()) {
            return;
        }
    }
    std::unique_ptr<Child> next = Child::spawn();
    std::unique_ptr<Child> dropped;
    const std::lock_guard guard(registry().lock);
    dropped = std::exchange(spare(), std::move(next));
}

void DecodingProcess::dropSpare()
{
    std::unique_ptr<Child> dropped;
    const std::lock_guard guard(registry().lock);
    dropped = std::move(spare());
}

DecodingProcess::DecodingProcess() = default;
DecodingProcess::~DecodingProcess() = default;

ImageFileDecoder::Unreadable DecodingProcess::timedOutRefusal()
{
    return ImageFileDecoder::refusal(ImageFileDecoder::Unreadable::Kind::timedOut);
}

void DecodingProcess::giveUpAt(std::optional<std::chrono::steady_clock::time_point> when)
{
    m_giveUpAt = when;
}

bool DecodingProcess::stopping()
{
    const std::lock_guard guard(registry().lock);
    return registry().stopping;
}

ImageFileDecoder::Unreadable DecodingProcess::killedRefusal()
{
    return {ImageFileDecoder::Unreadable::Kind::damaged,
            QStringLiteral("That image is damaged or too large for Kestrune to open. Open a complete copy of it, or a "
                           "smaller one.")};
}

DecodingProcess::Answer DecodingProcess::ask(const DecodingProtocol::Request& request, int descriptor)
{
    // A process may keep the answer memory of its earlier answers (the application's pictures,
    // until they go): one that was given much already does not serve another request.
    if (m_child && (m_child->spentAQuarterOfItsProcessor() || m_child->answerMemoryGiven >= answerMemoryOverLife)) {
        m_child.reset();
    }
    const bool first = !m_child;
    if (first) {
        m_child = takeProcess();
    }
    std::optional<Answer> answer;
    bool misbehaved = false;
    if (m_child) {
        m_child->startRequest();
        DecodingProtocol::Request named = request;
        named.id = ++m_child->requests;
        DecodingProtocol::AnswerReader reader(m_child->socket, named);
        if (reader.send(descriptor)) {
            answer = m_child->await(reader, m_giveUpAt);
        }
        m_child->answerMemoryGiven += reader.grantedBytes();
        misbehaved = reader.misbehaved();
    }
    ::close(descriptor);
    // A thumbnail larger than the box it was asked to fit is no answer to the question asked.
    if (answer && *answer && request.operation == DecodingProtocol::Operation::fitting
        && ((*answer)->width() > request.box.width() || (*answer)->height() > request.box.height())) {
        log(QStringLiteral("the decoding process answered a picture larger than the box asked for, killed"));
        answer.reset();
    }
    // The next one starts once this answer is in, so its start does not compete with the decode.
    if (first) {
        requestSpare();
    }
    if (!answer || misbehaved || (!*answer && answer->error().kind == ImageFileDecoder::Unreadable::Kind::timedOut)) {
        // The process is no use after a missed answer, or one its own checks would have refused:
        // killed, and the next request starts another.
        m_child.reset();
    }
    if (!answer) {
        return std::unexpected(killedRefusal());
    }
    return std::move(*answer);
}

DecodingProcess::Answer DecodingProcess::askAboutFile(const DecodingProtocol::Request& request, const QString& path)
{
    // The open asks the file system's server, which may never answer: it is made on a thread that
    // is left behind (closing what it opens late) once the deadline passes or the quit begins.
    auto giveUpAt = std::chrono::steady_clock::now() + currentWallClock();
    if (m_giveUpAt) {
        giveUpAt = std::min(giveUpAt, *m_giveUpAt);
    }
    const std::optional<int> descriptor = untilAbandoned<int>(
        [path] { return ImageFileDecoder::openForDecoding(path); }, giveUpAt, [] { return stopping(); },
        [](int& late) {
            if (late >= 0) {
                ::close(late);
            }
        });
    if (!descriptor) {
        log(QStringLiteral("a file did not open in time, its open left behind"));
        return std::unexpected(timedOutRefusal());
    }
    if (*descriptor < 0) {
        return ImageFileDecoder::decode(*descriptor);
    }
    return ask(request, *descriptor);
}

DecodingProcess::Answer DecodingProcess::decode(const QString& path)
{
    return askAboutFile({DecodingProtocol::Operation::file, {}, {}}, path);
}

DecodingProcess::Answer DecodingProcess::decodeFitting(const QString& path, QSize box)
{
    return askAboutFile({DecodingProtocol::Operation::fitting, box, {}}, path);
}

DecodingProcess::Answer DecodingProcess::decodeBytes(const QByteArray& bytes, const QString& type)
{
    const int descriptor = DecodingProtocol::sealedBytes(bytes);
    if (descriptor < 0) {
        return std::unexpected(ImageFileDecoder::refusal(ImageFileDecoder::Unreadable::Kind::noImage));
    }
    return ask({DecodingProtocol::Operation::bytes, {}, type}, descriptor);
}

DecodingProcess::Answer DecodingProcess::decodeSealedBytes(int descriptor, const QString& type)
{
    const int handed = descriptor < 0 ? -1 : ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
    if (handed < 0) {
        return std::unexpected(ImageFileDecoder::refusal(ImageFileDecoder::Unreadable::Kind::noImage));
    }
    return ask({DecodingProtocol::Operation::bytes, {}, type}, handed);
}

qint64 DecodingProcess::processIdForTesting() const
{
    return m_child ? m_child->pid : 0;
}

void DecodingProcess::start(std::function<Answer()> work, QObject* context, std::function<void(Answer)> done)
{
    Registry& shared = registry();
    QPointer<QObject> target(context);
    auto answer = [target, done = std::move(done)](Answer result) {
        // Posted through the application object, which outlives every worker; the caller's
        // context is looked at on the main thread only.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [target, done, result = std::move(result)]() mutable {
                if (target) {
                    done(std::move(result));
                }
            },
            Qt::QueuedConnection);
    };
    const std::lock_guard guard(shared.lock);
    if (!shared.quitHooked && QCoreApplication::instance()) {
        shared.quitHooked = true;
        QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, [] { stopAll(); });
    }
    // Threads whose answer is out are joined here, so none is left behind unjoined.
    for (auto at = shared.workers.begin(); at != shared.workers.end();) {
        if (at->finished->load()) {
            at->thread.join();
            at = shared.workers.erase(at);
        } else {
            ++at;
        }
    }
    if (shared.stopping) {
        return;
    }
    auto finished = std::make_shared<std::atomic<bool>>(false);
    shared.workers.push_back({std::thread([work = std::move(work), answer, finished] {
                                  answer(work());
                                  finished->store(true);
                              }),
                              finished});
}

void DecodingProcess::stopAll()
{
    Registry& shared = registry();
    std::list<Registry::Worker> workers;
    {
        const std::lock_guard guard(shared.lock);
        shared.stopping = true;
        for (const int pidfd : shared.processes) {
            signalProcess(pidfd);
        }
        workers.swap(shared.workers);
    }
    dropSpare();
    // Every process they wait on is gone, so each answers at once.
    for (Registry::Worker& worker : workers) {
        worker.thread.join();
    }
    collectEnded(std::chrono::seconds(2));
}

void DecodingProcess::allowAgainForTesting()
{
    const std::lock_guard guard(registry().lock);
    registry().stopping = false;
}

void DecodingProcess::setExecutableForTesting(std::optional<QString> path)
{
    {
        const std::lock_guard guard(registry().lock);
        registry().executable = std::move(path);
    }
    dropSpare();
}

void DecodingProcess::setLimitsForTesting(std::optional<std::chrono::milliseconds> wallClock, std::optional<qint64> dataBytes,
                                          std::optional<int> processorSeconds)
{
    {
        const std::lock_guard guard(registry().lock);
        registry().processorSeconds = processorSeconds;
        registry().wallClock = wallClock;
        registry().dataBytes = dataBytes;
    }
    dropSpare();
}

} // namespace Kestrune
