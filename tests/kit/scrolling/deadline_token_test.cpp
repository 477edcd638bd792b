/*
 * Exercises a token that records why work must stop, and the verdict type that can carry such a
 * reason. A token keeps the first reason it is tripped with, even when many threads trip it at
 * once. pendingInterrupt combines it with a std::stop_token, where a requested stop outranks the
 * recorded reason. Verdicts answer the accessors of their own kind and compare by kind as well as
 * by content.
 */
#include "kit/scrolling/OverlapVerdict.h"
#include "kit/scrolling/ScrollDeadlineToken.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

namespace KestruneKit {
namespace {

TEST(ScrollDeadlineTokenTest, FirstTripWins)
{
    ScrollDeadlineToken fresh;
    EXPECT_FALSE(fresh.interrupt());

    ScrollDeadlineToken first;
    first.trip(ScrollScanInterrupt::deadline);
    first.trip(ScrollScanInterrupt::cancelled);
    EXPECT_EQ(first.interrupt(), ScrollScanInterrupt::deadline);

    ScrollDeadlineToken second;
    second.trip(ScrollScanInterrupt::cancelled);
    second.trip(ScrollScanInterrupt::deadline);
    EXPECT_EQ(second.interrupt(), ScrollScanInterrupt::cancelled);
}

TEST(ScrollDeadlineTokenTest, PendingInterruptPutsCancellationFirst)
{
    std::stop_source source;
    ScrollDeadlineToken token;
    EXPECT_FALSE(ScrollDeadlineToken::pendingInterrupt(source.get_token(), &token));
    // The token is optional: with a null pointer only the stop token is consulted.
    EXPECT_FALSE(ScrollDeadlineToken::pendingInterrupt(source.get_token(), nullptr));
    token.trip(ScrollScanInterrupt::deadline);
    EXPECT_EQ(ScrollDeadlineToken::pendingInterrupt(source.get_token(), &token), ScrollScanInterrupt::deadline);
    // The deadline is already recorded here, so the answer changes by rank and not by which came
    // first.
    source.request_stop();
    EXPECT_EQ(ScrollDeadlineToken::pendingInterrupt(source.get_token(), &token), ScrollScanInterrupt::cancelled);
}

TEST(ScrollDeadlineTokenTest, RacingTripsRecordExactlyOneReason)
{
    constexpr int threads = 64;
    for (int round = 0; round < 5; ++round) {
        ScrollDeadlineToken token;
        std::latch start(threads);
        std::atomic<int> inconsistent = 0;
        std::vector<std::jthread> workers;
        for (int i = 0; i < threads; ++i) {
            workers.emplace_back([&, i] {
                // Holds each worker until all 64 have arrived, so that the trips overlap instead
                // of running in start order.
                start.arrive_and_wait();
                const auto reason = i % 2 == 0 ? ScrollScanInterrupt::deadline : ScrollScanInterrupt::cancelled;
                token.trip(reason);
                // Once this thread's trip is done a reason is recorded, and it never changes.
                const auto seen = token.interrupt();
                for (int read = 0; read < 5; ++read) {
                    if (!seen || token.interrupt() != seen) {
                        ++inconsistent;
                    }
                }
            });
        }
        // Destroying the jthreads joins them, so the token and the counter are read only after
        // every worker has finished.
        workers.clear();
        const auto settled = token.interrupt();
        ASSERT_TRUE(settled);
        EXPECT_EQ(inconsistent.load(), 0);
        // Trips with the opposite of the settled reason, since repeating the same one could not
        // reveal an overwrite.
        token.trip(*settled == ScrollScanInterrupt::deadline ? ScrollScanInterrupt::cancelled : ScrollScanInterrupt::deadline);
        EXPECT_EQ(token.interrupt(), settled);
    }
}

TEST(OverlapVerdictTest, AccessorsAndEquality)
{
    const auto open = OverlapVerdict::ambiguous(400, 380, false);
    EXPECT_EQ(open.ambiguity(), (std::pair<qint64, qint64>{400, 380}));
    EXPECT_FALSE(open.dominantAnchor());
    const auto dominated = OverlapVerdict::ambiguous(400, 380, true);
    EXPECT_EQ(dominated.ambiguity(), (std::pair<qint64, qint64>{400, 380}));
    EXPECT_EQ(dominated.dominantAnchor(), 400);
    EXPECT_NE(open, dominated);

    EXPECT_EQ(OverlapVerdict::aligned(7).alignedShift(), 7);
    EXPECT_FALSE(OverlapVerdict::aligned(7).ambiguity());
    EXPECT_FALSE(OverlapVerdict::noAlignment().alignedShift());
    EXPECT_NE(OverlapVerdict::aligned(7), OverlapVerdict::aligned(8));
    EXPECT_NE(OverlapVerdict::interrupted(ScrollScanInterrupt::deadline),
              OverlapVerdict::interrupted(ScrollScanInterrupt::cancelled));
    EXPECT_EQ(OverlapVerdict::noAlignment(), OverlapVerdict::noAlignment());
    // A shift of 0 is still an alignment and must stay distinct from finding none.
    EXPECT_NE(OverlapVerdict::aligned(0), OverlapVerdict::noAlignment());
}

} // namespace
} // namespace KestruneKit
