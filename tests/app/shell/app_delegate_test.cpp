/*
 * Checks AppDelegate from launch to quit, above all how long a quit waits for unfinished work and
 * what it logs. The quit tests replace entries of the global shellSeams() with lambdas, call
 * requestTermination, then compare the log, the count of terminations and the time on a fake
 * clock. The quit's sleep moves that clock, many of the lambdas answer by its time, and so a wait
 * of 60 s passes at once. The fixture saves the seams before a test and puts them back afterwards.
 * Tests that must look at a quit in the middle of its wait set realSleep and turn the event loop
 * themselves.
 */
#include "app/shell/AppDelegate.h"

#include "app/shell/KestruneApp.h"
#include "app/shell/ShellSeams.h"
#include "app/shell/StatusPopoverController.h"
#include "app/shell/TerminationSignals.h"
#include "platform/log/SystemLog.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFontDatabase>
#include <QKeyEvent>
#include <QPromise>
#include <QWidget>

#include <qcoro/qcorotimer.h>

#include <algorithm>
#include <csignal>
#include <optional>
#include <vector>

using namespace Kestrune;
using namespace std::chrono_literals;
using KestrunePlatform::SystemLog::Capture;

namespace {

// A clock that moves only when the quit sleeps; `realSleep` also lets the event loop turn, so
// the quit is still waiting when requestTermination returns.
struct FakeClock {
    // It starts at zero, so its final value is the total time the quit has slept, which the tests
    // compare with sums such as 52 s.
    std::chrono::nanoseconds now{0};
    // While this is false the sleep never suspends, so the whole wait runs inside
    // requestTermination and a test can check the outcome on the next line.
    bool realSleep = false;

    // Both functions hold a pointer to this clock, so it must outlive the delegate that uses them.
    // In the tests the clock belongs to the fixture and the delegate is a local of the test body,
    // which ends first.
    AppDelegate::QuitClock clock()
    {
        return {[this] { return now; },
                [this](std::chrono::milliseconds length) -> QCoro::Task<> {
                    // The full length is added before the real sleep, which takes only about 1 ms.
                    // With realSleep set, a limit of 10 s is therefore used up as soon as the
                    // requested lengths add up to 10 s, far earlier than by a wall clock.
                    now += length;
                    if (realSleep) {
                        co_await QCoro::sleepFor(1ms);
                    }
                }};
    }
};

// gtest builds a new fixture for each test, so the clock, the count and the captured log start
// afresh. The seams are global to the process and have to be restored by hand.
class AppDelegateTest : public testing::Test {
protected:
    void SetUp() override { m_saved = shellSeams(); }
    // Seam lambdas refer to locals of the test body, which are gone by now. Putting the saved copy
    // back drops those lambdas before a later test can call them.
    void TearDown() override { shellSeams() = m_saved; }

    AppDelegate makeDelegate() { return AppDelegate(clock.clock(), [this] { ++terminations; }); }

    // Turns the event loop until the condition holds or 5 s of real time have passed, whatever the
    // fake clock says. It is needed where work goes on after the call that began it has returned.
    bool waitUntil(const std::function<bool()>& condition)
    {
        QElapsedTimer timer;
        timer.start();
        while (!condition() && timer.elapsed() < 5000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        // The condition is tested once more, so one met by the last turn of the loop counts even
        // if the time has just run out.
        return condition();
    }

    FakeClock clock;
    // A count and not a flag, so that a quit that ends twice fails the test.
    int terminations = 0;
    Capture log;

private:
    ShellSeams m_saved;
};

QStringList quitLines(const QStringList& lines)
{
    // The text matches both the "quit waiting" and the "quitting" lines and leaves out others,
    // such as "Kestrune kit: ...".
    return lines.filter(QStringLiteral("Kestrune: quit"));
}

} // namespace

TEST_F(AppDelegateTest, NothingPendingTerminatesAtOnceButStillClosesAdmissionAndTrims)
{
    int admissionClosed = 0;
    int trimsClosed = 0;
    // The comma expression counts the call and still returns 0, the number of exports in flight,
    // so the quit finds nothing to wait for.
    shellSeams().exports.closeAdmission = [&] { return ++admissionClosed, 0; };
    shellSeams().trims.close = [&] { ++trimsClosed; };
    AppDelegate delegate(clock.clock(), [this] { ++terminations; });
    delegate.requestTermination();
    EXPECT_EQ(terminations, 1);
    EXPECT_EQ(admissionClosed, 1);
    EXPECT_EQ(trimsClosed, 1);
    EXPECT_FALSE(delegate.waitingToTerminate());
    EXPECT_TRUE(quitLines(log.lines()).isEmpty()) << log.lines().join('\n').toStdString();
}

TEST_F(AppDelegateTest, ExportsInFlightAndOpenTicketsAreWaitedFor)
{
    // Two exports in flight and one open ticket, all done after 1.2 seconds.
    shellSeams().exports.closeAdmission = [] { return 2; };
    // At 0 s there are 2 exports and 1 ticket, which the log line adds up to 3. Both drop to zero
    // at 1.2 s, and the clock must then read exactly 1200 ms, so the sleeps up to there have to
    // add up to that value.
    shellSeams().exports.inFlight = [this] { return clock.now < 1200ms ? 2 : 0; };
    shellSeams().exports.openTickets = [this] { return clock.now < 1200ms ? 1 : 0; };
    AppDelegate delegate(clock.clock(), [this] { ++terminations; });
    delegate.requestTermination();
    EXPECT_EQ(log.lines(), QStringList{QStringLiteral("Kestrune: quit waiting for 3 export(s) still being written")});
    EXPECT_EQ(terminations, 1);
    EXPECT_EQ(clock.now, 1200ms);
}

TEST_F(AppDelegateTest, LimitsRunOutOneAfterAnotherWithTheirLines)
{
    int cancelled = 0;
    // True tells the quit that there is a recording to wait for. As sessionBusy stays true, that
    // wait can end only at its limit.
    shellSeams().recorder.prepareForQuit = [] { return true; };
    shellSeams().recorder.sessionBusy = [] { return true; };
    shellSeams().exports.closeAdmission = [] { return 1; };
    shellSeams().exports.inFlight = [] { return 1; };
    // The count stays at 2 even after cancelAll, so the quit has to run through the trims' own
    // limit and then the shorter one for cancelled trims.
    shellSeams().trims.running = [] { return 2; };
    shellSeams().trims.cancelAll = [&] { ++cancelled; };
    AppDelegate delegate(clock.clock(), [this] { ++terminations; });
    delegate.requestTermination();
    // The whole list is compared, so order matters: the three waiting lines come before the first
    // limit runs out, and the lines for the limits follow in the order in which they pass.
    EXPECT_EQ(log.lines(),
              (QStringList{
                  QStringLiteral("Kestrune: quit waiting for the screen recording to be saved"),
                  QStringLiteral("Kestrune: quit waiting for 1 export(s) still being written"),
                  QStringLiteral("Kestrune: quit waiting for 2 trim(s) still being written"),
                  QStringLiteral("Kestrune: quitting with the screen recording unsettled after 30s"),
                  QStringLiteral("Kestrune: quitting with 1 export(s) unfinished after 10s"),
                  QStringLiteral("Kestrune: quitting with 2 trim(s) unfinished after 10.0s; cancelling them, the "
                                 "recordings stay as they were"),
                  QStringLiteral("Kestrune: quitting with 2 cancelled trim(s) still ending after 2s"),
              }));
    EXPECT_EQ(cancelled, 1);
    EXPECT_EQ(terminations, 1);
    // The limits are used up in turn and not side by side: 30 s for the recording, 10 s for the
    // exports, 10 s for the trims and 2 s for the cancelled trims make 52 s.
    EXPECT_EQ(clock.now, 52s);
}

TEST_F(AppDelegateTest, RecordingThatSettlesEndsTheWaitWithoutALimitLine)
{
    shellSeams().recorder.prepareForQuit = [] { return true; };
    // The recording settles at 3 s, well inside its 30 s, so the waiting line must be the only
    // one.
    shellSeams().recorder.sessionBusy = [this] { return clock.now < 3s; };
    AppDelegate delegate(clock.clock(), [this] { ++terminations; });
    delegate.requestTermination();
    EXPECT_EQ(log.lines(), QStringList{QStringLiteral("Kestrune: quit waiting for the screen recording to be saved")});
    EXPECT_EQ(terminations, 1);
    EXPECT_EQ(clock.now, 3s);
}

TEST_F(AppDelegateTest, ARecordingWhoseFolderStopsAnsweringIsNotWaitedForAndTheLogSaysWhereItIs)
{
    // The save never settles; its folder answers for the first second, then never again.
    std::vector<std::chrono::milliseconds> limits;
    shellSeams().recorder.prepareForQuit = [] { return true; };
    shellSeams().recorder.sessionBusy = [] { return true; };
    // The folder last answers at 1 s, so it has been silent for the given limit from 1 s plus that
    // limit on. With 2 s the path is returned from 3 s, and the quit must stop there and not at
    // the 30 s for a recording.
    shellSeams().recorder.movieInASilentFolder = [&](std::chrono::milliseconds limit) {
        limits.push_back(limit);
        return clock.now >= 1s + limit ? std::optional<QString>(QStringLiteral("/media/share/.kestrune-recording-A.mov"))
                                       : std::nullopt;
    };
    AppDelegate delegate(clock.clock(), [this] { ++terminations; });
    delegate.requestTermination();
    EXPECT_EQ(log.lines(),
              (QStringList{
                  QStringLiteral("Kestrune: quit waiting for the screen recording to be saved"),
                  QStringLiteral("Kestrune: quitting without waiting for the screen recording: its folder /media/share "
                                 "has not answered for 2s; what was filmed is in .kestrune-recording-A.mov there as "
                                 "far as the folder took it, and the next start recovers it if the folder answers "
                                 "again"),
              }));
    EXPECT_EQ(terminations, 1);
    EXPECT_EQ(clock.now, 1s + AppDelegate::silentFolderLimit);
    ASSERT_FALSE(limits.empty());
    // The lambda works with whatever limit it is handed, so this pins the one the delegate passes
    // first.
    EXPECT_EQ(limits.front(), AppDelegate::silentFolderLimit);
}

TEST_F(AppDelegateTest, FilesBeingSavedAreWaitedForWhileTheirFolderAnswersAndLeftWithALineWhenItFallsSilent)
{
    // A capture into /media/share, whose folder stops answering at 1 s, and an export into
    // /home/u/Pictures, which answers throughout and is written after 9 s: the quit waits for the
    // export past the silent folder, then ends.
    QStringList order;
    // The capture stays in the list for good, and only the export leaves it. The quit can
    // therefore end only if it stops counting the capture once its folder is silent, at 1 s + 2 s
    // = 3 s, and goes on waiting for the export until 9 s.
    shellSeams().writes.current = [this] {
        std::vector<WritesInFlight::Entry> writes{{QStringLiteral("capture"), QStringLiteral("/media/share")}};
        if (clock.now < 9s) {
            writes.push_back({QStringLiteral("export"), QStringLiteral("/home/u/Pictures")});
        }
        return writes;
    };
    shellSeams().writes.folderSilent = [this](const QString& folder, std::chrono::milliseconds limit) {
        return folder == QStringLiteral("/media/share") && clock.now >= 1s + limit;
    };
    AppDelegate delegate(clock.clock(), [&] {
        ++terminations;
        order << QStringLiteral("ended");
    });
    QObject::connect(&delegate, &AppDelegate::quitBegan, [&] { order << QStringLiteral("began"); });
    delegate.requestTermination();
    // The first request has already run its whole wait here, as the sleep does not suspend. A
    // request after the end must add neither a second "began" nor a second "ended".
    delegate.requestTermination();
    EXPECT_EQ(order, (QStringList{QStringLiteral("began"), QStringLiteral("ended")}));
    EXPECT_EQ(log.lines(),
              (QStringList{
                  QStringLiteral("Kestrune: quit waiting for 2 file(s) still being saved"),
                  QStringLiteral("Kestrune: quitting without waiting for the capture being saved in /media/share: the "
                                 "folder has not answered for 2s; what reached it is there under a hidden .kestrune- "
                                 "name, which the next start removes"),
              }));
    EXPECT_EQ(terminations, 1);
    EXPECT_EQ(clock.now, 9s);
}

TEST_F(AppDelegateTest, ACaptureWhoseFolderFallsSilentIsFiledElsewhereWhileThatFolderAnswersAndTheLineSaysWhere)
{
    // A capture into /media/share, silent from the start, whose file is made only at 3 s (no keeper
    // before); filing it elsewhere counts as a write in /home/u/Pictures for one second.
    struct Case {
        const char* name;
        WritesInFlight::Kept kept;
        QString line;
    };
    // In these cases the first value of Kept is the path the file ended at, the second says
    // whether that is another folder than its own, and the third gives the reason when no folder
    // took it.
    const std::vector<Case> cases{
        {"filed elsewhere",
         {QStringLiteral("/home/u/Pictures/Shot.png"), true, {}},
         QStringLiteral("Kestrune: quitting without waiting for the capture being saved in /media/share: the folder "
                        "has not answered for 2s; the capture was saved to /home/u/Pictures/Shot.png instead")},
        {"its folder took it first",
         {QStringLiteral("/media/share/Shot.png"), false, {}},
         QStringLiteral("Kestrune: the capture being saved in /media/share reached its folder after all: "
                        "/media/share/Shot.png")},
        {"no folder took it",
         {std::nullopt, false, QStringLiteral("/home/u/Pictures did not answer either")},
         QStringLiteral("Kestrune: quitting without waiting for the capture being saved in /media/share: the folder "
                        "has not answered for 2s, and no other folder took it (/home/u/Pictures did not answer "
                        "either); what reached it is there under a hidden .kestrune- name, which the next start "
                        "removes")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One fixture serves all three cases, so the traces of the last one are cleared. A clock
        // left past 3 s would make keepElsewhere accept at its first call, and askedAt would no
        // longer be 3 s.
        clock.now = 0s;
        terminations = 0;
        log.clear();
        // Empty until keepElsewhere accepts the file. The contents of the write list and the end
        // of the copy are reckoned from this time.
        std::optional<std::chrono::nanoseconds> askedAt;
        QPromise<WritesInFlight::Kept> promise;
        std::vector<quint64> asked;
        shellSeams().writes.current = [&] {
            // The last value of this entry is true only until the file has been handed over. The
            // entry itself stays listed, as the thread in the silent folder never comes back.
            std::vector<WritesInFlight::Entry> writes{{QStringLiteral("capture"), QStringLiteral("/media/share"), 1,
                                                       !askedAt.has_value()}};
            // Handed over at 3 s, the copy is listed as write 2 until 4 s. The first call from
            // then on fills the promise instead, and the check on isFinished keeps a later call
            // from doing so again.
            if (askedAt && clock.now < *askedAt + 1s) {
                writes.push_back({QStringLiteral("capture"), QStringLiteral("/home/u/Pictures"), 2, false});
            } else if (askedAt && !promise.future().isFinished()) {
                promise.addResult(c.kept);
                promise.finish();
            }
            return writes;
        };
        shellSeams().writes.folderSilent = [&](const QString& folder, std::chrono::milliseconds limit) {
            return folder == QStringLiteral("/media/share") && clock.now >= limit;
        };
        shellSeams().writes.keepElsewhere = [&](quint64 id) -> std::optional<QFuture<WritesInFlight::Kept>> {
            asked.push_back(id);
            // The folder counts as silent from 2 s, but until 3 s the answer is nullopt. The quit
            // must ask again and not give the file up at the first refusal.
            if (clock.now < 3s) {
                return std::nullopt;
            }
            askedAt = clock.now;
            // The future goes back started but without a result, so the quit has to wait for it.
            // The result comes from writes.current, which the quit must therefore keep calling.
            promise.start();
            return promise.future();
        };
        AppDelegate delegate(clock.clock(), [this] { ++terminations; });
        delegate.requestTermination();
        EXPECT_EQ(log.lines(), (QStringList{QStringLiteral("Kestrune: quit waiting for 1 file(s) still being saved"), c.line}));
        EXPECT_EQ(terminations, 1);
        ASSERT_TRUE(askedAt.has_value());
        EXPECT_EQ(*askedAt, 3s);
        // The copy is done at 4 s. The lower bound shows that the quit waited for it, and the
        // upper one leaves two polls for noticing the result.
        EXPECT_GE(clock.now, 4s);
        EXPECT_LT(clock.now, 4s + 2 * AppDelegate::quitPollInterval);
        ASSERT_FALSE(asked.empty());
        EXPECT_EQ(asked.front(), 1u);
        // Write 2 lies in a folder that answers, so it must not be offered to another one. Every
        // call, the refused ones included, has to name write 1.
        EXPECT_EQ(std::count(asked.begin(), asked.end(), 1u), std::ptrdiff_t(asked.size()));
    }
}

TEST_F(AppDelegateTest, FilesStillBeingSavedInAnsweringFoldersAreWaitedForUpToTheirLimit)
{
    shellSeams().writes.current = [] {
        return std::vector<WritesInFlight::Entry>{{QStringLiteral("capture"), QStringLiteral("/home/u/Desktop")}};
    };
    // With no folder ever silent, only the limit for writes can end this wait, at 60 s as the log
    // line says.
    shellSeams().writes.folderSilent = [](const QString&, std::chrono::milliseconds) { return false; };
    AppDelegate delegate(clock.clock(), [this] { ++terminations; });
    delegate.requestTermination();
    EXPECT_EQ(log.lines(), (QStringList{
                               QStringLiteral("Kestrune: quit waiting for 1 file(s) still being saved"),
                               QStringLiteral("Kestrune: quitting with 1 file(s) still being saved after 60s"),
                           }));
    EXPECT_EQ(terminations, 1);
    EXPECT_EQ(clock.now, AppDelegate::writeWaitLimit);
}

TEST_F(AppDelegateTest, AnExportWhoseFolderFallsSilentIsHandedToTheWaitForWritesWithoutItsOwnLimit)
{
    // An export into /media/share, silent from the start, whose ticket never ends; its picture is
    // kept in /home/u/Pictures, which takes a second.
    shellSeams().exports.closeAdmission = [] { return 0; };
    // Admission reports no export in flight, so the open ticket alone makes the 1 in the log line.
    // It never closes, and the quit has to leave the wait for exports without it.
    shellSeams().exports.openTickets = [] { return 1; };
    QPromise<WritesInFlight::Kept> promise;
    std::optional<std::chrono::nanoseconds> askedAt;
    shellSeams().writes.current = [&] {
        // The promise is filled before the list is built, so the call at 3 s both delivers the
        // result and leaves the copy out of the list.
        if (askedAt && clock.now >= *askedAt + 1s && !promise.future().isFinished()) {
            promise.addResult(WritesInFlight::Kept{QStringLiteral("/home/u/Pictures/Shot.png"), true, {}});
            promise.finish();
        }
        std::vector<WritesInFlight::Entry> writes{
            {QStringLiteral("export"), QStringLiteral("/media/share"), 1, !askedAt.has_value()}};
        if (askedAt && !promise.future().isFinished()) {
            // The copy counts as a write of its own while it is made.
            writes.push_back({QStringLiteral("export"), QStringLiteral("/home/u/Pictures"), 2, false});
        }
        return writes;
    };
    shellSeams().writes.folderSilent = [&](const QString& folder, std::chrono::milliseconds limit) {
        return folder == QStringLiteral("/media/share") && clock.now >= limit;
    };
    shellSeams().writes.keepElsewhere = [&](quint64) -> std::optional<QFuture<WritesInFlight::Kept>> {
        askedAt = clock.now;
        promise.start();
        return promise.future();
    };
    AppDelegate delegate(clock.clock(), [this] { ++terminations; });
    delegate.requestTermination();
    EXPECT_EQ(log.lines(),
              (QStringList{
                  QStringLiteral("Kestrune: quit waiting for 1 export(s) still being written"),
                  QStringLiteral("Kestrune: quit waiting for 1 file(s) still being saved"),
                  QStringLiteral("Kestrune: quitting without waiting for the export being saved in /media/share: the "
                                 "folder has not answered for 2s; the export was saved to /home/u/Pictures/Shot.png "
                                 "instead"),
              }));
    EXPECT_EQ(terminations, 1);
    ASSERT_TRUE(askedAt.has_value());
    // A later call of keepElsewhere would move askedAt, so this also shows that the file was not
    // offered again as time went on.
    EXPECT_EQ(*askedAt, AppDelegate::silentFolderLimit);
    // 2 s of silence and 1 s for the copy make 3 s, plus two polls. That is far below the 10 s
    // limit for exports, so their wait was left early and did not run out.
    EXPECT_LT(clock.now, AppDelegate::silentFolderLimit + 1s + 2 * AppDelegate::quitPollInterval);
}

TEST_F(AppDelegateTest, OnlyPoolThreadsInsideFoldersThatDoNotAnswerCountAsStuck)
{
    // A write whose thread is outside its silent folder (making its file), one inside a folder that
    // answers, one inside a silent folder, and one with two threads inside another silent folder.
    auto entry = [](const char* folder, quint64 id, int inside) {
        WritesInFlight::Entry e{QStringLiteral("capture"), QString::fromLatin1(folder), id, false};
        e.poolThreadsInside = inside;
        return e;
    };
    shellSeams().writes.current = [&] {
        return std::vector<WritesInFlight::Entry>{entry("/media/share", 1, 0), entry("/home/u/Desktop", 2, 1),
                                                  entry("/media/share", 3, 1), entry("/media/other", 4, 2)};
    };
    std::vector<std::chrono::milliseconds> limits;
    shellSeams().writes.folderSilent = [&](const QString& folder, std::chrono::milliseconds limit) {
        limits.push_back(limit);
        return folder.startsWith(QStringLiteral("/media/"));
    };
    AppDelegate delegate(clock.clock(), [this] { ++terminations; });
    // Writes 1 to 4 add 0, 0, 1 and 2: the first has no thread inside its folder, and the folder
    // of the second answers.
    EXPECT_EQ(delegate.poolThreadsInSilentFolders(), 3);
    ASSERT_FALSE(limits.empty());
    EXPECT_TRUE(std::all_of(limits.begin(), limits.end(), [](auto l) { return l == AppDelegate::silentFolderLimit; }));
}

TEST_F(AppDelegateTest, SecondRequestWhileWaitingStartsNoSecondWait)
{
    // The first sleep now suspends the quit, so requestTermination returns while it is still
    // waiting.
    clock.realSleep = true;
    int prepared = 0;
    bool exportsDone = false;
    // Counts the call and returns false, so there is no recording to wait for. The count shows
    // whether a second request prepares the quit again.
    shellSeams().recorder.prepareForQuit = [&] { return ++prepared, false; };
    shellSeams().exports.closeAdmission = [] { return 1; };
    shellSeams().exports.inFlight = [&] { return exportsDone ? 0 : 1; };
    AppDelegate delegate(clock.clock(), [this] { ++terminations; });
    delegate.requestTermination();
    ASSERT_TRUE(delegate.waitingToTerminate());
    // Asked in the middle of the wait, the delegate must put the end off and, as the counts below
    // show, begin nothing anew.
    EXPECT_EQ(delegate.applicationShouldTerminate(), AppDelegate::TerminateReply::later);
    delegate.requestTermination();
    EXPECT_EQ(prepared, 1);
    EXPECT_EQ(quitLines(log.lines()).size(), 1);
    exportsDone = true;
    // The suspended quit resumes only when the event loop turns, which this call does, and its
    // next look at inFlight finds 0.
    EXPECT_TRUE(waitUntil([this] { return terminations > 0; }));
    EXPECT_EQ(terminations, 1);
}

TEST_F(AppDelegateTest, SigtermWithExportsInFlightWaitsForThem)
{
    clock.realSleep = true;
    bool exportsDone = false;
    shellSeams().exports.closeAdmission = [] { return 2; };
    shellSeams().exports.inFlight = [&] { return exportsDone ? 0 : 2; };
    AppDelegate delegate(clock.clock(), [this] { ++terminations; });
    TerminationSignals terminationSignals;
    // This has to hold before the raise below, since the default action of SIGTERM would end the
    // test process.
    ASSERT_TRUE(terminationSignals.installed());
    std::vector<int> received;
    QObject::connect(&terminationSignals, &TerminationSignals::terminationRequested, &delegate, [&](int number) {
        received.push_back(number);
        delegate.requestTermination();
    });
    std::raise(SIGTERM);
    // The Qt signal need not have arrived when raise returns, so the event loop is turned until it
    // has.
    ASSERT_TRUE(waitUntil([&] { return !received.empty(); }));
    EXPECT_EQ(received, std::vector<int>{SIGTERM});
    EXPECT_TRUE(log.contains(QStringLiteral("Kestrune: quit waiting for 2 export(s) still being written")));
    EXPECT_EQ(terminations, 0);
    // A different signal during the wait is reported as well, but the request it leads to must not
    // log a second waiting line.
    std::raise(SIGINT);
    ASSERT_TRUE(waitUntil([&] { return received.size() == 2; }));
    EXPECT_EQ(quitLines(log.lines()).size(), 1);
    exportsDone = true;
    EXPECT_TRUE(waitUntil([this] { return terminations > 0; }));
    // The line for a limit that has run out contains this word, so its absence shows that the wait
    // ended because the exports were done.
    EXPECT_FALSE(log.lines().join('\n').contains(QStringLiteral("unfinished")));
}

TEST_F(AppDelegateTest, LaunchLogsTheKitLineThenTheUpdaterAndInstallsCtrlComma)
{
    int settingsShown = 0;
    std::vector<QString> steps;
    shellSeams().settings.show = [&] { ++settingsShown; };
    shellSeams().launch.installOverlayHooks = [&] { steps.push_back(QStringLiteral("overlay")); };
    shellSeams().launch.presentOnboardingIfNeeded = [&] { steps.push_back(QStringLiteral("onboarding")); };
    AppDelegate delegate(clock.clock(), [this] { ++terminations; });
    delegate.applicationDidFinishLaunching();
    EXPECT_EQ(log.lines(), QStringList{QStringLiteral("Kestrune kit: optimized scan loops true")});
    EXPECT_TRUE(steps.empty()); // the launch task runs once the event loop turns
    ASSERT_TRUE(waitUntil([&] { return steps.size() == 2; }));
    EXPECT_EQ(steps, (std::vector<QString>{"overlay", "onboarding"}));
    // The tray item comes before the updater.
    const QStringList lines = log.lines();
    EXPECT_LT(lines.indexOf(QStringLiteral("Kestrune shell: status badge off")),
              lines.indexOf(QStringLiteral("Kestrune updates: automatic checks off")));
    EXPECT_NE(delegate.shell(), nullptr);

    // Counts the presses that get through to a widget, which tells a swallowed chord from one that
    // merely opens nothing.
    struct KeyTarget : QWidget {
        int presses = 0;
        void keyPressEvent(QKeyEvent*) override { ++presses; }
    } target;
    struct Case {
        Qt::KeyboardModifiers modifiers;
        Qt::Key key;
        bool opens;
        bool autoRepeat = false;
    };
    // All cases carry the text ",", even the one for the period key, so the key and the modifiers
    // have to decide. The keypad modifier makes no difference, while Shift or Alt makes it another
    // chord.
    const Case cases[] = {
        {Qt::ControlModifier, Qt::Key_Comma, true},
        {Qt::ControlModifier | Qt::KeypadModifier, Qt::Key_Comma, true},
        {Qt::ControlModifier | Qt::ShiftModifier, Qt::Key_Comma, false},
        {Qt::ControlModifier | Qt::AltModifier, Qt::Key_Comma, false},
        {Qt::NoModifier, Qt::Key_Comma, false},
        {Qt::ControlModifier, Qt::Key_Period, false},
        // The chord held down repeats its press: it opened Settings once already.
        {Qt::ControlModifier, Qt::Key_Comma, false, true},
    };
    for (const Case& c : cases) {
        settingsShown = 0;
        target.presses = 0;
        QKeyEvent press(QEvent::KeyPress, c.key, c.modifiers, QStringLiteral(","), c.autoRepeat);
        QCoreApplication::sendEvent(&target, &press);
        QCoreApplication::processEvents();
        // The repeated chord is swallowed too, though it opens nothing: 0 settings and 0 presses
        // are expected for it, against 0 and 1 for a key that is no chord.
        const bool chord = c.opens || c.autoRepeat;
        EXPECT_EQ(settingsShown, c.opens ? 1 : 0) << int(c.modifiers) << " " << c.key << " " << c.autoRepeat;
        EXPECT_EQ(target.presses, chord ? 0 : 1) << int(c.modifiers) << " " << c.key << " " << c.autoRepeat;
    }
}

TEST(RegisterBundledFontsTest, SecondCallDoesNothing)
{
    KestruneApp::registerBundledFonts();
    const qsizetype families = QFontDatabase::families().size();
    // Made after the first call, so that lines from a real registration are not captured and only
    // the second call is judged.
    Capture log;
    KestruneApp::registerBundledFonts();
    EXPECT_TRUE(log.lines().isEmpty());
    EXPECT_EQ(QFontDatabase::families().size(), families);
}
