// The recorder's start, filming, stop and publishing with a stream of the test's own (the real
// X11 stream is exercised end to end under tests_app_recording_x11): real folders, a real movie
// writer, alerts and log lines read back.
#include "app/capture/CaptureFailure.h"
#include "app/capture/CaptureGate.h"
#include "app/capture/CaptureHistory.h"
#include "app/common/Preferences.h"
#include "app/common/SettingsStore.h"
#include "app/recording/RecordingHUDPanel.h"
#include "app/recording/ScreenRecorder.h"
#include "app/recording/TrimWindowController.h"
#include "kit/media/RecordingName.h"
#include "platform/log/SystemLog.h"
#include "tests/support/Deadlines.h"
#include "tests/support/StoppableFileSystem.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPointer>
#include <QTemporaryDir>
#include <QThread>
#include <QThreadPool>

#include <atomic>
#include <future>
#include <thread>
#include <fcntl.h>

using Kestrune::RecordingPlan;
using Kestrune::RecordingStream;
using Kestrune::RecordingStreamError;
using Kestrune::ScreenRecorder;
using KestrunePlatform::MediaTime;
namespace CaptureGate = Kestrune::CaptureGate;
namespace Preferences = Kestrune::Preferences;
using Session = KestruneKit::RecordingSession;

namespace {

// Stands in for the modal alerts: it records what an alert says and returns at once, so a failing
// recording cannot block the test on a dialog that nobody closes.
class Alerts : public Kestrune::CaptureFailure::AlertPresenter {
public:
    // Text first, informative text second, in the order shown. Nothing clears the list within a
    // test, so a test that records several times has to compare with an earlier count.
    QList<QPair<QString, QString>> shown;
    void runModal(QMessageBox& alert) override { shown.append({alert.text(), alert.informativeText()}); }
};

// A screen stream that films nothing by itself: the test hands its output the pictures.
class FakeStream final : public RecordingStream {
public:
    explicit FakeStream(bool sound)
        : sound(sound)
    {
    }
    bool capturesAudio() const override { return sound; }
    bool soundJoinsLater() const override { return joinsLater; }
    // The output is kept before the pause, and the pause blocks the calling thread. A stream that
    // answers too late has thus been started for real and still has something to stop.
    std::expected<void, RecordingStreamError> start(std::shared_ptr<Kestrune::RecordingStreamOutput> out) override
    {
        output = std::move(out);
        if (hangFor > 0) {
            QThread::msleep(hangFor);
        }
        return startResult;
    }
    std::expected<MediaTime, RecordingStreamError> stop() override
    {
        // Counted before the wait below, so a test can see that the stop has arrived while it is
        // still being held.
        ++stops;
        if (stopWaitsFor.valid()) {
            stopWaitsFor.wait();
        }
        // The end lies one picture's length past the last picture: after film(30) the last one is
        // at 29/60 s and the stop answers 30/60, half a second.
        return MediaTime::make(frames, 60);
    }
    // Complete pictures 1/60 s apart.
    void film(int count, QSize size)
    {
        // `frames` runs on from call to call, so two calls of film(10) give the times 0/60 to
        // 19/60 without a step back. The stream must have been started, since the pictures go
        // straight to `output` on the test's own thread.
        for (int i = 0; i < count; ++i, ++frames) {
            KestrunePlatform::ScreenStreamFrame frame;
            frame.picture = KestrunePlatform::PixelBuffer::make(size.width(), size.height());
            frame.time = MediaTime::make(frames, 60);
            frame.status = 0;
            output->didOutputScreen(frame);
        }
    }

    // The computer's sound as its stream hands it on: 10 ms of stereo silence at `at`.
    void hear(MediaTime at)
    {
        KestrunePlatform::AudioSampleBuffer buffer;
        buffer.format = KestrunePlatform::AudioStreamDescription::interleavedFloat32(48000, 2);
        buffer.presentationTime = at;
        // 480 frames at 48000 a second are 10 ms. Each frame holds two 4-byte floats, hence the
        // 480 * 8 = 3840 zero bytes below.
        buffer.frameCount = 480;
        buffer.buffers = {QByteArray(480 * 8, '\0')};
        output->didOutputAudio(buffer);
    }

    // What the recorder asked for when it had the stream made. Tests read it to tell a stream with
    // sound from the one made to replace it.
    const bool sound;
    // Answers soundJoinsLater(): when true, the recorder begins with the computer's sound as
    // starting and not yet as live.
    bool joinsLater = false;
    // Success unless a test puts an error in; `prepare` is the place for that, as it runs before
    // the recorder gets the stream.
    std::expected<void, RecordingStreamError> startResult;
    // Milliseconds that start() sleeps before it answers; zero means no pause at all.
    unsigned long hangFor = 0;
    // Once set, the stop goes on only when the test lets it: on a quick worker the whole finish
    // may be over before the stop call returns, and so is what the plate shows meanwhile.
    std::shared_future<void> stopWaitsFor;
    std::shared_ptr<Kestrune::RecordingStreamOutput> output;
    // Atomic because a stop may run on a worker while the test thread polls the count.
    std::atomic<int> stops = 0;
    // Pictures filmed so far, which is also the next picture's time in sixtieths of a second. It
    // is a plain number, so filming has to be over before the stop reads it; the tests here film
    // first and then ask for the stop.
    qint64 frames = 0;
};

// A microphone that answers as the test says, after a pause when asked to.
class FakeFeed final : public Kestrune::MicrophoneFeed {
public:
    // Both callbacks are dropped, so this feed delivers no sound and reports no end of its own.
    // The tests see just how the recorder treats the answer and when it closes the feed.
    std::expected<void, Kestrune::MicrophoneRefusal> start(Deliver, Stopped) override
    {
        if (hangFor > 0) {
            QThread::msleep(hangFor);
        }
        return answer;
    }
    void stop() override { ++stops; }

    std::expected<void, Kestrune::MicrophoneRefusal> answer;
    unsigned long hangFor = 0;
    // Read by the test while the recorder may be closing the feed on another thread.
    std::atomic<int> stops = 0;
};

// Runs a real recorder with a temporary folder for its files and fakes for its devices. The
// settings store, the alert presenter and the capture gate are shared by the whole process, so
// TearDown has to put them back for the next test.
class ScreenRecorderFlowTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_root.isValid());
        chosen = m_root.filePath(QStringLiteral("Chosen"));
        desktop = m_root.filePath(QStringLiteral("Desktop"));
        ASSERT_TRUE(QDir().mkpath(chosen) && QDir().mkpath(desktop));
        m_store = std::make_unique<Kestrune::SettingsStore>(m_root.filePath(QStringLiteral("settings.json")));
        // The preferences get a bare pointer. `m_store` must outlive their use of it, which is why
        // TearDown clears the pointer before the members are destroyed.
        Preferences::setStore(m_store.get());
        Kestrune::CaptureFailure::setAlertPresenter(&alerts);
        // Keeps a movie that falls back to the Desktop inside the temporary folder and off the
        // real Desktop of whoever runs the tests.
        recorder.desktopOverride = desktop;
        // No microphone is found by default. A test that asks for one without replacing this gets
        // it reported as unavailable.
        recorder.services.discoverMicrophones = [] { return Kestrune::MicrophoneDiscovery{}; };
        // Reads `streamError` and `prepare` at the time of the call, so a test can set them after
        // SetUp as long as it does so before start(). An error returns before anything is added to
        // `streams`, which then stays empty.
        recorder.services.makeStream = [this](const RecordingPlan&, const QList<Kestrune::CapturableDisplay>&, int,
                                              bool sound) -> std::expected<std::shared_ptr<RecordingStream>, RecordingStreamError> {
            if (streamError) {
                return std::unexpected(*streamError);
            }
            auto stream = std::make_shared<FakeStream>(sound);
            // The adjustments come before the stream is handed out, so that a pause or an error is
            // in place when the recorder starts it.
            if (prepare) {
                prepare(*stream);
            }
            // The test's own share keeps the stream alive after the recorder has let go of it, so
            // its stop count can still be read when the recording is over.
            streams.push_back(stream);
            return stream;
        };
    }

    void TearDown() override
    {
        // After a test has ended the recorder early, `recorder` refers to a destroyed object, so
        // the owner is asked first.
        if (m_recorder) {
            // A recording still under way may yet raise an alert or read a preference. It gets up
            // to ten seconds to end before the presenter and the store are taken away.
            waitUntil([this] { return !recorder.session.isBusy(); }, 10000);
        }
        Kestrune::CaptureFailure::setAlertPresenter(nullptr);
        Preferences::setStore(nullptr);
        // A test that stopped at a failed assertion can leave the gate claimed, and the next test
        // in the same process would find it busy.
        if (CaptureGate::isBusy()) {
            CaptureGate::release();
        }
    }

    // Polls while running the event loop, because what workers report to this thread arrives as
    // events. Sleeping alone would keep the recorder from moving on.
    static bool waitUntil(const std::function<bool()>& condition, int milliseconds = 5000)
    {
        QElapsedTimer timer;
        timer.start();
        while (!condition() && timer.elapsed() < milliseconds) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            QThread::msleep(2);
        }
        // Asks once more after the time is up, so a condition that came true during the last turn
        // of the loop still counts.
        return condition();
    }

    // Sees a phase only if the session is in it at a poll. Two changes handled in one turn of the
    // event loop can hide the phase between them, so a test must wait for phases that last.
    template <typename Phase>
    bool reaches(int milliseconds = 5000)
    {
        return waitUntil([this] { return std::holds_alternative<Phase>(recorder.session.phase()); }, milliseconds);
    }

    // Starts a recording of a 64 x 48 display with the gate claimed, as the overlay hands it over.
    bool start(ScreenRecorder::FolderOverrides overrides = {},
               Kestrune::RecordingOutput output = Kestrune::RecordingOutput::movie())
    {
        // Fills in the chosen folder only where the caller gave none. A test about the folder
        // chosen in Settings therefore cannot use this helper, as the setting would be overridden.
        if (!overrides.chosen) {
            overrides.chosen = chosen;
        }
        // Nothing here gives the gate back. The tests check that it is free once a recording has
        // ended, which makes the release part of what the recorder is tested for.
        CaptureGate::claim();
        const auto plan = RecordingPlan::forDisplay(0, QRectF(0, 0, 64, 48), 1.0);
        // The name "Films" is what {app} in the name template becomes in the published file's
        // name.
        return recorder.start(*plan, {}, output, QStringLiteral("Films"), overrides);
    }

    // The recorder's working files start with ".kestrune-", and QDir leaves out names with a
    // leading dot unless asked for hidden ones. An empty list means that no working file was left
    // behind.
    static QStringList hidden(const QString& folder)
    {
        return QDir(folder).entryList({QStringLiteral(".kestrune-*")}, QDir::Files | QDir::Hidden);
    }

    // Members are destroyed in reverse order. Being first, the folder goes last, after the
    // recorder that writes into it.
    QTemporaryDir m_root;
    QString chosen;
    QString desktop;
    std::unique_ptr<Kestrune::SettingsStore> m_store;
    Alerts alerts;
    // A test may end the recorder early (and then leaves `recorder` alone).
    std::unique_ptr<ScreenRecorder> m_recorder = std::make_unique<ScreenRecorder>();
    // A shorthand for the owned recorder; it dangles as soon as `m_recorder` is reset.
    ScreenRecorder& recorder = *m_recorder;
    // While this is set, making a stream fails with it, as when the display is gone before filming
    // could begin.
    std::optional<RecordingStreamError> streamError;
    std::function<void(FakeStream&)> prepare;
    // In the order they were made: at(0) is the first stream of the test and back() is the one of
    // the latest recording.
    std::vector<std::shared_ptr<FakeStream>> streams;
    KestrunePlatform::SystemLog::Capture log;
};

// Follows one movie from start to receipt. The stop is held halfway so that the plate can be read
// while the stream is still stopping.
TEST_F(ScreenRecorderFlowTest, FilmsStopsAndPublishesUnderTheTemplateNameWithoutReplacing)
{
    // With {kind} as "Recording" and {app} as "Films" the name becomes "Take Recording Films.mov".
    // That name is taken just below, so the movie has to be published as "Take Recording Films
    // 2.mov".
    Preferences::setString(Preferences::Key::captureNameTemplate, QStringLiteral("Take {kind} {app}"));
    QFile existing(QDir(chosen).filePath(QStringLiteral("Take Recording Films.mov")));
    ASSERT_TRUE(existing.open(QIODevice::WriteOnly) && existing.write("keep") == 4);
    existing.close();

    // Long enough for the receipt to be read by the checks after the finish, yet well inside the
    // four seconds the last check waits for it to go.
    recorder.services.receiptWithTrim = std::chrono::milliseconds(1500);
    ASSERT_TRUE(start());
    ASSERT_TRUE(reaches<Session::Recording>()) << log.lines().join('\n').toStdString();
    ASSERT_TRUE(recorder.hud);
    EXPECT_EQ(recorder.hud->plate()->readoutText(), QStringLiteral("RECORDING · 00:00"));
    EXPECT_FALSE(start()) << "one recording at a time";
    EXPECT_TRUE(log.contains(QStringLiteral("Kestrune recording: start refused, a recording is live")));
    // The refused start must not count as a recording: the generation tells late reports of an old
    // recording from those of the live one.
    EXPECT_EQ(recorder.generation, 1);

    streams.at(0)->film(30, QSize(64, 48));
    // A second owner of the panel. The recorder drops its own when the recording is finished, and
    // the receipt is read after that.
    const auto panel = recorder.hud;
    std::promise<void> letTheStopGoOn;
    // Has to be in place before the stop is asked for, as the stream looks at it once, on entering
    // stop().
    streams.at(0)->stopWaitsFor = letTheStopGoOn.get_future().share();
    recorder.stop(QStringLiteral("plate"));
    EXPECT_EQ(panel->plate()->hintText(), QStringLiteral("STOPPING"));
    EXPECT_TRUE(waitUntil([&] { return streams.at(0)->stops == 1; })) << log.lines().join('\n').toStdString();
    EXPECT_EQ(panel->plate()->hintText(), QStringLiteral("STOPPING")) << "the plate says so while the stream stops";
    // The stream's stop has been called but has not returned, so the session must still be in the
    // stopping phase and cannot have gone on to publish.
    EXPECT_TRUE(std::holds_alternative<Session::Stopping>(recorder.session.phase()));
    letTheStopGoOn.set_value();
    ASSERT_TRUE(reaches<Session::Finished>()) << log.lines().join('\n').toStdString();

    const QString published = QDir(chosen).filePath(QStringLiteral("Take Recording Films 2.mov"));
    EXPECT_EQ(recorder.lastPublished, published);
    EXPECT_TRUE(QFileInfo(published).size() > 0);
    ASSERT_TRUE(existing.open(QIODevice::ReadOnly));
    EXPECT_EQ(existing.readAll(), QByteArray("keep")) << "an existing file is never replaced";
    EXPECT_TRUE(hidden(chosen).isEmpty());
    EXPECT_EQ(panel->plate()->readoutText(), QStringLiteral("SAVED TO YOUR CHOSEN FOLDER"));
    EXPECT_EQ(panel->plate()->middleText(), QString()) << "a recording without sound asked for has no note";
    EXPECT_EQ(panel->plate()->hintText(), QStringLiteral("CLICK TO TRIM")) << "a movie offers the trim window";
    EXPECT_FALSE(recorder.hud) << "the recorder forgets the receipt";
    // Writer, stream and sink belong to one recording, and a later start must not find the old
    // ones.
    EXPECT_FALSE(recorder.writer || recorder.stream || recorder.sink);
    EXPECT_FALSE(CaptureGate::isBusy());
    EXPECT_EQ(streams.at(0)->stops, 1);
    EXPECT_TRUE(alerts.shown.isEmpty());
    EXPECT_TRUE(waitUntil([&] { return panel->dismissed(); }, 4000)) << "the receipt goes by itself";
}

TEST_F(ScreenRecorderFlowTest, WithTrimAfterRecordingOnTheTrimWindowOpensAtOnceAndTheReceiptOffersNoTrim)
{
    Preferences::setBool(Preferences::Key::opensTrimAfterRecording, true);
    // The trim windows are kept in one place for the whole process, so the test counts what is
    // already open and expects exactly one more.
    const std::size_t open = Kestrune::TrimWindowCenter::shared().controllers().size();
    ASSERT_TRUE(start());
    ASSERT_TRUE(reaches<Session::Recording>()) << log.lines().join('\n').toStdString();
    streams.at(0)->film(30, QSize(64, 48));
    const auto panel = recorder.hud;
    recorder.stop(QStringLiteral("plate"));
    ASSERT_TRUE(reaches<Session::Finished>()) << log.lines().join('\n').toStdString();
    const auto& windows = Kestrune::TrimWindowCenter::shared().controllers();
    ASSERT_EQ(windows.size(), open + 1);
    ASSERT_TRUE(recorder.lastPublished);
    EXPECT_EQ(windows.back()->url(), *recorder.lastPublished);
    EXPECT_TRUE(log.contains(QStringLiteral("Kestrune trim: opening ") + QFileInfo(*recorder.lastPublished).fileName()));
    // The window is already open on the movie, so a click on the receipt has nothing left to
    // offer.
    EXPECT_NE(panel->plate()->hintText(), QStringLiteral("CLICK TO TRIM"));
    EXPECT_TRUE(waitUntil([&] { return panel->dismissed(); }, 4000)) << "the receipt goes after its short stay";
    // Closed here because the shared center would otherwise keep the window beyond this test and
    // its temporary folder.
    windows.back()->close();
}

TEST_F(ScreenRecorderFlowTest, ADisplayGoneBeforeTheStartFailsWithTheAlertAndLeavesNoFile)
{
    // The error comes from making the stream, so none exists to be stopped. The start is still
    // accepted, as the failure comes later through the session's phase.
    streamError = RecordingStreamError::displayGone();
    ASSERT_TRUE(start());
    ASSERT_TRUE(reaches<Session::Failed>());
    ASSERT_EQ(alerts.shown.size(), 1);
    EXPECT_EQ(alerts.shown.at(0).first, QStringLiteral("The screen recording could not be saved"));
    EXPECT_EQ(alerts.shown.at(0).second,
              QStringLiteral("The screen stream could not start: the display is no longer available. Try again."));
    EXPECT_TRUE(hidden(chosen).isEmpty()) << "the writer's file is removed";
    EXPECT_FALSE(CaptureGate::isBusy());
    EXPECT_FALSE(recorder.hud);
}

TEST_F(ScreenRecorderFlowTest, AStreamThatDoesNotAnswerFailsTheStartAndIsStoppedOnceItAnswers)
{
    // The recorder gives up after 150 ms while the stream sleeps for 800 ms and then reports
    // success. Both ends are tested: the failure at the limit, and the late stream that nobody
    // wants any more.
    recorder.services.streamLimit = std::chrono::milliseconds(150);
    prepare = [](FakeStream& stream) { stream.hangFor = 800; };
    ASSERT_TRUE(start());
    ASSERT_TRUE(reaches<Session::Failed>());
    ASSERT_EQ(alerts.shown.size(), 1);
    EXPECT_EQ(alerts.shown.at(0).second,
              QStringLiteral("The screen stream could not start: the screen did not answer. Try again."));
    EXPECT_FALSE(CaptureGate::isBusy());
    // Without this stop a stream that started after the recorder had given up would go on filming.
    // Three seconds leave ample room for the remaining 650 ms or so.
    EXPECT_TRUE(waitUntil([&] { return streams.at(0)->stops == 1; }, 3000));
}

// A start whose chosen folder has stopped answering (in a FUSE mount whose server is stopped), chosen
// in Settings or handed to the start: the start fails when the wait for the folders gives up, and
// its alert names the folder. Nothing of it waits on the folder on this thread, neither learning
// whether the folder chosen in Settings is still there nor naming the folder for the alert. A
// watchdog lets the server go on after a few seconds, so that a start waiting on it here ends, late.
TEST_F(ScreenRecorderFlowTest, AStartWhoseFolderDoesNotAnswerFailsAtTheLimitNamingTheFolderAndNeverWaitsOnIt)
{
    // Three times work together here: the recorder gives up at 0.5 s, the test demands the failure
    // before its 3 s deadline, and the watchdog frees the folder at 6 s. A start that waited on
    // the folder would end at about 6 s and so miss the deadline.
    recorder.services.foldersLimit = std::chrono::milliseconds(500);
    for (const bool chosenInSettings : {false, true}) {
        SCOPED_TRACE(chosenInSettings ? "chosen in Settings" : "handed to the start");
        QTemporaryDir scratch;
        ASSERT_TRUE(scratch.isValid());
        // A folder inside the mount, as on a network home: resolving its links asks the mount too.
        const QString mountPoint = scratch.filePath(QStringLiteral("mount"));
        const QString silent = mountPoint + QStringLiteral("/Silent");
        KestruneTest::StoppableFileSystem mount(scratch.filePath(QStringLiteral("served")), mountPoint);
        KESTRUNE_SKIP_WITHOUT_FUSE(mount);
        ASSERT_TRUE(mount.failure().isEmpty()) << mount.failure().toStdString();
        // Made while the server still answers; once it is stopped, this call would hang as well.
        ASSERT_TRUE(QDir().mkpath(silent));
        // The pass with the folder handed to the start clears the setting, so just one of the two
        // ways can supply the silent folder.
        Preferences::setCaptureDirectory(chosenInSettings ? std::optional(silent) : std::nullopt);
        ASSERT_TRUE(mount.stop());
        // What the kernel keeps of the folder expires.
        QThread::msleep(1200);
        // Lets the watchdog end early when the start has failed in time. It resumes the server
        // either way, as the clean-up needs a mount that answers.
        std::atomic<bool> done = false;
        std::thread watchdog([&] {
            QElapsedTimer waited;
            waited.start();
            while (!done && waited.elapsed() < 6000) {
                QThread::msleep(20);
            }
            mount.resume();
        });
        const qsizetype alertsBefore = alerts.shown.size();
        QElapsedTimer sinceStart;
        sinceStart.start();
        // Starts the recorder directly: the fixture's helper would put its own folder in and hide
        // the one chosen in Settings.
        CaptureGate::claim();
        const auto plan = RecordingPlan::forDisplay(0, QRectF(0, 0, 64, 48), 1.0);
        ScreenRecorder::FolderOverrides overrides;
        if (!chosenInSettings) {
            overrides.chosen = silent;
        }
        const bool started = recorder.start(*plan, {}, Kestrune::RecordingOutput::movie(), QStringLiteral("Films"), overrides);
        const bool failed = started && reaches<Session::Failed>(10000);
        const qint64 took = sinceStart.elapsed();
        // The thread is joined before the first assertion that can leave the test, because
        // destroying a thread that is still joinable ends the program.
        done = true;
        watchdog.join();
        if (recorder.session.isBusy()) {
            recorder.stop(QStringLiteral("test"));
            waitUntil([this] { return !recorder.session.isBusy(); }, 10000);
        }
        // What the start left on the pool ends once the folder answers, before its folder goes.
        QThreadPool::globalInstance()->waitForDone(5000);
        ASSERT_TRUE(failed) << log.lines().join('\n').toStdString();
        EXPECT_LT(took, KestruneTest::deadline(3000)) << log.lines().join('\n').toStdString();
        // The alerts of both passes share one list, so the second pass has to find one more than
        // before, not one in all.
        ASSERT_EQ(alerts.shown.size(), alertsBefore + 1);
        EXPECT_EQ(alerts.shown.back().first, QStringLiteral("The screen recording could not be saved"));
        EXPECT_EQ(alerts.shown.back().second,
                  QStringLiteral("The recording could not be written to your Silent folder: the folder did not answer. Try again."));
        EXPECT_FALSE(CaptureGate::isBusy());
        // The folders come first: with no answer from them, no stream was even made.
        EXPECT_TRUE(streams.empty());
    }
}

TEST_F(ScreenRecorderFlowTest, AStopWhileTheFoldersAreTestedEndsEmptyAndSilently)
{
    ASSERT_TRUE(start());
    // Comes before the event loop has had a turn, so the folders' answer cannot have been
    // delivered yet. The first stop moves the session to stopping and the second, in that phase,
    // is refused.
    recorder.stop(QStringLiteral("plate"));
    recorder.stop(QStringLiteral("again"));
    EXPECT_TRUE(log.contains(QStringLiteral("Kestrune recording: stop (again) refused in phase stopping")));
    // Nothing was filmed, so there is no movie to save and no failure to tell: the session ends
    // empty, without a stream or an alert.
    ASSERT_TRUE(reaches<Session::Empty>());
    EXPECT_TRUE(log.contains(QStringLiteral("Kestrune recording: the folders answered after the recording ended, nothing installed")));
    EXPECT_TRUE(streams.empty());
    EXPECT_TRUE(alerts.shown.isEmpty());
    EXPECT_FALSE(CaptureGate::isBusy());
}

TEST_F(ScreenRecorderFlowTest, WithoutASoundServerThePlateSaysNoSoundFromTheStartAndTheReceiptToo)
{
    Preferences::setBool(Preferences::Key::recordsMicrophone, true);
    Preferences::setBool(Preferences::Key::recordsComputerAudio, true);
    // Refuses a stream asked for with sound and lets one without sound start. The recorder is
    // expected to try twice: the first refusal is about the sound, and the picture can still be
    // had.
    prepare = [](FakeStream& stream) {
        if (stream.sound) {
            stream.startResult = std::unexpected(
                RecordingStreamError{RecordingStreamError::Kind::audioStartFailed, QStringLiteral("no sound server")});
        }
    };
    ASSERT_TRUE(start());
    ASSERT_TRUE(reaches<Session::Recording>()) << log.lines().join('\n').toStdString();
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_TRUE(streams.at(0)->sound);
    EXPECT_FALSE(streams.at(1)->sound) << "the second stream films without sound";
    // The fixture's discovery finds no microphone, so both sources are missing and the plate can
    // say that there is no sound at all.
    EXPECT_EQ(recorder.audio.microphone.kind, Kestrune::RecordingSourceState::Kind::unavailable);
    EXPECT_EQ(recorder.audio.computer, Kestrune::RecordingSourceState::unavailable(QStringLiteral("the computer's audio could not be recorded")));
    const auto panel = recorder.hud;
    EXPECT_TRUE(panel->plate()->dimmed.contains(Kestrune::RecordingAudioSources::microphone));
    EXPECT_TRUE(panel->plate()->dimmed.contains(Kestrune::RecordingAudioSources::computerAudio));
    // Known before the first picture: the plate says it while filming, not only the receipt.
    EXPECT_TRUE(std::holds_alternative<Kestrune::RecordingPlateView::Filming>(panel->plate()->state));
    EXPECT_EQ(panel->plate()->middleText(), QStringLiteral("NO SOUND"));

    // The pictures go to the second stream; the first one refused to start and is not the one
    // being recorded.
    streams.at(1)->film(20, QSize(64, 48));
    recorder.stop(QStringLiteral("plate"));
    ASSERT_TRUE(reaches<Session::Finished>());
    EXPECT_EQ(panel->plate()->middleText(), QStringLiteral("NO SOUND"));
    EXPECT_TRUE(alerts.shown.isEmpty());
}

TEST_F(ScreenRecorderFlowTest, AReceiptStillShowingIsClosedAndFreedWhenTheApplicationQuitsOrTheRecorderGoes)
{
    // A receipt that would stay for an hour cannot time out during the test, so its going must
    // come from the ending being tried.
    recorder.services.receiptWithTrim = std::chrono::hours(1);
    struct Case {
        const char* name;
        std::function<void()> end;
    };
    // The order matters: the second ending destroys the recorder, and no recording can follow it.
    // The first sends the quit signal directly, so the application itself goes on for the second
    // pass.
    const Case cases[] = {
        {"the application quits",
         [] { QMetaObject::invokeMethod(QCoreApplication::instance(), "aboutToQuit", Qt::DirectConnection); }},
        {"the recorder goes", [this] { m_recorder.reset(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(start());
        ASSERT_TRUE(reaches<Session::Recording>()) << log.lines().join('\n').toStdString();
        streams.back()->film(10, QSize(64, 48));
        // A pointer that does not own: it turns null when the panel is destroyed. A shared pointer
        // held here would keep the receipt alive and defeat the check.
        const QPointer<Kestrune::RecordingHUDPanel> receipt = recorder.hud.get();
        recorder.stop(QStringLiteral("plate"));
        ASSERT_TRUE(reaches<Session::Finished>()) << log.lines().join('\n').toStdString();
        ASSERT_TRUE(receipt);
        EXPECT_EQ(receipt->plate()->hintText(), QStringLiteral("CLICK TO TRIM")) << "the receipt is up for its stay";
        EXPECT_FALSE(receipt->dismissed());

        // No event is processed between this call and the check after it, so a deletion put off
        // until the next turn of the event loop would fail the test.
        c.end();
        EXPECT_FALSE(receipt) << "the receipt goes now, not at an event-loop turn that may never come";
    }
}

TEST_F(ScreenRecorderFlowTest, AStreamStoppedWhileFilmingSavesWhatWasFilmedAndSaysItEndedEarly)
{
    ASSERT_TRUE(start());
    ASSERT_TRUE(reaches<Session::Recording>());
    streams.at(0)->film(20, QSize(64, 48));
    // The failure is reported as the stream itself would report it. Nobody calls stop() here; the
    // recorder has to finish the movie by itself and then tell why it ended.
    streams.at(0)->onFailure(RecordingStreamError::windowGone());
    ASSERT_TRUE(reaches<Session::Finished>()) << log.lines().join('\n').toStdString();
    ASSERT_EQ(alerts.shown.size(), 1);
    EXPECT_EQ(alerts.shown.at(0).first, QStringLiteral("The screen recording ended early"));
    EXPECT_EQ(alerts.shown.at(0).second,
              QStringLiteral("The screen stream stopped: the window is no longer available. What was recorded up to that "
                             "point is saved in your Chosen folder."));
    EXPECT_TRUE(recorder.lastPublished && QFileInfo::exists(*recorder.lastPublished));
}

TEST_F(ScreenRecorderFlowTest, TheComputerSoundEndingWhileFilmingDimsItAndFilmingGoesOn)
{
    Preferences::setBool(Preferences::Key::recordsComputerAudio, true);
    ASSERT_TRUE(start());
    ASSERT_TRUE(reaches<Session::Recording>());
    EXPECT_EQ(recorder.audio.computer, Kestrune::RecordingSourceState::live());
    streams.at(0)->film(10, QSize(64, 48));
    // Unlike a window that is gone, a failure of this kind concerns just the sound. The session
    // must stay in the recording phase, with the rest of the audio track as silence.
    streams.at(0)->onFailure({RecordingStreamError::Kind::audioFailed, QStringLiteral("the sound server went away")});
    EXPECT_TRUE(std::holds_alternative<Session::Recording>(recorder.session.phase()));
    EXPECT_EQ(recorder.audio.computer, Kestrune::RecordingSourceState::ended(QStringLiteral("the sound server went away")));
    EXPECT_TRUE(log.contains(QStringLiteral(
        "Kestrune recording: the sound server went away; the computer's audio track is silence from here to the stop")));
    EXPECT_TRUE(recorder.hud->plate()->dimmed.contains(Kestrune::RecordingAudioSources::computerAudio));
    // Some sound was recorded: the source is dimmed, not told as no sound.
    EXPECT_EQ(recorder.hud->plate()->middleText(), QStringLiteral("AUDIO"));
    // More pictures after the failure show that filming goes on in the same stream and still ends
    // in a finished movie.
    streams.at(0)->film(10, QSize(64, 48));
    recorder.stop(QStringLiteral("plate"));
    ASSERT_TRUE(reaches<Session::Finished>());
    EXPECT_TRUE(alerts.shown.isEmpty());
}

TEST_F(ScreenRecorderFlowTest, AMicrophoneThatRefusesIsLeftOutAndOneThatAnswersLateJoinsWhileFilmingGoesOn)
{
    Preferences::setBool(Preferences::Key::recordsMicrophone, true);
    recorder.services.discoverMicrophones = [] {
        Kestrune::MicrophoneDiscovery found;
        found.defaultInput = Kestrune::MicrophoneDevice{QStringLiteral("mic-1"), QStringLiteral("Desk microphone")};
        found.devices = {*found.defaultInput};
        return found;
    };
    // Set against the pauses below: an answer without a pause is known before filming starts,
    // while one after 600 ms misses the 150 ms limit and finds the recording already running.
    recorder.services.microphoneLimit = std::chrono::milliseconds(150);
    struct Case {
        const char* name;
        std::expected<void, Kestrune::MicrophoneRefusal> answer;
        unsigned long hangFor;
        // What the microphone is once filming runs, and once it has answered.
        Kestrune::RecordingSourceState filming;
        Kestrune::RecordingSourceState answered;
        const char* line;
    };
    const Case cases[] = {
        {"refused", std::unexpected(Kestrune::MicrophoneRefusal{QStringLiteral("the microphone would not start")}), 0,
         Kestrune::RecordingSourceState::unavailable(QStringLiteral("the microphone would not start")),
         Kestrune::RecordingSourceState::unavailable(QStringLiteral("the microphone would not start")),
         "Kestrune recording: recording without the microphone, the microphone would not start"},
        {"answers late", {}, 600, Kestrune::RecordingSourceState::starting(), Kestrune::RecordingSourceState::live(),
         "Kestrune recording: microphone open after "},
        {"refuses late", std::unexpected(Kestrune::MicrophoneRefusal{QStringLiteral("the microphone would not start")}), 600,
         Kestrune::RecordingSourceState::starting(),
         Kestrune::RecordingSourceState::unavailable(QStringLiteral("the microphone would not start")),
         "Kestrune recording: the microphone never joined (the microphone would not start); its track is silence"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared on each pass, so a line logged for an earlier case cannot satisfy the check of
        // this one.
        log.clear();
        auto feed = std::make_shared<FakeFeed>();
        feed->answer = c.answer;
        feed->hangFor = c.hangFor;
        QString asked;
        // A new feed for each pass, with its stop count at zero. The id asked for is noted to show
        // that the default input's id is the one used.
        recorder.services.makeFeed = [&, feed](const QString& id) {
            asked = id;
            return feed;
        };
        QElapsedTimer started;
        started.start();
        ASSERT_TRUE(start());
        ASSERT_TRUE(reaches<Session::Recording>());
        // Below the 600 ms the late feeds take, so a start that waited for their answer would fail
        // here.
        EXPECT_LT(started.elapsed(), 500) << "the picture does not wait for the microphone";
        EXPECT_EQ(asked, QStringLiteral("mic-1"));
        // A late microphone counts as starting and not as unavailable, since its track can still
        // be joined during the filming.
        EXPECT_EQ(recorder.audio.microphone, c.filming);
        streams.back()->film(10, QSize(64, 48));
        EXPECT_TRUE(waitUntil([&] { return recorder.audio.microphone == c.answered; }, 3000))
            << log.lines().join('\n').toStdString();
        // The text is looked for inside the lines, because the line for the late microphone goes
        // on with a time that differs from run to run.
        EXPECT_FALSE(log.lines().filter(QLatin1String(c.line)).isEmpty()) << log.lines().join('\n').toStdString();
        // Only a microphone that ended up unavailable is dimmed; the one that joined late has to
        // look like any live source.
        EXPECT_EQ(recorder.hud->plate()->dimmed.contains(Kestrune::RecordingAudioSources::microphone),
                  c.answered.kind == Kestrune::RecordingSourceState::Kind::unavailable);
        recorder.stop(QStringLiteral("plate"));
        ASSERT_TRUE(reaches<Session::Finished>());
        // A feed that started must be closed again, even when it answered after the limit. One
        // that refused has nothing open, so no stop is demanded of it.
        EXPECT_TRUE(waitUntil([&] { return feed->stops > 0 || !c.answer; }, 3000)) << "closed once it has answered";
    }
    EXPECT_TRUE(alerts.shown.isEmpty());
}

// A sound server that does not answer holds up neither the picture nor the plate's count: the
// count follows the pictures filmed, the sound joins with its first buffer, and a sound that never
// joined is told at the stop, the receipt saying there is no sound.
TEST_F(ScreenRecorderFlowTest, ThePlateCountsWhatIsFilmedAndASoundThatJoinsLateOrNeverIsTold)
{
    Preferences::setBool(Preferences::Key::recordsComputerAudio, true);
    prepare = [](FakeStream& stream) { stream.joinsLater = true; };
    for (const bool joins : {true, false}) {
        SCOPED_TRACE(joins ? "the sound joins" : "the sound never joins");
        log.clear();
        ASSERT_TRUE(start());
        ASSERT_TRUE(reaches<Session::Recording>());
        const auto panel = recorder.hud;
        EXPECT_EQ(recorder.audio.computer, Kestrune::RecordingSourceState::starting());
        // Nothing filmed for well over a second: the count stays at nought.
        waitUntil([] { return false; }, 1300);
        EXPECT_EQ(panel->plate()->readout, QStringLiteral("00:00")) << "nothing was filmed yet";
        // A second and a half of pictures: the count shows the one whole second.
        streams.back()->film(90, QSize(64, 48));
        EXPECT_TRUE(waitUntil([&] { return panel->plate()->readout == QStringLiteral("00:01"); }, 1000))
            << panel->plate()->readout.toStdString();
        if (joins) {
            // The buffer's own time is 80/60 s, about 1.33 s. The log line says 1.5 s all the
            // same, which fits the 90 pictures filmed by then: it tells how much was filmed before
            // the sound joined.
            streams.back()->hear(MediaTime::make(80, 60));
            EXPECT_TRUE(waitUntil([&] { return recorder.audio.computer == Kestrune::RecordingSourceState::live(); }))
                << log.lines().join('\n').toStdString();
            EXPECT_TRUE(log.contains(QStringLiteral("Kestrune recording: the computer's audio joined after 1.5 s of filming")))
                << log.lines().join('\n').toStdString();
        }
        recorder.stop(QStringLiteral("plate"));
        ASSERT_TRUE(reaches<Session::Finished>()) << log.lines().join('\n').toStdString();
        const bool told = log.contains(QStringLiteral(
            "Kestrune recording: the computer's audio never joined: the sound server did not answer before the stop; its "
            "track is silence"));
        // Both passes are checked by the same two lines: the log entry and the NO SOUND note must
        // appear when the sound never joined and must be absent when it did.
        EXPECT_EQ(told, !joins) << log.lines().join('\n').toStdString();
        EXPECT_EQ(panel->plate()->middleText() == QStringLiteral("NO SOUND"), !joins);
        ASSERT_TRUE(recorder.lastPublished);
        EXPECT_TRUE(QFileInfo::exists(*recorder.lastPublished));
    }
    EXPECT_TRUE(alerts.shown.isEmpty());
}

TEST_F(ScreenRecorderFlowTest, AChosenFolderThatRefusesSendsTheMovieToTheDesktopAndSaysSoAfterTheReceipt)
{
    // Not a folder at all: refused whoever runs the test.
    const QString refusing = m_root.filePath(QStringLiteral("Refusing"));
    QFile file(refusing);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    // The Desktop is given along with the refusing folder, so the recorder has exactly one place
    // left to fall back to.
    ASSERT_TRUE(start({.chosen = refusing, .desktop = desktop}));
    ASSERT_TRUE(reaches<Session::Recording>());
    streams.at(0)->film(10, QSize(64, 48));
    const auto panel = recorder.hud;
    recorder.stop(QStringLiteral("plate"));
    ASSERT_TRUE(reaches<Session::Finished>());
    ASSERT_TRUE(recorder.lastPublished);
    EXPECT_EQ(QFileInfo(*recorder.lastPublished).absolutePath(), QFileInfo(desktop).absoluteFilePath());
    // The test's Desktop is a folder of its own, named as any other folder.
    EXPECT_EQ(panel->plate()->readoutText(), QStringLiteral("SAVED TO ") + Kestrune::folderPhrase(desktop).toUpper());
    ASSERT_EQ(alerts.shown.size(), 1);
    EXPECT_EQ(alerts.shown.at(0).first, QStringLiteral("The screen recording was saved to your Desktop"));
    // Just the opening is compared; the rest of the text gives the reason for the refusal.
    EXPECT_TRUE(alerts.shown.at(0).second.startsWith(QStringLiteral("Kestrune could not write it to your Refusing folder. ")))
        << alerts.shown.at(0).second.toStdString();
    EXPECT_TRUE(hidden(desktop).isEmpty());
}

TEST_F(ScreenRecorderFlowTest, LateReportsOfAnEarlierRecordingChangeNothing)
{
    ASSERT_TRUE(start());
    ASSERT_TRUE(reaches<Session::Recording>());
    // Reports carry the generation of the recording they belong to. Here g is 1, so the three
    // reports below, sent with 0, must leave the live recording untouched.
    const int g = recorder.generation;
    recorder.streamFailed(RecordingStreamError::windowGone(), g - 1);
    recorder.writerFailed({KestruneKit::VideoFileWriter::Failure::Kind::writer, QStringLiteral("late")}, g - 1);
    recorder.startupFailed(QStringLiteral("late"), g - 1);
    EXPECT_TRUE(std::holds_alternative<Session::Recording>(recorder.session.phase()));
    EXPECT_TRUE(log.contains(QStringLiteral(
        "Kestrune recording: a finished recording's stream reported the window is no longer available, ignored")));
    recorder.stop(QStringLiteral("plate"));
    // Stopping before the first picture gives no movie, so the session ends empty and not
    // finished, and without an alert.
    ASSERT_TRUE(reaches<Session::Empty>()) << "no picture was filmed";
    EXPECT_TRUE(alerts.shown.isEmpty());
}

// Publishing's file moves, with the system calls that a test run as root cannot make fail.
// A GIF recording filmed and stopped, its conversion under way or already done.
class GIFRecordingTest : public ScreenRecorderFlowTest {
protected:
    // Returns while the recording is still stopping; the caller waits for the phase it needs. It
    // films into the first stream, so it serves one recording per test, and the panel is kept
    // because the recorder lets go of it at the end.
    void filmAndStop(int frames)
    {
        ASSERT_TRUE(start({}, Kestrune::RecordingOutput::gif(15)));
        ASSERT_TRUE(reaches<Session::Recording>()) << log.lines().join('\n').toStdString();
        streams.at(0)->film(frames, QSize(64, 48));
        panel = recorder.hud;
        recorder.stop(QStringLiteral("plate"));
    }

    // Lists hidden names too, so a working file left behind shows up beside the published one.
    QStringList files(const QString& folder) const
    {
        return QDir(folder).entryList(QDir::Files | QDir::Hidden);
    }

    std::shared_ptr<Kestrune::RecordingHUDPanel> panel;
};

TEST_F(GIFRecordingTest, TheGifIsPublishedWithItsSizeOnTheReceiptAndTheMovieGoes)
{
    // 60 pictures make one second of film, which the recorder turns into a GIF at 15 frames a
    // second.
    filmAndStop(60);
    ASSERT_TRUE(reaches<Session::Finished>(20000)) << log.lines().join('\n').toStdString();
    ASSERT_TRUE(recorder.lastPublished);
    EXPECT_TRUE(recorder.lastPublished->endsWith(QStringLiteral(".gif")));
    EXPECT_EQ(files(chosen), QStringList{QFileInfo(*recorder.lastPublished).fileName()}) << "the hidden movie is gone";
    EXPECT_TRUE(files(desktop).isEmpty());
    EXPECT_TRUE(log.contains(QStringLiteral("Kestrune recording: making the GIF at 15 fps")));
    EXPECT_EQ(panel->plate()->readoutText(), QStringLiteral("SAVED TO YOUR CHOSEN FOLDER"));
    // A still 64 x 48 picture makes a GIF of a few hundred bytes.
    EXPECT_EQ(panel->plate()->hintText(), QStringLiteral("%1 BYTES").arg(QFileInfo(*recorder.lastPublished).size()));
    EXPECT_TRUE(alerts.shown.isEmpty());
    EXPECT_FALSE(recorder.conversionTask);
    EXPECT_FALSE(CaptureGate::isBusy());
}

TEST_F(GIFRecordingTest, ACancelSavesTheMovieRemovesTheGifAndSaysSoAndASecondCancelIsRefused)
{
    // Four seconds of film give the conversion enough work that the test can still find it running
    // and cancel it.
    filmAndStop(240);
    ASSERT_TRUE(reaches<Session::Converting>(10000)) << log.lines().join('\n').toStdString();
    ASSERT_TRUE(recorder.conversionTask);
    EXPECT_EQ(recorder.activity(), Kestrune::RecordingActivity::converting);
    recorder.cancel(QStringLiteral("plate"), recorder.generation);
    EXPECT_TRUE(log.contains(QStringLiteral("Kestrune recording: GIF cancelled (plate)")));
    EXPECT_EQ(panel->plate()->hintText(), QStringLiteral("CANCELLING"));
    // The second cancel follows with no event processed in between, so the first is still being
    // carried out. It is refused, and the check below accepts any phase name at the end of the
    // line.
    recorder.cancel(QStringLiteral("Cancel GIF"), recorder.generation);
    const QStringList lines = log.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const QString& line) {
        return line.startsWith(QStringLiteral("Kestrune recording: cancel (Cancel GIF) refused while saving, in phase "));
    })) << lines.join('\n').toStdString();

    ASSERT_TRUE(reaches<Session::Finished>(20000)) << log.lines().join('\n').toStdString();
    ASSERT_TRUE(recorder.lastPublished);
    // A cancelled GIF does not cost the user the recording: the movie it was being made from is
    // published in its place.
    EXPECT_TRUE(recorder.lastPublished->endsWith(QStringLiteral(".mov")));
    EXPECT_EQ(files(chosen), QStringList{QFileInfo(*recorder.lastPublished).fileName()}) << "no GIF is left";
    ASSERT_EQ(alerts.shown.size(), 1);
    EXPECT_EQ(alerts.shown.at(0).first, QStringLiteral("The GIF could not be made"));
    EXPECT_EQ(alerts.shown.at(0).second,
              QStringLiteral("The GIF was cancelled. The recording is saved as a movie in your Chosen folder."));
}

TEST_F(GIFRecordingTest, AQuitDuringTheConversionSavesTheMovieWithoutAnAlert)
{
    filmAndStop(240);
    ASSERT_TRUE(reaches<Session::Converting>(10000)) << log.lines().join('\n').toStdString();
    // Takes the same way out as a cancel, with the movie saved in place of the GIF, but no alert
    // may hold up the quit.
    EXPECT_TRUE(recorder.prepareForQuit());
    EXPECT_TRUE(log.contains(QStringLiteral("Kestrune recording: quit while the GIF is being made, saving the movie instead")));
    ASSERT_TRUE(reaches<Session::Finished>(20000)) << log.lines().join('\n').toStdString();
    EXPECT_TRUE(recorder.lastPublished->endsWith(QStringLiteral(".mov")));
    EXPECT_EQ(files(chosen).size(), 1);
    EXPECT_TRUE(alerts.shown.isEmpty());
}

TEST_F(GIFRecordingTest, AConversionEndingAfterANewerRecordingStartedTouchesNothing)
{
    filmAndStop(120);
    ASSERT_TRUE(reaches<Session::Converting>(10000)) << log.lines().join('\n').toStdString();
    // Raises the generation as a new start does, without filming anything. The conversion that is
    // running now belongs to an older recording.
    const int newer = recorder.acceptStart();
    ASSERT_TRUE(waitUntil([&] {
        return log.contains(QStringLiteral("Kestrune recording: a GIF conversion ended after its recording, left where it was written"));
    }, 20000)) << log.lines().join('\n').toStdString();
    EXPECT_EQ(recorder.generation, newer);
    // Neither file is published or removed, so the outdated result costs no data, and the plate
    // and the last published path stay as they were.
    EXPECT_EQ(files(chosen).filter(QStringLiteral(".gif")).size(), 1) << "the GIF stays where it was written";
    EXPECT_EQ(files(chosen).filter(QStringLiteral(".mov")).size(), 1) << "and so does the movie";
    EXPECT_FALSE(recorder.lastPublished);
    EXPECT_TRUE(std::holds_alternative<Kestrune::RecordingPlateView::Converting>(panel->plate()->state));
    EXPECT_FALSE(panel->dismissed());
    EXPECT_TRUE(alerts.shown.isEmpty());
    // What the newer recording would have done.
    panel->dismiss();
    recorder.hud.reset();
    // No real recording stands behind the newer generation, so nothing would move the session on.
    // A fresh session spares TearDown a wait for an end that does not come.
    recorder.session = Session();
}

// Tries out the moving and filing of a finished movie without a recorder. The functions are static
// and work on paths, with single system calls replaced to bring about the failures.
class MoveElseCopyTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_root.isValid());
        source = m_root.filePath(QStringLiteral(".kestrune-recording-A.mov"));
        target = m_root.filePath(QStringLiteral("Desktop/.kestrune-recording-A.mov"));
        ASSERT_TRUE(QDir().mkpath(m_root.filePath(QStringLiteral("Desktop"))));
        QFile file(source);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // 3 MiB and 17 bytes, 3145745 in all: large enough for a copy to fail midway, and with an
        // odd remainder so that a copy that drops its last short piece is noticed.
        content = QByteArray(3 * 1024 * 1024 + 17, 'm');
        ASSERT_EQ(file.write(content), content.size());
    }
    // Brings back the real system calls, which are shared by the process; a test's refusals would
    // otherwise reach into the next one.
    void TearDown() override { Kestrune::CaptureDelivery::setFileCalls(std::nullopt); }

    // Renames across folders refused as across volumes, so the copy runs.
    static Kestrune::CaptureDelivery::FileCalls acrossVolumes()
    {
        // Starts from the real calls and replaces one, so opening, writing and linking still work
        // on real files. Callers can replace more of them in the copy they get.
        auto calls = Kestrune::CaptureDelivery::FileCalls::system();
        calls.renameNoReplace = [](const char*, const char*) {
            // A system call tells its reason through errno, so it is set before the -1 is
            // returned. EXDEV is what a rename between two file systems gives.
            errno = EXDEV;
            return -1;
        };
        return calls;
    }

    QTemporaryDir m_root;
    QString source;
    QString target;
    QByteArray content;
};

TEST_F(MoveElseCopyTest, AMoveLeavesOnlyTheTarget)
{
    // With the system's own calls and both paths in one temporary folder, the plain rename is
    // enough.
    EXPECT_EQ(ScreenRecorder::moveElseCopy(source, target), std::nullopt);
    EXPECT_FALSE(QFileInfo::exists(source));
    EXPECT_EQ(QFileInfo(target).size(), content.size());
}

TEST_F(MoveElseCopyTest, ACopyIsWholeBeforeTheSourceGoes)
{
    Kestrune::CaptureDelivery::setFileCalls(acrossVolumes());
    EXPECT_EQ(ScreenRecorder::moveElseCopy(source, target), std::nullopt);
    EXPECT_FALSE(QFileInfo::exists(source));
    QFile copied(target);
    ASSERT_TRUE(copied.open(QIODevice::ReadOnly));
    // Compares the bytes and not just the size, as the source is already gone and the copy is all
    // that is left.
    EXPECT_EQ(copied.readAll(), content);
}

TEST_F(MoveElseCopyTest, ACopyThatFailsPartWayLeavesNoTruncatedFileAndKeepsTheSource)
{
    auto calls = acrossVolumes();
    // Shared, because the function object is copied when the calls are handed over and the copies
    // must go on with the same count.
    auto written = std::make_shared<qint64>(0);
    calls.write = [written](int fd, const void* data, size_t size) -> ssize_t {
        // Asked before each write: writes go through until at least 1 MiB is on the disk, then the
        // next one fails as on a full disk. About 2 MiB are still missing at that point.
        if (*written >= 1024 * 1024) {
            errno = ENOSPC;
            return -1;
        }
        const ssize_t wrote = ::write(fd, data, size);
        *written += wrote;
        return wrote;
    };
    Kestrune::CaptureDelivery::setFileCalls(calls);
    const auto error = ScreenRecorder::moveElseCopy(source, target);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, ENOSPC);
    EXPECT_FALSE(QFileInfo::exists(target)) << "the partial copy is removed";
    EXPECT_EQ(QFileInfo(source).size(), content.size());
    // After the failure there is one whole movie, the source, and that path must be named even
    // though the Desktop was the target.
    EXPECT_EQ(ScreenRecorder::survivingMovie(source, m_root.filePath(QStringLiteral("Desktop"))), source)
        << "the user is pointed at the whole movie";
}

TEST_F(MoveElseCopyTest, FilingFallsBackToTheDesktopAndNamesTheChosenFoldersError)
{
    auto calls = Kestrune::CaptureDelivery::FileCalls::system();
    // The chosen folder (the test's root) refuses every new name; the Desktop takes them.
    const QByteArray root = QFile::encodeName(m_root.path()) + '/';
    calls.link = [root](const char* from, const char* to) {
        // The Desktop lies inside the root, so a test of the root's path alone would refuse both.
        // Names below "/Desktop/" are let through.
        if (QByteArray(to).startsWith(root) && !QByteArray(to).contains("/Desktop/")) {
            errno = EACCES;
            return -1;
        }
        return ::link(from, to);
    };
    Kestrune::CaptureDelivery::setFileCalls(calls);
    const auto filing = ScreenRecorder::file(source, QStringLiteral("Kestrune Recording"), QStringLiteral("mov"),
                                             m_root.path(), m_root.filePath(QStringLiteral("Desktop")));
    ASSERT_TRUE(filing.location) << (filing.error ? filing.error->description.toStdString() : std::string());
    EXPECT_EQ(*filing.location, m_root.filePath(QStringLiteral("Desktop/Kestrune Recording.mov")));
    // The filing as a whole succeeded, so the chosen folder's error is carried beside the
    // location, for the alert that tells the user why the movie is elsewhere.
    ASSERT_TRUE(filing.chosenFolderFailure);
    EXPECT_EQ(filing.chosenFolderFailure->code, EACCES);
    EXPECT_FALSE(QFileInfo::exists(source));
    EXPECT_FALSE(QFileInfo::exists(target)) << "the hidden name is gone once published";
}

TEST_F(MoveElseCopyTest, ACopyTakesTheMovieNameOnlyOnceItIsWhole)
{
    Kestrune::CaptureDelivery::setFileCalls(acrossVolumes());
    // A kill while the copy is made must leave no second movie for the start-up sweep to recover:
    // until it is whole the copy has a temporary's name.
    bool held = false;
    ScreenRecorder::setStageHold([&](const QString& stage) {
        if (stage != QLatin1String("copying")) {
            return;
        }
        // Shows that the hold was really reached. If that stage were skipped, the two checks below
        // would not run and the test would pass without having tested anything.
        held = true;
        EXPECT_FALSE(QFileInfo::exists(target));
        EXPECT_EQ(QDir(QFileInfo(target).path()).entryList({QStringLiteral(".kestrune-*.tmp")}, QDir::Files | QDir::Hidden).size(), 1);
    });
    const auto error = ScreenRecorder::moveElseCopy(source, target);
    // The hold refers to variables of this test and is kept beyond it, so it is removed before an
    // assertion can end the test.
    ScreenRecorder::setStageHold({});
    EXPECT_EQ(error, std::nullopt);
    EXPECT_TRUE(held);
    QFile copied(target);
    ASSERT_TRUE(copied.open(QIODevice::ReadOnly));
    EXPECT_EQ(copied.readAll(), content);
    // The complete listing must be the movie alone, so the temporary name has to be gone as well.
    EXPECT_EQ(QDir(QFileInfo(target).path()).entryList(QDir::Files | QDir::Hidden), QStringList{QFileInfo(target).fileName()});
}

// The Desktop is the chosen folder and turned read-only: the movie is filed under its name in the
// Videos folder, and a mark beside it says so to the start-up sweep, since the original stays.
TEST_F(MoveElseCopyTest, AMovieNeitherTheFolderNorTheDesktopTakesIsFiledInTheVideosFolder)
{
    const QByteArray home = QFile::encodeName(m_root.filePath(QStringLiteral("home")));
    const QByteArray savedHome = qgetenv("HOME");
    // The Videos folder is found through HOME, so it is moved into the temporary folder for the
    // filing and put back right after it.
    qputenv("HOME", home);
    const QString desktop = m_root.filePath(QStringLiteral("home/Desktop"));
    ASSERT_TRUE(QDir().mkpath(desktop));
    const QString uuid = QStringLiteral("0F8FAD5B-D9CB-469F-A165-70867728950E");
    const QString movie = QDir(desktop).filePath(QStringLiteral(".kestrune-recording-%1.mov").arg(uuid));
    // The movie gets a name with a UUID in it, as the mark expected at the end is named after that
    // UUID.
    ASSERT_TRUE(QFile::rename(source, movie));
    // Renames are refused here as well, so the movie can reach the Videos folder only as a copy.
    auto calls = acrossVolumes();
    // The Desktop refuses every change, as a read-only file system does.
    const QByteArray refusing = QFile::encodeName(desktop) + '/';
    calls.link = [refusing](const char* from, const char* to) {
        if (QByteArray(to).startsWith(refusing)) {
            errno = EROFS;
            return -1;
        }
        return ::link(from, to);
    };
    calls.open = [refusing](const char* path, int flags, mode_t mode) {
        // Refuses only an open that would create a file. Reading stays possible, as it does on a
        // read-only file system, and the copy depends on it.
        if (QByteArray(path).startsWith(refusing) && (flags & O_CREAT) != 0) {
            errno = EROFS;
            return -1;
        }
        return ::open(path, flags, mode);
    };
    // The original cannot be removed after the copy, which leaves the movie in two places and
    // makes the mark necessary.
    calls.unlink = [refusing](const char* path) {
        if (QByteArray(path).startsWith(refusing)) {
            errno = EROFS;
            return -1;
        }
        return ::unlink(path);
    };
    Kestrune::CaptureDelivery::setFileCalls(calls);
    // Chosen folder and Desktop are the same path, so both of the usual places refuse and the
    // Videos folder is what remains.
    const auto filing = ScreenRecorder::file(movie, QStringLiteral("Kestrune Recording"), QStringLiteral("mov"), desktop, desktop);
    qputenv("HOME", savedHome);
    const QString videos = m_root.filePath(QStringLiteral("home/Videos"));
    ASSERT_TRUE(filing.location) << (filing.error ? filing.error->description.toStdString() : std::string());
    EXPECT_EQ(*filing.location, QDir(videos).filePath(QStringLiteral("Kestrune Recording.mov")));
    ASSERT_TRUE(filing.chosenFolderFailure);
    EXPECT_EQ(filing.chosenFolderFailure->code, EROFS);
    EXPECT_EQ(QFileInfo(*filing.location).size(), content.size());
    // Just two names may be there: the mark, made of its prefix and the movie's UUID, and the
    // published movie. A temporary name left by the copy would show in this list.
    EXPECT_EQ(QDir(videos).entryList(QDir::Files | QDir::Hidden),
              (QStringList{QStringLiteral(".kestrune-filed-") + uuid, QStringLiteral("Kestrune Recording.mov")}));
}

} // namespace
