// A cover's element snapping in window mode over a tree of the test's own making with an
// injected clock: the chain, Tab, adopting a chosen depth, reuse, back-off and the release.
#include "app/overlay/OverlayRootView.h"
#include "platform/log/SystemLog.h"
#include "tests/support/FakeAccessibilityReader.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>

using namespace Kestrune;
using KestruneKit::OverlayMode;
using KestruneKit::OverlayOutcome;
using KestruneTest::FakeAccessibilityReader;

namespace {

// The display starts at the origin and the backdrop below has the same size, so view points,
// desktop points and image pixels are the same numbers throughout.
const QRectF display(0, 0, 1000, 800);
constexpr std::uint32_t windowID = 0x400007;

// The tree is window > toolbar > group > button and other, with tiny hanging directly under the
// toolbar. The reader, its clock and the view are wired so that each question to the application
// can be counted and given a cost in time.
class ElementSnapRootViewTest : public ::testing::Test {
protected:
    ElementSnapRootViewTest()
    {
        reader->add("/window", FakeAccessibilityReader::applicationPath, QStringLiteral("frame"), QRect(100, 100, 800, 600));
        reader->add("/toolbar", "/window", QStringLiteral("tool bar"), QRect(100, 100, 800, 40));
        reader->add("/group", "/toolbar", QStringLiteral("panel"), QRect(100, 100, 200, 40));
        reader->add("/button", "/group", QStringLiteral("push button"), QRect(110, 105, 30, 30));
        reader->add("/other", "/group", QStringLiteral("push button"), QRect(150, 105, 30, 30));
        reader->add("/tiny", "/toolbar", QStringLiteral("push button"), QRect(400, 110, 30, 20));

        view = std::make_unique<OverlayRootView>(OverlayMode::window, 0, std::nullopt, display);
        view->onOutcome = [this](const OverlayOutcome& o) { outcomes.push_back(o); };
        // Counts the trees made, to show that one tree serves many hovers. The clock reads the
        // same reader the tree asks, so a costly question moves the time the tree sees.
        view->makeElementTree = [this](std::int32_t pid) {
            ++treesMade;
            return std::make_unique<ElementSnapTree>(pid, reader, [r = reader.get()] { return r->clock; });
        };
        // The owner's pid must be the one the fake reader answers for, or the tree would find no
        // application behind the window.
        view->windows = {CapturableWindow{windowID, "helper", "helper", QRectF(100, 100, 800, 600),
                                          static_cast<std::int32_t>(FakeAccessibilityReader::pid)}};
        QImage image(1000, 800, QImage::Format_RGB32);
        image.fill(Qt::gray);
        view->installBackdrop(image);
        // Snapping does nothing until this is on, even in window mode.
        view->sharedElementSnapEngaged = true;
    }

    void key(int code)
    {
        QKeyEvent event(QEvent::KeyPress, code, Qt::NoModifier, code == Qt::Key_Tab ? QStringLiteral("\t") : QString());
        QApplication::sendEvent(view.get(), &event);
    }
    // Sends a whole click, because the pick is captured on the release. The release reports no
    // button as held, as Qt does for a real one.
    void click(QPointF at)
    {
        for (const QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
            QMouseEvent event(type, at, view->mapToGlobal(at), Qt::LeftButton,
                              type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
            QApplication::sendEvent(view.get(), &event);
        }
    }

    // Declared before the view, so it is destroyed after it: the tree's clock holds only a plain
    // pointer to this reader.
    std::shared_ptr<FakeAccessibilityReader> reader = std::make_shared<FakeAccessibilityReader>();
    std::unique_ptr<OverlayRootView> view;
    std::vector<OverlayOutcome> outcomes;
    int treesMade = 0;
};

} // namespace

TEST_F(ElementSnapRootViewTest, TheChainRunsFromTheButtonOutToTheToolbarAndIsLogged)
{
    KestrunePlatform::SystemLog::Capture log;
    EXPECT_TRUE(view->traceHover(QPointF(120, 120)));
    ASSERT_TRUE(view->elementSnap);
    // The entries are button, panel and tool bar. The window's own frame is not one of them, as
    // stepping past the last entry already stands for the whole window.
    ASSERT_EQ(view->elementSnap->chain.size(), 3U);
    EXPECT_EQ(view->session.hoverElementFrame(), QRectF(110, 105, 30, 30));
    EXPECT_TRUE(log.contains(QStringLiteral("Kestrune overlay: element snap chain [push button 110,105 30x30 > "
                                            "panel 100,100 200x40 > tool bar 100,100 800x40] in window %1")
                                 .arg(windowID)));
}

TEST_F(ElementSnapRootViewTest, TabStepsOutwardsToTheWholeWindowAndTheReleaseCapturesThePick)
{
    view->traceHover(QPointF(120, 120));
    key(Qt::Key_Tab);
    EXPECT_EQ(view->session.hoverElementFrame(), QRectF(100, 100, 200, 40));
    // The second Tab reaches the tool bar; the third goes past the end of the chain, where no
    // element is picked and the click takes the whole window.
    key(Qt::Key_Tab);
    key(Qt::Key_Tab);
    EXPECT_FALSE(view->session.hoverElementFrame());
    click(QPointF(120, 120));
    // From the whole window, Tab wraps round to the innermost entry, so the next click captures
    // the button's region.
    key(Qt::Key_Tab);
    click(QPointF(120, 120));
    ASSERT_EQ(outcomes.size(), 2U);
    EXPECT_EQ(outcomes[0], OverlayOutcome::captureWindow(windowID));
    EXPECT_EQ(outcomes[1], OverlayOutcome::captureRegion(QRectF(110, 105, 30, 30)));
}

TEST_F(ElementSnapRootViewTest, AChosenDepthSurvivesMovesOverTheSameElementOnly)
{
    view->traceHover(QPointF(120, 120));
    key(Qt::Key_Tab);
    const auto questions = reader->questions.size();
    // Over the same element a complete chain is reused: no parents are asked again.
    view->traceHover(QPointF(125, 125));
    EXPECT_EQ(view->session.hoverElementFrame(), QRectF(100, 100, 200, 40));
    // Building the chain took three parent questions: button to group, group to toolbar, toolbar
    // to window. A rebuilt chain would have made it six.
    EXPECT_EQ(reader->count("parent"), 3);
    // The hit test itself is still asked on each move; only the walk up to the parents is saved.
    EXPECT_GT(reader->questions.size(), questions);
    // Another element starts again at the innermost entry.
    view->traceHover(QPointF(160, 120));
    EXPECT_EQ(view->session.hoverElementFrame(), QRectF(150, 105, 30, 30));
    // An element too small to be picked leaves its parent.
    view->traceHover(QPointF(410, 115));
    // The tiny button hangs directly under the toolbar, so the toolbar is its parent and becomes
    // the pick.
    EXPECT_EQ(view->session.hoverElementFrame(), QRectF(100, 100, 800, 40));
    EXPECT_EQ(treesMade, 1);
}

TEST_F(ElementSnapRootViewTest, AnOverrunHoverPausesTheQuestionsThenTheChainIsRebuilt)
{
    view->traceHover(QPointF(120, 120));
    reader->costPerQuestion = 0.1; // the application has become slow
    view->traceHover(QPointF(160, 120));
    // The hover stopped asking at its deadline: its chain is what it got in time.
    EXPECT_LE(reader->clock, 1000.0 + ElementSnapTree::hoverBudget + 0.1);
    const auto cutShort = view->session.hoverElementFrame();
    const auto asked = reader->questions.size();
    reader->costPerQuestion = 0;
    // After 0.4 s the pause still holds: hovering over either button asks nothing and leaves the
    // frame as it was. After 0.2 s more the questions start again, so the pause ends between these
    // two points.
    reader->clock += 0.4;
    view->traceHover(QPointF(160, 120));
    view->traceHover(QPointF(120, 120));
    EXPECT_EQ(reader->questions.size(), asked);
    EXPECT_EQ(view->session.hoverElementFrame(), cutShort);
    reader->clock += 0.2;
    view->traceHover(QPointF(160, 120));
    EXPECT_GT(reader->questions.size(), asked);
    EXPECT_EQ(view->session.hoverElementFrame(), QRectF(150, 105, 30, 30));
    ASSERT_TRUE(view->elementSnap);
    // The chain cut short is not reused: once the pause is over, all three entries are there
    // again.
    EXPECT_EQ(view->elementSnap->chain.size(), 3U);
}

TEST_F(ElementSnapRootViewTest, NothingIsAskedUnlessSnappingAppliesAndTheSnapIsCleared)
{
    view->traceHover(QPointF(120, 120));
    ASSERT_TRUE(view->elementSnap);
    // Switching snapping off must also drop the current pick, or a click could still capture an
    // element that is no longer highlighted.
    view->sharedElementSnapEngaged = false;
    EXPECT_FALSE(view->traceHover(QPointF(120, 120)));
    EXPECT_FALSE(view->elementSnap);
    view->sharedElementSnapEngaged = true;
    // Our own windows and windows without a known owner are never asked.
    const auto asked = reader->questions.size();
    view->windows[0].ownerPid = static_cast<std::int32_t>(QCoreApplication::applicationPid());
    EXPECT_FALSE(view->traceHover(QPointF(120, 120)));
    view->windows[0].ownerPid = 0;
    EXPECT_FALSE(view->traceHover(QPointF(120, 120)));
    EXPECT_EQ(reader->questions.size(), asked);
    // The owner is valid again, so area mode alone is the reason that nothing is asked below.
    view->windows[0].ownerPid = static_cast<std::int32_t>(FakeAccessibilityReader::pid);
    view->reset(OverlayMode::area);
    EXPECT_FALSE(view->traceHover(QPointF(120, 120)));
    EXPECT_EQ(reader->questions.size(), asked);
}
