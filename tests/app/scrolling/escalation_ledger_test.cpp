// The escalation ledger over a switch of the test's own making: when it turns the session's
// accessibility on, when it turns it off again, and what it leaves alone.
#include "app/scrolling/ChromiumEscalationLedger.h"
#include "platform/log/SystemLog.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace Kestrune;
namespace Ledger = ChromiumEscalationLedger;

namespace {

// Compared with whole log lines, so it must match the ledger's message exactly; after a rewording,
// the tests that expect 1 fail, while those that expect 0 pass without proving anything.
const QString restored = QStringLiteral("Kestrune capture: chromium probe restored the target's accessibility attributes");

class FakeSwitch final : public Ledger::AccessibilitySwitch {
public:
    bool screenReaderRunning() override { return screenReader; }
    std::optional<bool> enabled() override
    {
        ++reads;
        return readable ? std::optional(on) : std::nullopt;
    }
    void setEnabled(bool value) override
    {
        // Recorded before `stuck` is looked at, so a write that has no effect still shows up in
        // `writes`.
        writes.push_back(value);
        if (!stuck) {
            on = value;
        }
    }

    bool screenReader = false;
    bool on = false;
    bool readable = true;
    bool stuck = false; // writes are ignored
    int reads = 0;
    std::vector<bool> writes;
};

class EscalationLedgerTest : public ::testing::Test {
protected:
    // useSwitch hands back the switch it replaces, kept here so that TearDown can reinstall it.
    void SetUp() override { previous = Ledger::useSwitch(fake); }
    void TearDown() override
    {
        // Must run while the fake is still installed: a test may end with a lease held, as the
        // unreadable-switch test does, and the write that undoes it must reach the fake, not the
        // switch put back afterwards.
        Ledger::restoreAll();
        Ledger::useSwitch(previous);
    }

    std::shared_ptr<FakeSwitch> fake = std::make_shared<FakeSwitch>();
    std::shared_ptr<Ledger::AccessibilitySwitch> previous;
    const AXRead::Element app{QStringLiteral(":1.7"), QStringLiteral("/org/a11y/atspi/accessible/root")};
};

int count(const QStringList& lines, const QString& line)
{
    return static_cast<int>(lines.count(line));
}

} // namespace

TEST_F(EscalationLedgerTest, ScreenReaderRunningGrantsNothingAndTouchesNothing)
{
    fake->screenReader = true;
    AXRead::Tally tally;
    EXPECT_EQ(Ledger::acquire(100, app, &tally), Ledger::Lease::none());
    // Zero reads show that a running screen reader settles the matter before the switch is even
    // looked at.
    EXPECT_EQ(fake->reads, 0);
    EXPECT_TRUE(fake->writes.empty());
    EXPECT_FALSE(Ledger::entry(100));
    Ledger::release(100, app);
    EXPECT_TRUE(fake->writes.empty());
}

TEST_F(EscalationLedgerTest, AlreadyOnIsLeftAloneAndNeverRestored)
{
    KestrunePlatform::SystemLog::Capture log;
    fake->on = true;
    AXRead::Tally tally;
    // The lease is active although the ledger wrote nothing; with no write of its own to undo, the
    // release leaves the switch on.
    EXPECT_EQ(Ledger::acquire(100, app, &tally), Ledger::Lease::granted(true));
    Ledger::release(100, app);
    EXPECT_TRUE(fake->writes.empty());
    EXPECT_TRUE(fake->on);
    EXPECT_EQ(count(log.lines(), restored), 0);
}

TEST_F(EscalationLedgerTest, OffIsTurnedOnAndBackOffByTheLastRelease)
{
    KestrunePlatform::SystemLog::Capture log;
    AXRead::Tally tally;
    EXPECT_EQ(Ledger::acquire(100, app, &tally), Ledger::Lease::granted(true));
    EXPECT_TRUE(fake->on);
    EXPECT_EQ(Ledger::acquire(100, app, &tally), Ledger::Lease::granted(true));
    EXPECT_EQ(fake->writes, std::vector<bool>{true}); // the second acquire reads and writes nothing
    // Two holds by one process share one entry: the first release only lowers the count, and the
    // switch goes off when the second one ends the entry.
    EXPECT_EQ(Ledger::entry(100)->count, 2);
    Ledger::release(100, app);
    EXPECT_TRUE(fake->on);
    EXPECT_EQ(count(log.lines(), restored), 0);
    Ledger::release(100, app);
    EXPECT_FALSE(fake->on);
    EXPECT_EQ(fake->writes, (std::vector<bool>{true, false}));
    EXPECT_EQ(count(log.lines(), restored), 1);
    EXPECT_FALSE(Ledger::entry(100));
    Ledger::release(100, app); // no entry: harmless
    EXPECT_EQ(fake->writes.size(), 2U);
    EXPECT_TRUE(tally.failures().isEmpty());
}

TEST_F(EscalationLedgerTest, AWriteThatDoesNotHoldGivesAnInactiveLeaseThatStillRestores)
{
    fake->stuck = true;
    AXRead::Tally tally;
    // The write of true is ignored, so the switch still reads off and the lease comes back
    // inactive. The ledger has written all the same, which is why the release owes a write of
    // false.
    EXPECT_EQ(Ledger::acquire(100, app, &tally), Ledger::Lease::granted(false));
    Ledger::release(100, app);
    EXPECT_EQ(fake->writes, (std::vector<bool>{true, false}));
}

TEST_F(EscalationLedgerTest, AnUnreadableSwitchCountsAsOffAndIsRecorded)
{
    fake->readable = false;
    AXRead::Tally tally;
    EXPECT_EQ(Ledger::acquire(100, app, &tally), Ledger::Lease::granted(false));
    // One acquire records two failures, yet the switch is still written once; since no read can
    // confirm that write, the lease is inactive.
    EXPECT_EQ(tally.failures().size(), 2);
    EXPECT_EQ(fake->writes, std::vector<bool>{true});
}

// The switch is the whole session's: one process letting go must not turn it off under another
// process that found it on only because of the ledger's own write.
TEST_F(EscalationLedgerTest, TheSwitchStaysOnWhileAnotherProcessReliesOnTheWrite)
{
    KestrunePlatform::SystemLog::Capture log;
    AXRead::Tally tally;
    EXPECT_EQ(Ledger::acquire(100, app, &tally), Ledger::Lease::granted(true));
    EXPECT_EQ(Ledger::acquire(200, app, &tally), Ledger::Lease::granted(true));
    Ledger::release(100, app);
    EXPECT_TRUE(fake->on);
    Ledger::release(200, app);
    EXPECT_FALSE(fake->on);
    EXPECT_EQ(fake->writes, (std::vector<bool>{true, false}));
    EXPECT_EQ(count(log.lines(), restored), 1);
}

TEST_F(EscalationLedgerTest, RestoreAllGivesBackWhatNobodyReleased)
{
    KestrunePlatform::SystemLog::Capture log;
    AXRead::Tally tally;
    Ledger::acquire(100, app, &tally);
    Ledger::acquire(100, app, &tally);
    Ledger::acquire(200, app, &tally);
    // Counts processes, not holds: three acquires over pids 100 and 200 give 2. They share one
    // switch, so it is written off once and logged once.
    EXPECT_EQ(Ledger::restoreAll(), 2);
    EXPECT_FALSE(fake->on);
    EXPECT_EQ(count(log.lines(), restored), 1);
    EXPECT_EQ(Ledger::restoreAll(), 0);
    EXPECT_EQ(fake->writes, (std::vector<bool>{true, false}));
}
