// Whether input was made while this process was stopped, told apart from input made while one of
// its threads was busy: the real stop (SIGSTOP and SIGCONT sent by another process) and the X
// server's own time stamps.
#include "platform/x11/StoppedInput.h"
#include "platform/x11/XcbScreen.h"
#include "tests/support/TestWindow.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <xcb/xcb.h>

#include <chrono>
#include <sched.h>
#include <cstdlib>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

using KestrunePlatform::StoppedInput;
using namespace std::chrono_literals;

namespace {

// An unmapped window of the test's own connection: each property another process writes on it
// comes back as an event stamped with the server's time of the write, in the order written.
class Stamps {
public:
    Stamps()
    {
        int screenNumber = 0;
        m_connection = xcb_connect(nullptr, &screenNumber);
        if (xcb_connection_has_error(m_connection) != 0) {
            return;
        }
        const xcb_screen_t* screen = KestrunePlatform::xcbScreen(m_connection, screenNumber);
        if (screen == nullptr) {
            return;
        }
        m_window = xcb_generate_id(m_connection);
        const uint32_t values[] = {XCB_EVENT_MASK_PROPERTY_CHANGE};
        xcb_create_window(m_connection, XCB_COPY_FROM_PARENT, m_window, screen->root, -1, -1, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, values);
        xcb_flush(m_connection);
    }

    ~Stamps() { xcb_disconnect(m_connection); }

    bool ready() const { return xcb_connection_has_error(m_connection) == 0 && m_window != 0; }

    // A shell command that writes a property on the window.
    std::string write() const
    {
        return "xprop -id " + std::to_string(m_window) + " -f _KESTRUNE_TEST 8s -set _KESTRUNE_TEST x";
    }

    // The times of the first `count` writes, or fewer when they did not come within a few seconds.
    std::vector<xcb_timestamp_t> times(size_t count)
    {
        std::vector<xcb_timestamp_t> found;
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (found.size() < count && std::chrono::steady_clock::now() < until) {
            if (xcb_generic_event_t* event = xcb_poll_for_event(m_connection)) {
                if ((event->response_type & 0x7F) == XCB_PROPERTY_NOTIFY) {
                    found.push_back(reinterpret_cast<xcb_property_notify_event_t*>(event)->time);
                }
                std::free(event);
            } else {
                std::this_thread::sleep_for(5ms);
            }
        }
        return found;
    }

private:
    xcb_connection_t* m_connection = nullptr;
    xcb_window_t m_window = 0;
};

pid_t runShell(const std::string& script)
{
    pid_t pid = -1;
    const char* argv[] = {"sh", "-c", script.c_str(), nullptr};
    if (posix_spawnp(&pid, "sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
        return -1;
    }
    return pid;
}

bool exitedCleanly(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

TEST(StoppedInputTest, InputMadeWhileTheProcessWasStoppedIsToldFromInputMadeWhileAThreadWasBusy)
{
    Stamps stamps;
    ASSERT_TRUE(stamps.ready());
    const StoppedInput::Watch watch;
    std::this_thread::sleep_for(100ms);

    // Another process writes before it stops this one, while it is stopped, and after it runs again.
    const std::string self = std::to_string(getpid());
    const pid_t stopper = runShell(stamps.write() + "; sleep 0.15; kill -STOP " + self + "; sleep 0.3; "
                                   + stamps.write() + "; sleep 0.4; kill -CONT " + self + "; sleep 0.3; "
                                   + stamps.write());
    ASSERT_GT(stopper, 0);
    ASSERT_TRUE(exitedCleanly(stopper));

    // Then it writes while this thread is busy, for far longer than the shortest stop told.
    const pid_t writer = runShell("sleep 0.3; " + stamps.write());
    ASSERT_GT(writer, 0);
    const auto busyUntil = std::chrono::steady_clock::now() + 800ms;
    volatile unsigned spins = 0;
    while (std::chrono::steady_clock::now() < busyUntil) {
        spins = spins + 1;
    }
    ASSERT_TRUE(exitedCleanly(writer));

    const std::vector<xcb_timestamp_t> times = stamps.times(4);
    ASSERT_EQ(times.size(), 4u);
    EXPECT_FALSE(StoppedInput::madeWhileStopped(times[0])) << "before the stop";
    EXPECT_TRUE(StoppedInput::madeWhileStopped(times[1])) << "while stopped";
    EXPECT_FALSE(StoppedInput::madeWhileStopped(times[2])) << "after it ran again";
    EXPECT_FALSE(StoppedInput::madeWhileStopped(times[3])) << "while busy";
}

// A machine so busy that the watch's thread gets no processor for far longer than the shortest
// stop told: a real-time task of another process takes the one processor the thread may use, while
// the rest of this process runs on. Input made meanwhile was made while it ran.
TEST(StoppedInputTest, InputMadeWhileTheWatchWaitedForAProcessorIsNotToldAsStopped)
{
    Stamps stamps;
    ASSERT_TRUE(stamps.ready());
    const StoppedInput::Watch watch;
    // The watch's thread, by the name it gives itself.
    pid_t watcher = 0;
    ASSERT_TRUE(KestruneTest::waitUntil([&] {
        const QDir tasks(QStringLiteral("/proc/self/task"));
        for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile comm(tasks.filePath(task + QStringLiteral("/comm")));
            if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "kestrune.stops") {
                watcher = pid_t(task.toInt());
            }
        }
        return watcher != 0;
    }));
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(watcher, sizeof all, &all), 0);
    int last = -1;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &all)) {
            last = cpu;
        }
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(last, &one);
    ASSERT_EQ(sched_setaffinity(watcher, sizeof one, &one), 0);
    const pid_t probe = runShell("chrt -f 1 true");
    ASSERT_GT(probe, 0);
    if (!exitedCleanly(probe)) {
        sched_setaffinity(watcher, sizeof all, &all);
        GTEST_SKIP() << "this machine refuses SCHED_FIFO (neither CAP_SYS_NICE nor an RLIMIT_RTPRIO above 0), "
                        "which the test needs to keep the watch's thread from its processor";
    }
    // The real-time task spins on that processor for 900 ms; the write comes 300 ms into it.
    const pid_t hog = runShell("timeout 0.9 taskset -c " + std::to_string(last) + " chrt -f 1 sh -c 'while :; do :; done'");
    ASSERT_GT(hog, 0);
    const pid_t writer = runShell("sleep 0.3; " + stamps.write());
    ASSERT_GT(writer, 0);
    ASSERT_TRUE(exitedCleanly(writer));
    int status = 0;
    while (waitpid(hog, &status, 0) < 0) {
    }
    ASSERT_EQ(sched_setaffinity(watcher, sizeof all, &all), 0);
    // timeout ends the spinning task and says so with its status.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 124) << status;

    const std::vector<xcb_timestamp_t> times = stamps.times(1);
    ASSERT_EQ(times.size(), 1u);
    EXPECT_FALSE(StoppedInput::madeWhileStopped(times[0])) << "while the watch waited for a processor";
}
