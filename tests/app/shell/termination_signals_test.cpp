// The watch over the main thread after a request to end: a main thread held where its event loop
// never turns is reported from the watch's own thread.
#include "app/shell/TerminationSignals.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <signal.h>
#include <unistd.h>
#include <mutex>
#include <optional>
#include <thread>

using namespace std::chrono_literals;

namespace {

TEST(TerminationSignalsTest, AMainThreadHeldAfterARequestIsReportedFromTheWatchsOwnThread)
{
    Kestrune::TerminationSignals termination;
    ASSERT_TRUE(termination.installed());
    std::mutex lock;
    std::condition_variable reported;
    std::optional<std::thread::id> reportedOn;
    termination.watchTheMainThread(200ms, [&] {
        {
            const std::lock_guard guard(lock);
            reportedOn = std::this_thread::get_id();
        }
        reported.notify_all();
    });
    ::kill(::getpid(), SIGTERM);
    // The main thread now waits without turning its event loop, as one held inside a file system
    // that does not answer: nothing but the watch can end this wait before its deadline.
    std::unique_lock guard(lock);
    ASSERT_TRUE(reported.wait_for(guard, 60s, [&] { return reportedOn.has_value(); }));
    EXPECT_NE(*reportedOn, std::this_thread::get_id());
}

} // namespace
