// The capture gate and the failure alerts, with real modal message boxes whose nested event loops
// the tests answer from timers.
#include "app/capture/CaptureFailure.h"
#include "app/capture/CaptureGate.h"
#include "platform/log/SystemLog.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>

#include <functional>
#include <map>

using namespace Kestrune;

namespace {

const QString busyLine = "Kestrune capture: gate busy, ignored";

// Answers every alert: runs the script given for its title (while the alert's own modal loop
// runs), then presses OK.
class ScriptedAlerts : public CaptureFailure::AlertPresenter {
public:
    std::map<QString, std::function<void()>> scripts;
    QStringList shown;   // titles, in the order the alerts appeared
    int deepest = 0;     // the most alerts open at once
    int open = 0;
    QStringList whileOpen; // what each alert saw of the gate: "busy" or "free" after its script

    void runModal(QMessageBox& alert) override
    {
        shown << alert.text();
        ++open;
        deepest = std::max(deepest, open);
        QPointer<QMessageBox> box(&alert);
        const QString title = alert.text();
        QTimer::singleShot(0, [this, box, title] {
            if (const auto script = scripts.find(title); script != scripts.end()) {
                script->second();
            }
            whileOpen << (CaptureGate::isBusy() ? "busy" : "free");
            if (box) {
                box->button(QMessageBox::Ok) != nullptr ? box->button(QMessageBox::Ok)->click()
                                                        : box->buttons().first()->click();
            }
        });
        AlertPresenter::runModal(alert);
        --open;
    }
};

class CaptureGateTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(CaptureGate::isBusy());
        CaptureFailure::setAlertPresenter(&m_alerts);
        countReleases();
    }

    void TearDown() override
    {
        CaptureFailure::setAlertPresenter(nullptr);
        m_counting = false;
        CaptureGate::release(); // lets the counting waiter go
        EXPECT_FALSE(CaptureGate::isBusy());
    }

    // Counts every release of the gate: a waiter that queues itself again each time it runs.
    void countReleases()
    {
        CaptureGate::whenReleased([this] {
            if (!m_counting) {
                return;
            }
            ++m_releases;
            countReleases();
        });
    }

    int logCount(const QString& line) const { return static_cast<int>(m_log.lines().count(line)); }

    ScriptedAlerts m_alerts;
    KestrunePlatform::SystemLog::Capture m_log;
    int m_releases = 0;
    bool m_counting = true;
};

const CaptureFailure diskFull{"The capture could not be saved", "The disk is full."};
const CaptureFailure diskFullElsewhere{"The capture could not be saved", "The folder is gone."};
const CaptureFailure noWindow{"That window could not be captured", "It closed."};

} // namespace

TEST_F(CaptureGateTest, AClaimWhileBusyIsRefusedAndLogged)
{
    EXPECT_TRUE(CaptureGate::claim());
    EXPECT_FALSE(CaptureGate::claim());
    EXPECT_EQ(logCount(busyLine), 1);
    CaptureGate::release();
    EXPECT_FALSE(CaptureGate::isBusy());
    EXPECT_EQ(m_releases, 1);
}

TEST_F(CaptureGateTest, WaitersAreServedInOrderAndLaterOnesWaitForTheNextRelease)
{
    QStringList served;
    EXPECT_TRUE(CaptureGate::claim());
    CaptureGate::whenReleased([&] {
        served << "first";
        EXPECT_TRUE(CaptureGate::claim());
        CaptureGate::whenReleased([&] { served << "third"; });
    });
    CaptureGate::whenReleased([&] {
        served << "second";
        EXPECT_FALSE(CaptureGate::claim()); // the first waiter took it
    });
    CaptureGate::release();
    EXPECT_EQ(served, QStringList({"first", "second"}));
    EXPECT_TRUE(CaptureGate::isBusy());
    CaptureGate::release();
    EXPECT_EQ(served, QStringList({"first", "second", "third"}));
    EXPECT_EQ(m_releases, 2);
}

TEST_F(CaptureGateTest, AnIdenticalAlertIsNotStackedButADifferentDetailIs)
{
    m_alerts.scripts[diskFull.title] = [&] {
        if (m_alerts.shown.size() == 1) {
            diskFull.report();          // identical: dropped
            diskFullElsewhere.report(); // same title, other detail: a nested alert
        }
    };
    diskFull.report();
    EXPECT_EQ(m_alerts.shown.size(), 2);
    EXPECT_EQ(m_alerts.deepest, 2);
    EXPECT_EQ(logCount("Kestrune capture: failure alert already showing this, not stacking The capture could not be saved"), 1);
    EXPECT_EQ(logCount("Kestrune capture: reporting failure, The capture could not be saved"), 2);

    // Once closed, the same failure shows again.
    diskFull.report();
    EXPECT_EQ(m_alerts.shown.size(), 3);
    // The first alert held the gate; the nested one found it busy and never claimed it.
    EXPECT_EQ(m_releases, 2);
    EXPECT_FALSE(CaptureGate::isBusy());
}

TEST_F(CaptureGateTest, AnAlertDuringACaptureTakesTheGateAtTheReleaseAndFreesItWhenClosed)
{
    ASSERT_TRUE(CaptureGate::claim()); // the capture
    m_alerts.scripts[diskFull.title] = [&] {
        EXPECT_TRUE(CaptureGate::isBusy());
        CaptureGate::release(); // the capture ends while the alert shows: the alert takes the gate
        EXPECT_TRUE(CaptureGate::isBusy());
        EXPECT_FALSE(CaptureGate::claim()); // an action started now is refused
    };
    diskFull.report();
    EXPECT_FALSE(CaptureGate::isBusy());
    // Only the refused action: the alert showed at once, so its wait for the gate ignored nothing.
    EXPECT_EQ(logCount(busyLine), 1);
    EXPECT_EQ(m_releases, 2);         // the capture's and the alert's
}

TEST_F(CaptureGateTest, AnAlertClosedBeforeTheCaptureEndsNeverClaims)
{
    ASSERT_TRUE(CaptureGate::claim());
    diskFull.report();
    EXPECT_TRUE(CaptureGate::isBusy()); // still the capture's
    CaptureGate::release();
    EXPECT_FALSE(CaptureGate::isBusy());
    EXPECT_EQ(m_releases, 1);
}

TEST_F(CaptureGateTest, TwoAlertsWaitingOnOneReleaseTakeTheGateInTurn)
{
    ASSERT_TRUE(CaptureGate::claim());
    m_alerts.scripts[diskFull.title] = [&] { noWindow.report(); };
    m_alerts.scripts[noWindow.title] = [&] {
        m_log.clear();
        CaptureGate::release(); // the capture ends: the first alert claims, the second waits again
        EXPECT_TRUE(CaptureGate::isBusy());
        EXPECT_EQ(logCount(busyLine), 0); // both alerts show: nothing was ignored
    };
    diskFull.report();
    EXPECT_EQ(m_alerts.shown, QStringList({diskFull.title, noWindow.title}));
    // Both closed with the gate held by the first; the second never claimed it, and the first
    // freed it when it closed.
    EXPECT_EQ(m_alerts.whileOpen, QStringList({"busy", "busy"}));
    EXPECT_FALSE(CaptureGate::isBusy());
    EXPECT_EQ(m_releases, 2);
}

TEST_F(CaptureGateTest, ADeferredReportShowsInsideTheReleaseThatServesIt)
{
    ASSERT_TRUE(CaptureGate::claim());
    const CaptureFailure skipped = CaptureFailure::scansSkipped(true);
    bool released = false;
    CaptureGate::whenReleased([&] { skipped.report(); });
    m_alerts.scripts[skipped.title] = [&] {
        EXPECT_FALSE(released); // the release call has not returned yet
        EXPECT_TRUE(CaptureGate::isBusy());
    };
    CaptureGate::release();
    released = true;
    EXPECT_EQ(m_alerts.shown, QStringList({skipped.title}));
    EXPECT_FALSE(CaptureGate::isBusy());
    EXPECT_EQ(m_releases, 2); // the capture's, then the alert's nested one
}

TEST_F(CaptureGateTest, AnAlertShowsItsTitleDetailAndOneOkButton)
{
    QString text;
    QString informative;
    QStringList buttons;
    m_alerts.scripts[noWindow.title] = [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        text = box->text();
        informative = box->informativeText();
        for (QAbstractButton* button : box->buttons()) {
            buttons << button->text();
        }
    };
    noWindow.report();
    EXPECT_EQ(text, noWindow.title);
    EXPECT_EQ(informative, noWindow.detail);
    EXPECT_EQ(buttons, QStringList({"OK"}));
}

// Once the quit has begun nothing would answer a modal alert, so a failure reported then is only
// logged, and the gate is left as it was.
TEST_F(CaptureGateTest, AFailureReportedAfterTheQuitBeganIsLoggedNotShown)
{
    const CaptureFailure late{QStringLiteral("Nothing was opened from the clipboard"), QStringLiteral("Late.")};
    CaptureFailure::setQuitting(true);
    late.report();
    CaptureFailure::setQuitting(false);
    EXPECT_TRUE(m_alerts.shown.isEmpty());
    EXPECT_FALSE(CaptureGate::isBusy());
    EXPECT_EQ(logCount(QStringLiteral("Kestrune capture: not showing a failure while quitting, Nothing was opened from "
                                      "the clipboard")),
              1);
    late.report();
    EXPECT_EQ(m_alerts.shown, QStringList({late.title}));
}
