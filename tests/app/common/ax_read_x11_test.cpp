// The accessibility reads and their walk budgets on a real GTK window's tree, over a private
// accessibility bus.
#include "app/common/AXRead.h"
#include "tests/support/GtkWindowSuite.h"

#include <gtest/gtest.h>

using namespace Kestrune;
using Failure = AXRead::Tally::Failure;

namespace {

class AXReadRealTreeTest : public KestruneTest::GtkWindowSuite {
protected:
    static qint64 pid() { return helper->processId(); }
    // A name that is not in the tree throws from value() and fails the test. Passing the none on
    // could let an EXPECT_FALSE further down succeed for the wrong reason.
    AXRead::Element named(const QString& name) { return KestruneTest::findNamed(*reader, *app, name).value(); }
    QRectF frameOf(const QString& name) { return AXRead::frame(*reader, named(name), nullptr).value(); }
};

} // namespace

// One tally goes through all the reads and is checked at the end, so a single read that failed or
// was cut short on the way shows up there.
TEST_F(AXReadRealTreeTest, ReadsRoleGeometryChildrenParentAndRangeBounds)
{
    AXRead::Tally tally;
    const auto windows = AXRead::elements(*reader, *app, AXRead::windowsAttribute, &tally);
    ASSERT_TRUE(windows);
    ASSERT_EQ(windows->size(), 1);
    EXPECT_EQ(AXRead::role(*reader, windows->first(), &tally), QStringLiteral("AXWindow"));
    EXPECT_EQ(AXRead::role(*reader, named("big-pane"), &tally), QStringLiteral("AXScrollArea"));
    const auto position = AXRead::position(*reader, windows->first(), &tally);
    const auto size = AXRead::size(*reader, windows->first(), &tally);
    ASSERT_TRUE(position && size);
    // A lower bound only, as the toolkit settles the window's real width.
    EXPECT_GE(size->width(), 900);
    const auto text = named("text-label");
    EXPECT_EQ(AXRead::parent(*reader, named("deep-leaf"), &tally), named("chain-39"));
    const auto range = AXRead::bounds(*reader, text, 0, 5, &tally);
    ASSERT_TRUE(range);
    // The characters' rectangle may stick out of the label's frame by at most 1 on each side.
    EXPECT_TRUE(frameOf("text-label").adjusted(-1, -1, 1, 1).contains(*range));
    // The read gives an optional, so comparing with true fails on a none as well as on false.
    EXPECT_EQ(AXRead::boolean(*reader, windows->first(), QStringLiteral("AXEnabled"), &tally), true);
    const auto names = AXRead::attributeNames(*reader, text, &tally);
    ASSERT_TRUE(names);
    EXPECT_TRUE(names->contains(QStringLiteral("AXPosition")));
    EXPECT_TRUE(tally.failures().isEmpty());
    EXPECT_FALSE(tally.truncated());
}

TEST_F(AXReadRealTreeTest, AbsentReadsRecordNothingAVanishedObjectRecordsItsError)
{
    AXRead::Tally tally;
    // The application element implements no geometry and no text.
    EXPECT_FALSE(AXRead::size(*reader, *app, &tally));
    // A container has no characters to measure, which is an absent answer and not a failure.
    EXPECT_FALSE(AXRead::bounds(*reader, named("wide-16"), 0, 1, &tally));
    EXPECT_TRUE(tally.failures().isEmpty());
    // The bus name is the running application's and only the path is made up, so the error is
    // about the object and not about an application that cannot be reached.
    const AXRead::Element gone{app->bus, QStringLiteral("/org/a11y/atspi/accessible/99999")};
    EXPECT_FALSE(AXRead::role(*reader, gone, &tally));
    EXPECT_EQ(tally.failures(),
              QList<Failure>{Failure::unanswered(KestrunePlatform::AccessibilityErrorNames::unknownObject)});
}

TEST_F(AXReadRealTreeTest, TheScrollAreaUnderAPointWithinThirtyTwoParents)
{
    AXRead::Tally tally;
    EXPECT_EQ(AXRead::scrollArea(*reader, pid(), frameOf("big-pane").center(), &tally), named("big-pane"));
    // Checked between the two searches because they share the tally, and the second one marks it
    // truncated.
    EXPECT_FALSE(tally.truncated());
    // The leaf of the 40-deep chain has no scroll area within reach.
    EXPECT_FALSE(AXRead::scrollArea(*reader, pid(), frameOf("deep-leaf").center(), &tally));
    EXPECT_TRUE(tally.truncated());
    EXPECT_TRUE(tally.failures().isEmpty());
}

// Neither box holds an indicator, so both searches give none. Only the truncated mark tells "all
// 16 seen" from "one of 17 left out", which is why each has its own tally.
TEST_F(AXReadRealTreeTest, SixteenChildrenAreSearchedForAValueIndicator)
{
    AXRead::Tally sixteen;
    EXPECT_FALSE(AXRead::valueIndicator(*reader, named("wide-16"), &sixteen));
    EXPECT_FALSE(sixteen.truncated());
    AXRead::Tally seventeen;
    EXPECT_FALSE(AXRead::valueIndicator(*reader, named("wide-17"), &seventeen));
    EXPECT_TRUE(seventeen.truncated());
}

// The starting element counts towards the budget. A walk that ends exactly on the limit is
// complete; truncated needs at least one element left unseen.
TEST_F(AXReadRealTreeTest, TheLargestScrollPaneWithinTwoHundredFiftySixElements)
{
    AXRead::Tally tally;
    EXPECT_EQ(AXRead::largestScrollArea(*reader, named("panes"), &tally), named("big-pane"));
    EXPECT_FALSE(tally.truncated());
    // A box and its 255 labels are 256 elements; one label more is one too many.
    AXRead::Tally complete;
    EXPECT_FALSE(AXRead::largestScrollArea(*reader, named("wide-255"), &complete));
    EXPECT_FALSE(complete.truncated());
    AXRead::Tally cut;
    EXPECT_FALSE(AXRead::largestScrollArea(*reader, named("wide-256"), &cut));
    EXPECT_TRUE(cut.truncated());
}

TEST_F(AXReadRealTreeTest, TheWindowWhoseFrameMatchesWithinTwoPoints)
{
    const auto window = AXRead::elements(*reader, *app, AXRead::windowsAttribute, nullptr)->first();
    // Taken from the tree itself, so the offsets below hold wherever the window was placed.
    const QRectF frame = AXRead::frame(*reader, window, nullptr).value();
    AXRead::Tally tally;
    // Moving by (2, -2) and then changing the size by (-2, 2) puts x, y, width and height each off
    // by exactly 2, the largest difference that still matches.
    EXPECT_EQ(AXRead::window(*reader, pid(), frame.translated(2, -2).adjusted(0, 0, -2, 2), &tally, nullptr), window);
    EXPECT_FALSE(AXRead::window(*reader, pid(), frame.translated(2.5, 0), &tally, nullptr));
    EXPECT_FALSE(AXRead::window(*reader, pid(), frame.adjusted(0, 0, 0, 2.5), &tally, nullptr));
    // The right frame under another process id finds nothing, so the id picks the application
    // before any frame is compared.
    EXPECT_FALSE(AXRead::window(*reader, pid() + 100000, frame, &tally, nullptr));
}
