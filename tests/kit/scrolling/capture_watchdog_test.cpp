/*
 * Checks that a frame capture ends in one way: with the frame, the source's own error, a time-out
 * or the caller's cancellation. The first cases go through a coordinator whose scripted source can
 * fail or hang on demand. The watchdog that settles the outcome is then driven directly, once in a
 * fixed order and once from two racing threads. The cancellable sleep and the timed race follow,
 * and last the coordinator's refusal of bad scales and second runs.
 */
#include "kit/core/Cancellation.h"
#include "kit/scrolling/CaptureWatchdog.h"
#include "kit/scrolling/ScrollingCaptureCoordinator.h"
#include "support/ScriptedScrolling.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <chrono>
#include <thread>

namespace KestruneKit {
namespace {

using namespace std::chrono_literals;
using Testing::ScriptedFrameSource;
using Behaviour = ScriptedFrameSource::Behaviour;

const Testing::SyntheticDocument& page()
{
    // Built once and shared, so the source and the expected frames read the same rows. With 1000
    // rows and 120-row frames the last scroll offset is 880, the travel given to the scroller
    // below.
    static const Testing::SyntheticDocument document = Testing::textDocument(200, 1000);
    return document;
}

struct Rig {
    // Source and scroller share this state, so an offset set by a test is where the next frame is
    // taken. It must be declared before the source, whose initialiser uses it.
    std::shared_ptr<Testing::ScrollState> state = std::make_shared<Testing::ScrollState>();
    std::shared_ptr<ScriptedFrameSource> source =
        std::make_shared<ScriptedFrameSource>(page(), Testing::SyntheticDocument::Window{.frameHeight = 120}, state);

    ScrollingCaptureCoordinator coordinator(std::chrono::nanoseconds timeout)
    {
        ScrollingCaptureCoordinator::Settings settings;
        settings.captureTimeout = timeout;
        return ScrollingCaptureCoordinator(source, std::make_shared<Testing::ScriptedScroller>(state, 880), settings);
    }
};

ScrollingCaptureError failureOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const ScrollingCaptureFailure& failure) {
        return failure.error();
    }
    // Reached when the call returned normally. No caller here expects stitchFailed, so its
    // comparison fails as well. Exceptions of other types are not caught here.
    ADD_FAILURE() << "no scrolling-capture failure";
    return ScrollingCaptureError::stitchFailed;
}

// Waits (briefly) for something another thread does.
bool eventually(const std::function<bool()>& condition)
{
    for (int i = 0; i < 2000 && !condition(); ++i) {
        std::this_thread::sleep_for(1ms);
    }
    // Asked once more because the condition may have come true during the last sleep. It can run
    // again after success, so it must only read.
    return condition();
}

TEST(CaptureWatchdogTest, EarlyFrameIsReturned)
{
    Rig rig;
    rig.state->offset = 40;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(rig.coordinator(1h).captureFrameWithWatchdog(), page().frameAt(40, 120));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s); // the time-out thread was let go at once
}

TEST(CaptureWatchdogTest, SourceErrorPassesThroughUnchanged)
{
    Rig rig;
    rig.source->script({Behaviour::fail});
    EXPECT_THROW(rig.coordinator(1h).captureFrameWithWatchdog(), std::runtime_error);
}

TEST(CaptureWatchdogTest, HungSourceTimesOut)
{
    Rig rig;
    rig.source->script({Behaviour::hangUntilCancelled});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(failureOf([&] { rig.coordinator(30ms).captureFrameWithWatchdog(); }),
              ScrollingCaptureError::captureTimedOut);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, 30ms);
    EXPECT_LT(elapsed, 10s);
    rig.source->script({Behaviour::hangUntilCancelled});
    EXPECT_EQ(failureOf([&] { rig.coordinator(0ns).captureFrameWithWatchdog(); }),
              ScrollingCaptureError::captureTimedOut);
}

TEST(CaptureWatchdogTest, LateFrameIsDropped)
{
    Rig rig;
    // The frame is held back until release(), so the 5 ms time-out comes first and the frame
    // arrives with nobody waiting.
    rig.source->script({Behaviour::hangUntilReleased});
    EXPECT_EQ(failureOf([&] { rig.coordinator(5ms).captureFrameWithWatchdog(); }),
              ScrollingCaptureError::captureTimedOut);
    rig.source->release();
    EXPECT_TRUE(eventually([&] { return rig.source->deliveredLate() == 1; }));
    // The next capture is not disturbed by the late one.
    rig.state->offset = 80;
    // The late capture was asked for at offset 0, so its frame would not match the rows from 80
    // expected here.
    EXPECT_EQ(rig.coordinator(1h).captureFrameWithWatchdog(), page().frameAt(80, 120));
}

TEST(CaptureWatchdogTest, CancellationIsNotATimeOut)
{
    Rig rig;
    std::stop_source cancelled;
    cancelled.request_stop();
    EXPECT_THROW(rig.coordinator(1h).captureFrameWithWatchdog(cancelled.get_token()), CancellationError);

    // A source of its own: the abandoned capture above may still be starting.
    Rig hanging;
    hanging.source->script({Behaviour::hangUntilCancelled});
    std::stop_source caller;
    const auto coordinator = hanging.coordinator(1h);
    // Waits for the capture to begin, so the stop meets a running capture and not one refused at
    // the start. Declared last, so it is joined before the objects it refers to are destroyed.
    std::jthread canceller([&] {
        eventually([&] { return hanging.source->captures() == 1; });
        caller.request_stop();
    });
    EXPECT_THROW(coordinator.captureFrameWithWatchdog(caller.get_token()), CancellationError);
}

// Of the results that come before install(), the first is kept and the time-out after it is
// dropped. install() then calls the handler before it returns, and std::get would throw if the
// error had won.
TEST(CaptureWatchdogTest, ResultParkedBeforeInstallIsDelivered)
{
    CaptureWatchdog watchdog;
    const Bitmap frame = page().frameAt(0, 10);
    watchdog.finish(frame);
    watchdog.finish(std::make_exception_ptr(ScrollingCaptureFailure(ScrollingCaptureError::captureTimedOut)));
    int resumed = 0;
    std::stop_source capture;
    std::stop_source timeout;
    watchdog.install(
        [&](CaptureWatchdog::Result result) {
            ++resumed;
            EXPECT_EQ(std::get<Bitmap>(result), frame);
        },
        capture, timeout);
    EXPECT_EQ(resumed, 1);
    EXPECT_TRUE(capture.stop_requested());
    EXPECT_TRUE(timeout.stop_requested());
    watchdog.finish(frame);
    EXPECT_EQ(resumed, 1);
}

TEST(CaptureWatchdogConcurrencyTest, RacingResultsResumeExactlyOnce)
{
    constexpr int iterations = 1000;
    // Starts at -1 so that neither thread offers anything before the first watchdog is in place.
    std::atomic<int> round = -1;
    std::atomic<int> offered = 0;
    std::shared_ptr<CaptureWatchdog> watchdog;
    std::atomic<int> resumed = 0;
    const Bitmap frame = page().frameAt(0, 4);
    const auto offer = [&](bool asFrame) {
        for (int i = 0; i < iterations; ++i) {
            while (round.load() != i) {
                std::this_thread::yield();
            }
            const auto current = std::atomic_load(&watchdog);
            if (asFrame) {
                current->finish(frame);
            } else {
                current->finish(std::make_exception_ptr(ScrollingCaptureFailure(ScrollingCaptureError::captureTimedOut)));
            }
            // Counted after finish() has returned, so at 2 any handler call made by these threads
            // is over and resumed is final.
            ++offered;
        }
    };
    std::jthread capture(offer, true);
    std::jthread timeout(offer, false);
    for (int i = 0; i < iterations; ++i) {
        resumed = 0;
        offered = 0;
        std::atomic_store(&watchdog, std::make_shared<CaptureWatchdog>());
        // Raised after the counters and the watchdog are set, because it lets both threads go.
        // install() then races them, so a result may come before or after the handler.
        round = i;
        watchdog->install([&](CaptureWatchdog::Result) { ++resumed; }, {}, {});
        while (offered.load() < 2) {
            std::this_thread::yield();
        }
        ASSERT_EQ(resumed.load(), 1) << "iteration " << i;
    }
}

TEST(CancellationTest, SleepWakesOnStop)
{
    EXPECT_TRUE(cancellableSleep(1ms, {}));
    std::stop_source source;
    std::jthread stopper([&] { source.request_stop(); });
    const auto start = std::chrono::steady_clock::now();
    // The stop may come before or during the sleep; either way the answer is false, while a sleep
    // that ran its full time gives true.
    EXPECT_FALSE(cancellableSleep(1h, source.get_token()));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_FALSE(cancellableSleep(0ns, source.get_token()));
}

TEST(CancellationTest, RaceReturnsTheWorkThatEndsFirst)
{
    EXPECT_EQ(raceWithTimeout<int>([](std::stop_token) { return 42; }, 1h), 42);
}

TEST(CancellationTest, RaceFallsBackWhenTheTimeOutWinsAndWaitsForTheWork)
{
    std::atomic<bool> workEnded = false;
    const auto result = raceWithTimeout<int>(
        [&](std::stop_token token) {
            // Held until the time-out child stops the group.
            std::mutex lock;
            std::condition_variable_any wake;
            std::unique_lock guard(lock);
            // The predicate is never true, so the wait can end only through the token.
            wake.wait(guard, token, [] { return false; });
            workEnded = true;
            return 7;
        },
        1ms);
    EXPECT_FALSE(result);
    EXPECT_TRUE(workEnded.load()); // both children ended before the race returned
}

TEST(CancellationTest, AZeroTimeOutHasRunOutBeforeTheWorkStarts)
{
    std::atomic<int> runs = 0;
    for (const auto timeout : {0ns, -1ns}) {
        EXPECT_FALSE(raceWithTimeout<int>([&](std::stop_token) { return ++runs; }, timeout));
    }
    EXPECT_EQ(runs.load(), 0);
}

TEST(CancellationTest, CallerCancellationStopsTheRace)
{
    std::stop_source caller;
    caller.request_stop();
    const auto result = raceWithTimeout<int>([](std::stop_token token) { return token.stop_requested() ? -1 : 1; },
                                             1h, caller.get_token());
    // Both endings are allowed: no result, or work that ran and saw the stop. A 1 would mean the
    // caller's stop had not reached the work's token.
    EXPECT_TRUE(!result || *result == -1);
}

TEST(CoordinatorInputTest, AScrollScaleThatIsNoPositiveNumberIsRefusedWithATypedError)
{
    const double scales[] = {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity()};
    for (const double scale : scales) {
        SCOPED_TRACE(scale);
        Rig rig;
        ScrollingCaptureCoordinator::Settings settings;
        settings.pixelsPerScrollUnit = scale;
        const ScrollingCaptureCoordinator coordinator(rig.source,
                                                      std::make_shared<Testing::ScriptedScroller>(rig.state, 880), settings);
        EXPECT_EQ(failureOf([&] { coordinator.run(); }), ScrollingCaptureError::invalidScrollScale);
        EXPECT_EQ(rig.state->offset, 0) << "nothing was scrolled";
    }
}

TEST(CoordinatorInputTest, ACoordinatorRunsOnce)
{
    Rig rig;
    const auto coordinator = rig.coordinator(1h);
    std::stop_source cancelled;
    cancelled.request_stop();
    // Even a run cancelled before it began uses the coordinator up, so the next run is refused
    // although nothing cancels it.
    EXPECT_THROW(coordinator.run(cancelled.get_token()), CancellationError);
    EXPECT_EQ(failureOf([&] { coordinator.run(); }), ScrollingCaptureError::alreadyRun);
    EXPECT_FALSE(localizedDescription(ScrollingCaptureError::alreadyRun).isEmpty());
}

} // namespace
} // namespace KestruneKit
