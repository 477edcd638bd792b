/*
 * Feeds hand-made presses, drags and releases to a tap and checks its verdict, its record, its log
 * lines and its stop calls. The tap gets its port from a factory, and the fake port shares a small
 * state with the test, so a test can set the clock and count stops while the tap owns the port.
 * Order matters: install first, then publish or note a mode switch, then press, then hand off or
 * tear down. Event times are plain numbers compared with the publication and switch times, so most
 * cases need no real waiting.
 */
#include "app/overlay/TriggerGestureTap.h"
#include "platform/log/SystemLog.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <memory>
#include <vector>

using Kestrune::TriggerGestureTap;
using KestruneKit::CoverGestureRecord;
using Kind = TriggerGestureTap::EventKind;
using Verdict = TriggerGestureTap::Verdict;
using Sample = TriggerGestureTap::TapSample;

namespace {

// Stands in for the button grab: events are fed straight to the tap; the clock is the test's.
struct PortState {
    // Counts factory calls, so a second grab shows as 2.
    int made = 0;
    // Counts stop() calls; a tap that has ended should leave exactly 1.
    int stopped = 0;
    // Read through the port when the tap asks for the time. It moves only when a test sets it.
    quint64 now = 0;
};

// Holds nothing but a share of the state, because the tap owns the port through a unique_ptr and
// the counts must stay readable after the port is gone.
class FakePort final : public TriggerGestureTap::Port {
public:
    explicit FakePort(std::shared_ptr<PortState> state)
        : m_state(std::move(state))
    {
    }
    void stop() override { ++m_state->stopped; }
    quint64 now() override { return m_state->now; }

private:
    std::shared_ptr<PortState> m_state;
};

// Two displays side by side: x = 2000 falls on the right one, and x = 5000 falls on neither.
const QRectF left(0, 0, 1920, 1080);
const QRectF right(1920, 0, 1920, 1080);
// Lies inside the left display, spanning x 800 to 1120 and y 980 to 1020, so (900, 1000) is on the
// bar while (300, 300) is on plain covered ground.
const QRectF modeBar(800, 980, 320, 40);

class TriggerGestureTapTest : public testing::Test {
protected:
    // The factory copies the shared pointer, which is why state has to be declared before tap:
    // members are built in declaration order, and the copy would otherwise be taken from an
    // unbuilt member.
    TriggerGestureTapTest()
        : tap([state = state](TriggerGestureTap::EventHandler) {
            ++state->made;
            return std::make_unique<FakePort>(state);
        })
    {
    }

    // A fatal failure here skips the test body, so every test of this fixture starts with a
    // listening tap.
    void SetUp() override { ASSERT_TRUE(tap.install()); }

    Verdict press(quint64 time, QPointF at) { return tap.handleEvent(Kind::press, time, at); }

    // Publishes both displays, the mode bar passing through, at the clock's time.
    void publishAt(quint64 time)
    {
        // The clock is set first because publishOwnership() takes no time argument; the tap dates
        // the publication by its port.
        state->now = time;
        tap.publishOwnership({left, right}, {modeBar});
    }

    TriggerGestureTap::Sink collect()
    {
        // The sink writes into the fixture's vector, so samples arriving through different
        // hand-offs would end up in one list.
        return [this](const Sample& sample) { samples.push_back(sample); };
    }

    // Samples are posted rather than delivered directly, so a test has to run the queue before it
    // looks at them.
    void deliverQueued() { QCoreApplication::processEvents(); }

    int logged(const QString& line) const
    {
        // Compares whole lines, so "(timeout)" does not also count the longer line of a stalled
        // gesture.
        return static_cast<int>(log.lines().count(QStringLiteral("Kestrune overlay: ") + line));
    }

    std::shared_ptr<PortState> state = std::make_shared<PortState>();
    KestrunePlatform::SystemLog::Capture log;
    TriggerGestureTap tap;
    std::vector<Sample> samples;
};

} // namespace

TEST_F(TriggerGestureTapTest, PressesAreSortedByPublicationPassThroughOwnershipAndModeSwitches)
{
    // One press against one history of publication and mode switch. The two optional times are
    // applied in that order before the press.
    struct Case {
        const char* name;
        std::optional<quint64> publishedAt; // none: ownership never published
        std::optional<quint64> modeSwitchAt;
        quint64 time;
        QPointF at;
        Verdict verdict;
        bool recorded;
        QString line; // empty: nothing logged
    };
    // The rows pair the same spot with different times. With the publication at 100, a press at
    // (5000, 300) passes at 150 but is swallowed unrecorded at 50. With a switch at 200, a press
    // on the left display is dropped at 150 and recorded at 250.
    const std::vector<Case> cases = {
        {"before any publication, anywhere", {}, {}, 10, {5000, 5000}, Verdict::swallow, true, {}},
        {"on the mode bar before the publication", {}, {}, 10, {900, 1000}, Verdict::swallow, true, {}},
        {"on the mode bar after the publication", 100, {}, 150, {900, 1000}, Verdict::pass, false, {}},
        {"on the mode bar, pressed before the publication", 100, {}, 50, {900, 1000}, Verdict::swallow, true, {}},
        {"on a covered display after the publication", 100, {}, 150, {300, 300}, Verdict::swallow, true, {}},
        {"outside the covers after the publication", 100, {}, 150, {5000, 300}, Verdict::pass, false, {}},
        {"outside the covers, pressed before the publication", 100, {}, 50, {5000, 300}, Verdict::swallow, false,
         "trigger tap dropped down (dying ground)"},
        {"pressed before a mode switch", 100, 200, 150, {300, 300}, Verdict::swallow, false,
         "trigger tap dropped down (stale against a mode switch)"},
        {"pressed after a mode switch", 100, 200, 250, {300, 300}, Verdict::swallow, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets its own tap and clock, since a publication, a switch or a record would
        // carry over into the next row.
        auto clock = std::make_shared<PortState>();
        TriggerGestureTap timed([clock](TriggerGestureTap::EventHandler) { return std::make_unique<FakePort>(clock); });
        ASSERT_TRUE(timed.install());
        if (c.publishedAt) {
            clock->now = *c.publishedAt;
            timed.publishOwnership({left, right}, {modeBar});
        }
        if (c.modeSwitchAt) {
            // Unlike a publication, a switch brings its own time, so the clock stays where it was.
            timed.noteModeSwitch(*c.modeSwitchAt);
        }
        // Drops whatever install and publication logged, because the check below compares the
        // entire log and not just one line.
        log.clear();
        EXPECT_EQ(timed.handleEvent(Kind::press, c.time, c.at), c.verdict);
        EXPECT_EQ(timed.record().has_value(), c.recorded);
        if (c.recorded) {
            // Reached only when a record is expected; reading an empty optional would be
            // undefined.
            EXPECT_EQ(*timed.record(), CoverGestureRecord(c.at));
        }
        EXPECT_EQ(log.lines(), c.line.isEmpty() ? QStringList() : QStringList{QStringLiteral("Kestrune overlay: ") + c.line});
        timed.tearDown(QStringLiteral("dismiss"));
    }
}

TEST_F(TriggerGestureTapTest, AModeSwitchForgetsAGesturePressedBeforeIt)
{
    ASSERT_EQ(press(50, {300, 300}), Verdict::swallow);
    // The press at 50 is later than a switch at 40 and survives it; the switch at 60 is later than
    // the press and clears the record.
    tap.noteModeSwitch(40);
    EXPECT_TRUE(tap.record()) << "pressed after the switch";
    tap.noteModeSwitch(60);
    EXPECT_FALSE(tap.record());
    // The drags of the forgotten gesture are nobody's now.
    EXPECT_EQ(tap.handleEvent(Kind::drag, 70, {320, 320}), Verdict::pass);
    // The answer is nothingRecorded and not notAvailable: forgetting the gesture did not end the
    // tap.
    EXPECT_EQ(tap.handoff(left, collect(), true).kind, TriggerGestureTap::Handoff::Kind::nothingRecorded);
}

TEST_F(TriggerGestureTapTest, AGestureReleasedBeforeItsCoverIsHandedOverComplete)
{
    // Begins at x = 2000, so the gesture belongs to the right display, whichever cover asks first.
    ASSERT_EQ(press(10, {2000, 100}), Verdict::swallow);
    EXPECT_EQ(tap.handleEvent(Kind::drag, 20, {2300, 250}), Verdict::swallow);
    EXPECT_EQ(tap.handleEvent(Kind::drag, 25, {2200, 200}), Verdict::swallow);
    EXPECT_EQ(tap.handleEvent(Kind::release, 30, {2400, 300}), Verdict::swallow);

    // The first cover up is the other display's: the gesture waits for its own.
    const auto elsewhere = tap.handoff(left, collect(), true);
    EXPECT_EQ(elsewhere.kind, TriggerGestureTap::Handoff::Kind::notAvailable);
    // A refused hand-off must leave the tap running, or the right display's cover would find the
    // gesture lost.
    EXPECT_FALSE(tap.isTerminated());

    const auto answer = tap.handoff(right, collect(), true);
    ASSERT_EQ(answer.kind, TriggerGestureTap::Handoff::Kind::complete);
    // The expected record is built by replaying the same steps, including the drag that goes back
    // from 2300 to 2200, so a lost or altered step can show up in the comparison.
    CoverGestureRecord expected(QPointF(2000, 100));
    expected.move({2300, 250});
    expected.move({2200, 200});
    expected.end({2400, 300});
    EXPECT_EQ(*answer.record, expected);
    EXPECT_TRUE(tap.isTerminated());
    EXPECT_EQ(tap.terminalDisposition(), TriggerGestureTap::TerminalDisposition::handoff);
    // Handing over a finished gesture ends the tap in the same call, since no further events are
    // needed.
    EXPECT_EQ(state->stopped, 1);
    EXPECT_FALSE(tap.isListening());
    EXPECT_EQ(logged("trigger tap released (adopted complete)"), 1);
    EXPECT_FALSE(tap.hardStopArmed());
    // Ended: a further hand-off has nothing to give.
    EXPECT_EQ(tap.handoff(right, collect(), true).kind, TriggerGestureTap::Handoff::Kind::notAvailable);
}

TEST_F(TriggerGestureTapTest, AHeldGestureSendsItsDragsAndReleaseToTheCoverInOrder)
{
    ASSERT_EQ(press(10, {100, 100}), Verdict::swallow);
    // This drag comes before the hand-off, so it travels in the record and must not reach the sink
    // a second time.
    ASSERT_EQ(tap.handleEvent(Kind::drag, 20, {150, 120}), Verdict::swallow);
    const auto answer = tap.handoff(left, collect(), true);
    ASSERT_EQ(answer.kind, TriggerGestureTap::Handoff::Kind::held);
    EXPECT_FALSE(answer.record->isComplete());
    EXPECT_FALSE(tap.hardStopArmed()) << "adopting a held gesture cancels the hard stop";

    EXPECT_EQ(tap.handleEvent(Kind::drag, 30, {200, 180}), Verdict::swallow);
    EXPECT_EQ(tap.handleEvent(Kind::drag, 40, {260, 220}), Verdict::swallow);
    EXPECT_TRUE(samples.empty()) << "samples reach the cover on the GUI thread's queue";
    // The release ends the tap at once, while its samples are still waiting in the queue. They
    // have to arrive even though the grab has already stopped.
    EXPECT_EQ(tap.handleEvent(Kind::release, 50, {300, 240}), Verdict::swallow);
    EXPECT_EQ(logged("trigger tap released (gesture complete)"), 1);
    EXPECT_TRUE(tap.isTerminated());
    EXPECT_EQ(state->stopped, 1);
    deliverQueued();
    // Three samples, starting with the first drag after the hand-off; the press and the drag at
    // (150, 120) are absent.
    const std::vector<Sample> expected = {{Sample::Kind::dragged, {200, 180}},
                                          {Sample::Kind::dragged, {260, 220}},
                                          {Sample::Kind::up, {300, 240}}};
    EXPECT_EQ(samples, expected);
}

TEST_F(TriggerGestureTapTest, TheFirstCoverEndsATapThatCaughtNothing)
{
    const auto answer = tap.handoff(left, collect(), true);
    EXPECT_EQ(answer.kind, TriggerGestureTap::Handoff::Kind::nothingRecorded);
    EXPECT_EQ(logged("trigger tap released (first install, nothing recorded)"), 1);
    EXPECT_EQ(state->stopped, 1);
    // Later covers find it ended.
    EXPECT_EQ(tap.handoff(right, collect(), false).kind, TriggerGestureTap::Handoff::Kind::notAvailable);
}

TEST_F(TriggerGestureTapTest, TheHardStopEndsAnIdleTapAtOnceAndAStalledGestureAfterASecondWait)
{
    ASSERT_TRUE(tap.hardStopArmed());
    // Fires the stop by hand, so the outcome does not depend on real time.
    tap.fireHardStop();
    EXPECT_EQ(logged("trigger tap released (timeout)"), 1);
    // A timeout with no gesture is filed as a hand-off, not as a teardown, and that choice decides
    // how later presses are treated.
    EXPECT_EQ(tap.terminalDisposition(), TriggerGestureTap::TerminalDisposition::handoff);
    EXPECT_EQ(state->stopped, 1);

    // A second tap is needed because the fixture's has ended and would ignore a new gesture.
    auto stalledState = std::make_shared<PortState>();
    TriggerGestureTap stalled([stalledState](TriggerGestureTap::EventHandler) {
        return std::make_unique<FakePort>(stalledState);
    });
    ASSERT_TRUE(stalled.install());
    ASSERT_EQ(stalled.handleEvent(Kind::press, 10, {100, 100}), Verdict::swallow);
    stalled.fireHardStop();
    EXPECT_FALSE(stalled.isTerminated()) << "a recorded gesture gets one more wait";
    // The first stop with a record re-arms the timer instead of ending the tap; only the second
    // one releases it.
    EXPECT_TRUE(stalled.hardStopArmed());
    stalled.fireHardStop();
    EXPECT_TRUE(stalled.isTerminated());
    EXPECT_EQ(logged("trigger tap released (timeout with a recorded gesture, presentation stalled)"), 1);
    EXPECT_EQ(stalledState->stopped, 1);
    // Once released, a stale timer does nothing more.
    stalled.fireHardStop();
    // One release line from each of the two taps. A third would mean the late stop had released
    // again.
    EXPECT_EQ(log.lines().filter(QStringLiteral("trigger tap released")).size(), 2);
}

TEST_F(TriggerGestureTapTest, TheHardStopTimerFiresOnTheEventLoop)
{
    QElapsedTimer waited;
    waited.start();
    // The extra second is an upper bound, so a timer that never fires fails the test instead of
    // hanging it.
    while (!tap.isTerminated() && waited.elapsed() < TriggerGestureTap::hardStopMilliseconds + 1000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    EXPECT_TRUE(tap.isTerminated());
    // The timer was armed in SetUp(), before this measurement began, so the measured wait can come
    // out slightly short.
    EXPECT_GE(waited.elapsed(), TriggerGestureTap::hardStopMilliseconds - 50);
    EXPECT_EQ(logged("trigger tap released (timeout)"), 1);
}

TEST_F(TriggerGestureTapTest, AfterTeardownPressesOnWhatTheCoversTookAreDropped)
{
    // Never published: every press counts as the covers'.
    tap.tearDown(QStringLiteral("dismiss"));
    EXPECT_EQ(logged("trigger tap released (dismiss)"), 1);
    EXPECT_EQ(tap.terminalDisposition(), TriggerGestureTap::TerminalDisposition::teardown);
    EXPECT_EQ(press(10, {5000, 5000}), Verdict::swallow);
    EXPECT_EQ(logged("trigger tap dropped held down (teardown)"), 1);
    // The press was swallowed without becoming a gesture, so what follows it is not held back.
    EXPECT_EQ(tap.handleEvent(Kind::drag, 11, {5001, 5001}), Verdict::pass);
    EXPECT_EQ(tap.handleEvent(Kind::release, 12, {5001, 5001}), Verdict::pass);

    auto clock = std::make_shared<PortState>();
    TriggerGestureTap published([clock](TriggerGestureTap::EventHandler) { return std::make_unique<FakePort>(clock); });
    ASSERT_TRUE(published.install());
    clock->now = 100;
    // Only the left display is covered and nothing passes through, so x = 2500 is ground the
    // covers never took.
    published.publishOwnership({left}, {});
    published.tearDown(QStringLiteral("dismiss"));
    EXPECT_EQ(published.handleEvent(Kind::press, 150, {300, 300}), Verdict::swallow);
    EXPECT_EQ(published.handleEvent(Kind::press, 150, {2500, 300}), Verdict::pass) << "never covered";
    // Two lines, one from each tap; the press that passed adds none.
    EXPECT_EQ(logged("trigger tap dropped held down (teardown)"), 2);
    // Releasing again logs nothing more.
    published.release(QStringLiteral("again"));
    EXPECT_EQ(log.lines().filter(QStringLiteral("trigger tap released")).size(), 2);
}

TEST_F(TriggerGestureTapTest, AfterAHandOffStrayPressesOnDeadGroundOrFromBeforeASwitchAreDropped)
{
    publishAt(100);
    // With the publication at 100 and the switch at 300, the presses at 50, 200 and 400 fall
    // before both, between them and after both.
    tap.noteModeSwitch(300);
    ASSERT_EQ(tap.handoff(left, collect(), true).kind, TriggerGestureTap::Handoff::Kind::nothingRecorded);
    tap.withdrawOwnership(right);
    // Pressed before the publication, outside what is covered.
    EXPECT_EQ(press(50, {5000, 300}), Verdict::swallow);
    EXPECT_EQ(logged("trigger tap dropped held down (dead ground at handoff)"), 1);
    EXPECT_EQ(press(200, {300, 300}), Verdict::swallow);
    EXPECT_EQ(logged("trigger tap dropped held down (stale at handoff)"), 1);
    // Later than the switch and on a display that is still covered, so the ended tap lets it
    // through to the cover.
    EXPECT_EQ(press(400, {300, 300}), Verdict::pass);
}

TEST_F(TriggerGestureTapTest, ALostDisplayDropsTheGestureBegunOnIt)
{
    ASSERT_EQ(press(10, {2000, 100}), Verdict::swallow);
    // The gesture began on the right display, so losing the left one answers false and leaves it
    // alone.
    EXPECT_FALSE(tap.releaseIfDown({left}, QStringLiteral("display lost")));
    EXPECT_TRUE(tap.releaseIfDown({right}, QStringLiteral("display lost")));
    EXPECT_FALSE(tap.record());
    EXPECT_EQ(logged("trigger tap released (display lost)"), 1);
}

TEST_F(TriggerGestureTapTest, ASweepTakesTheGestureForTheCoverItBeganOn)
{
    ASSERT_EQ(press(10, {2000, 100}), Verdict::swallow);
    ASSERT_EQ(tap.handleEvent(Kind::release, 20, {2100, 200}), Verdict::swallow);
    // Each candidate pairs a display with its sink, and the answer's index is a zero-based
    // position in this list, so 1 means the right display.
    const auto answer = tap.adoptAtSweep({{left, collect()}, {right, collect()}});
    EXPECT_EQ(answer.kind, TriggerGestureTap::Sweep::Kind::complete);
    EXPECT_EQ(answer.index, 1);
    EXPECT_EQ(logged("trigger tap released (adopted complete)"), 1);
    EXPECT_EQ(tap.adoptAtSweep({{left, collect()}}).kind, TriggerGestureTap::Sweep::Kind::notEligible);
}

TEST_F(TriggerGestureTapTest, InstallingTwiceKeepsOneGrab)
{
    EXPECT_TRUE(tap.install());
    // SetUp() already installed the tap. The second call reports success without asking the
    // factory for another port.
    EXPECT_EQ(state->made, 1);
}

// Stands outside the fixture, whose SetUp() demands a successful install.
TEST(TriggerGestureTapRefusal, AGrabTheServerRefusesLeavesNoTap)
{
    // A null port is how the factory reports a refusal; install() must then return false and leave
    // no timer armed.
    TriggerGestureTap tap([](TriggerGestureTap::EventHandler) { return std::unique_ptr<TriggerGestureTap::Port>(); });
    EXPECT_FALSE(tap.install());
    EXPECT_FALSE(tap.isListening());
    EXPECT_FALSE(tap.hardStopArmed());
}
