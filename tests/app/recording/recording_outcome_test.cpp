// What follows the stop: the progress gate and channel, the reason texts, and the sound step on
// real two-track movies (the kit's mix pass runs for real).
#include "app/recording/ConversionProgressGate.h"
#include "app/recording/ScreenRecorder.h"
#include "platform/log/SystemLog.h"
#include "tests/kit/media/MovieFixtures.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>

#include <QCoro/QCoroTask>

#include <cmath>
#include <limits>

using Kestrune::ConversionProgressGate;
using Kestrune::ProgressChannel;
using Kestrune::ScreenRecorder;
using KestruneKit::AudioMixPass;
using KestruneKit::GIFConversionError;
using namespace KestruneKit::MovieFixtures;
using namespace std::chrono_literals;

namespace {

TEST(ConversionProgressGateTest, AdmitsAReportEveryTenthOfASecondAndAlwaysTheEnd)
{
    // The gate reads this variable through the lambda, so the test moves time by hand and never
    // sleeps.
    ConversionProgressGate::Clock::time_point now{};
    ConversionProgressGate gate([&] { return now; });
    struct Step {
        // Counted from the previous step, not from the last admitted report. After the first
        // report, 10 ms and 89 ms add up to 99 ms and are refused; 1 ms more reaches the limit.
        std::chrono::milliseconds after;
        double fraction;
        bool admitted;
    };
    const Step steps[] = {
        {0ms, 0.0, true},    // nothing admitted yet
        {10ms, 0.01, false}, // 10 ms after the last admitted
        {89ms, 0.05, false}, // 99 ms after
        {1ms, 0.06, true},   // exactly 0.1 s after
        {50ms, 1.0, true},   // the end always passes
        {0ms, 1.0, true},    // and again
        {10ms, 0.5, false},  // the end counted as admitted
        {0ms, std::numeric_limits<double>::quiet_NaN(), true},
        {100ms, 0.7, true},
    };
    int index = 0;
    for (const Step& step : steps) {
        now += step.after;
        EXPECT_EQ(gate.admit(step.fraction), step.admitted) << "step " << index;
        ++index;
    }
}

TEST(ProgressChannelTest, DeliversOnlyTheNewestFractionOnTheReceiversThread)
{
    // Belongs to the test's thread, which makes that thread the one where the values must arrive.
    QObject context;
    QList<double> received;
    Qt::HANDLE receiverThread = nullptr;
    const auto channel = std::make_shared<ProgressChannel>(&context, [&](double fraction) {
        received.append(fraction);
        receiverThread = QThread::currentThreadId();
    });
    // The lambda holds its own shared pointer, so the channel stays alive for as long as the
    // sender uses it.
    QThread* sender = QThread::create([channel] {
        for (int i = 1; i <= 100; ++i) {
            channel->send(i / 100.0);
        }
    });
    sender->start();
    // Waiting here, before any event is processed, lets all 100 values pile up while the receiver
    // is idle. That is what makes the check for fewer than 100 deliveries meaningful.
    sender->wait();
    // QThread::create hands ownership to the caller, and a thread may only be deleted after it has
    // finished.
    delete sender;
    // Queued deliveries run only when this thread processes its events.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    ASSERT_FALSE(received.isEmpty());
    EXPECT_EQ(received.last(), 1.0);
    EXPECT_LT(received.size(), 100) << "values waiting together are delivered once, the newest";
    EXPECT_TRUE(std::is_sorted(received.begin(), received.end())) << "never a stale value after a newer one";
    EXPECT_EQ(receiverThread, QThread::currentThreadId());
}

TEST(RecordingReasonTest, MixAndGifFailuresReadAsShortLowerCaseReasons)
{
    // Reader and writer failures carry a detail that is put after a colon; nothingToMix has none
    // and reads as a complete phrase.
    const std::pair<AudioMixPass::Failure, QString> mixes[] = {
        {AudioMixPass::Failure::reader("no such file"), "the movie could not be read: no such file"},
        {AudioMixPass::Failure::writer("disk full"), "the mixed movie could not be written: disk full"},
        {AudioMixPass::Failure::nothingToMix(), "the movie had only one sound track"},
    };
    for (const auto& [failure, text] : mixes) {
        EXPECT_EQ(ScreenRecorder::mixFailureReason(failure), text);
    }
    using Kind = GIFConversionError::Kind;
    const std::pair<GIFConversionError, QString> gifs[] = {
        {{Kind::writer, "disk full"}, "the GIF could not be written: disk full"},
        {{Kind::reader, "bad data"}, "the movie could not be read: bad data"},
        {{Kind::noFrames, {}}, "the movie had no frames to make a GIF from"},
        {{Kind::rateRefused, {}}, "the GIF frame rate was refused"},
        {{Kind::cancelled, {}}, "the GIF was cancelled"},
    };
    for (const auto& [error, text] : gifs) {
        EXPECT_EQ(ScreenRecorder::gifFailureReason(error), text);
    }
}

class SoundStepTest : public testing::Test {
protected:
    // A finished recording's movie under its hidden name, with `tones` one track each.
    KestruneKit::VideoFileWriter::Summary recorded(const QString& fixture, const std::vector<MovieRecipe::Tone>& tones,
                                                   int listedTracks)
    {
        MovieRecipe recipe;
        recipe.tones = tones;
        const QString movie = m_folder.filePath(".kestrune-recording-TEST.mov");
        // Works on a copy, because the mix removes the movie it is given and the cached fixture
        // has to survive for other tests.
        EXPECT_TRUE(QFile::copy(cachedMovie(fixture, recipe), movie));
        KestruneKit::VideoFileWriter::Summary summary;
        summary.url = movie;
        summary.duration = 3;
        // The listed count is set apart from the tones really in the file, so a test can make the
        // two disagree and see which one the sound step goes by.
        summary.audio.resize(listedTracks);
        return summary;
    }

    ScreenRecorder::MixOutcome mix(const KestruneKit::VideoFileWriter::Summary& summary, bool separate = false)
    {
        ScreenRecorder::Parts parts;
        parts.audioPlan.microphone = true;
        parts.audioPlan.computer = true;
        parts.audioPlan.keepsTracksSeparate = separate;
        // Blocks until the coroutine has ended while still running the event loop.
        return QCoro::waitFor(recorder.mixTracksIfNeeded(summary, parts));
    }

    QStringList mixLeftovers() const
    {
        // The mix files start with a dot, so without QDir::Hidden the list would be empty even
        // when files were left behind.
        return QDir(m_folder.path()).entryList({".kestrune-mix-*"}, QDir::Files | QDir::Hidden);
    }

    QTemporaryDir m_folder;
    ScreenRecorder recorder;
    KestrunePlatform::SystemLog::Capture log;
};

TEST_F(SoundStepTest, TwoTracksBecomeOneStereoTrackAndTheTwoTrackMovieGoes)
{
    const auto summary = recorded("outcome-440-880.mov", {{440, 1, 0.4}, {880, 2, 0.4}}, 2);
    const auto outcome = mix(summary);
    // An empty note means there is nothing to tell the user.
    EXPECT_FALSE(outcome.note);
    EXPECT_NE(outcome.movie, summary.url);
    EXPECT_TRUE(QFileInfo(outcome.movie).fileName().startsWith(".kestrune-mix-"));
    EXPECT_FALSE(QFileInfo::exists(summary.url)) << "the two-track movie is removed";
    const QJsonArray sound = streamsOfType(probe(outcome.movie), "audio");
    ASSERT_EQ(sound.size(), 1);
    EXPECT_EQ(sound.at(0).toObject()["codec_name"].toString(), "aac");
    EXPECT_EQ(sound.at(0).toObject()["channels"].toInt(), 2);
    EXPECT_FALSE(recorder.mixTask) << "the task is forgotten once it ended";
    const QStringList lines = log.lines();
    // Only the beginning is compared, since the line ends with a measured time.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const QString& line) {
        return line.startsWith("Kestrune recording: mixed 2 sound tracks into one in ");
    })) << lines.join('\n').toStdString();
}

TEST_F(SoundStepTest, SeparateTracksOneTrackOrAQuitLeaveTheMovieAsRecorded)
{
    struct Case {
        const char* name;
        bool separate;
        int listed;
        bool quitting;
    };
    // Each row has one reason not to mix. The file holds two sound tracks in all three, so the
    // "one track" row shows that the step goes by the summary's list and not by the file.
    const Case cases[] = {{"separate", true, 2, false}, {"one track", false, 1, false}, {"quitting", false, 2, true}};
    for (const Case& c : cases) {
        const auto summary = recorded("outcome-440-880.mov", {{440, 1, 0.4}, {880, 2, 0.4}}, c.listed);
        // Assigned on each pass, because the recorder is shared by the rows and would otherwise
        // keep an earlier value.
        recorder.quitRequested = c.quitting;
        const auto outcome = mix(summary, c.separate);
        EXPECT_EQ(outcome.movie, summary.url) << c.name;
        EXPECT_FALSE(outcome.note) << c.name;
        EXPECT_EQ(streamsOfType(probe(summary.url), "audio").size(), 2) << c.name;
        EXPECT_TRUE(mixLeftovers().isEmpty()) << c.name;
        // QFile::copy does not overwrite, so the next row's copy to the same name would fail if
        // this one stayed.
        QFile::remove(summary.url);
    }
    EXPECT_TRUE(log.contains("Kestrune recording: quitting, so the two sound tracks are saved as recorded, not mixed"));
}

TEST_F(SoundStepTest, AFailedMixKeepsTheMovieLeavesNoMixFileAndSaysWhy)
{
    // Listed as two tracks but holding one: the pass refuses.
    const auto summary = recorded("outcome-440.mov", {{440, 1, 0.4}}, 2);
    const auto outcome = mix(summary);
    EXPECT_EQ(outcome.movie, summary.url);
    // The same wording that mixFailureReason() gives for nothingToMix, so the user's note and the
    // reason text agree.
    EXPECT_EQ(outcome.note, QString("the movie had only one sound track"));
    EXPECT_TRUE(QFileInfo::exists(summary.url));
    EXPECT_TRUE(mixLeftovers().isEmpty());
    EXPECT_TRUE(log.contains("Kestrune recording: the sound could not be mixed (nothingToMix), saving the two tracks"))
        << log.lines().join('\n').toStdString();
}

TEST_F(SoundStepTest, AQuitDuringTheMixStopsItAndSavesTheTwoTracksWithoutANote)
{
    const auto summary = recorded("outcome-440-880.mov", {{440, 1, 0.4}, {880, 2, 0.4}}, 2);
    ScreenRecorder::Parts parts;
    // The call runs as far as the started mix before it returns, so mixTask can be checked and
    // cancelled while the coroutine is still pending.
    auto task = recorder.mixTracksIfNeeded(summary, parts);
    ASSERT_TRUE(recorder.mixTask) << "the mix runs";
    // What the quit does to a running mix.
    recorder.quitRequested = true;
    recorder.mixTask->cancel();
    const auto outcome = QCoro::waitFor(std::move(task));
    EXPECT_EQ(outcome.movie, summary.url);
    EXPECT_FALSE(outcome.note);
    EXPECT_EQ(streamsOfType(probe(summary.url), "audio").size(), 2);
    EXPECT_TRUE(mixLeftovers().isEmpty());
    EXPECT_TRUE(log.contains(
        "Kestrune recording: quitting, so the mix was stopped (cancelled) and the two sound tracks are saved as recorded"))
        << log.lines().join('\n').toStdString();
}

TEST(ScreenRecorderQuitTest, NothingToWaitForWhileIdle)
{
    ScreenRecorder recorder;
    // False tells the caller that it can quit at once. The flag must stay unset too, since a set
    // flag makes the sound step skip mixing.
    EXPECT_FALSE(recorder.prepareForQuit());
    EXPECT_FALSE(recorder.quitRequested);
}

} // namespace
