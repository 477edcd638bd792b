// The accessibility reads' tally, role names and walk rules over a tree of the test's own making
// (ax_read_x11_test reads real toolkits' trees).
#include "app/common/AXRead.h"
#include "tests/support/FakeAccessibilityReader.h"

#include <gtest/gtest.h>

using namespace Kestrune;
using KestrunePlatform::AccessibilityError;
using KestruneTest::FakeAccessibilityReader;
using Failure = AXRead::Tally::Failure;
namespace Names = KestrunePlatform::AccessibilityErrorNames;

namespace {

AccessibilityError error(const QString& name)
{
    return AccessibilityError{AccessibilityError::Kind::error, name};
}

} // namespace

// An error that only says "this element does not offer that" is a complete answer and leaves the
// tally empty. Anything else means the tree was not fully read and is kept in the order recorded.
TEST(AXReadTallyTest, AbsentAnswersRecordNothingOthersRecordTheirError)
{
    AXRead::Tally tally;
    for (const QString& absent : {Names::unknownMethod, Names::unknownInterface, Names::unknownProperty, Names::invalidArgs}) {
        tally.record(error(absent));
    }
    // Checked before the next records, since afterwards an entry from the loop could no longer be
    // told from a wanted one.
    EXPECT_TRUE(tally.failures().isEmpty());
    tally.record(error(Names::noReply));
    tally.record(AccessibilityError::undecodable());
    // A missing object counts as a failure, unlike a missing method, interface or property: the
    // element itself is gone, so nothing is known about it.
    tally.record(error(Names::unknownObject));
    EXPECT_EQ(tally.failures(), (QList<Failure>{Failure::unanswered(Names::noReply), Failure::undecodable(),
                                                Failure::unanswered(Names::unknownObject)}));
    EXPECT_FALSE(tally.truncated());
    // Equality takes in the error name, not just the sort of failure; without that the list
    // comparisons here would accept the wrong error.
    EXPECT_NE(Failure::unanswered(Names::noReply), Failure::unanswered(Names::unknownObject));
    EXPECT_EQ(Failure::undecodable(), Failure::undecodable());
}

// Merging appends the other tally's entries in their own order, carries its truncated mark over
// and leaves the other tally as it was.
TEST(AXReadTallyTest, MergeKeepsTheReceiversEntriesFirst)
{
    AXRead::Tally receiver;
    AXRead::Tally other;
    receiver.record(error(QStringLiteral("a.First")));
    other.record(error(QStringLiteral("b.Second")));
    other.record(AccessibilityError::undecodable());
    other.markTruncated();
    receiver.merge(other);
    EXPECT_EQ(receiver.failures(), (QList<Failure>{Failure::unanswered("a.First"), Failure::unanswered("b.Second"),
                                                   Failure::undecodable()}));
    EXPECT_TRUE(receiver.truncated());
    EXPECT_EQ(other.failures().size(), 2);
}

// Five window-like roles fold into one name, so callers compare with AXWindow alone. A role
// without a mapping comes back unchanged, as "push button" does.
TEST(AXReadTest, RolesOfEveryWindowKindAndScrollPanesAreOurs)
{
    for (const char* window : {"frame", "window", "dialog", "alert", "file chooser"}) {
        EXPECT_EQ(AXRead::role(QString::fromLatin1(window)), QStringLiteral("AXWindow")) << window;
    }
    EXPECT_EQ(AXRead::role(QStringLiteral("scroll pane")), QStringLiteral("AXScrollArea"));
    EXPECT_EQ(AXRead::role(QStringLiteral("push button")), QStringLiteral("push button"));
}

// A none comes back both for an absent attribute and for a failed read; only the tally tells them
// apart. The absent ones run first against an empty tally, then two failing reads add one entry
// each.
TEST(AXReadTest, AttributeReadsGiveNoneAndTellWhy)
{
    FakeAccessibilityReader reader;
    reader.add("/plain", FakeAccessibilityReader::applicationPath, std::nullopt, std::nullopt);
    // The node has a role and a rectangle, but the failure set on it overrides them, so a none
    // here comes from the error and not from missing data.
    reader.add("/gone", FakeAccessibilityReader::applicationPath, QStringLiteral("label"), QRect(1, 2, 3, 4))
        .failure = error(Names::noReply);
    // A width and height of -1 stand for an unknown rectangle: its position reads as none,
    // although 5, 5 is given, and no failure is recorded.
    reader.add("/unknown", FakeAccessibilityReader::applicationPath, QStringLiteral("label"), QRect(5, 5, -1, -1));
    AXRead::Tally tally;
    EXPECT_FALSE(AXRead::size(reader, FakeAccessibilityReader::element("/plain"), &tally));
    EXPECT_FALSE(AXRead::role(reader, FakeAccessibilityReader::element("/plain"), &tally));
    EXPECT_FALSE(AXRead::position(reader, FakeAccessibilityReader::element("/unknown"), &tally));
    EXPECT_FALSE(AXRead::elements(reader, FakeAccessibilityReader::element("/plain"), QStringLiteral("AXContents"), &tally));
    EXPECT_TRUE(tally.failures().isEmpty());
    EXPECT_FALSE(AXRead::role(reader, FakeAccessibilityReader::element("/gone"), &tally));
    // This path was never added, so the reader answers with unknownObject.
    EXPECT_FALSE(AXRead::size(reader, FakeAccessibilityReader::element("/nowhere"), &tally));
    EXPECT_EQ(tally.failures(),
              (QList<Failure>{Failure::unanswered(Names::noReply), Failure::unanswered(Names::unknownObject)}));
    // Every read carries the messaging time-out.
    for (const auto& q : reader.questions) {
        EXPECT_EQ(q.timeout.count(), 1500);
    }
}

// The climb starts at the element under the point and counts that one too. Truncated means the
// budget ran out with parents still to examine, not merely that nothing was found.
TEST(AXReadTest, AParentChainWithoutAScrollAreaStopsAtItsBudget)
{
    struct Case {
        int depth;
        bool found;
        bool truncated;
    };
    // 31 fillers under a scroll pane: the pane is the 32nd element examined. One more and it is
    // out of reach. A short chain ends at the top without truncation.
    for (const Case c : {Case{31, true, false}, Case{32, false, true}, Case{5, false, false}}) {
        FakeAccessibilityReader reader;
        reader.add("/window", FakeAccessibilityReader::applicationPath, QStringLiteral("frame"), QRect(0, 0, 800, 600));
        // The window's parent read ends in an absent answer, so the short chain stops there with
        // an empty tally. An error such as noReply would be recorded and break the last
        // expectation.
        reader.nodes["/window"].parentFailure = error(Names::unknownProperty);
        QString parent = QStringLiteral("/window");
        // Only the 5-deep case goes without a pane: its fillers hang directly from the window,
        // well inside the budget.
        if (c.found || c.truncated) {
            reader.add("/pane", parent, QStringLiteral("scroll pane"), QRect(0, 0, 100, 100));
            parent = QStringLiteral("/pane");
        }
        // Each filler becomes the parent of the next, so the last one added is the deepest. All
        // share one rectangle, and the counts hold only if the point (50, 50) hits that deepest
        // filler.
        for (int i = 0; i < c.depth; ++i) {
            reader.add(QStringLiteral("/c%1").arg(i), parent, QStringLiteral("filler"), QRect(0, 0, 100, 100));
            parent = QStringLiteral("/c%1").arg(i);
        }
        AXRead::Tally tally;
        const auto area = AXRead::scrollArea(reader, FakeAccessibilityReader::pid, QPointF(50, 50), &tally);
        EXPECT_EQ(area.has_value(), c.found) << c.depth;
        EXPECT_EQ(tally.truncated(), c.truncated) << c.depth;
        EXPECT_TRUE(tally.failures().isEmpty()) << c.depth;
    }
}

// With 16 children the indicator is /k15, the last one examined. With 17 it is /k16, just out of
// reach, so the answer is none and truncated. Sixteen plain labels give none without truncation,
// because all of them were seen.
TEST(AXReadTest, AValueIndicatorIsSoughtAmongTheFirstSixteenChildren)
{
    struct Case {
        int children;
        bool indicatorLast;
        bool found;
        bool truncated;
    };
    for (const Case c : {Case{16, true, true, false}, Case{17, true, false, true}, Case{16, false, false, false}}) {
        FakeAccessibilityReader reader;
        reader.add("/bar", FakeAccessibilityReader::applicationPath, QStringLiteral("scroll bar"), QRect(0, 0, 10, 100));
        for (int i = 0; i < c.children; ++i) {
            const bool indicator = c.indicatorLast && i == c.children - 1;
            reader.add(QStringLiteral("/k%1").arg(i), "/bar", indicator ? QStringLiteral("AXValueIndicator") : QStringLiteral("label"),
                       QRect(0, 0, 1, 1));
        }
        AXRead::Tally tally;
        EXPECT_EQ(AXRead::valueIndicator(reader, FakeAccessibilityReader::element("/bar"), &tally).has_value(), c.found);
        EXPECT_EQ(tally.truncated(), c.truncated);
    }
}

// Areas are compared over the whole subtree: /a and /b have 10000 each, /inner 2500 and
// /unreadable 0. Only a strictly larger area may replace the current best, or /b would take the
// place of /a.
TEST(AXReadTest, TheLargestScrollAreaWinsAndTheFirstOfEqualOnes)
{
    FakeAccessibilityReader reader;
    reader.add("/root", FakeAccessibilityReader::applicationPath, QStringLiteral("panel"), QRect(0, 0, 800, 600));
    reader.add("/unreadable", "/root", QStringLiteral("scroll pane"), std::nullopt);
    AXRead::Tally tally;
    // Its size unreadable, the only scroll area still wins with area 0.
    EXPECT_EQ(AXRead::largestScrollArea(reader, FakeAccessibilityReader::element("/root"), &tally),
              FakeAccessibilityReader::element("/unreadable"));
    reader.add("/a", "/root", QStringLiteral("scroll pane"), QRect(0, 0, 100, 100));
    reader.add("/b", "/root", QStringLiteral("scroll pane"), QRect(0, 0, 100, 100));
    // Nested inside the winner, so a scroll area may hold another one without the inner one being
    // preferred.
    reader.add("/inner", "/a", QStringLiteral("scroll pane"), QRect(0, 0, 50, 50));
    EXPECT_EQ(AXRead::largestScrollArea(reader, FakeAccessibilityReader::element("/root"), &tally),
              FakeAccessibilityReader::element("/a"));
    // The same tally served both walks, so the unreadable size was not recorded as a failure in
    // either.
    EXPECT_FALSE(tally.truncated());
    EXPECT_TRUE(tally.failures().isEmpty());
}

// The tolerance applies to x, y, width and height one by one, not to the right and bottom edges.
// The frame (98, 102, 398, 298) is off by exactly 2 in all four and matches, although its right
// edge is at 496 and the window's at 500. An offset of 2.5 in x or in height alone is a miss.
TEST(AXReadTest, AWindowMatchesWithinTwoPointsOnEveryEdge)
{
    struct Case {
        QRectF frame;
        bool matches;
    };
    FakeAccessibilityReader reader;
    // Also of a window role and listed first, so a match has to pass over it to reach /window.
    reader.add("/dialog", FakeAccessibilityReader::applicationPath, QStringLiteral("dialog"), QRect(10, 10, 50, 50));
    reader.add("/window", FakeAccessibilityReader::applicationPath, QStringLiteral("frame"), QRect(100, 100, 400, 300));
    for (const Case c : {Case{QRectF(101.5, 100, 400, 302), true}, Case{QRectF(98, 102, 398, 298), true},
                         Case{QRectF(102.5, 100, 400, 300), false}, Case{QRectF(100, 100, 400, 297.5), false}}) {
        AXRead::Tally tally;
        AXRead::Tally detail;
        const auto found = AXRead::window(reader, FakeAccessibilityReader::pid, c.frame, &tally, &detail);
        EXPECT_EQ(found == FakeAccessibilityReader::element("/window"), c.matches) << c.frame.x() << " " << c.frame.height();
        EXPECT_EQ(found.has_value(), c.matches);
    }
}

// One unreadable window does not spoil a hit: the caller's tally stays empty and the detail tally
// tells what was skipped. On a miss the unreadable window might have been the one sought, so its
// failure goes to both.
TEST(AXReadTest, PerWindowFailuresGoToTheDetailTallyAndOnAMissToBoth)
{
    FakeAccessibilityReader reader;
    reader.add("/broken", FakeAccessibilityReader::applicationPath, QStringLiteral("frame"), QRect(0, 0, 1, 1)).failure =
        error(Names::noReply);
    reader.add("/window", FakeAccessibilityReader::applicationPath, QStringLiteral("frame"), QRect(100, 100, 400, 300));
    AXRead::Tally tally;
    AXRead::Tally detail;
    EXPECT_TRUE(AXRead::window(reader, FakeAccessibilityReader::pid, QRectF(100, 100, 400, 300), &tally, &detail));
    EXPECT_TRUE(tally.failures().isEmpty());
    EXPECT_EQ(detail.failures(), QList<Failure>{Failure::unanswered(Names::noReply)});
    // Fresh tallies, since the entry from the successful search is still in the detail tally
    // above.
    AXRead::Tally missTally;
    AXRead::Tally missDetail;
    // No window has this frame: /window is far off and /broken cannot be read.
    EXPECT_FALSE(AXRead::window(reader, FakeAccessibilityReader::pid, QRectF(0, 0, 9, 9), &missTally, &missDetail));
    EXPECT_EQ(missTally.failures(), QList<Failure>{Failure::unanswered(Names::noReply)});
    EXPECT_EQ(missDetail.failures(), QList<Failure>{Failure::unanswered(Names::noReply)});
}
