#include "app/shell/TerminationSignals.h"

#include <QSocketNotifier>
#include <QTimer>

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Kestrune {
namespace {

int pipeEnds[2] = {-1, -1};
// The watch's own pipe: the handler writes into [1], the watch's thread reads [0].
int watchEnds[2] = {-1, -1};

// The main thread's turns of its event loop since the request, and whether the watch is over.
std::mutex watchLock;
std::condition_variable watchWoken;
unsigned beats = 0;
bool watchOver = false;

void heartbeat()
{
    {
        const std::lock_guard guard(watchLock);
        ++beats;
    }
    watchWoken.notify_all();
}

void onSignal(int signalNumber)
{
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    // Nothing else is safe here; a full socket simply drops a repeated request.
    [[maybe_unused]] const ssize_t written = ::write(pipeEnds[0], &byte, 1);
    if (watchEnds[1] >= 0) {
        [[maybe_unused]] const ssize_t told = ::write(watchEnds[1], &byte, 1);
    }
    errno = saved;
}

// The watch's thread: from the first request on, `unanswered` once the main thread has not turned
// its loop for `limit`.
void watch(int requests, std::chrono::milliseconds limit, const std::function<void()>& unanswered)
{
    unsigned char byte = 0;
    for (;;) {
        const ssize_t got = ::read(requests, &byte, 1);
        if (got == 1) {
            break;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        return; // its writing end closed: the handlers are gone
    }
    std::unique_lock guard(watchLock);
    for (;;) {
        const unsigned seen = beats;
        if (!watchWoken.wait_for(guard, limit, [seen] { return watchOver || beats != seen; })) {
            guard.unlock();
            unanswered();
            return;
        }
        if (watchOver) {
            return;
        }
    }
}

} // namespace

TerminationSignals::TerminationSignals(QObject* parent)
    : QObject(parent)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pipeEnds) != 0) {
        return;
    }
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(SIGTERM, &action, nullptr) != 0 || ::sigaction(SIGINT, &action, nullptr) != 0) {
        ::close(pipeEnds[0]);
        ::close(pipeEnds[1]);
        pipeEnds[0] = pipeEnds[1] = -1;
        return;
    }
    m_notifier = new QSocketNotifier(pipeEnds[1], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, [this] {
        unsigned char byte = 0;
        while (::read(pipeEnds[1], &byte, 1) == 1) {
            if (m_heartbeat != nullptr && !m_heartbeat->isActive()) {
                m_heartbeat->start();
            }
            heartbeat();
            emit terminationRequested(byte);
        }
    });
}

void TerminationSignals::watchTheMainThread(std::chrono::milliseconds limit, std::function<void()> unanswered)
{
    if (m_notifier == nullptr || m_heartbeat != nullptr || ::pipe2(watchEnds, O_CLOEXEC) != 0) {
        return;
    }
    ::fcntl(watchEnds[1], F_SETFL, O_NONBLOCK);
    {
        const std::lock_guard guard(watchLock);
        watchOver = false;
    }
    try {
        std::thread([requests = watchEnds[0], limit, unanswered = std::move(unanswered)] {
            watch(requests, limit, unanswered);
        }).detach();
    } catch (const std::system_error&) {
        ::close(watchEnds[0]);
        ::close(watchEnds[1]);
        watchEnds[0] = watchEnds[1] = -1;
        return;
    }
    // A request to end the process is handed to a thread that does not block it, and the kernel
    // prefers the main thread: held inside a file system, that one would keep the request pending
    // for ever. So the main thread, and what it starts from here on, leave it to the others (the
    // watch's thread among them).
    sigset_t requests;
    sigemptyset(&requests);
    sigaddset(&requests, SIGTERM);
    sigaddset(&requests, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &requests, nullptr);
    m_blocked = true;
    // Beats several times within the limit, so one late turn of a busy loop is not taken for none.
    m_heartbeat = new QTimer(this);
    m_heartbeat->setInterval(limit / 8);
    connect(m_heartbeat, &QTimer::timeout, this, [] { heartbeat(); });
}

void TerminationSignals::beat()
{
    heartbeat();
}

void TerminationSignals::stopWatching()
{
    {
        const std::lock_guard guard(watchLock);
        watchOver = true;
    }
    watchWoken.notify_all();
    if (m_heartbeat != nullptr) {
        m_heartbeat->stop();
    }
}

TerminationSignals::~TerminationSignals()
{
    if (m_notifier == nullptr) {
        return;
    }
    stopWatching();
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGINT, SIG_DFL);
    if (m_blocked) {
        sigset_t requests;
        sigemptyset(&requests);
        sigaddset(&requests, SIGTERM);
        sigaddset(&requests, SIGINT);
        ::pthread_sigmask(SIG_UNBLOCK, &requests, nullptr);
    }
    if (watchEnds[1] >= 0) {
        ::close(watchEnds[1]);
        watchEnds[1] = -1;
    }
    delete m_notifier;
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
    pipeEnds[0] = pipeEnds[1] = -1;
}

} // namespace Kestrune
