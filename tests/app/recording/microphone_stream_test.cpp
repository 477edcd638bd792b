// The microphone read from a private PulseAudio server's sources, written into real movies.
#include "PrivateSoundServer.h"

#include "app/recording/MicrophoneCapture.h"
#include "platform/audio/MicrophoneStream.h"
#include "platform/media/MonotonicClock.h"
#include "tests/support/Deadlines.h"
#include "platform/media/PixelBuffer.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <cmath>
#include <future>
#include <thread>

using Kestrune::MicrophoneCapture;
using Kestrune::PulseMicrophoneFeed;
using KestruneKit::RecordingAudioSource;
using KestruneKit::VideoFileWriter;
using KestrunePlatform::MediaTime;
namespace MonotonicClock = KestrunePlatform::MonotonicClock;

namespace {

// Gives every test its own sound server with a 440 Hz generator as its default source, and a
// writer with a microphone track. Tests add the first video frame themselves, since its time is
// where the movie begins.
class MicrophoneStreamTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_server.ready()) << m_server.output().toStdString();
        ASSERT_TRUE(m_folder.isValid());
        // pactl prints the index of the module it loaded. It is kept because unload-module needs
        // it to take the source away later.
        m_sineModule = m_server.pactlOutput({"load-module", "module-sine-source", "source_name=kst_sine", "frequency=440", "rate=48000"});
        ASSERT_TRUE(m_sineModule);
        ASSERT_TRUE(m_server.pactl({"set-default-source", "kst_sine"}));
        auto made = VideoFileWriter::create(m_folder.filePath(QStringLiteral("mic.mov")), 16, 16, 60,
                                            KestruneKit::RecordingColorSpace::sRGB, {RecordingAudioSource::microphone});
        ASSERT_TRUE(made);
        m_writer = std::shared_ptr<VideoFileWriter>(std::move(*made));
    }

    std::shared_ptr<MicrophoneCapture> capture(const QString& source)
    {
        // The server's address is passed on explicitly, so the feed reads the private server and
        // not the one of the desktop session.
        auto feed = std::make_shared<PulseMicrophoneFeed>(source, m_server.server().toUtf8());
        return MicrophoneCapture::create(feed, m_writer, [this](const MicrophoneCapture::Event& event) {
            const std::lock_guard lock(m_eventsLock);
            m_events.push_back(event);
        });
    }

    // Returns a copy as soon as there is at least one event, or an empty list once the time is up,
    // so callers check the size before they read an element.
    std::vector<MicrophoneCapture::Event> waitForEvent(int seconds)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < until) {
            {
                // The lock is held only for the check and the copy and is released before the
                // sleep, so the callback can add its event in between.
                const std::lock_guard lock(m_eventsLock);
                if (!m_events.empty()) {
                    return m_events;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return {};
    }

    // Declared first and so destroyed last: the server outlives the writer and the captures that
    // the tests create.
    KestruneTest::PrivateSoundServer m_server;
    QTemporaryDir m_folder;
    std::optional<QString> m_sineModule;
    std::shared_ptr<VideoFileWriter> m_writer;
    std::mutex m_eventsLock;
    std::vector<MicrophoneCapture::Event> m_events;
};

// Describes the first audio stream of a movie as ffprobe sees it. If ffprobe fails or finds no
// audio the object is empty, and its values read as "" and 0, which fail the callers' checks.
QJsonObject audioStream(const QString& file)
{
    QProcess ffprobe;
    ffprobe.start(QStringLiteral("ffprobe"), {"-v", "error", "-print_format", "json", "-show_streams", file});
    ffprobe.waitForFinished(30000);
    for (const auto& stream : QJsonDocument::fromJson(ffprobe.readAllStandardOutput()).object().value("streams").toArray()) {
        if (stream.toObject().value("codec_type").toString() == "audio") {
            return stream.toObject();
        }
    }
    return {};
}

// The strongest frequency between 100 and 1,500 Hz, in steps of 5 Hz, over the last second of the
// track that has sound. A generator source hands out its sound ahead of time, which dates it earlier,
// so the track may end in silence.
double toneFrequency(const QString& file)
{
    QProcess ffmpeg;
    // Decodes the first audio track to raw 32-bit floats, mono at 48 kHz, so the output is 4 bytes
    // per sample and needs no header parsing.
    ffmpeg.start(QStringLiteral("ffmpeg"), {"-v", "error", "-i", file, "-map", "0:a:0", "-f", "f32le", "-ac", "1", "-ar", "48000", "-"});
    ffmpeg.waitForFinished(60000);
    const QByteArray raw = ffmpeg.readAllStandardOutput();
    const auto* samples = reinterpret_cast<const float*>(raw.constData());
    qsizetype count = raw.size() / 4;
    while (count > 0 && std::abs(samples[count - 1]) < 0.01F) {
        --count;
    }
    // At most 48,000 samples, which is one second. Every candidate frequency then completes whole
    // cycles in the window, so a 440 Hz tone peaks at the 440 step and hardly leaks into its
    // neighbours.
    const qsizetype from = std::max<qsizetype>(0, count - 48000);
    double best = 0;
    double bestPower = 0;
    for (double frequency = 100; frequency <= 1500; frequency += 5) {
        // Goertzel's recurrence for one frequency.
        const double coefficient = 2 * std::cos(2 * M_PI * frequency / 48000);
        double s1 = 0;
        double s2 = 0;
        for (qsizetype i = from; i < count; ++i) {
            const double s0 = samples[i] + coefficient * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        // The squared strength follows from the last two states alone, without the phase. With no
        // samples it stays 0, nothing beats bestPower, and the function returns 0.
        const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
        if (power > bestPower) {
            bestPower = power;
            best = frequency;
        }
    }
    return best;
}

TEST_F(MicrophoneStreamTest, ThreeSecondsOfASineSourceBecomeAMonoAACTrackAt440Hz)
{
    auto mic = capture(QStringLiteral("kst_sine"));
    // The first frame's time is the movie's zero, and it comes from the monotonic clock so that it
    // can be compared with the times of the microphone's buffers.
    const MediaTime begin = MonotonicClock::now();
    ASSERT_TRUE(m_writer->appendVideo(KestrunePlatform::PixelBuffer::make(16, 16), begin));
    ASSERT_TRUE(mic->start());
    // 200 ms longer than the 3 s movie, so that sound is still arriving when the session's end is
    // reached.
    std::this_thread::sleep_for(std::chrono::milliseconds(3200));
    mic->stop();
    EXPECT_GT(mic->delivered(), 0);
    auto outcome = m_writer->finish(begin + MediaTime::make(3, 1));
    ASSERT_TRUE(outcome && outcome->movie);

    const QJsonObject audio = audioStream(m_writer->url());
    EXPECT_EQ(audio.value("codec_name").toString(), QStringLiteral("aac"));
    EXPECT_EQ(audio.value("channels").toInt(), 1);
    EXPECT_EQ(audio.value("sample_rate").toString(), QStringLiteral("48000"));
    // The track runs from the microphone's first sample to the session's end. How long the
    // microphone took to start is the machine's business (tens of milliseconds under load), but
    // not half a second.
    const double start = audio.value("start_time").toString().toDouble();
    EXPECT_LT(start, 0.5);
    // A later start has to be matched by a shorter track: starting at 0.04 s, it should last about
    // 2.96 s. ffprobe prints both times as strings, hence the conversions.
    EXPECT_NEAR(start + audio.value("duration").toString().toDouble(), 3.0, 0.05) << "starts at " << start;
    // An exact comparison works because the search steps in whole numbers from 100, and 100 + 68 *
    // 5 is 440.
    EXPECT_EQ(toneFrequency(m_writer->url()), 440.0);
    EXPECT_TRUE(m_events.empty());
}

TEST_F(MicrophoneStreamTest, UnloadingTheSourceDisconnectsTheMicrophoneAndKeepsItsTrack)
{
    auto mic = capture(QStringLiteral("kst_sine"));
    ASSERT_TRUE(mic->start());
    // The movie must have begun before the source goes away, because the event expected below says
    // that the track is kept.
    ASSERT_TRUE(m_writer->appendVideo(KestrunePlatform::PixelBuffer::make(16, 16), MonotonicClock::now()));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(m_server.pactl({"unload-module", *m_sineModule}));
    const auto events = waitForEvent(5);
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0], MicrophoneCapture::Event::end(QStringLiteral("the microphone was disconnected"), true));
    mic->stop();
}

// A suspended source still exists, so no disconnection is reported. Only the missing sound gives
// it away, and the reason differs from that of an unloaded source.
TEST_F(MicrophoneStreamTest, ASuspendedSourceEndsTheMicrophoneAfterFiveSecondsWithoutSound)
{
    auto mic = capture(QStringLiteral("kst_sine"));
    ASSERT_TRUE(mic->start());
    ASSERT_TRUE(m_writer->appendVideo(KestrunePlatform::PixelBuffer::make(16, 16), MonotonicClock::now()));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Time from before the request: the source goes quiet while pactl is still waiting for its
    // answer, which a busy machine can delay by most of a second.
    const auto suspended = std::chrono::steady_clock::now();
    ASSERT_TRUE(m_server.pactl({"suspend-source", "kst_sine", "1"}));
    const auto events = waitForEvent(10);
    const double after = std::chrono::duration<double>(std::chrono::steady_clock::now() - suspended).count();
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].reason, QStringLiteral("the microphone stopped sending sound"));
    // The band around five seconds leaves room for when the last sound arrived, for the ticks that
    // check the limit and for the polling in waitForEvent.
    EXPECT_GE(after, 4.5);
    EXPECT_LT(after, 7.0);
    mic->stop();
}

TEST_F(MicrophoneStreamTest, AMissingSourceIsRefusedAtTheStart)
{
    // The server is running and answers, so the refusal is about the source's name and comes from
    // start itself, not from a later event.
    auto mic = capture(QStringLiteral("kst_absent"));
    EXPECT_EQ(mic->start(), std::unexpected(Kestrune::MicrophoneRefusal{"the microphone is no longer connected"}));
}

// A server that does not answer (stopped) at each stage: the start fails within its bound, and a
// running microphone stops at once.
TEST_F(MicrophoneStreamTest, AFrozenServerNeitherHoldsTheStartNorTheStop)
{
    // Adds a grace period for slow machines to the limit and tells whether the work ended in time.
    // It does not stop the work, so the caller still has to wait for it.
    const auto within = [](std::future<void>& work, std::chrono::milliseconds limit) {
        return work.wait_for(limit + std::chrono::milliseconds(KestruneTest::deadline(2000))) == std::future_status::ready;
    };
    {
        ASSERT_TRUE(m_server.freeze());
        // Runs on its own thread so that a start that hangs can be noticed and released from here.
        auto opening = std::async(std::launch::async, [this] {
            const auto started = KestrunePlatform::MicrophoneStream::start(
                QStringLiteral("kst_sine"), [](KestrunePlatform::AudioSampleBuffer) {}, {}, m_server.server().toUtf8());
            ASSERT_FALSE(started);
            EXPECT_EQ(started.error(), QStringLiteral("the microphone could not be opened: the sound server did not answer"));
        });
        const bool answered = within(opening, KestrunePlatform::MicrophoneStream::startLimit);
        m_server.thaw(); // lets a start stuck on the server end, so that the test can
        EXPECT_TRUE(answered) << "the start waited on the frozen server";
        opening.wait();
    }
    {
        // The server answers again, so this start succeeds; it is frozen only once the microphone
        // is running.
        auto started = KestrunePlatform::MicrophoneStream::start(
            QStringLiteral("kst_sine"), [](KestrunePlatform::AudioSampleBuffer) {}, {}, m_server.server().toUtf8());
        ASSERT_TRUE(started) << started.error().toStdString();
        ASSERT_TRUE(m_server.freeze());
        auto stopping = std::async(std::launch::async, [&started] { (*started)->stop(); });
        // With a limit of 0 the stop gets the grace period and nothing more.
        const bool stopped = within(stopping, std::chrono::milliseconds(0));
        // Thawed before the result is checked, because both wait() and the destructor of a
        // std::async future block until the stop has returned.
        m_server.thaw();
        EXPECT_TRUE(stopped) << "the stop waited on the frozen server";
        stopping.wait();
    }
}

} // namespace
