// The scrolling capture's flow around its runs: the turn-around, which run is delivered with
// which label, and the failure paths, with runs and delivery the test makes up.
#include "app/capture/CaptureFailure.h"
#include "app/flows/CaptureFlow.h"
#include "platform/log/SystemLog.h"

#include <gtest/gtest.h>

#include <QMessageBox>

#include <deque>

using namespace Kestrune;
using namespace Kestrune::CaptureFlow;
using KestruneKit::Bitmap;
using KestruneKit::ScrollingCaptureCoverage;
using KestruneKit::ScrollingCaptureIntegrity;
using KestruneKit::ScrollingCaptureOutcome;
using KestruneKit::ScrollingCaptureResult;
using KestruneKit::ScrollingCaptureTermination;

namespace {

// Exercises the scrolling capture's control flow without scrolling anything: the runs, the display
// lookup, the image building and the delivery are all supplied through an Environment. `capture`
// queues the results its runs will return, starts the flow and waits for it to end. What the flow
// did is then read from the recorded directions, deliveries, callbacks, log lines and alerts. This
// class supplies the alerts by recording text instead of opening a dialog, which would block the
// test.
class RecordedAlerts : public CaptureFailure::AlertPresenter {
public:
    std::vector<CaptureFailure> shown;
    void runModal(QMessageBox& alert) override { shown.push_back({alert.text(), alert.informativeText()}); }
};

// A run whose image is `height` rows tall (so the delivered run can be told apart).
RunResult run(qint64 height, bool nothingBeyondStart, ScrollingCaptureTermination termination,
              bool scaleCorroborated = true)
{
    // Integrity and coverage are verified from the start, so a weaker label in a test comes from
    // the termination or the scale flag and not from the image.
    ScrollingCaptureResult result{Bitmap(100, height, [](qint64, qint64 y) { return 0xff000000u | quint32(y); }),
                                  ScrollingCaptureOutcome{termination, ScrollingCaptureIntegrity::verified(),
                                                          ScrollingCaptureCoverage::verified(std::nullopt)},
                                  {},
                                  nothingBeyondStart};
    // The rectangle equals the frame of the window made in `capture`, and is the `sourceRect`
    // expected of the delivery.
    return ScrollRun{std::move(result), QRectF(10, 20, 100, 50), scaleCorroborated};
}

// The message and its detail differ by the final full stop, so a test can tell which of them
// reached the log and which the alert: the log has the bare text, the alert the one with the stop.
RunResult failure(QString text) { return std::unexpected(RunFailure{text, text + QStringLiteral(".")}); }

class CaptureFlowTest : public ::testing::Test {
protected:
    // The presenter is handed over as a bare pointer to a member, so TearDown has to clear it
    // before the fixture goes.
    void SetUp() override { CaptureFailure::setAlertPresenter(&alerts); }
    void TearDown() override { CaptureFailure::setAlertPresenter(nullptr); }

    // Runs the flow with the given run results, one per run asked for.
    void capture(ScrollDirection direction, std::deque<RunResult> results)
    {
        Environment environment;
        // Shortens the wait between the downward and the upward run to keep the tests quick.
        environment.turnAroundPause = std::chrono::milliseconds(1);
        // The queue sits behind a shared pointer because a lambda's captures are const when it is
        // called, so a deque held by value could not be popped. It also means copies of the
        // environment draw from one queue.
        environment.scrollRun = [this, results = std::make_shared<std::deque<RunResult>>(std::move(results))](
                                    CapturableWindow, ScrollDirection d, Closures) -> QCoro::Task<RunResult> {
            // Noted before the result is picked, so a run nobody planned for still shows up in
            // `directions`.
            directions.push_back(d);
            // A run beyond the planned ones fails instead of reading an empty queue, so an
            // unwanted turn-around shows up as an alert and a missing delivery.
            RunResult next = results->empty() ? failure(QStringLiteral("no run left")) : results->front();
            if (!results->empty()) {
                results->pop_front();
            }
            co_return next;
        };
        environment.displayAt = [](QPointF) { return std::optional<quint32>(7); };
        // Uses the bitmap's real conversion unless a test has cleared `imageBuildable`, which is
        // how the failure to build an image is reached.
        environment.makeImage = [this](const Bitmap& bitmap) {
            return imageBuildable ? bitmap.makeImage() : std::nullopt;
        };
        environment.deliver = [this](Delivery delivery) -> QCoro::Task<> {
            delivered.push_back(delivery);
            co_return;
        };
        Closures closures;
        closures.onRunsEnded = [this] { ++runsEnded; };
        closures.onTurnAround = [this] { ++turnArounds; };
        CapturableWindow window{42, QStringLiteral("Doc"), QStringLiteral("App"), QRectF(10, 20, 100, 50), 1234};
        // Blocks until the whole flow is over, so the recorded values are final once `capture`
        // returns.
        QCoro::waitFor(runScrollingCapture(window, direction, std::move(closures), std::move(environment)));
    }

    RecordedAlerts alerts;
    KestrunePlatform::SystemLog::Capture log;
    // This and the other records are not cleared between calls: a test that calls `capture` twice
    // sees the sum of both.
    std::vector<ScrollDirection> directions;
    std::vector<Delivery> delivered;
    int runsEnded = 0;
    int turnArounds = 0;
    bool imageBuildable = true;
};

const QString turningAround = QStringLiteral("Kestrune capture: nothing beyond the start going down; turning around");
const QString eitherWay =
    QStringLiteral("Kestrune capture: nothing beyond the start either way; delivering the single viewport");
const QString singleViewport =
    QStringLiteral("Kestrune capture: nothing beyond the start; the window is a single viewport");

} // namespace

TEST_F(CaptureFlowTest, ARunThatFoundContentIsDeliveredWithoutTurningAround)
{
    // Just one result is queued. A turn-around would ask for a second run, get the failure for an
    // empty queue and deliver nothing.
    capture(ScrollDirection::down, {run(3000, false, ScrollingCaptureTermination::boundary)});
    EXPECT_EQ(directions, std::vector{ScrollDirection::down});
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].image.height(), 3000);
    EXPECT_EQ(delivered[0].label.text(), "verified complete (AX-corroborated)");
    // 7 is what the environment's `displayAt` answers, so the flow asked it instead of finding a
    // display by itself.
    EXPECT_EQ(delivered[0].displayID, std::optional<quint32>(7));
    EXPECT_EQ(delivered[0].sourceRect, QRectF(10, 20, 100, 50));
    EXPECT_EQ(runsEnded, 1);
    EXPECT_EQ(turnArounds, 0);
    EXPECT_TRUE(log.contains(QStringLiteral("Kestrune capture: start window \"Doc\" frame {{10, 20}, {100, 50}}")));
    EXPECT_TRUE(log.contains(QStringLiteral(
        "Kestrune capture: coordinator returned frameCount 0 termination boundary integrity verified endpoint "
        "notAttempted label verified complete (AX-corroborated) image 100x3000")));
    EXPECT_TRUE(log.contains(QStringLiteral("Kestrune capture: image built 100x3000")));
    EXPECT_TRUE(log.contains(QStringLiteral("Kestrune capture: delivering verified complete (AX-corroborated)")));
    EXPECT_FALSE(log.contains(turningAround));
}

TEST_F(CaptureFlowTest, NothingGoingDownTurnsAroundAndDeliversTheUpwardRun)
{
    // The first run reached a boundary with nothing beyond the start, the combination that turns
    // the flow around. Heights 900 and 5000 tell which image was delivered.
    capture(ScrollDirection::down, {run(900, true, ScrollingCaptureTermination::boundary),
                                    run(5000, false, ScrollingCaptureTermination::boundary)});
    EXPECT_EQ(directions, (std::vector{ScrollDirection::down, ScrollDirection::up}));
    EXPECT_TRUE(log.contains(turningAround));
    EXPECT_EQ(turnArounds, 1);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].image.height(), 5000);
    // Two runs took place, but their end is announced once, after the second.
    EXPECT_EQ(runsEnded, 1);
}

TEST_F(CaptureFlowTest, NothingEitherWayDeliversTheFirstViewport)
{
    capture(ScrollDirection::down, {run(900, true, ScrollingCaptureTermination::boundary),
                                    run(901, true, ScrollingCaptureTermination::boundary)});
    EXPECT_TRUE(log.contains(turningAround));
    EXPECT_TRUE(log.contains(eitherWay));
    ASSERT_EQ(delivered.size(), 1u);
    // 900 and not 901: when neither direction finds more, the downward run's image is kept and the
    // upward one dropped.
    EXPECT_EQ(delivered[0].image.height(), 900);
    EXPECT_EQ(runsEnded, 1);
}

TEST_F(CaptureFlowTest, NothingGoingUpIsASingleViewport)
{
    // Only the downward direction has a second try. Going up with nothing beyond the start ends
    // after one run, and its image is still delivered.
    capture(ScrollDirection::up, {run(900, true, ScrollingCaptureTermination::boundary)});
    EXPECT_EQ(directions, std::vector{ScrollDirection::up});
    EXPECT_TRUE(log.contains(singleViewport));
    ASSERT_EQ(delivered.size(), 1u);
}

TEST_F(CaptureFlowTest, AUserEndOrAPartialRunNeverTurnsAround)
{
    // Nothing was found beyond the start here either, but the run ended by the user's choice and
    // not at a boundary, so there is no reason to try the other way.
    capture(ScrollDirection::down, {run(900, true, ScrollingCaptureTermination::user)});
    EXPECT_EQ(directions, std::vector{ScrollDirection::down});
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].label.text(), "best effort");

    capture(ScrollDirection::down, {run(900, true, ScrollingCaptureTermination::limit)});
    // The count covers both captures, one run each. A turn-around in either would have made it at
    // least 3.
    EXPECT_EQ(directions.size(), 2u);
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[1].label.text(), "partial, capture limit");
    EXPECT_FALSE(log.contains(turningAround));
}

TEST_F(CaptureFlowTest, AnUncorroboratedScaleIsAtBestBestEffort)
{
    // The same run as in the first test except for the scale flag, so the lower label is due to
    // that alone.
    capture(ScrollDirection::down, {run(3000, false, ScrollingCaptureTermination::boundary, false)});
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].label.text(), "best effort");
    // Although the run's own integrity was verified, the log shows the lowered one with its
    // reason, so the downgrade happens before the outcome is logged.
    EXPECT_TRUE(log.contains(QStringLiteral(
        "Kestrune capture: coordinator returned frameCount 0 termination boundary integrity "
        "bestEffort(reasons: [scaleUnverified]) endpoint notAttempted label best effort image 100x3000")));
}

TEST_F(CaptureFlowTest, AFailedRunShowsTheOneAlertAndDeliversNothing)
{
    capture(ScrollDirection::down, {failure(QStringLiteral("The window is no longer available"))});
    EXPECT_TRUE(delivered.empty());
    // The end of the runs is announced on failure as well, so whatever the caller shows during a
    // capture can be taken down.
    EXPECT_EQ(runsEnded, 1);
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.shown[0].title, "Scrolling capture failed");
    EXPECT_EQ(alerts.shown[0].detail, "The window is no longer available.");
    EXPECT_TRUE(log.contains(QStringLiteral("Kestrune capture: failed with error The window is no longer available")));
    EXPECT_TRUE(log.contains(QStringLiteral("Kestrune capture: showing capture failure alert")));
}

TEST_F(CaptureFlowTest, AFailedUpwardRunDropsTheDownwardOne)
{
    // The downward run had a usable image, yet a failure on the way up loses it: the flow reports
    // the error and does not fall back to the first viewport.
    capture(ScrollDirection::down,
            {run(900, true, ScrollingCaptureTermination::boundary), failure(QStringLiteral("scroll refused"))});
    EXPECT_TRUE(delivered.empty());
    EXPECT_EQ(runsEnded, 1);
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.shown[0].detail, "scroll refused.");
}

TEST_F(CaptureFlowTest, AnImageThatCannotBeBuiltIsReportedNotDelivered)
{
    imageBuildable = false;
    capture(ScrollDirection::down, {run(3000, false, ScrollingCaptureTermination::boundary)});
    EXPECT_TRUE(delivered.empty());
    EXPECT_EQ(runsEnded, 1);
    ASSERT_EQ(alerts.shown.size(), 1u);
    // The alert names the size of the stitched image, 100 by 3000, and is compared whole, title
    // and detail together.
    EXPECT_EQ(alerts.shown[0], CaptureFailure::stitchedImageUnbuildable(100, 3000));
    EXPECT_TRUE(log.contains(QStringLiteral("Kestrune capture: makeImage failed for stitched image 100x3000")));
    EXPECT_TRUE(log.contains(QStringLiteral("Kestrune capture: showing image materialization failure alert")));
}
