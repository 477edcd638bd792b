// The web-content reader over trees of the test's own making and a clock of the test's own:
// classification, the escalation, the two routes, the anchor wait and giving the escalation back.
#include "app/scrolling/ChromiumScrollSession.h"
#include "platform/log/SystemLog.h"
#include "tests/app/scrolling/ScrollTrees.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace Kestrune;
using KestruneKit::ScrollBarPlace;
using KestruneKit::ScrollTravelExtremity;
using KestruneTest::FakeAccessibilityReader;
namespace Ledger = ChromiumEscalationLedger;

namespace {

// The tests count log lines equal to these texts, so each must match the session's wording to the
// letter; a changed word shows up as a count of 0.
const QString boundLine = QStringLiteral(
    "Kestrune capture: chromium probe bound (web content, no bar to read; document geometry route)");
const QString markerLine = QStringLiteral("Kestrune capture: chromium probe reads whole-document marker bounds");
const QString noAnchorsLine =
    QStringLiteral("Kestrune capture: chromium probe found no usable text anchors, going quiet");
const QString noEscalationLine =
    QStringLiteral("Kestrune capture: chromium probe could not escalate the target's accessibility mode, going quiet");

// The deleter does nothing, so the shared pointer never frees the fake. Whoever passes a reader
// must keep it alive longer than the session; here it is a fixture member or a local declared
// before the session.
std::shared_ptr<AXRead::Reader> borrowed(FakeAccessibilityReader& reader)
{
    return std::shared_ptr<AXRead::Reader>(&reader, [](AXRead::Reader*) {});
}

// Stands in for the desktop's accessibility switch and keeps every write in order, so a test can
// tell one escalation and one give-back from repeated or missing ones. It always knows its state:
// `enabled()` never returns an empty optional.
class FakeSwitch final : public Ledger::AccessibilitySwitch {
public:
    bool screenReaderRunning() override { return screenReader; }
    std::optional<bool> enabled() override { return on; }
    void setEnabled(bool value) override
    {
        writes.push_back(value);
        on = value;
    }
    bool screenReader = false;
    // Starts off, so that an escalation has something to change and shows up as a write of true.
    bool on = false;
    std::vector<bool> writes;
};

// Time that passes only when the session pauses.
struct FakeTime {
    double now = 5000;
    double paused = 0;
    int pauses = 0;
    // Both functions capture `this`, so the FakeTime must stay in place and outlive any session
    // holding the clock.
    ChromiumScrollSession::Clock clock()
    {
        return {[this] { return now; },
                [this](double s) {
                    // Pausing moves `now` forward, which lets a session's waits run out at once in
                    // real time; a pause that left it alone could keep a deadline loop going
                    // forever.
                    now += s;
                    paused += s;
                    pauses += 1;
                }};
    }
};

class ChromiumScrollSessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The ledger is reached through free functions and not handed to the session, so the fake
        // has to be in place before a test builds one.
        previous = Ledger::useSwitch(accessibility);
        reader.add("/window", FakeAccessibilityReader::applicationPath, QStringLiteral("frame"), window.toRect());
        reader.add("/web", "/window", QStringLiteral("document web"), window.toRect());
    }
    void TearDown() override
    {
        // Restoring goes first, while the fake is still installed, so that an escalation a test
        // left open is given back to the fake and not to the previous switch.
        Ledger::restoreAll();
        Ledger::useSwitch(previous);
    }

    std::unique_ptr<ChromiumScrollSession> session()
    {
        return std::make_unique<ChromiumScrollSession>(FakeAccessibilityReader::pid, window, borrowed(reader),
                                                       time.clock());
    }
    // Gives the web document text bounds of its own, which opens the marker route. A test that
    // never calls this leaves the session to look for text anchors instead.
    void text(int top, int height) { reader.nodes["/web"].textExtents = QRect(0, top, 1000, height); }

    // Spans y 100 to 800, so a document whose top is at y has been scrolled by 100 - y points.
    const QRectF window{0, 100, 1000, 700};
    FakeAccessibilityReader reader;
    FakeTime time;
    std::shared_ptr<FakeSwitch> accessibility = std::make_shared<FakeSwitch>();
    std::shared_ptr<Ledger::AccessibilitySwitch> previous;
};

} // namespace

// Arguments are document top, document height, viewport top and viewport height. The first case
// has offset 100 + 1300 = 1400 and travel 3000 - 700 = 2300.
TEST(ChromiumDocumentSampleTest, Numbers)
{
    const auto middle = ChromiumScrollSession::documentSample(-1300, 3000, 100, 700);
    ASSERT_TRUE(middle);
    EXPECT_NEAR(middle->value, 1400.0 / 2300, 1e-12); // about 0.609
    EXPECT_NEAR(middle->visibleProportion, 700.0 / 3000, 1e-12);
    EXPECT_EQ(middle->extremity, ScrollTravelExtremity::interior);
    EXPECT_EQ(middle->barPlace, ScrollBarPlace::absent());
    EXPECT_EQ(middle->viewportPoints, 700.0);
    EXPECT_EQ(ChromiumScrollSession::documentSample(100, 3000, 100, 700)->extremity, ScrollTravelExtremity::start);
    // Offset 100 + 2200 = 2300 is exactly the travel.
    EXPECT_EQ(ChromiumScrollSession::documentSample(-2200, 3000, 100, 700)->extremity, ScrollTravelExtremity::end);
    // Equal heights leave a travel of 0, which the offset could not be divided by, so there is no
    // sample.
    EXPECT_FALSE(ChromiumScrollSession::documentSample(100, 700, 100, 700));    // no travel
    // Offset 5100 against a travel of 2300.
    EXPECT_FALSE(ChromiumScrollSession::documentSample(-5000, 3000, 100, 700)); // far beyond the end
}

TEST_F(ChromiumScrollSessionTest, ATallDocumentTakesTheMarkerRouteWithinItsFirstReading)
{
    KestrunePlatform::SystemLog::Capture log;
    text(-1300, 3000);
    auto web = session();
    const auto first = web->read();
    EXPECT_TRUE(web->classified());
    ASSERT_TRUE(first);
    EXPECT_NEAR(first->value, 1400.0 / 2300, 1e-12);
    EXPECT_EQ(log.lines().count(boundLine), 1);
    EXPECT_EQ(log.lines().count(markerLine), 1);
    EXPECT_TRUE(web->usesMarkerRoute());
    // The escalation stays on between readings; only finishing gives it back.
    EXPECT_TRUE(accessibility->on);

    // Unmoved and interior: nothing new, after waiting out the settle window.
    const double before = time.now;
    EXPECT_FALSE(web->read());
    EXPECT_GE(time.now - before, 0.6);

    text(-2200, 3000); // the end
    const auto end = web->read();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->extremity, ScrollTravelExtremity::end);
    const auto stillEnd = web->read();
    ASSERT_TRUE(stillEnd); // an end is published even unmoved
    EXPECT_EQ(stillEnd->extremity, ScrollTravelExtremity::end);

    web->finish();
    web->finish();
    EXPECT_FALSE(web->isDead()); // waits for the queued finishes
    // Several readings wrote true once, and two finishes wrote false once.
    EXPECT_EQ(accessibility->writes, (std::vector<bool>{true, false}));
}

// The first reading succeeds on a resting page. From then on each `rangeExtents` question shifts
// the text by 5 points, so successive answers never agree and the page never settles.
TEST_F(ChromiumScrollSessionTest, APageThatKeepsMovingYieldsNothing)
{
    text(-1300, 3000);
    auto web = session();
    ASSERT_TRUE(web->read());
    int top = -1300;
    reader.onQuestion = [&](const FakeAccessibilityReader::Question& q) {
        if (q.method == QStringLiteral("rangeExtents")) {
            top -= 5;
            text(top, 3000);
        }
    };
    EXPECT_FALSE(web->read());
}

TEST_F(ChromiumScrollSessionTest, NoTextAtAllWaitsTenSecondsThenGoesQuiet)
{
    KestrunePlatform::SystemLog::Capture log;
    auto web = session();
    EXPECT_FALSE(web->read());
    EXPECT_TRUE(web->classified());
    EXPECT_TRUE(web->isDead());
    EXPECT_NEAR(time.paused, 10, 0.26);
    // At a quarter second each, 41 pauses make 10.25 seconds, which the tolerance of 0.26 above
    // still admits.
    EXPECT_EQ(time.pauses, 41);
    EXPECT_EQ(log.lines().count(noAnchorsLine), 1);
    // Once dead, a session must return without putting another question to the reader.
    const auto asked = reader.questions.size();
    EXPECT_FALSE(web->read());
    EXPECT_EQ(reader.questions.size(), asked);
}

// The span runs from the topmost text's top to the bottommost text's bottom: -400 to 1600, so 2000
// points. The offset is 100 + 400 = 500 and the travel 2000 - 700 = 1300. `/p3` ends at 1020 and
// is passed over while `/p2` exists.
TEST_F(ChromiumScrollSessionTest, TheAnchorRouteReadsTwoTextElementsAndReanchorsOnce)
{
    reader.add("/p1", "/web", QStringLiteral("paragraph"), QRect(0, -400, 500, 20));
    reader.add("/p2", "/web", QStringLiteral("paragraph"), QRect(0, 1580, 500, 20));
    reader.add("/p3", "/web", QStringLiteral("static"), QRect(0, 1000, 500, 20));
    auto web = session();
    const auto first = web->read();
    ASSERT_TRUE(first);
    EXPECT_FALSE(web->usesMarkerRoute());
    EXPECT_NEAR(first->value, 500.0 / 1300, 1e-12);
    EXPECT_NEAR(first->visibleProportion, 700.0 / 2000, 1e-12);
    EXPECT_EQ(first->extremity, ScrollTravelExtremity::interior);

    // The bottom anchor goes away: the one re-anchoring finds the next bottommost text.
    reader.nodes["/web"].children.removeAll("/p2");
    // The parent's child list and the node map are separate, so an element has to leave both to be
    // gone.
    reader.nodes.remove("/p2");
    reader.nodes["/p1"].extents = QRect(0, -300, 500, 20);
    const auto moved = web->read();
    ASSERT_TRUE(moved);
    // `/p3` now ends the span: -300 to 1020 is 1320 points, with an offset of 100 + 300 = 400.
    EXPECT_NEAR(moved->value, 400.0 / (1320 - 700), 1e-12);
    EXPECT_FALSE(web->isDead());

    // Lost again: no re-anchoring left.
    reader.nodes["/web"].children.removeAll("/p3");
    reader.nodes.remove("/p3");
    reader.nodes["/p1"].extents = QRect(0, -200, 500, 20);
    EXPECT_FALSE(web->read());
    EXPECT_TRUE(web->isDead());
}

TEST_F(ChromiumScrollSessionTest, AScreenReaderLeavesTheSessionQuietAndTheSwitchUntouched)
{
    KestrunePlatform::SystemLog::Capture log;
    accessibility->screenReader = true;
    // The document is readable by the marker route, so the silence can only come from the screen
    // reader.
    text(-1300, 3000);
    auto web = session();
    EXPECT_FALSE(web->read());
    EXPECT_TRUE(web->classified());
    EXPECT_TRUE(web->isDead());
    EXPECT_EQ(log.lines().count(noEscalationLine), 1);
    web->finish();
    EXPECT_TRUE(web->isDead());
    // Nothing was escalated, so finishing must not write false either: that would switch
    // accessibility off under the running screen reader.
    EXPECT_TRUE(accessibility->writes.empty());
}

TEST_F(ChromiumScrollSessionTest, AScrollAreaWithABarIsNotWebContent)
{
    KestruneTest::ScrollTree tree;
    // Built directly because the window and reader are the tree's, not the fixture's.
    ChromiumScrollSession web(FakeAccessibilityReader::pid, QRectF(0, 0, 1000, 800), borrowed(tree.reader),
                              time.clock());
    EXPECT_FALSE(web.read());
    EXPECT_FALSE(web.classified());
    EXPECT_TRUE(web.isDead());
    // The area is turned down before any escalation, so the switch is never touched.
    EXPECT_TRUE(accessibility->writes.empty());
}

// WebKitGTK's shape: the web document inside a scroll pane is as tall as the page and moves up as
// it scrolls; the pane is the window onto it, and the page's top and bottom text place it.
TEST_F(ChromiumScrollSessionTest, AWebDocumentInsideAScrollPaneIsSeenThroughThePane)
{
    KestrunePlatform::SystemLog::Capture log;
    reader.nodes["/window"].children.clear();
    reader.nodes.remove("/web");
    reader.add("/pane", "/window", QStringLiteral("scroll pane"), window.toRect());
    // The document's own box would give 1000 / 2300, about 0.4348, and its text gives 984 / 2264,
    // about 0.4346. Only the tight tolerance below tells the two apart.
    reader.add("/doc", "/pane", QStringLiteral("document web"), QRect(0, -900, 1000, 3000));
    reader.add("/p1", "/doc", QStringLiteral("paragraph"), QRect(8, -884, 500, 20));
    reader.add("/p2", "/doc", QStringLiteral("paragraph"), QRect(8, 2060, 500, 20));
    auto web = session();
    const auto sample = web->read();
    EXPECT_TRUE(web->classified());
    ASSERT_TRUE(sample) << log.lines().join('\n').toStdString();
    EXPECT_FALSE(web->usesMarkerRoute());
    // Offset 100 + 884 in a span of 2 964 seen through 700 points.
    EXPECT_NEAR(sample->value, 984.0 / (2964 - 700), 1e-12);
    EXPECT_NEAR(sample->visibleProportion, 700.0 / 2964, 1e-12);
    // The viewport is the pane's 700 points, not the document's 3000.
    EXPECT_EQ(sample->viewportPoints, 700.0);
    EXPECT_EQ(sample->extremity, ScrollTravelExtremity::interior);
    EXPECT_EQ(log.lines().count(boundLine), 1);
}
