/*
 * Drives the resolver over an in-memory element tree and checks the chain of frames it returns,
 * innermost first, along with the number of tree reads it spent. The walk starts at a given
 * element or at a point, climbs through parents, and drops, clips or merges frames on the way. The
 * last two tests cover what happens to a finished chain: stepping the selected depth outwards, and
 * carrying that depth over from an earlier snap.
 */
#include "kit/overlay/ElementSnap.h"
#include "kit/overlay/ElementSnapResolver.h"

#include "OverlayPrinters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

namespace KestruneKit {

namespace {

// Another application's accessibility tree as a table of elements and their parents. Counts the
// reads the resolver makes.
class FakeTree : public ElementTree {
public:
    // Adds an element under `parent` (0: the top).
    void add(qint64 id, const char* role, std::optional<QRectF> frame, qint64 parent)
    {
        // Parents are stored by id and looked up later, so a child may be added before its parent,
        // and an element may even name itself as parent.
        m_nodes[id] = {ElementNode{id, QString::fromLatin1(role), frame}, parent};
    }
    void setHit(qint64 id) { m_hit = id; }

    std::optional<ElementNode> element(QPointF) override
    {
        ++elementReads;
        // The point is ignored: the answer is whatever setHit chose. Without that call the id is
        // 0, which no test adds, so the read finds nothing.
        return node(m_hit);
    }
    std::optional<ElementNode> parent(const ElementNode& of) override
    {
        ++parentReads;
        const auto it = m_nodes.find(of.id);
        // An element at the top has parent 0, which is not in the table, so the lookup comes back
        // empty and the walk has nowhere further to go.
        return it == m_nodes.end() ? std::nullopt : node(it->second.parent);
    }
    // Looks an element up without counting it, so a test can fetch its starting element and still
    // expect exact read counts from the resolver.
    std::optional<ElementNode> node(qint64 id) const
    {
        const auto it = m_nodes.find(id);
        if (it == m_nodes.end()) {
            return std::nullopt;
        }
        return it->second.node;
    }

    int elementReads = 0;
    int parentReads = 0;

private:
    struct Entry {
        ElementNode node;
        qint64 parent = 0;
    };
    std::map<qint64, Entry> m_nodes;
    qint64 m_hit = 0;
};

const QRectF window(100, 100, 800, 600); // maxX 900, maxY 700

struct ChainEntry {
    qint64 id;
    QRectF frame;
};

// Compares ids and exact frames in order. A failed ASSERT leaves this helper but not the calling
// test, which carries on with its next statement.
void expectChain(const std::vector<ElementNode>& chain, std::initializer_list<ChainEntry> expected)
{
    // The size must match before the loop, since the loop indexes the chain by the position in the
    // expected list.
    ASSERT_EQ(chain.size(), expected.size());
    std::size_t i = 0;
    for (const auto& entry : expected) {
        EXPECT_EQ(chain[i].id, entry.id) << "entry " << i;
        ASSERT_TRUE(chain[i].frame.has_value());
        // Passing the predicate and its arguments separately lets a failure print both rectangles.
        EXPECT_PRED2(sameRect, *chain[i].frame, entry.frame) << "entry " << i;
        ++i;
    }
}

ElementNode node(qint64 id, QRectF frame)
{
    return ElementNode{id, QStringLiteral("AXGroup"), frame};
}

} // namespace

TEST(ElementSnapResolverTest, WalksOutwardsUpToTheWindow)
{
    // Four nested elements, each smaller than its parent, with the button innermost. The toolbar
    // is as wide as the window but only 40 high, so it still counts as a candidate.
    FakeTree tree;
    tree.add(1, "AXWindow", window, 0);
    tree.add(2, "AXToolbar", QRectF(100, 100, 800, 40), 1);
    tree.add(3, "AXGroup", QRectF(110, 105, 300, 30), 2);
    tree.add(4, "AXButton", QRectF(120, 108, 24, 24), 3);
    tree.setHit(4);

    const auto chain = ElementSnapResolver::resolve(tree, tree.node(4), std::nullopt, window);
    expectChain(chain, {{4, {120, 108, 24, 24}}, {3, {110, 105, 300, 30}}, {2, {100, 100, 800, 40}}});
    EXPECT_EQ(chain[0].role, QStringLiteral("AXButton"));
    // The walk stopped at the window without asking beyond it.
    EXPECT_EQ(tree.parentReads, 3);

    // The point form asks for the hit element first and agrees.
    EXPECT_EQ(ElementSnapResolver::resolve(tree, QPointF(130, 110), std::nullopt, window), chain);
    // One read in total: the first call was handed its element, so only the point form had to ask
    // for one.
    EXPECT_EQ(tree.elementReads, 1);
}

TEST(ElementSnapResolverTest, SizesDuplicatesAndWholeWindowElements)
{
    struct Case {
        const char* name;
        QRectF child;
        QRectF parent;
        std::initializer_list<ChainEntry> expected;
    };
    // The minimum is 24 points on both sides, so 30 by 20 fails on its height. Duplicates are
    // judged edge by edge: child edges 200 and 300 against parent edges 198 and 302 across, 202
    // and 298 down, are all 2 off. Clipping 50 to 350 at the window's left edge of 100 leaves a
    // width of 250.
    const Case cases[] = {
        {"30 by 20 is skipped, its 30 by 40 parent taken", {200, 200, 30, 20}, {200, 200, 30, 40},
         {{11, {200, 200, 30, 40}}}},
        {"exactly 24 is large enough", {200, 200, 24, 24}, {150, 150, 100, 100},
         {{10, {200, 200, 24, 24}}, {11, {150, 150, 100, 100}}}},
        {"a parent within 2 points on every edge is a duplicate", {200, 200, 100, 100}, {198, 202, 104, 96},
         {{10, {200, 200, 100, 100}}}},
        {"a parent 2.5 points off is not", {200, 200, 100, 100}, {197.5, 200, 102.5, 100},
         {{10, {200, 200, 100, 100}}, {11, {197.5, 200, 102.5, 100}}}},
        {"an element within 0.5 of the window ends the walk", {200, 200, 100, 100}, {100.5, 99.5, 799.5, 601},
         {{10, {200, 200, 100, 100}}}},
        {"an element covering the window ends the walk", {200, 200, 100, 100}, {0, 0, 2000, 2000},
         {{10, {200, 200, 100, 100}}}},
        {"an element sticking out of the window is clipped to it", {200, 200, 100, 100}, {50, 300, 300, 50},
         {{10, {200, 200, 100, 100}}, {11, {100, 300, 250, 50}}}},
        {"an element outside the window is no candidate", {200, 200, 100, 100}, {1000, 0, 100, 100},
         {{10, {200, 200, 100, 100}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTree tree;
        // The nesting is 10 in 11 in 12 in the window. Element 12 is well inside the window and
        // far larger than the frames under test, so it is taken as an ordinary candidate if
        // reached.
        tree.add(12, "AXGroup", QRectF(150, 150, 700, 500), 1);
        tree.add(11, "AXGroup", c.parent, 12);
        tree.add(10, "AXGroup", c.child, 11);
        tree.add(1, "AXWindow", window, 0);
        auto chain = ElementSnapResolver::resolve(tree, tree.node(10), std::nullopt, window);
        // The outer group is taken whenever the walk gets that far.
        if (!chain.empty() && chain.back().id == 12) {
            // Dropped so that the table needs to list just elements 10 and 11.
            chain.pop_back();
        }
        expectChain(chain, c.expected);
    }
}

TEST(ElementSnapResolverTest, ClipsToTheScreenClip)
{
    FakeTree tree;
    tree.add(1, "AXWindow", window, 0);
    // The frame spans 700 to 850 across. A clip ending at 800 leaves 100 points of it, while one
    // ending at 720 leaves 20, below the minimum of 24.
    tree.add(2, "AXGroup", QRectF(700, 200, 150, 100), 1);
    // The window hangs over the display's right edge at x = 800.
    const QRectF clip = QRectF(100, 100, 700, 600);
    expectChain(ElementSnapResolver::resolve(tree, tree.node(2), clip, window), {{2, {700, 200, 100, 100}}});
    // A clip that leaves less than 24 points of it drops it.
    expectChain(ElementSnapResolver::resolve(tree, tree.node(2), QRectF(0, 0, 720, 900), window), {});
    // A clip that misses the window leaves no candidates at all.
    expectChain(ElementSnapResolver::resolve(tree, tree.node(2), QRectF(2000, 0, 100, 100), window), {});
}

TEST(ElementSnapResolverTest, StopRolesEndTheWalk)
{
    for (const char* role : {"AXWindow", "AXSheet", "AXDrawer", "AXPopover"}) {
        SCOPED_TRACE(role);
        FakeTree tree;
        // This group would qualify by size, so its absence from the result shows that the walk
        // stopped at the role below it. That element is far smaller than the window, so its size
        // is not what ends the walk.
        tree.add(3, "AXGroup", QRectF(150, 150, 400, 400), 0);
        tree.add(2, role, QRectF(200, 200, 300, 300), 3);
        tree.add(1, "AXButton", QRectF(210, 210, 50, 50), 2);
        expectChain(ElementSnapResolver::resolve(tree, tree.node(1), std::nullopt, window), {{1, {210, 210, 50, 50}}});
        // The single read fetches the element with the stop role; its own parent is not asked for.
        EXPECT_EQ(tree.parentReads, 1);

        // A hit element with a stop role gives an empty chain.
        EXPECT_TRUE(ElementSnapResolver::resolve(tree, tree.node(2), std::nullopt, window).empty());
    }
}

TEST(ElementSnapResolverTest, UnreadableFramesAreSkippedButTheirParentsVisited)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The four forms are no frame at all, a NaN coordinate, an infinite width and a negative size.
    // Each makes the element itself unusable, yet its parent must still turn up in the chain.
    for (const std::optional<QRectF>& unreadable :
         {std::optional<QRectF>(), std::optional<QRectF>(QRectF(nan, 200, 50, 50)),
          std::optional<QRectF>(QRectF(200, 200, inf, 50)), std::optional<QRectF>(QRectF(300, 300, -1, -1))}) {
        FakeTree tree;
        tree.add(1, "AXWindow", window, 0);
        tree.add(2, "AXGroup", QRectF(200, 200, 100, 100), 1);
        tree.add(3, "AXUnknown", unreadable, 2);
        const auto chain = ElementSnapResolver::resolve(tree, tree.node(3), std::nullopt, window);
        expectChain(chain, {{2, {200, 200, 100, 100}}});
    }
}

TEST(ElementSnapResolverTest, NoHitGivesNoChain)
{
    FakeTree tree;
    EXPECT_TRUE(ElementSnapResolver::resolve(tree, std::nullopt, std::nullopt, window).empty());
    EXPECT_TRUE(ElementSnapResolver::resolve(tree, QPointF(1, 1), std::nullopt, window).empty());
    // Without a starting element there is nothing to climb from, so no parent is read.
    EXPECT_EQ(tree.parentReads, 0);
}

TEST(ElementSnapResolverTest, ExaminesAtMost64Elements)
{
    // A tree whose element is its own parent would be walked for ever.
    FakeTree loop;
    // Each repeat has the same frame as the one before and merges with it, which leaves a single
    // entry however often the loop goes round.
    loop.add(5, "AXGroup", QRectF(200, 200, 100, 100), 5);
    expectChain(ElementSnapResolver::resolve(loop, loop.node(5), std::nullopt, window), {{5, {200, 200, 100, 100}}});
    // The starting element uses up one step without a read, hence one read fewer than the limit.
    EXPECT_EQ(loop.parentReads, ElementSnapResolver::maximumSteps - 1);

    // A deep chain of ever larger groups: the 64th element is the last one taken.
    FakeTree deep;
    for (qint64 id = 1; id <= 100; ++id) {
        // Every parent reaches 3 points further on each edge, beyond the 2 that count as a
        // duplicate. At id 64 grow is 192, giving a frame at (208, 108) that is 414 wide and high.
        // That is still inside the window, so it is the step limit that ends the chain.
        const double grow = 3.0 * static_cast<double>(id);
        deep.add(id, "AXGroup", QRectF(400 - grow, 300 - grow, 30 + 2 * grow, 30 + 2 * grow), id + 1);
    }
    const auto chain = ElementSnapResolver::resolve(deep, deep.node(1), std::nullopt, window);
    EXPECT_EQ(chain.size(), 64u);
    EXPECT_EQ(chain.back().id, 64);
    EXPECT_EQ(deep.parentReads, 63);
}

TEST(ElementSnapTest, SelectedAndCycle)
{
    // The braces hold the chain, the current depth and the id of the innermost element.
    ElementSnap snap{{node(1, {0, 0, 30, 30}), node(2, {0, 0, 60, 60}), node(3, {0, 0, 90, 90})}, 0, 1};
    std::vector<std::optional<QRectF>> seen;
    // The value is read before each step, so the five rounds see depths 0, 1, 2, 3 and 0 again. A
    // chain of three has four stops, the last one standing for no element.
    for (int i = 0; i < 5; ++i) {
        seen.push_back(snap.selected());
        snap.cycle();
    }
    EXPECT_EQ(seen[0], QRectF(0, 0, 30, 30));
    EXPECT_EQ(seen[1], QRectF(0, 0, 60, 60));
    EXPECT_EQ(seen[2], QRectF(0, 0, 90, 90));
    EXPECT_FALSE(seen[3].has_value()); // the whole window
    EXPECT_EQ(seen[4], QRectF(0, 0, 30, 30));

    ElementSnap empty;
    // With no entries, depth 0 is the sole stop and cycling returns to it.
    empty.cycle();
    EXPECT_EQ(empty.depth, 0);
    EXPECT_FALSE(empty.selected().has_value());
}

TEST(ElementSnapTest, AdoptKeepsTheDepthOverTheSameInnermostElement)
{
    // Depth 1 selects the outer of the two frames.
    const ElementSnap previous{{node(1, {0, 0, 30, 30}), node(2, {0, 0, 60, 60})}, 1, 1};
    struct Case {
        const char* name;
        ElementSnap fresh;
        int expectedDepth;
    };
    // The match goes by the innermost id, not by its frame: the second row has a frame of 31
    // instead of 30 and still keeps the depth. Its chain has one entry, so depth 1 there means the
    // whole window.
    const Case cases[] = {
        {"same innermost element", {{node(1, {0, 0, 30, 30}), node(2, {0, 0, 60, 60})}, 0, 1}, 1},
        {"same innermost, chain just long enough", {{node(1, {0, 0, 31, 31})}, 0, 1}, 1},
        {"another innermost element", {{node(4, {0, 0, 30, 30}), node(2, {0, 0, 60, 60})}, 0, 4}, 0},
        {"empty chain", {{}, 0, std::nullopt}, 0},
    };
    for (const auto& c : cases) {
        ElementSnap snap = c.fresh;
        snap.adopt(previous);
        EXPECT_EQ(snap.depth, c.expectedDepth) << c.name;
    }

    // A previous depth beyond the new chain's length is not taken over.
    const ElementSnap whole{{node(1, {0, 0, 30, 30}), node(2, {0, 0, 60, 60})}, 2, 1};
    ElementSnap shorter{{node(1, {0, 0, 30, 30})}, 0, 1};
    shorter.adopt(whole);
    EXPECT_EQ(shorter.depth, 0);
    ElementSnap same{{node(1, {0, 0, 30, 30}), node(2, {0, 0, 60, 60})}, 0, 1};
    same.adopt(whole);
    EXPECT_EQ(same.depth, 2);
}

} // namespace KestruneKit
