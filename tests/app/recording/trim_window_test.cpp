// The trim window over a real small movie (made with the ffmpeg tool), with an export function
// of the test's own, and the table of running trims that quitting waits for.
#include "app/capture/CaptureFailure.h"
#include "app/recording/TrimMovieDecoder.h"
#include "app/recording/TrimTimeline.h"
#include "app/recording/TrimWindowController.h"
#include "app/recording/TrimsInFlight.h"
#include "platform/log/SystemLog.h"
#include "tests/kit/media/MovieFixtures.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPointer>
#include <QTemporaryDir>

#include <QCoro/QCoroTimer>

#include <gtest/gtest.h>

using Kestrune::TrimMovieDecoder;
using Kestrune::TrimsInFlight;
using Kestrune::TrimTimeline;
using Kestrune::TrimWindowController;
using KestruneKit::RecordingTrim;
using KestrunePlatform::MediaTime;

namespace {

using namespace std::chrono_literals;

// Runs the event loop while it waits, for up to 10 ms a turn. The coroutines' timers and the
// window's events are handled on this thread, so a plain sleep would keep the awaited change from
// ever happening.
bool waitUntil(const std::function<bool()>& condition, int milliseconds = 10000)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition() && timer.elapsed() < milliseconds) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return condition();
}

// ---------------------------------------------------------------------------------------------
// The table of running trims

QCoro::Task<> untilStopped(std::stop_token token)
{
    // Stands for a long trim: it looks at its token every 5 ms and ends only when asked to. Each
    // pause resumes from the event loop, so a cancelled trim leaves the table only while events
    // are handled.
    while (!token.stop_requested()) {
        co_await QCoro::sleepFor(5ms);
    }
}

TEST(TrimsInFlight, keepsATrimUntilItEndsAndCancelAllEndsThem)
{
    TrimsInFlight trims;
    EXPECT_TRUE(trims.run(untilStopped));
    EXPECT_TRUE(trims.run(untilStopped));
    EXPECT_EQ(trims.running(), 2);
    EXPECT_EQ(trims.lastNumber, 2);
    // The condition is never true, so this simply runs events for 50 ms. That is time for several
    // 5 ms pauses, in which a trim that ended by itself would show.
    waitUntil([] { return false; }, 50);
    EXPECT_EQ(trims.running(), 2) << "running trims stay in the table";
    trims.cancelAll();
    // Cancelling only requests the stop; the trims still need turns of the event loop to notice it
    // and leave.
    EXPECT_TRUE(waitUntil([&] { return trims.running() == 0; }));
}

TEST(TrimsInFlight, aTrimThatEndsAtOnceLeavesTheTableAndAClosedTableStartsNothing)
{
    TrimsInFlight trims;
    bool ran = false;
    // The body never suspends, so it runs to its end inside run(). The checks below therefore need
    // no event loop, and the table must cope with a trim that is over before run() returns.
    EXPECT_TRUE(trims.run([&ran](std::stop_token) -> QCoro::Task<> {
        ran = true;
        co_return;
    }));
    EXPECT_TRUE(ran);
    EXPECT_EQ(trims.running(), 0);
    // A closed table refuses without calling the function, and the refused trim uses up no number,
    // so lastNumber stays at 1.
    trims.closed = true;
    bool late = false;
    EXPECT_FALSE(trims.run([&late](std::stop_token) -> QCoro::Task<> {
        late = true;
        co_return;
    }));
    EXPECT_FALSE(late);
    EXPECT_EQ(trims.lastNumber, 1);
}

// ---------------------------------------------------------------------------------------------
// The status line and the pictures' frames

struct StatusCase {
    const char* name;
    // Empty while the length isn't known. Not a number is a separate case, and both give the file
    // name alone.
    std::optional<double> seconds;
    const char* expected;
};

class StatusLineTest : public testing::TestWithParam<StatusCase> {};

TEST_P(StatusLineTest, namesTheFileAndItsRoundedLength)
{
    // The length is rounded to whole seconds before it is split: 65.4 becomes 65, shown as 01:05,
    // and 59.49 becomes 59. Minutes don't roll over into hours, so 6000 s is shown as 100:00.
    EXPECT_EQ(TrimWindowController::statusLine(QStringLiteral("Take.mov"), GetParam().seconds),
              QString::fromUtf8(GetParam().expected));
}

// The case names become part of the test names, where GoogleTest accepts no spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(Cases, StatusLineTest,
                         testing::Values(StatusCase{"unknown", std::nullopt, "Take.mov"},
                                         StatusCase{"notANumber", std::nan(""), "Take.mov"},
                                         StatusCase{"halfRoundsUp", 0.5, "Take.mov · 00:01"},
                                         StatusCase{"belowHalfRoundsDown", 59.49, "Take.mov · 00:59"},
                                         StatusCase{"minutes", 65.4, "Take.mov · 01:05"},
                                         StatusCase{"hundredMinutes", 6000, "Take.mov · 100:00"}),
                         [](const testing::TestParamInfo<StatusCase>& param) { return param.param.name; });

TEST(TrimMovieDecoder, findsTheFrameShownAtATime)
{
    // The frame shown is the last one that starts at or before the time, so 0.5 already belongs to
    // the second frame. Times before the first start or after the last are held to the nearest
    // frame, and an empty list has no answer.
    const std::vector<double> starts = {0, 0.5, 1.0};
    EXPECT_EQ(TrimMovieDecoder::frameAt(starts, -1), 0u);
    EXPECT_EQ(TrimMovieDecoder::frameAt(starts, 0.49), 0u);
    EXPECT_EQ(TrimMovieDecoder::frameAt(starts, 0.5), 1u);
    EXPECT_EQ(TrimMovieDecoder::frameAt(starts, 9), 2u);
    EXPECT_FALSE(TrimMovieDecoder::frameAt({}, 1));
    EXPECT_EQ(TrimMovieDecoder::fittedSize({1920, 1080}, {1600, 900}), QSize(1600, 900));
    // The height is the tighter limit: 900 / 1081 of 521 is about 433.8. The expected width of 432
    // shows that it is brought down and not rounded to the nearest pixel.
    EXPECT_EQ(TrimMovieDecoder::fittedSize({521, 1081}, {1600, 900}), QSize(432, 900));
    EXPECT_EQ(TrimMovieDecoder::fittedSize({160, 120}, {1600, 900}), QSize(160, 120)) << "never enlarged";
}

// Evenly spaced start times: frames(30, 10) runs from 0 to 2.9. The last frame starts before the
// movie's end, which is why setFrames also takes the length, 3.0.
std::vector<double> frames(int count, double rate)
{
    std::vector<double> starts;
    for (int i = 0; i < count; ++i) {
        starts.push_back(i / rate);
    }
    return starts;
}

TEST(TrimTimeline, handlesSnapToFrameStartsAndStayAFrameApart)
{
    TrimTimeline timeline;
    timeline.resize(600, 48);
    timeline.setFrames(frames(30, 10), 3.0);
    EXPECT_EQ(timeline.start(), 0);
    EXPECT_EQ(timeline.end(), 3.0);
    std::vector<std::pair<TrimTimeline::Handle, double>> moves;
    timeline.onHandleMoved = [&](TrimTimeline::Handle handle, double seconds) { moves.emplace_back(handle, seconds); };

    // 1.46 lies between the frames at 1.4 and 1.5 and goes to the nearer one. For the end handle
    // the movie's length counts as a stop too: 2.97 goes to 3.0, although no frame starts there.
    timeline.moveHandle(TrimTimeline::Handle::end, 1.46);
    EXPECT_DOUBLE_EQ(timeline.end(), 1.5);
    timeline.moveHandle(TrimTimeline::Handle::end, 2.97);
    EXPECT_DOUBLE_EQ(timeline.end(), 3.0) << "the end handle may stand at the movie's end";
    timeline.moveHandle(TrimTimeline::Handle::start, 0.72);
    EXPECT_DOUBLE_EQ(timeline.start(), 0.7);
    // With the start at 0.7, an end asked for at 0.1 stops at 0.8, the next frame. The start asked
    // for at 2.5 is held the same way, at 0.7, so the kept range never becomes empty or reversed.
    timeline.moveHandle(TrimTimeline::Handle::end, 0.1);
    EXPECT_DOUBLE_EQ(timeline.end(), 0.8) << "one frame after the start";
    timeline.moveHandle(TrimTimeline::Handle::start, 2.5);
    EXPECT_DOUBLE_EQ(timeline.start(), 0.7) << "one frame before the end";
    // All five calls are reported, including the last, which left the start at 0.7 where it
    // already was. A listener can't take a report as proof of a new value.
    ASSERT_EQ(moves.size(), 5u);
    EXPECT_EQ(moves.back().first, TrimTimeline::Handle::start);

    // The bare rule without the handles' limits: the nearest value wins, and times outside the
    // list go to its first or last entry.
    EXPECT_DOUBLE_EQ(TrimTimeline::snap({0, 1, 2}, 1.49), 1);
    EXPECT_DOUBLE_EQ(TrimTimeline::snap({0, 1, 2}, 1.51), 2);
    EXPECT_DOUBLE_EQ(TrimTimeline::snap({0, 1, 2}, -4), 0);
    EXPECT_DOUBLE_EQ(TrimTimeline::snap({0, 1, 2}, 7), 2);
}

TEST(TrimTimeline, aHandleFollowsAMouseDragAndOnlyWhileInteractive)
{
    TrimTimeline timeline;
    timeline.resize(624, 48);
    timeline.setFrames(frames(30, 10), 3.0);
    // Sends press, move and release straight to the widget, so neither a visible window nor an
    // event loop is needed. The move names no button of its own but has the left one in its held
    // buttons, as Qt reports a drag.
    const auto drag = [&](double fromX, double toX) {
        QMouseEvent press(QEvent::MouseButtonPress, QPointF(fromX, 20), QPointF(fromX, 20), Qt::LeftButton, Qt::LeftButton, {});
        QApplication::sendEvent(&timeline, &press);
        QMouseEvent move(QEvent::MouseMove, QPointF(toX, 20), QPointF(toX, 20), Qt::NoButton, Qt::LeftButton, {});
        QApplication::sendEvent(&timeline, &move);
        QMouseEvent release(QEvent::MouseButtonRelease, QPointF(toX, 20), QPointF(toX, 20), Qt::LeftButton, Qt::NoButton, {});
        QApplication::sendEvent(&timeline, &release);
    };
    // The end handle's grip lies to the right of its time, so half a handle's width is added to
    // press on its middle. The target gets the same offset, so the handle moves by exactly the
    // distance from 3.0 to 1.5.
    const double endGrip = timeline.xForTime(3.0) + TrimTimeline::handleWidth / 2.0;
    const double middle = timeline.xForTime(1.5) + TrimTimeline::handleWidth / 2.0;
    drag(endGrip, middle);
    EXPECT_DOUBLE_EQ(timeline.end(), 3.0) << "not interactive yet";
    timeline.setInteractive(true);
    drag(endGrip, middle);
    EXPECT_DOUBLE_EQ(timeline.end(), 1.5);
    // A press away from the handles moves the play head.
    drag(timeline.xForTime(0.9), timeline.xForTime(1.0));
    // The press at 0.9 falls between the handles, now at 0 and 1.5, and so takes hold of neither;
    // the unchanged end confirms it.
    EXPECT_NEAR(timeline.playhead(), 1.0, 0.01);
    EXPECT_DOUBLE_EQ(timeline.end(), 1.5);
}

// ---------------------------------------------------------------------------------------------
// The window

class Alerts : public Kestrune::CaptureFailure::AlertPresenter {
public:
    QList<QPair<QString, QString>> shown;
    // Keeps the texts and returns at once, where a real modal alert would block the test waiting
    // for a click.
    void runModal(QMessageBox& alert) override { shown.append({alert.text(), alert.informativeText()}); }
};

using ExportResult = std::expected<QString, RecordingTrim::Failure>;

// Opens a window on a small real movie with an export that the tests steer through answer and
// release. The window's callbacks and the export write into these members, which outlive the
// window because each test holds it in a local variable.
class TrimWindowTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The presenter is set for the whole process and points into this fixture, so TearDown
        // must clear it before alerts is destroyed.
        Kestrune::CaptureFailure::setAlertPresenter(&alerts);
        // 2 s at 30 frames a second, a key picture every 45.
        movie = KestruneKit::MovieFixtures::cachedMovie(QStringLiteral("trim-window-2s-30fps.mov"),
                                                        {.seconds = 2, .framesPerSecond = 30});
    }
    void TearDown() override { Kestrune::CaptureFailure::setAlertPresenter(nullptr); }

    // A window whose export records what it was asked and answers with `answer` once `release`
    // is set (at once when it is set already).
    std::unique_ptr<TrimWindowController> open()
    {
        auto window = std::make_unique<TrimWindowController>(
            movie,
            [this](QString url, TrimWindowController::TimeRange kept, std::stop_token token) -> QCoro::Task<ExportResult> {
                // Recorded before any waiting, so a test can tell that the export was asked even
                // when it is cancelled later.
                asked.push_back(kept);
                EXPECT_EQ(url, movie);
                // Waits on the event loop, so the window stays responsive while the export is held
                // open. With release already set the loop is skipped and the answer comes without
                // suspending.
                while (!release && !token.stop_requested()) {
                    co_await QCoro::sleepFor(5ms);
                }
                // The stop is looked at before the answer, so a cancelled export reports the
                // cancellation even if release was set in the meantime.
                if (token.stop_requested()) {
                    co_return std::unexpected(RecordingTrim::Failure::cancelled());
                }
                co_return answer;
            },
            trims);
        window->onTrimmed = [this](const QString& url) { trimmed.push_back(url); };
        window->onClosed = [this] { ++closed; };
        window->show();
        return window;
    }

    Alerts alerts;
    KestrunePlatform::SystemLog::Capture log;
    // Shared with the window, so a test can count, cancel or refuse its trims from outside, as
    // quitting the app does.
    TrimsInFlight trims;
    QString movie;
    std::vector<TrimWindowController::TimeRange> asked;
    // An empty path counts as success, so a test that looks at the outcome sets its own answer
    // before pressing OK.
    ExportResult answer;
    bool release = true;
    QStringList trimmed;
    int closed = 0;
};

TEST_F(TrimWindowTest, theTrimControlsComeUpOnceTheLengthIsKnownAndTheFirstPictureShown)
{
    const auto window = open();
    // No event has been handled since the window was opened, so the movie's length can't have
    // arrived yet.
    EXPECT_FALSE(window->trimming());
    EXPECT_EQ(window->statusText(), QStringLiteral("trim-window-2s-30fps.mov")) << "the length is not known yet";
    ASSERT_TRUE(waitUntil([&] { return window->trimming(); })) << log.lines().join('\n').toStdString();
    EXPECT_TRUE(window->canBeginTrimming());
    EXPECT_EQ(window->statusText(), QStringLiteral("trim-window-2s-30fps.mov · 00:02"));
    EXPECT_EQ(window->windowTitle(), QStringLiteral("trim-window-2s-30fps.mov"));
    EXPECT_TRUE(window->timeline()->isInteractive());
    EXPECT_NEAR(window->timeline()->duration(), 2.0, 0.05);
}

TEST_F(TrimWindowTest, theStatusLineShowsTheLengthTheHandlesKeep)
{
    const auto window = open();
    ASSERT_TRUE(waitUntil([&] { return window->trimming(); }));
    struct Move {
        TrimTimeline::Handle handle;
        double seconds;
        const char* shown;
    };
    // The moves build on each other, so their order matters. The lengths kept are 0.4, 1.6, then
    // 1.6 - 0.9 = 0.7, then 2.0 - 0.9 = 1.1, and at last 2.0, shown rounded as 0, 2, 1, 1 and 2
    // seconds.
    for (const Move move : {Move{TrimTimeline::Handle::end, 0.4, "00:00"}, Move{TrimTimeline::Handle::end, 1.6, "00:02"},
                            Move{TrimTimeline::Handle::start, 0.9, "00:01"}, Move{TrimTimeline::Handle::end, 2.0, "00:01"},
                            Move{TrimTimeline::Handle::start, 0.0, "00:02"}}) {
        window->timeline()->moveHandle(move.handle, move.seconds);
        const QString expected = QStringLiteral("trim-window-2s-30fps.mov · ") + QString::fromUtf8(move.shown);
        EXPECT_EQ(window->statusText(), expected) << move.seconds;
    }
}

TEST_F(TrimWindowTest, untouchedHandlesWriteNothingAndCloseTheWindow)
{
    const auto window = open();
    ASSERT_TRUE(waitUntil([&] { return window->trimming(); }));
    // The handles still span the whole movie, so OK takes the short way: no export is asked for,
    // only a log line is left, and the window closes as if finished.
    window->handleTrimResult(TrimWindowController::TrimResult::ok);
    EXPECT_TRUE(asked.empty());
    EXPECT_TRUE(log.contains(QStringLiteral("Kestrune trim: the whole movie kept, nothing written")));
    EXPECT_EQ(closed, 1);
    EXPECT_FALSE(window->isVisible());
}

TEST_F(TrimWindowTest, theEndMovedToTheMiddleExportsFromZeroToThatFrameOnceAndCloses)
{
    const auto window = open();
    ASSERT_TRUE(waitUntil([&] { return window->trimming(); }));
    // At 30 frames a second the nearest start to 1.01 is frame 30, at exactly 1 s, which is the
    // end the export must be asked for.
    window->timeline()->moveHandle(TrimTimeline::Handle::end, 1.01);
    answer = movie;
    // Holds the export open, so the state in between can be checked and the second requests really
    // arrive while the first is running.
    release = false;
    window->handleTrimResult(TrimWindowController::TrimResult::ok);
    EXPECT_TRUE(window->exporting());
    EXPECT_EQ(window->statusText(), QStringLiteral("TRIMMING"));
    EXPECT_EQ(trims.running(), 1);
    // A second request while this one is written is ignored.
    window->exportKept(window->keptRange());
    window->handleTrimResult(TrimWindowController::TrimResult::ok);
    release = true;
    ASSERT_TRUE(waitUntil([&] { return trims.running() == 0; }));
    // Had either of the repeated requests got through, there would be more than one entry.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked.front().start, MediaTime::make(0, 1));
    EXPECT_EQ(asked.front().end(), MediaTime::make(1, 1)) << asked.front().end().seconds();
    EXPECT_TRUE(log.contains(QStringLiteral("Kestrune trim: wrote trim-window-2s-30fps.mov for 0s to 1s")))
        << log.lines().join('\n').toStdString();
    // The window passes on the path the export answered with, which is the movie's own here.
    EXPECT_EQ(trimmed, QStringList{movie});
    EXPECT_EQ(closed, 1);
}

TEST_F(TrimWindowTest, aTrimRefusedAsTheAppQuitsBringsTheControlsBack)
{
    const auto window = open();
    ASSERT_TRUE(waitUntil([&] { return window->trimming(); }));
    window->timeline()->moveHandle(TrimTimeline::Handle::start, 0.5);
    // Puts the table in the state it has during a quit. run() then refuses, and the window has to
    // undo its change to the exporting state, or it would be left without controls and with no
    // trim that could end it.
    trims.closed = true;
    window->handleTrimResult(TrimWindowController::TrimResult::ok);
    EXPECT_TRUE(asked.empty());
    EXPECT_TRUE(log.contains(
        QStringLiteral("Kestrune trim: the app is quitting, so the trim is not started; the recording is unchanged")));
    EXPECT_TRUE(window->trimming());
    EXPECT_TRUE(window->timeline()->isInteractive());
    EXPECT_FALSE(window->exporting());
    EXPECT_EQ(closed, 0);
}

TEST_F(TrimWindowTest, aFailedTrimAlertsRestoresTheStatusAndTheControls)
{
    const auto window = open();
    ASSERT_TRUE(waitUntil([&] { return window->trimming(); }));
    window->timeline()->moveHandle(TrimTimeline::Handle::start, 0.5);
    answer = std::unexpected(RecordingTrim::Failure::exportFailed(QStringLiteral("the disk is full")));
    window->handleTrimResult(TrimWindowController::TrimResult::ok);
    // The export answers without waiting here, but its end is still awaited through the event
    // loop, so the test doesn't depend on when the window handles it.
    ASSERT_TRUE(waitUntil([&] { return !window->exporting(); }));
    ASSERT_EQ(alerts.shown.size(), 1);
    EXPECT_EQ(alerts.shown.front().first, QStringLiteral("The recording could not be trimmed"));
    // The informative text is built as a sentence: a capital at the start, though the given reason
    // begins in lower case, and advice at the end.
    EXPECT_TRUE(alerts.shown.front().second.endsWith(QStringLiteral(". Try another range, or cancel.")));
    EXPECT_TRUE(alerts.shown.front().second.at(0).isUpper()) << alerts.shown.front().second.toStdString();
    // The start handle is still at 0.5, so 1.5 s are kept, which rounds to the same 00:02 as the
    // whole movie.
    EXPECT_EQ(window->statusText(), QStringLiteral("trim-window-2s-30fps.mov · 00:02"));
    EXPECT_TRUE(window->trimming());
    EXPECT_TRUE(window->timeline()->isInteractive());
    EXPECT_TRUE(trimmed.isEmpty());
    EXPECT_EQ(closed, 0);
}

TEST_F(TrimWindowTest, aTrimCancelledByTheQuitLeavesTheWindowOpen)
{
    const auto window = open();
    ASSERT_TRUE(waitUntil([&] { return window->trimming(); }));
    window->timeline()->moveHandle(TrimTimeline::Handle::end, 1.5);
    // With release unset, only the stop token can end this export, so the end awaited below must
    // come from cancelAll.
    release = false;
    window->handleTrimResult(TrimWindowController::TrimResult::ok);
    ASSERT_EQ(trims.running(), 1);
    trims.cancelAll();
    ASSERT_TRUE(waitUntil([&] { return trims.running() == 0; }));
    EXPECT_TRUE(log.contains(QStringLiteral("Kestrune trim: cancelled as the app quits; the recording is unchanged")));
    EXPECT_FALSE(window->exporting());
    EXPECT_TRUE(window->isVisible());
    // A cancelled trim counts neither as done nor as a reason to close, so neither callback runs.
    EXPECT_EQ(closed, 0);
    EXPECT_TRUE(trimmed.isEmpty());
}

TEST_F(TrimWindowTest, aWindowClosedWhileItsTrimIsWrittenLetsTheTrimFinish)
{
    const auto window = open();
    ASSERT_TRUE(waitUntil([&] { return window->trimming(); }));
    window->timeline()->moveHandle(TrimTimeline::Handle::end, 1.0);
    answer = movie;
    release = false;
    window->handleTrimResult(TrimWindowController::TrimResult::ok);
    // Closing reports itself at once and must not stop the export, which is kept by the trims
    // table and still waits for release. The test holds the window object to its end, so what is
    // covered is a closed window, not a destroyed one.
    window->close();
    EXPECT_EQ(closed, 1);
    release = true;
    ASSERT_TRUE(waitUntil([&] { return trims.running() == 0; }));
    // The finished trim is still reported after the window has closed.
    EXPECT_EQ(trimmed, QStringList{movie});
}

TEST_F(TrimWindowTest, cancelClosesWithoutWriting)
{
    const auto window = open();
    ASSERT_TRUE(waitUntil([&] { return window->trimming(); }));
    window->timeline()->moveHandle(TrimTimeline::Handle::end, 1.0);
    // The end handle was moved, so OK would have exported here; cancel drops the range and only
    // closes.
    window->handleTrimResult(TrimWindowController::TrimResult::cancel);
    EXPECT_TRUE(asked.empty());
    EXPECT_EQ(closed, 1);
}

TEST_F(TrimWindowTest, playingRunsThePlayHeadToTheEndHandleAndStopsThere)
{
    const auto window = open();
    ASSERT_TRUE(waitUntil([&] { return window->trimming(); }));
    window->timeline()->moveHandle(TrimTimeline::Handle::end, 0.4);
    // Starts from the beginning, so the play covers the kept 0.4 s and ends well within the 5 s
    // limit.
    window->timeline()->setPlayhead(0);
    window->play();
    EXPECT_TRUE(window->isPlaying());
    ASSERT_TRUE(waitUntil([&] { return !window->isPlaying(); }, 5000));
    // The end handle at 0.4 is the start of frame 12, the first one cut off. The last kept frame
    // is number 11, at 11 / 30, about 0.367 s.
    EXPECT_NEAR(window->timeline()->playhead(), 0.4 - 1.0 / 30, 1e-6) << "rests on the last kept frame";
}

TEST(TrimWindowCenter, aWindowOpenedOnAMovieTrimsItInPlaceAndGoesAway)
{
    // The trimmed movie's original goes to the trash, so a home of the test's own is set up first;
    // the last check reads the trash from there.
    KestruneKit::MovieFixtures::PrivateHome home;
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("Take.mov"));
    // A copy, because this trim replaces the file itself; the cached movie is shared with the
    // other tests and has to keep its 2 s.
    ASSERT_TRUE(QFile::copy(KestruneKit::MovieFixtures::cachedMovie(QStringLiteral("trim-window-2s-30fps.mov"),
                                                                    {.seconds = 2, .framesPerSecond = 30}),
                            path));
    KestrunePlatform::SystemLog::Capture log;
    // One center serves the whole process, so the count of one below also relies on no earlier
    // window being left in it.
    auto& center = Kestrune::TrimWindowCenter::shared();
    center.open(path);
    ASSERT_EQ(center.controllers().size(), 1u);
    // Becomes null when the window is deleted, so the deletion can be checked without touching a
    // dead object.
    const QPointer<TrimWindowController> window = center.controllers().front();
    ASSERT_TRUE(waitUntil([&] { return window->trimming(); }));
    window->timeline()->moveHandle(TrimTimeline::Handle::end, 1.0);
    window->handleTrimResult(TrimWindowController::TrimResult::ok);
    // This is a real export and not the fixture's stand-by function, hence the longer limit.
    ASSERT_TRUE(waitUntil([&] { return log.contains(QStringLiteral("Kestrune trim: trimmed to Take.mov")); }, 20000))
        << log.lines().join('\n').toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("Kestrune trim: opening Take.mov")));
    // The center has let go of the window by the time the success is logged. The deletion itself
    // may take more turns of the event loop, so it is waited for.
    EXPECT_TRUE(center.controllers().empty());
    EXPECT_TRUE(waitUntil([&] { return window.isNull(); })) << "the closed window is deleted";
    const double seconds = KestruneKit::MovieFixtures::probe(path)
                               .value(QStringLiteral("format")).toObject().value(QStringLiteral("duration")).toString().toDouble();
    EXPECT_NEAR(seconds, 1.0, 0.05);
    // The untrimmed movie must be in the trash under its own name, and nothing else beside it.
    EXPECT_EQ(QDir(home.trash() + QStringLiteral("/files")).entryList(QDir::Files), QStringList{QStringLiteral("Take.mov")});
}

} // namespace
