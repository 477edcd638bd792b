// The announcers' shared budget, on a clock the test moves.
#include "app/overlay/AccessibilityNotifications.h"
#include "app/overlay/ReadoutAnnouncer.h"

#include <gtest/gtest.h>

#include <QObject>

using namespace Kestrune;

namespace {

// Several announcers share one posting budget here, and time is the fixture's `now`, not the real
// clock. SetUp swaps in that clock and a poster that records into `posts`. Each test then
// announces texts, moves `now` forward and calls `fireScheduledFlush` by hand where a timer would
// have fired. What is checked is which texts reached `posts`, in what order, and whether one is
// still pending.
class ReadoutAnnouncerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each test starts long after the last post of the one before, including posts other tests
        // in this process made on the real clock (seconds since boot, far below this).
        static double base = 1e9;
        // Static, so it outlives the fixture that gtest builds anew for each test: the first test
        // runs at 1e9 + 1000, the next at 1e9 + 2000.
        base += 1000;
        now = base;
        ReadoutAnnouncer::Budget::setClock([this] { return now; });
        // A wrong event type makes ASSERT_EQ return from the lambda, so the cast below only runs
        // on value changes.
        AccessibilityNotifications::setPoster([this](QAccessibleEvent* event) {
            ASSERT_EQ(event->type(), QAccessible::ValueChanged);
            posts.emplace_back(event->object(), static_cast<QAccessibleValueChangeEvent*>(event)->value().toString());
        });
    }
    void TearDown() override
    {
        // Both hooks capture `this`, and the fixture dies after each test, so they must not stay
        // installed.
        ReadoutAnnouncer::Budget::setClock(nullptr);
        AccessibilityNotifications::setPoster(nullptr);
    }

    double now = 1000;
    std::vector<std::pair<QObject*, QString>> posts;
};

TEST_F(ReadoutAnnouncerTest, TheFirstPostsAtOnceThenOnePerSharedSpacingOldestFirst)
{
    QObject a;
    QObject b;
    ReadoutAnnouncer first(&a, 0.2);
    ReadoutAnnouncer second(&b, 0.2);
    first.announce(QStringLiteral("A1"));
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0], std::pair(static_cast<QObject*>(&a), QStringLiteral("A1")));

    now += 0.05;
    second.announce(QStringLiteral("B1"));
    now += 0.01;
    first.announce(QStringLiteral("A2"));
    EXPECT_EQ(posts.size(), 1u);
    EXPECT_TRUE(ReadoutAnnouncer::Budget::hasScheduledFlush());

    // The moment A1 was posted. B1 has waited since start + 0.05 and A2 since start + 0.06.
    const double start = now - 0.06;
    now = start + 0.21;
    ReadoutAnnouncer::Budget::fireScheduledFlush();
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[1].second, QStringLiteral("B1")); // waited longer
    now = start + 0.3;
    ReadoutAnnouncer::Budget::fireScheduledFlush();
    EXPECT_EQ(posts.size(), 2u); // the shared 0.2 s has not passed
    now = start + 0.42;
    ReadoutAnnouncer::Budget::fireScheduledFlush();
    ASSERT_EQ(posts.size(), 3u);
    EXPECT_EQ(posts[2].second, QStringLiteral("A2"));
    EXPECT_FALSE(ReadoutAnnouncer::Budget::hasScheduledFlush());
}

TEST_F(ReadoutAnnouncerTest, ReannouncingThePostedTextDropsTheNewerPendingOne)
{
    QObject a;
    ReadoutAnnouncer announcer(&a, 0.2);
    announcer.announce(QStringLiteral("A"));
    announcer.announce(QStringLiteral("B"));
    announcer.announce(QStringLiteral("A"));
    // A full second rules out the spacing as the reason why nothing more is posted.
    now += 1;
    ReadoutAnnouncer::Budget::fireScheduledFlush();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_FALSE(announcer.pending());
}

TEST_F(ReadoutAnnouncerTest, AnIntervalOfASecondHoldsItsOwnPostsApart)
{
    QObject a;
    ReadoutAnnouncer slow(&a, 1.0);
    slow.announce(QStringLiteral("1"));
    now += 0.5;
    slow.announce(QStringLiteral("2"));
    // 0.5 s would satisfy a 0.2 s spacing, so it is the announcer's own 1.0 s that holds "2" back.
    ReadoutAnnouncer::Budget::fireScheduledFlush();
    EXPECT_EQ(posts.size(), 1u);
    now += 0.51;
    ReadoutAnnouncer::Budget::fireScheduledFlush();
    EXPECT_EQ(posts.size(), 2u);
}

TEST_F(ReadoutAnnouncerTest, AfterAResetTheSameTextPostsAgainAndAGoneElementDropsItsText)
{
    QObject a;
    ReadoutAnnouncer announcer(&a, 0.2);
    announcer.announce(QStringLiteral("X"));
    announcer.reset();
    // Past the 0.2 s spacing, so only the memory of the posted "X" could stop the second one, and
    // `reset` has cleared that.
    now += 0.21;
    announcer.announce(QStringLiteral("X"));
    EXPECT_EQ(posts.size(), 2u);

    auto* doomed = new QObject;
    ReadoutAnnouncer orphan(doomed, 0.2);
    // The announcer outlives its element; announcing must then neither post nor leave a text
    // pending.
    delete doomed;
    now += 1;
    orphan.announce(QStringLiteral("lost"));
    EXPECT_EQ(posts.size(), 2u);
    EXPECT_FALSE(orphan.pending());
}

} // namespace
