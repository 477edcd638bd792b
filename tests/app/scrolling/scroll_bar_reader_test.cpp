// The scroll-bar reader over trees of the test's own making: binding once, what it refuses, the
// budget and its log line (scroll_probe_x11_test reads real GTK and Qt windows).
#include "app/scrolling/ScrollBarPositionProbe.h"
#include "platform/log/SystemLog.h"
#include "tests/app/scrolling/ScrollTrees.h"

#include <gtest/gtest.h>

#include <memory>

#include <pthread.h>

using namespace Kestrune;
using KestruneKit::ScrollTravelExtremity;
using KestruneTest::FakeAccessibilityReader;
using KestruneTest::ScrollTree;
namespace Probe = ScrollBarPositionProbe;
namespace Names = KestrunePlatform::AccessibilityErrorNames;

namespace {

// Several tests compare the whole captured log with these strings by list equality, so the wording
// has to match what the probe logs character for character.
const QString bound = QStringLiteral("Kestrune capture: scroll position probe bound the bar under the wheel point");
const QString noBar = QStringLiteral("Kestrune capture: scroll position probe found no scroll bar it may read");
const QString refused = QStringLiteral("Kestrune capture: scroll position probe refused the scroll area under the "
                                       "wheel point (covers too little of the window to speak for it)");
const QString stopped = QStringLiteral(
    "Kestrune capture: scroll position probe stopped asking, too many readings it could not finish");

// The fake as the reader's shared reader, without handing over its ownership.
std::shared_ptr<AXRead::Reader> borrowed(FakeAccessibilityReader& reader)
{
    // The deleter does nothing, so the fake stays owned by the test's stack. It has to outlive the
    // reader that holds this pointer, which is why the tests declare the tree or fake before the
    // reader.
    return std::shared_ptr<AXRead::Reader>(&reader, [](AXRead::Reader*) {});
}

// Set as a node's failure, this stands for a question that got no answer, which the reader treats
// as an unfinished reading, unlike a tree that simply has no bar.
KestrunePlatform::AccessibilityError noReply()
{
    return {KestrunePlatform::AccessibilityError::Kind::error, Names::noReply};
}

} // namespace

TEST(ScrollBarReaderTest, BindsOnceAndFollowsTheValue)
{
    for (const auto shape : {ScrollTree::Shape::gtk, ScrollTree::Shape::qt}) {
        KestrunePlatform::SystemLog::Capture log;
        ScrollTree tree(shape, QRect(100, 50, 1000, 800));
        Probe::Reader reader(FakeAccessibilityReader::pid, QRectF(100, 50, 1000, 800), borrowed(tree.reader));
        const auto top = reader.read();
        ASSERT_TRUE(top);
        EXPECT_EQ(top->value, 0);
        EXPECT_EQ(top->extremity, ScrollTravelExtremity::start);
        EXPECT_DOUBLE_EQ(top->visibleProportion, 800.0 / 5000);
        // The bar's place is a pair of fractions of the window's width. The last 15 of 1 000
        // points are 0.985 to 1.0, whatever the window's own x.
        EXPECT_EQ(top->barPlace, KestruneKit::ScrollBarPlace::columns(0.985, 1.0));
        // Finding the bar means asking for children, so the count after the first reading is the
        // cost of binding. The same count at the end shows that later readings went straight to
        // the bar.
        const int asked = tree.reader.count("children");
        // The current value runs from 0 to 4 200, which is 5 000 minus the 800 visible, so 2 100
        // is exactly half way.
        tree.setCurrent(2100);
        const auto middle = reader.read();
        ASSERT_TRUE(middle);
        EXPECT_DOUBLE_EQ(middle->value, 0.5);
        EXPECT_EQ(middle->extremity, ScrollTravelExtremity::interior);
        tree.setCurrent(4200);
        const auto end = reader.read();
        ASSERT_TRUE(end);
        EXPECT_EQ(end->value, 1);
        EXPECT_EQ(end->extremity, ScrollTravelExtremity::end);
        EXPECT_EQ(tree.reader.count("children"), asked); // bound once: no more walks
        EXPECT_EQ(log.lines().count(bound), 1);
        EXPECT_FALSE(log.contains(noBar));
    }
}

TEST(ScrollBarReaderTest, NoScrollAreaUnderTheCentreReadsNoneAndNeverSpends)
{
    KestrunePlatform::SystemLog::Capture log;
    FakeAccessibilityReader fake;
    fake.add("/window", FakeAccessibilityReader::applicationPath, QStringLiteral("frame"), QRect(0, 0, 1000, 800));
    fake.add("/label", "/window", QStringLiteral("label"), QRect(0, 0, 1000, 800));
    Probe::Reader reader(FakeAccessibilityReader::pid, QRectF(0, 0, 1000, 800), borrowed(fake));
    // Twelve readings are more than either budget limit allows, three unfinished in a row or eight
    // in total. With no stop line afterwards, finding no scroll area cannot count as unfinished.
    for (int i = 0; i < 12; ++i) {
        EXPECT_FALSE(reader.read());
    }
    EXPECT_EQ(log.lines().count(noBar), 1);
    EXPECT_FALSE(log.contains(stopped));
}

TEST(ScrollBarReaderTest, RefusesAScrollAreaThatMovesBetweenReadings)
{
    KestrunePlatform::SystemLog::Capture log;
    ScrollTree tree;
    // The binding reads the area's position and size twice; it moves 2 points after the first two.
    int areaExtents = 0;
    // The binding runs inside a single read(), so the question hook is the one place where the
    // test can move the area between two of its questions.
    tree.reader.onQuestion = [&](const FakeAccessibilityReader::Question& q) {
        if (q.method == QLatin1String("extents") && q.path == QLatin1String("/area") && ++areaExtents == 2) {
            tree.reader.nodes["/area"].extents = QRect(0, 2, 1000, 800);
        }
    };
    Probe::Reader reader(FakeAccessibilityReader::pid, QRectF(0, 0, 1000, 800), borrowed(tree.reader));
    EXPECT_FALSE(reader.read());
    // The full list is compared: a moving area is neither bound nor reported as covering too
    // little, it simply counts as no bar.
    EXPECT_EQ(log.lines(), QStringList{noBar});
}

TEST(ScrollBarReaderTest, ASmallScrollAreaIsRefusedWithTheCoverageLine)
{
    struct Case {
        QRect area;
        bool binds;
    };
    // The window is 1 000 x 800 at 0, 0; its centre is 500, 400.
    const Case cases[] = {
        {QRect(0, 300, 1000, 390), false}, // less than half the height
        {QRect(0, 300, 1000, 403), true},
        {QRect(400, 0, 499, 800), false},  // less than half the width once shrunk by a point
        {QRect(0, 0, 1000, 800), true},
    };
    for (const Case& c : cases) {
        KestrunePlatform::SystemLog::Capture log;
        ScrollTree tree;
        tree.reader.nodes["/area"].extents = c.area;
        tree.reader.nodes["/content"].extents = c.area.adjusted(0, 0, -15, 0);
        // QRect::right() is the last column inside the rectangle, so right() - 14 starts a
        // 15-point bar flush with the area's edge. For an area 1 000 wide that is columns 985 to
        // 999, just beyond the shortened content.
        tree.reader.nodes["/bar"].extents = QRect(c.area.right() - 14, c.area.top(), 15, c.area.height());
        Probe::Reader reader(FakeAccessibilityReader::pid, QRectF(0, 0, 1000, 800), borrowed(tree.reader));
        EXPECT_EQ(reader.read().has_value(), c.binds) << c.area.width() << "x" << c.area.height();
        // A refusal logs two lines in this order: the reason, then the general line that no bar
        // was found.
        EXPECT_EQ(log.lines(), c.binds ? QStringList{bound} : (QStringList{refused, noBar}));
    }
}

TEST(ScrollBarReaderTest, UnfinishedReadingsSpendTheBudgetAndLogOnce)
{
    KestrunePlatform::SystemLog::Capture log;
    ScrollTree tree;
    Probe::Reader reader(FakeAccessibilityReader::pid, QRectF(0, 0, 1000, 800), borrowed(tree.reader));
    // The first reading has to succeed so that the failures below hit a bar that is already bound,
    // not the search for one.
    ASSERT_TRUE(reader.read());
    tree.reader.nodes["/bar"].failure = noReply();
    EXPECT_FALSE(reader.read());
    EXPECT_FALSE(reader.read());
    EXPECT_FALSE(log.contains(stopped));
    // The third failure in a row spends the budget. The two before it must not have logged the
    // stop line yet.
    EXPECT_FALSE(reader.read());
    EXPECT_EQ(log.lines().count(stopped), 1);
    // Spent for good: even a bar that answers again is not asked.
    tree.reader.nodes["/bar"].failure.reset();
    // Every question the fake receives is counted here, so an equal count after the next reading
    // means the reader returned none without asking anything.
    const auto asked = tree.reader.questions.size();
    EXPECT_FALSE(reader.read());
    EXPECT_EQ(tree.reader.questions.size(), asked);
    EXPECT_EQ(log.lines().count(stopped), 1);
}

TEST(ScrollBarReaderTest, ValuesThatAreNotNumbersReadNoneWithoutSpending)
{
    KestrunePlatform::SystemLog::Capture log;
    ScrollTree tree;
    Probe::Reader reader(FakeAccessibilityReader::pid, QRectF(0, 0, 1000, 800), borrowed(tree.reader));
    for (const double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), 1e300}) {
        // The fields are minimum, maximum and current value, so both the range and the position
        // are bad here. 1e300 is finite and still has to be turned down.
        tree.reader.nodes["/bar"].value = KestrunePlatform::AccessibleValue{0, bad, bad};
        // Four readings for each of three values make twelve, enough to spend the budget if an
        // unusable answer counted as an unfinished one.
        for (int i = 0; i < 4; ++i) {
            EXPECT_FALSE(reader.read()) << bad;
        }
    }
    tree.reader.nodes["/bar"].value = KestrunePlatform::AccessibleValue{0, 4200, 0};
    EXPECT_TRUE(reader.read());
    EXPECT_FALSE(log.contains(stopped));
}

TEST(ScrollBarReaderTest, ReadsRunOnTheProbeQueue)
{
    ScrollTree tree;
    QStringList threads;
    // The hook runs on whichever thread asks the question, so the name it records is that of the
    // thread doing the reading.
    tree.reader.onQuestion = [&](const FakeAccessibilityReader::Question&) {
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        threads << QString::fromLatin1(name);
    };
    Probe::Reader reader(FakeAccessibilityReader::pid, QRectF(0, 0, 1000, 800), borrowed(tree.reader));
    ASSERT_TRUE(reader.read());
    threads.removeDuplicates();
    // Linux thread names hold 15 characters and a terminating null, so only the label's first 15
    // can be compared. One entry left after removing duplicates means no question was asked from
    // another thread.
    EXPECT_EQ(threads, QStringList{Probe::queueLabel.left(15)});
}
