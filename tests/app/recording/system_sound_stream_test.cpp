// The computer's sound read from a private PulseAudio server's output monitor: when each buffer
// says it was heard, and stops and starts that never wait on a server that does not answer.
#include "ClickPlayer.h"
#include "PrivateSoundServer.h"

#include "platform/audio/SystemSoundStream.h"
#include "platform/media/MonotonicClock.h"
#include "tests/support/Deadlines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

using KestrunePlatform::AudioSampleBuffer;
using KestruneTest::ClickPlayer;
using KestrunePlatform::MediaTime;
using KestrunePlatform::SystemSoundStream;
namespace MonotonicClock = KestrunePlatform::MonotonicClock;

namespace {

// Every buffer the stream hands out.
class Heard {
public:
    // The stream's callback lands here while the test polls count() and clicks(), so each of them
    // takes the mutex.
    void add(AudioSampleBuffer buffer)
    {
        const std::lock_guard lock(m_mutex);
        m_buffers.push_back(std::move(buffer));
    }
    std::size_t count() const
    {
        const std::lock_guard lock(m_mutex);
        return m_buffers.size();
    }
    // The instants at which clicks start, by the buffers' stamps.
    std::vector<double> clicks() const
    {
        // The buffers are joined into one run of samples before the search, so that a click cut by
        // a buffer boundary is found once and not missed or counted twice. The lock is held
        // throughout, which keeps the list the same for the search and for the stamping below.
        const std::lock_guard lock(m_mutex);
        std::vector<float> samples;
        for (const AudioSampleBuffer& buffer : m_buffers) {
            // The first data block holds interleaved stereo floats, so a buffer of 480 frames adds
            // 960 samples.
            const auto* first = reinterpret_cast<const float*>(buffer.buffers.at(0).constData());
            samples.insert(samples.end(), first, first + buffer.frameCount * 2);
        }
        std::vector<double> found = ClickPlayer::onsets(samples.data(), qint64(samples.size() / 2), 2);
        // Each onset by the stamp of the buffer it falls in.
        for (double& at : found) {
            // An onset is given in seconds from the start of the joined samples. As a frame number
            // it is walked through the buffers: with buffers of 480 frames, frame 1000 passes two
            // of them (1000 - 480 - 480 = 40) and becomes the third buffer's stamp plus 40 frames.
            // A gap between stamps therefore shows in the result, which a plain sample count would
            // hide.
            qint64 frame = std::llround(at * ClickPlayer::rate);
            for (const AudioSampleBuffer& buffer : m_buffers) {
                if (frame < buffer.frameCount) {
                    at = buffer.presentationTime.seconds() + double(frame) / ClickPlayer::rate;
                    break;
                }
                frame -= buffer.frameCount;
            }
        }
        return found;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<AudioSampleBuffer> m_buffers;
};

// The callback keeps a reference to heard, so heard must outlive the stream; the tests declare it
// first. A failed start is recorded with its reason and gives null, which the callers must assert
// on.
std::unique_ptr<SystemSoundStream> startStream(const KestruneTest::PrivateSoundServer& server, Heard& heard)
{
    auto started = SystemSoundStream::start([&heard](AudioSampleBuffer buffer) { heard.add(std::move(buffer)); }, {},
                                            server.server().toUtf8());
    if (!started) {
        ADD_FAILURE() << started.error().toStdString();
        return nullptr;
    }
    return std::move(*started);
}

bool waitUntil(const std::function<bool()>& condition, int milliseconds)
{
    // Sleeps between checks without running an event loop, so the condition must come true through
    // other threads. It is checked once more at the end, so a change during the last sleep still
    // counts.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(KestruneTest::deadline(milliseconds));
    while (!condition() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

TEST(SystemSoundStream, EachBufferIsStampedWithTheInstantItsSoundWasHeard)
{
    KestruneTest::PrivateSoundServer server;
    ASSERT_TRUE(server.ready()) << server.output().toStdString();
    Heard heard;
    auto stream = startStream(server, heard);
    ASSERT_TRUE(stream);
    ClickPlayer player(server.server());
    ASSERT_TRUE(player.ready());
    std::vector<double> instants;
    const double first = MonotonicClock::now().seconds() + 1.0; // the output's latency settles first
    for (int i = 0; i < 6; ++i) {
        instants.push_back(first + 0.4 * i);
    }
    // The offsets are measured from the instants the player returns, not from those asked for, so
    // lateness in the playing is not blamed on the stream.
    const std::vector<double> played = player.playAt(instants);
    ASSERT_EQ(played.size(), instants.size());
    ASSERT_TRUE(waitUntil([&] { return heard.clicks().size() >= played.size(); }, 3000))
        << heard.clicks().size() << " clicks in " << heard.count() << " buffers";
    (void)stream->stop();

    // Read again after the stop, because the wait above ends as soon as there are enough clicks;
    // the equal sizes then rule out extra ones.
    const std::vector<double> stamped = heard.clicks();
    ASSERT_EQ(stamped.size(), played.size());
    std::vector<double> offsets;
    for (std::size_t i = 0; i < played.size(); ++i) {
        offsets.push_back(stamped[i] - played[i]);
        EXPECT_LT(std::fabs(offsets.back()), 0.06) << "click " << i << " stamped " << offsets.back() << " s from when it was heard";
    }
    // The median has a tighter bound than the single clicks. One click off by 0.05 s passes, but
    // all six off by 0.05 s fail here, since that is a constant error in the stamps and not
    // jitter.
    EXPECT_LT(std::fabs(ClickPlayer::median(offsets)), 0.04) << "median offset";
}

TEST(SystemSoundStream, AStopWhileTheServerIsFrozenEndsWithinItsBoundAndSaysSo)
{
    KestruneTest::PrivateSoundServer server;
    ASSERT_TRUE(server.ready()) << server.output().toStdString();
    ASSERT_TRUE(server.pactl({"load-module", "module-sine", "sink=kestrune_test_null", "frequency=440"}));
    Heard heard;
    auto stream = startStream(server, heard);
    ASSERT_TRUE(stream);
    // Makes sure that sound is flowing before the freeze, so the stop meets a live stream and not
    // one still starting.
    ASSERT_TRUE(waitUntil([&] { return heard.count() > 10; }, 5000));
    ASSERT_TRUE(server.freeze());
    // Runs on its own thread so that the wait can time out. The server must be thawed before the
    // assertion: a future from std::async blocks in its destructor until its task ends, so
    // returning early with the server frozen could hang the test.
    auto stopping = std::async(std::launch::async, [&stream] { return stream->stop(); });
    const bool ended = stopping.wait_for(SystemSoundStream::stopLimit + std::chrono::milliseconds(KestruneTest::deadline(2000)))
        == std::future_status::ready;
    server.thaw(); // lets a stop stuck on the server end, so that the test can
    ASSERT_TRUE(ended) << "the stop waited on the frozen server";
    const SystemSoundStream::Stopped stopped = stopping.get();
    EXPECT_FALSE(stopped.serverAnswered);
    // Counted once the stop has returned. Destroying the stream must not flush anything more into
    // heard.
    const std::size_t delivered = heard.count();
    stream.reset();
    EXPECT_EQ(heard.count(), delivered) << "nothing is delivered after the stop";
}

TEST(SystemSoundStream, AStartOnAFrozenServerFailsWithinItsBound)
{
    KestruneTest::PrivateSoundServer server;
    ASSERT_TRUE(server.ready()) << server.output().toStdString();
    ASSERT_TRUE(server.freeze());
    // The same pattern as for the stop: wait with a limit, thaw, and only then assert, so that a
    // start stuck on the server can end.
    auto starting = std::async(std::launch::async, [&server] {
        return SystemSoundStream::start([](AudioSampleBuffer) {}, {}, server.server().toUtf8());
    });
    const bool answered = starting.wait_for(SystemSoundStream::startLimit + std::chrono::milliseconds(KestruneTest::deadline(2000)))
        == std::future_status::ready;
    server.thaw();
    ASSERT_TRUE(answered) << "the start waited on the frozen server";
    const auto started = starting.get();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), QStringLiteral("the computer's audio could not be recorded (the sound server did not answer)"));
}

} // namespace
