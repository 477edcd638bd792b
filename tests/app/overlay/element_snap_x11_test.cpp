// Element snapping in a cover over a real GTK window's tree on a private accessibility bus,
// including an application that stops answering.
#include "app/overlay/OverlayRootView.h"
#include "tests/support/AccessibilitySession.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QThread>

#include <atomic>
#include <csignal>

using namespace Kestrune;
using KestruneKit::OverlayMode;
using KestruneTest::AccessibilitySession;
using namespace KestrunePlatform;

namespace {

// The real reader, counting the questions it is asked.
class CountingReader final : public AccessibilityReader {
public:
    explicit CountingReader(std::shared_ptr<AccessibilityReader> inner)
        : m_inner(std::move(inner))
    {
    }
    // Raised before the call is passed on, so a question that times out or fails counts too.
    std::atomic<int> questions{0};

// Each use overrides one reader method. params and args come with their own parentheses, which
// keeps their commas from splitting the macro's arguments and lets them be pasted straight after
// the method's name. A result type with a comma outside parentheses would not fit.
#define KESTRUNE_FORWARD(result, method, params, args) \
    result method params override                      \
    {                                                  \
        ++questions;                                   \
        return m_inner->method args;                   \
    }
    KESTRUNE_FORWARD(AccessibilityResult<QString>, roleName, (const AccessibleElement& e, Timeout t), (e, t))
    KESTRUNE_FORWARD(AccessibilityResult<QString>, name, (const AccessibleElement& e, Timeout t), (e, t))
    KESTRUNE_FORWARD(AccessibilityResult<QList<AccessibleElement>>, children, (const AccessibleElement& e, Timeout t), (e, t))
    KESTRUNE_FORWARD(AccessibilityResult<AccessibleElement>, parent, (const AccessibleElement& e, Timeout t), (e, t))
    KESTRUNE_FORWARD(AccessibilityResult<QStringList>, interfaces, (const AccessibleElement& e, Timeout t), (e, t))
    KESTRUNE_FORWARD(AccessibilityResult<quint64>, state, (const AccessibleElement& e, Timeout t), (e, t))
    KESTRUNE_FORWARD(AccessibilityResult<QRect>, extents, (const AccessibleElement& e, Timeout t), (e, t))
    KESTRUNE_FORWARD(AccessibilityResult<AccessibleElement>, accessibleAtPoint,
                     (const AccessibleElement& e, QPoint p, Timeout t), (e, p, t))
    KESTRUNE_FORWARD(AccessibilityResult<QRect>, rangeExtents, (const AccessibleElement& e, int s, int n, Timeout t),
                     (e, s, n, t))
    KESTRUNE_FORWARD(AccessibilityResult<QList<AccessibleElement>>, applications, (Timeout t), (t))
    KESTRUNE_FORWARD(AccessibilityResult<qint64>, processID, (const QString& b, Timeout t), (b, t))
#undef KESTRUNE_FORWARD

private:
    // Shared with the test, which also asks this reader directly; those questions are not counted.
    std::shared_ptr<AccessibilityReader> m_inner;
};

// True if some element of the chain, at whatever depth, has this frame. An element without a frame
// never matches, and an empty chain gives false.
bool hasFrame(const KestruneKit::ElementSnap& snap, const QRectF& frame)
{
    return std::any_of(snap.chain.begin(), snap.chain.end(), [&](const auto& n) { return n.frame == frame; });
}

} // namespace

TEST(ElementSnapRealTreeTest, AStoppedApplicationCostsOneBudgetThenAPauseThenTheChainIsRebuilt)
{
    // Declared first, so it is destroyed last, after the readers and the view that use its bus.
    AccessibilitySession session;
    ASSERT_TRUE(session.isValid());
    quint32 windowId = 0;
    QProcess* helper = session.startGtkWindow(&windowId);
    ASSERT_NE(helper, nullptr);
    const auto real = makeDBusAccessibilityReader(session.sessionAddress());
    const auto app = KestruneTest::applicationOf(*real, helper->processId());
    ASSERT_TRUE(app);
    const auto frameOf = [&](const QString& name) {
        return AXRead::frame(*real, KestruneTest::findNamed(*real, *app, name).value(), nullptr).value();
    };
    // The application's first child is taken as its window. All frames are read here, while the
    // application still answers; once it is stopped the test works from these values alone.
    const QRectF windowFrame = AXRead::frame(*real, real->children(*app, AccessibilityReader::Timeout(2000))->first(), nullptr).value();
    const QRectF bigPane = frameOf("big-pane");
    const QRectF smallPane = frameOf("small-pane");
    // Inside the panes' viewports (their contents run on below).
    const QPointF bigContent = bigPane.center();
    const QPointF smallContent = smallPane.center();

    // Wrapped only now, so the count holds the view's questions and none of the set-up's.
    auto counting = std::make_shared<CountingReader>(real);
    OverlayRootView view(OverlayMode::window, 0, std::nullopt, QRectF(0, 0, 1920, 1080));
    // The view gets its trees from this factory, so what they ask goes through the counter. The
    // process ID given with the window below has to be the helper's for the elements to be found.
    view.makeElementTree = [&](std::int32_t pid) { return std::make_unique<ElementSnapTree>(pid, counting); };
    view.windows = {CapturableWindow{windowId, "gtk", "python3", windowFrame, static_cast<std::int32_t>(helper->processId())}};
    view.installBackdrop(QImage(1920, 1080, QImage::Format_RGB32));
    view.sharedElementSnapEngaged = true;

    ASSERT_TRUE(view.traceHover(bigContent));
    ASSERT_TRUE(view.elementSnap);
    EXPECT_TRUE(hasFrame(*view.elementSnap, bigPane));
    // The chain leaves out elements narrower than 24 and the window's own frame.
    for (const auto& node : view.elementSnap->chain) {
        EXPECT_GE(node.frame->width(), 24);
        EXPECT_NE(node.frame, windowFrame);
    }

    ::kill(static_cast<pid_t>(helper->processId()), SIGSTOP);
    QElapsedTimer hover;
    hover.start();
    view.traceHover(smallContent);
    // The limit is on the whole hover, so waits for several unanswered questions must not add up.
    // The checks from here to SIGCONT are EXPECT because a failed ASSERT would return and leave
    // the helper stopped.
    EXPECT_LT(hover.elapsed(), 300);
    // For half a second after that hover no question is asked.
    const int asked = counting->questions;
    QElapsedTimer pause;
    pause.start();
    // The time is taken before each hover and the loop ends at 450, so the last hover starts at
    // least 50 ms short of the half second. With 40 ms sleeps that makes at most 12 hovers, at
    // about 0, 40 and so on up to 440.
    for (qint64 startedAt = 0; (startedAt = pause.elapsed()) < 450;) {
        view.traceHover(smallContent);
        EXPECT_EQ(counting->questions, asked) << "a hover " << startedAt << " ms after";
        QThread::msleep(40);
    }
    ::kill(static_cast<pid_t>(helper->processId()), SIGCONT);

    // Once it answers again the chain is rebuilt (the first hovers may still meet stale answers).
    QElapsedTimer recovery;
    recovery.start();
    bool rebuilt = false;
    while (!rebuilt && recovery.elapsed() < 5000) {
        QThread::msleep(100);
        view.traceHover(smallContent);
        // A hover may leave no snap at all, so that is tested before its chain is searched.
        rebuilt = view.elementSnap && hasFrame(*view.elementSnap, smallPane);
    }
    EXPECT_TRUE(rebuilt);
    // Shows that the application was really asked again after the pause.
    EXPECT_GT(counting->questions, asked);
}
