#pragma once
// For tests of readers that must never block on a FIFO put where one of our files belongs.
#include <QFile>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace KestruneTest {

// Makes a FIFO at `path`; true when made.
inline bool makeFifo(const QString& path)
{
    return ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0;
}

// Runs `work` on this thread; true when it returned within `timeoutMs` by itself. When it has not,
// a watchdog opens the FIFO at `fifo` for writing and closes it, which releases a reader blocked
// on it, so that a failing test ends instead of hanging.
inline bool returnsWithoutAWriter(const QString& fifo, const std::function<void()>& work, int timeoutMs = 3000)
{
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::atomic<bool> released = false;
    std::thread watchdog([&] {
        std::unique_lock lock(mutex);
        while (!finished.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return done; })) {
            released = true;
            const int fd = ::open(QFile::encodeName(fifo).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                ::close(fd);
            }
        }
    });
    work();
    {
        std::lock_guard lock(mutex);
        done = true;
    }
    finished.notify_one();
    watchdog.join();
    return !released;
}

} // namespace KestruneTest
