/*
 * Checks how a microphone becomes one track of a recording: whether it may be used, which sources
 * a plan asks for, which of them are dimmed, and how a running capture ends. The capture tests
 * need no sound hardware: ScriptedFeed keeps the callbacks that MicrophoneCapture passes to its
 * start, and the test calls them to play buffers or report a stop, so they are usable only after
 * start. Events come back through the callback given to create and are checked beside delivered(),
 * phase() and the feed's stop count.
 */
#include "app/recording/MicrophoneCapture.h"
#include "app/recording/RecordingAudioPlan.h"
#include "platform/media/PixelBuffer.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <cmath>

using Kestrune::MicrophoneAuthorization;
using Kestrune::MicrophoneCapture;
using Kestrune::MicrophoneDevice;
using Kestrune::MicrophoneDiscovery;
using Kestrune::MicrophoneFeed;
using Kestrune::MicrophoneRefusal;
using Kestrune::RecordingAudioPlan;
using Kestrune::RecordingAudioState;
using Kestrune::RecordingSourceState;
using KestruneKit::RecordingAudioSource;
using KestruneKit::VideoFileWriter;
using KestrunePlatform::AudioSampleBuffer;
using KestrunePlatform::MediaTime;

namespace {

// The result is either the device to open or the refusal to show, so one comparison covers both
// outcomes. A status other than authorized refuses even though the wanted device is connected.
TEST(MicrophoneAuthorizationTest, DecidesTheDeviceOrTheRefusalForEveryStatus)
{
    const MicrophoneDevice usb{"usb", "USB"};
    const MicrophoneDevice builtin{"builtin", "Built-in"};
    const MicrophoneDiscovery both{{usb, builtin}, builtin};
    // A computer can have inputs without a default one, and then only a matching id finds a
    // device.
    const MicrophoneDiscovery noDefault{{usb}, std::nullopt};
    const MicrophoneDiscovery nothing{};
    struct Row {
        std::optional<QString> id;
        MicrophoneAuthorization status;
        MicrophoneDiscovery devices;
        std::expected<MicrophoneDevice, MicrophoneRefusal> expected;
    };
    // std::unexpected converts to the row's expected type, so a refusal can stand where other rows
    // put a device.
    const auto refusal = [](const char* text) { return std::unexpected(MicrophoneRefusal{QString::fromUtf8(text)}); };
    // Once authorized, the wanted id is preferred and the default input is the fallback: "gone"
    // gives builtin with both, but is refused with noDefault although usb is connected. A row
    // without an id gets the default.
    const std::vector<Row> rows{
        {"usb", MicrophoneAuthorization::notDetermined, both, refusal("Kestrune has not been allowed to use the microphone yet")},
        {"usb", MicrophoneAuthorization::restricted, both, refusal("Kestrune is not allowed to use the microphone")},
        {"usb", MicrophoneAuthorization::denied, both, refusal("Kestrune is not allowed to use the microphone")},
        {"usb", MicrophoneAuthorization::authorized, both, usb},
        {"gone", MicrophoneAuthorization::authorized, both, builtin},
        {std::nullopt, MicrophoneAuthorization::authorized, both, builtin},
        {"usb", MicrophoneAuthorization::authorized, noDefault, usb},
        {"gone", MicrophoneAuthorization::authorized, noDefault, refusal("there is no microphone on this computer")},
        {std::nullopt, MicrophoneAuthorization::authorized, nothing, refusal("there is no microphone on this computer")},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(MicrophoneCapture::authorizationRefusal(row.id, row.status, row.devices), row.expected)
            << row.id.value_or("none").toStdString() << " status " << int(row.status);
    }
}

TEST(RecordingAudioPlanTest, SourcesFollowThePlanAndWhetherTheMicrophoneOpened)
{
    using enum RecordingAudioSource;
    struct Row {
        bool microphone, computer, ready;
        QList<RecordingAudioSource> expected;
    };
    // A microphone that did not open drops out without taking the computer's sound with it: a plan
    // for both gives {system} when ready is false. The lists are compared in order, so the
    // microphone has to come before the system.
    for (const Row& row : std::vector<Row>{{true, true, true, {microphone, system}},
                                           {true, true, false, {system}},
                                           {true, false, true, {microphone}},
                                           {false, true, true, {system}},
                                           {false, false, true, {}},
                                           {true, false, false, {}}}) {
        const RecordingAudioPlan plan{row.microphone, std::nullopt, row.computer, false};
        EXPECT_EQ(plan.sources(row.ready), row.expected) << row.microphone << row.computer << row.ready;
    }
    // Even an opened microphone adds nothing to a plan that asks for no source.
    EXPECT_TRUE(RecordingAudioPlan::silent().sources(true).isEmpty());
}

TEST(RecordingAudioStateTest, DimsUnavailableEndedAndSilentSourcesOnly)
{
    using enum RecordingAudioSource;
    struct Row {
        RecordingSourceState state;
        bool dimmed;
    };
    for (const Row& row : std::vector<Row>{{RecordingSourceState::unavailable("x"), true},
                                           {RecordingSourceState::ended("x"), true},
                                           {RecordingSourceState::silent(), true},
                                           {RecordingSourceState::off(), false},
                                           {RecordingSourceState::starting(), false},
                                           {RecordingSourceState::live(), false}}) {
        // Every state is tried in both positions. The other source is live or off, neither of
        // which dims, so the result comes from the state under test alone.
        const RecordingAudioState microphoneOnly{row.state, RecordingSourceState::live()};
        const RecordingAudioState computerOnly{RecordingSourceState::off(), row.state};
        EXPECT_EQ(microphoneOnly.dimmedSources(), row.dimmed ? std::set{microphone} : std::set<RecordingAudioSource>{})
            << int(row.state.kind);
        EXPECT_EQ(computerOnly.dimmedSources(), row.dimmed ? std::set{system} : std::set<RecordingAudioSource>{});
    }
    const RecordingAudioPlan both{true, std::nullopt, true, false};
    // A planned source begins as starting and an unplanned one as off, so nothing is dimmed before
    // a source has had the chance to open.
    EXPECT_EQ(RecordingAudioState::initial(both), (RecordingAudioState{RecordingSourceState::starting(), RecordingSourceState::starting()}));
    EXPECT_EQ(RecordingAudioState::initial(RecordingAudioPlan::silent()),
              (RecordingAudioState{RecordingSourceState::off(), RecordingSourceState::off()}));
}

// A feed the test drives: it may report a stop while starting, refuse, and counts its stops.
class ScriptedFeed final : public MicrophoneFeed {
public:
    // Independent of stopWhileStarting, so one start can report a stop and then fail as well.
    std::optional<QString> refuse;
    std::optional<QString> stopWhileStarting;
    int stops = 0;
    Deliver deliver;
    Stopped stopped;

    std::expected<void, MicrophoneRefusal> start(Deliver d, Stopped s) override
    {
        // The callbacks are stored before anything else because stopped is called from inside
        // start. They stay callable after a stop, which lets tests send late buffers and late
        // reports.
        deliver = std::move(d);
        stopped = std::move(s);
        if (stopWhileStarting) {
            stopped(*stopWhileStarting);
        }
        if (refuse) {
            return std::unexpected(MicrophoneRefusal{*refuse});
        }
        return {};
    }
    void stop() override { ++stops; }
};

// Joins a scripted feed to a real writer through one capture. SetUp appends no video frame, so the
// movie has a microphone track but has not begun when a test starts.
class MicrophoneCaptureTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_folder.isValid());
        auto made = VideoFileWriter::create(m_folder.filePath(QStringLiteral("mic.mov")), 16, 16, 60,
                                            KestruneKit::RecordingColorSpace::sRGB, {RecordingAudioSource::microphone});
        ASSERT_TRUE(made);
        m_writer = std::shared_ptr<VideoFileWriter>(std::move(*made));
        // The callback can run on a thread other than the test's, as it does when the stall limit
        // ends the microphone, hence the lock here and in events().
        m_capture = MicrophoneCapture::create(m_feed, m_writer, [this](const MicrophoneCapture::Event& event) {
            const std::lock_guard lock(m_eventsLock);
            m_events.push_back(event);
        });
    }

    std::vector<MicrophoneCapture::Event> events()
    {
        const std::lock_guard lock(m_eventsLock);
        return m_events;
    }

    // 0.1 s of a constant level in the microphone's format.
    AudioSampleBuffer buffer(float level)
    {
        AudioSampleBuffer b;
        b.format = KestrunePlatform::MicrophoneStream::format();
        b.frameCount = 4800;
        // Buffers follow one another without a gap because m_frames carries on across calls: the
        // first is dated 0, the second 4800/48000 = 0.1 s, the third 0.2 s.
        b.presentationTime = MediaTime::make(m_frames, 48000);
        m_frames += b.frameCount;
        // One channel of 4-byte floats, so 4800 frames take 19,200 bytes. The bytes can start
        // uninitialized because the loop writes every sample.
        QByteArray bytes(4800 * 4, Qt::Uninitialized);
        auto* samples = reinterpret_cast<float*>(bytes.data());
        for (int i = 0; i < 4800; ++i) {
            samples[i] = level;
        }
        b.buffers = {bytes};
        return b;
    }

    // Declared first and so destroyed last, after the writer whose movie lies inside it.
    QTemporaryDir m_folder;
    std::shared_ptr<ScriptedFeed> m_feed = std::make_shared<ScriptedFeed>();
    std::shared_ptr<VideoFileWriter> m_writer;
    std::shared_ptr<MicrophoneCapture> m_capture;
    std::mutex m_eventsLock;
    std::vector<MicrophoneCapture::Event> m_events;
    qint64 m_frames = 0;
};

TEST_F(MicrophoneCaptureTest, FiveSecondsBelowTheThresholdGoSilentOnceAndTheNextLoudBufferComesBack)
{
    ASSERT_TRUE(m_capture->start());
    m_feed->deliver(buffer(0.5f));
    // 49 buffers of 0.1 s make 4.9 s, one buffer short of the limit. The 50th reaches 5.0 s and
    // reports the silence; the 20 after it must not report it again.
    for (int i = 0; i < 49; ++i) {
        m_feed->deliver(buffer(0.0001f));
    }
    EXPECT_TRUE(events().empty()) << "4.9 s of quiet is not yet silence";
    m_feed->deliver(buffer(0.0001f));
    for (int i = 0; i < 20; ++i) {
        m_feed->deliver(buffer(0.0f));
    }
    // One loud buffer is enough to end the silence, and the second adds no event.
    m_feed->deliver(buffer(0.3f));
    m_feed->deliver(buffer(0.3f));
    EXPECT_EQ(events(), (std::vector{MicrophoneCapture::Event::silence(true), MicrophoneCapture::Event::silence(false)}));
    // Quiet buffers count as delivered too: 1 + 49 + 1 + 20 + 2 = 73.
    EXPECT_EQ(m_capture->delivered(), 73);
    m_capture->stop();
}

TEST_F(MicrophoneCaptureTest, AStopReportedWhileStartingRefusesWithTheFeedsReasonUnlessTheFeedThrew)
{
    // The feed's own start succeeds here, so the capture is left with a running feed that it has
    // to stop before it returns the refusal. That is the one stop counted below.
    m_feed->stopWhileStarting = QStringLiteral("the microphone stopped");
    EXPECT_EQ(m_capture->start(), std::unexpected(MicrophoneRefusal{"the microphone stopped"}));
    EXPECT_EQ(m_capture->phase(), MicrophoneCapture::Phase{MicrophoneCapture::Settled::stopped});
    EXPECT_EQ(m_feed->stops, 1);

    auto feed = std::make_shared<ScriptedFeed>();
    // This feed reports a stop and then fails its start as well; the reason returned by start wins
    // over the reported one.
    feed->stopWhileStarting = QStringLiteral("the microphone stopped");
    feed->refuse = QStringLiteral("the microphone would not start");
    auto capture = MicrophoneCapture::create(feed, m_writer, {});
    EXPECT_EQ(capture->start(), std::unexpected(MicrophoneRefusal{"the microphone would not start"}));
}

TEST_F(MicrophoneCaptureTest, OnlyTheFirstStopEndsTheLaneAndLaterBuffersAreNotCounted)
{
    ASSERT_TRUE(m_capture->start());
    m_feed->deliver(buffer(0.2f));
    // The end is final: this report fixes the reason and the phase, and the second report, the
    // buffer after it and the report after stop() change nothing. That leaves one event and a
    // delivered count of 1.
    m_feed->stopped(QStringLiteral("the microphone was disconnected"));
    m_feed->stopped(QStringLiteral("the microphone stopped"));
    m_feed->deliver(buffer(0.2f));
    ASSERT_EQ(events().size(), 1U);
    EXPECT_EQ(events()[0].kind, MicrophoneCapture::Event::Kind::ended);
    EXPECT_EQ(events()[0].reason, QStringLiteral("the microphone was disconnected"));
    EXPECT_EQ(m_capture->delivered(), 1);
    EXPECT_EQ(m_capture->phase(), MicrophoneCapture::Phase{MicrophoneCapture::Settled::ended});
    m_capture->stop();
    m_feed->stopped(QStringLiteral("after the stop"));
    EXPECT_EQ(events().size(), 1U);
}

// The lane keeps the format it started with; the sound server never changes it on its own, so a
// buffer in another format is not converted but ends the microphone. Its track stays as silence
// to the stop once the movie has begun, and is left out before.
TEST_F(MicrophoneCaptureTest, ABufferInAnotherSoundFormatEndsTheMicrophone)
{
    using Format = KestrunePlatform::AudioStreamDescription;
    // Same rate and channel count as the microphone's format, but 2 bytes per frame instead of 4,
    // so a difference in the sample type alone has to be noticed.
    const Format int16Mono{48000, Format::linearPCM, Format::flagIsSignedInteger | Format::flagIsPacked, 2, 1, 2, 1, 16};
    struct Case {
        const char* name;
        bool movieBegun;
        bool firstInOurFormat;
        Format other;
        bool trackKept;
    };
    const Case cases[] = {
        {"16-bit integers after float", true, true, int16Mono, true},
        {"44.1 kHz after 48 kHz", true, true, Format::interleavedFloat32(44100, 1), true},
        {"stereo as the very first buffer", true, false, Format::interleavedFloat32(48000, 2), true},
        {"another format before the movie began", false, true, int16Mono, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir folder;
        // Every case needs a writer of its own, because the loop body finishes or cancels it at
        // the end.
        auto writer = std::shared_ptr<VideoFileWriter>(*VideoFileWriter::create(
            folder.filePath(QStringLiteral("mic.mov")), 16, 16, 60, KestruneKit::RecordingColorSpace::sRGB,
            {RecordingAudioSource::microphone}));
        auto feed = std::make_shared<ScriptedFeed>();
        std::vector<MicrophoneCapture::Event> seen;
        auto capture = MicrophoneCapture::create(feed, writer, [&seen](const MicrophoneCapture::Event& e) { seen.push_back(e); });
        if (c.movieBegun) {
            // The first video frame begins the movie at 0 s, which decides whether the track is
            // kept when the microphone ends.
            ASSERT_TRUE(writer->appendVideo(KestrunePlatform::PixelBuffer::make(16, 16), MediaTime::make(0, 48000)));
        }
        ASSERT_TRUE(capture->start());
        qint64 delivered = 0;
        if (c.firstInOurFormat) {
            feed->deliver(buffer(0.3f));
            ++delivered;
            EXPECT_TRUE(seen.empty());
        }
        AudioSampleBuffer other = buffer(0.3f);
        // The time and frame count stay as buffer() set them. The bytes must fit the new frame
        // size: 4800 * 2 = 9,600 for 16-bit mono, 4800 * 8 = 38,400 for stereo floats.
        other.format = c.other;
        other.buffers = {QByteArray(qsizetype(other.frameCount * c.other.bytesPerFrame), '\0')};
        feed->deliver(other);
        // The buffer that ends the lane still counts as delivered, although it is not appended to
        // the track.
        ++delivered;
        EXPECT_EQ(seen, (std::vector{MicrophoneCapture::Event::end(QStringLiteral("the microphone changed its sound format"), c.trackKept)}));
        EXPECT_EQ(capture->phase(), MicrophoneCapture::Phase{MicrophoneCapture::Settled::ended});
        feed->deliver(buffer(0.3f)); // back in our format: too late, the lane is closed
        EXPECT_EQ(capture->delivered(), delivered);
        EXPECT_EQ(seen.size(), 1U);
        capture->stop();
        // One stop in total, whether the feed was stopped when the lane ended or by the call
        // above.
        EXPECT_EQ(feed->stops, 1);
        if (c.movieBegun) {
            // Buffer times run on across the cases, three buffers to each of the first two, so the
            // third case's foreign buffer is dated 0.6 s and still falls inside this 1 s movie.
            const auto outcome = writer->finish(MediaTime::make(1, 1));
            ASSERT_TRUE(outcome && outcome->movie);
            ASSERT_EQ(outcome->movie->audio.size(), 1);
            EXPECT_TRUE(outcome->movie->audio[0].endedEarly);
            EXPECT_EQ(outcome->movie->audio[0].buffersAppended, c.firstInOurFormat ? 1 : 0);
        } else {
            writer->cancel();
        }
    }
}

TEST_F(MicrophoneCaptureTest, StoppingTwiceOrBeforeStartingLeavesTheFeedAlone)
{
    m_capture->stop();
    EXPECT_EQ(m_feed->stops, 0);
    // A fresh capture on the same feed, whose stop count is still 0, so the 1 expected below
    // belongs to this capture's two stops.
    auto capture = MicrophoneCapture::create(m_feed, m_writer, {});
    ASSERT_TRUE(capture->start());
    capture->stop();
    capture->stop();
    EXPECT_EQ(m_feed->stops, 1);
}

TEST_F(MicrophoneCaptureTest, AFeedThatNeverDeliversEndsAtTheFirstTickPastTheStallLimit)
{
    // Shortens the stall limit to 0.3 s and checks it every 50 ms, so the end is due at a tick
    // shortly after 0.3 s.
    m_capture->setTimeout(0.3, std::chrono::milliseconds(50));
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(m_capture->start());
    // The event arrives from another thread while this one sleeps. The 5 s bound ends the loop if
    // it never comes, and the size check below then fails.
    while (events().empty() && std::chrono::steady_clock::now() - began < std::chrono::seconds(5)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const double after = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    ASSERT_EQ(events().size(), 1U);
    EXPECT_EQ(events()[0].reason, QStringLiteral("the microphone stopped sending sound"));
    // began was read before the start, so the measured time covers the whole limit and cannot fall
    // below it.
    EXPECT_GE(after, 0.3);
    EXPECT_LT(after, 2.0);
    m_capture->stop();
}

} // namespace
