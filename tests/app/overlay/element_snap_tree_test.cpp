// The element snap tree's time budget, cache and descriptions, over a tree of the test's own
// making with an injected clock (the real-bus side is in element_snap_x11_test).
#include "app/overlay/ElementSnapTree.h"
#include "tests/support/FakeAccessibilityReader.h"

#include <gtest/gtest.h>

using namespace Kestrune;
using KestruneTest::FakeAccessibilityReader;

namespace {

// A chain of three elements under a tree whose clock is the reader's own. Time moves only when a
// test changes the clock or gives questions a cost, so the deadlines below are exact.
struct TreeFixture {
    TreeFixture()
        : reader(std::make_shared<FakeAccessibilityReader>())
        , tree(FakeAccessibilityReader::pid, reader, [r = reader.get()] { return r->clock; })
    {
        reader->add("/window", FakeAccessibilityReader::applicationPath, QStringLiteral("frame"), QRect(0, 0, 800, 600));
        reader->add("/toolbar", "/window", QStringLiteral("tool bar"), QRect(0, 0, 800, 40));
        reader->add("/button", "/toolbar", QStringLiteral("push button"), QRect(10, 5, 30, 30));
    }

    // Must stay declared before the tree: members are initialised in this order, and the tree is
    // built from this pointer.
    std::shared_ptr<FakeAccessibilityReader> reader;
    ElementSnapTree tree;
};

} // namespace

TEST(ElementSnapTreeTest, PastTheDeadlineNothingIsAsked)
{
    TreeFixture f;
    f.tree.setDeadline(f.reader->clock - 0.001);
    EXPECT_FALSE(f.tree.element(QPointF(20, 20)));
    // The node is made up and its id was never given out; the deadline is already past, so this is
    // refused without a question.
    EXPECT_FALSE(f.tree.parent(KestruneKit::ElementNode{1, QStringLiteral("x"), std::nullopt}));
    EXPECT_TRUE(f.reader->questions.empty());
}

TEST(ElementSnapTreeTest, HitsTheInnermostElementAndWalksUp)
{
    TreeFixture f;
    f.tree.setDeadline(f.reader->clock + 0.25);
    const auto hit = f.tree.element(QPointF(20, 20));
    ASSERT_TRUE(hit);
    // Ids count up from 1 in the order in which elements are first met.
    EXPECT_EQ(hit->id, 1);
    EXPECT_EQ(hit->role, QStringLiteral("push button"));
    EXPECT_EQ(hit->frame, QRectF(10, 5, 30, 30));
    const auto toolbar = f.tree.parent(*hit);
    ASSERT_TRUE(toolbar);
    EXPECT_EQ(toolbar->role, QStringLiteral("tool bar"));
    const auto window = f.tree.parent(*toolbar);
    ASSERT_TRUE(window);
    // The top-level "frame" comes back under this name, while the other roles pass through as the
    // application gives them.
    EXPECT_EQ(window->role, QStringLiteral("AXWindow"));
    // The same element hit again keeps its id.
    EXPECT_EQ(f.tree.hitTest(QPointF(12, 7)), hit->id);
}

TEST(ElementSnapTreeTest, EveryQuestionWaitsWhatIsLeftHeldToFloorAndCeiling)
{
    struct Case {
        double left;
        long long expectedMilliseconds;
    };
    // 0.02 s becomes 20 ms as it stands, 2.0 s is held to the ceiling of 250 ms, and 0.0001 s, a
    // tenth of a millisecond, is raised to the floor of 1 ms. The clock stands still here, so
    // every question in a round gets the same timeout.
    for (const Case c : {Case{0.02, 20}, Case{2.0, 250}, Case{0.0001, 1}}) {
        TreeFixture f;
        f.tree.setDeadline(f.reader->clock + c.left);
        const auto hit = f.tree.element(QPointF(20, 20));
        ASSERT_TRUE(hit) << c.left;
        ASSERT_TRUE(f.tree.parent(*hit)) << c.left;
        // Keeps the loop below from passing on an empty or cut-short list.
        ASSERT_GE(f.reader->questions.size(), 8U);
        for (const auto& q : f.reader->questions) {
            EXPECT_EQ(q.timeout.count(), c.expectedMilliseconds) << q.method.toStdString() << " with " << c.left << " s left";
        }
    }
}

TEST(ElementSnapTreeTest, AQuestionThatWouldStartLateIsNotAsked)
{
    TreeFixture f;
    f.reader->costPerQuestion = 0.05;
    // Questions start at 0, 0.05 and 0.10 s, and the fourth would start at 0.15. Only the start
    // counts: the third ends after the deadline and is still asked.
    f.tree.setDeadline(f.reader->clock + 0.12);
    // Three questions fit (finding the application and its windows); the window's extents would
    // start late.
    EXPECT_FALSE(f.tree.element(QPointF(20, 20)));
    EXPECT_EQ(f.reader->questions.size(), 3U);
}

TEST(ElementSnapTreeTest, AHitFoundInTimeIsDescribedWithPlaceholdersOnceLate)
{
    TreeFixture f;
    f.reader->costPerQuestion = 0.01;
    // The seven questions of the hit test fit; describing the button would start late.
    f.tree.setDeadline(f.reader->clock + 0.065);
    const auto hit = f.tree.element(QPointF(20, 20));
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->id, 1);
    EXPECT_EQ(hit->role, ElementSnapTree::rolePlaceholder);
    EXPECT_FALSE(hit->frame);
    EXPECT_EQ(f.reader->count("roleName"), 0);
}

TEST(ElementSnapTreeTest, TheCacheEmptiesAtItsLimitAndIdsAreNeverReused)
{
    TreeFixture f;
    qint64 first = 0;
    // 128 distinct elements fill the cache to its limit and get the ids 1 to 128. "/e5" is the
    // sixth, so asking for it again gives 6 and adds nothing.
    for (int i = 0; i < 128; ++i) {
        const qint64 id = f.tree.id(FakeAccessibilityReader::element(QStringLiteral("/e%1").arg(i)));
        first = i == 0 ? id : first;
        EXPECT_EQ(id, i + 1);
    }
    EXPECT_EQ(first, 1);
    EXPECT_EQ(f.tree.id(FakeAccessibilityReader::element("/e5")), 6);
    // The 129th distinct element empties the cache and takes the next id.
    EXPECT_EQ(f.tree.id(FakeAccessibilityReader::element("/e128")), 129);
    // With time left to ask, the two failures below can only come from the emptied cache.
    f.tree.setDeadline(f.reader->clock + 0.25);
    EXPECT_FALSE(f.tree.node(1));
    EXPECT_FALSE(f.tree.parent(KestruneKit::ElementNode{6, QStringLiteral("push button"), QRectF(0, 0, 1, 1)}));
    // The same element gets a fresh id instead of its old 6, so an id kept from before the
    // emptying can never come to mean another element.
    EXPECT_EQ(f.tree.id(FakeAccessibilityReader::element("/e5")), 130);
}

TEST(ElementSnapTreeTest, UnreadableRoleFrameOrParentDegrade)
{
    TreeFixture f;
    f.reader->nodes["/button"].role.reset();
    // Each fault costs only its own part: a missing role becomes the placeholder, a negative size
    // leaves the frame empty, and a failed parent question ends the walk upwards.
    f.reader->nodes["/toolbar"].extents = QRect(0, 0, -1, -1); // "unknown"
    f.reader->nodes["/toolbar"].parentFailure = KestrunePlatform::AccessibilityError::undecodable();
    f.tree.setDeadline(f.reader->clock + 0.25);
    const auto hit = f.tree.node(f.tree.id(FakeAccessibilityReader::element("/button")));
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->role, ElementSnapTree::rolePlaceholder);
    EXPECT_EQ(hit->frame, QRectF(10, 5, 30, 30));
    const auto toolbar = f.tree.parent(*hit);
    ASSERT_TRUE(toolbar);
    EXPECT_EQ(toolbar->role, QStringLiteral("tool bar"));
    EXPECT_FALSE(toolbar->frame);
    EXPECT_FALSE(f.tree.parent(*toolbar));
}

TEST(ElementSnapTreeTest, AnApplicationOffTheBusHasNoElements)
{
    auto reader = std::make_shared<FakeAccessibilityReader>();
    // No application with this pid is known to the reader, so the hit test fails though there is
    // time left to ask.
    ElementSnapTree tree(FakeAccessibilityReader::pid + 1, reader, [r = reader.get()] { return r->clock; });
    tree.setDeadline(reader->clock + 0.25);
    EXPECT_FALSE(tree.element(QPointF(1, 1)));
}
