#include "kit/core/SerialQueue.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <vector>

namespace KestruneKit {
namespace {

QString currentThreadName()
{
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return QString::fromUtf8(name);
}

TEST(SerialQueueTest, RunsWorkInOrderOnOneNamedThread)
{
    SerialQueue queue(QStringLiteral("kestrune.recording.writer"));
    EXPECT_EQ(queue.sync([] { return currentThreadName(); }), QStringLiteral("kestrune.record"));

    std::vector<int> order;
    std::vector<std::thread> callers;
    std::atomic<int> next{0};
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([&] {
            for (int i = 0; i < 100; ++i) {
                queue.sync([&] { order.push_back(next++); }); // unsynchronised: only safe if serial
            }
        });
    }
    for (auto& caller : callers) {
        caller.join();
    }
    ASSERT_EQ(order.size(), 400u);
    for (int i = 0; i < 400; ++i) {
        EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
    }
    // Work that asks the queue again from inside runs in place instead of waiting on itself.
    EXPECT_EQ(queue.sync([&] { return queue.sync([] { return 7; }) + 1; }), 8);
}

} // namespace
} // namespace KestruneKit
