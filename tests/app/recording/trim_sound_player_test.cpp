// The trim window's sound: a movie's tone played as a stream on a PulseAudio server of the test's
// own, and silence, said once, where no server answers.
#include "app/recording/TrimSoundPlayer.h"
#include "tests/app/recording/PrivateSoundServer.h"
#include "tests/kit/media/MovieFixtures.h"
#include "tests/support/Deadlines.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

using Kestrune::TrimSoundPlayer;

namespace {

// Sets PULSE_SERVER while alive.
class SoundServerVariable {
public:
    // Both members are read before the body overwrites the variable. m_had is needed because
    // qgetenv gives an empty array both for an unset variable and for an empty one, and the two
    // are restored differently.
    explicit SoundServerVariable(const QString& server) : m_old(qgetenv("PULSE_SERVER")), m_had(qEnvironmentVariableIsSet("PULSE_SERVER"))
    {
        qputenv("PULSE_SERVER", server.toUtf8());
    }
    ~SoundServerVariable()
    {
        if (m_had) {
            qputenv("PULSE_SERVER", m_old);
        } else {
            qunsetenv("PULSE_SERVER");
        }
    }

private:
    QByteArray m_old;
    bool m_had;
};

QString toneMovie()
{
    return KestruneKit::MovieFixtures::cachedMovie(QStringLiteral("trim-sound-2s-440.mov"),
                                                    {.seconds = 2, .framesPerSecond = 30, .tones = {{440, 2, 0.5}}});
}

// The streams playing on the server now.
int playingStreams(const KestruneTest::PrivateSoundServer& server)
{
    const auto listed = server.pactlOutput({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sink-inputs")});
    // The short listing has one line per stream, so the lines are counted. A failed listing gives
    // -1, which matches neither the wait for one stream nor the wait for none, so a pactl error
    // can't pass as silence.
    return listed ? int(listed->split(QLatin1Char('\n'), Qt::SkipEmptyParts).size()) : -1;
}

bool waitUntil(const std::function<bool()>& condition, int milliseconds)
{
    // Blocks this thread between checks and handles no Qt events, so what it waits for must happen
    // on the server or on another thread.
    QElapsedTimer timer;
    timer.start();
    while (!condition() && timer.elapsed() < milliseconds) {
        QThread::msleep(20);
    }
    return condition();
}

TEST(TrimSoundPlayer, playsTheMoviesSoundAsOneStreamOnTheServerUntilStopped)
{
    KestruneTest::PrivateSoundServer server;
    ASSERT_TRUE(server.ready()) << server.output().toStdString();
    // Set before the player exists and, being declared earlier, restored only after the player is
    // destroyed.
    const SoundServerVariable variable(server.server());
    const QString movie = toneMovie();

    TrimSoundPlayer player(movie);
    // Atomic because the callback may come from a thread other than the test's.
    std::atomic<bool> silent = false;
    player.onSilent = [&silent](const QString&) { silent = true; };
    // The range lasts 1.6 s, so the stop after about 0.7 s of playing arrives with roughly 0.9 s
    // still to come.
    player.play(0.2, 1.8);
    EXPECT_TRUE(waitUntil([&] { return playingStreams(server) == 1; }, 5000)) << "one playback stream";
    QThread::msleep(700);
    player.stop();
    EXPECT_TRUE(waitUntil([&] { return playingStreams(server) == 0; }, 5000)) << "the stream ends with the stop";
    EXPECT_FALSE(silent);
}

// A stop while the server is frozen (SIGSTOP) at each point of a play: at once, since the trim
// window calls it on the main thread.
TEST(TrimSoundPlayer, aStopWhileTheServerIsFrozenReturnsAtOnce)
{
    // The two cases differ in the order of play and freeze. The first waits until the server lists
    // the stream, so the stop meets a running one; the second freezes first, so the play can't
    // finish connecting.
    enum class FrozenWhile { playing, connecting };
    for (const FrozenWhile when : {FrozenWhile::playing, FrozenWhile::connecting}) {
        SCOPED_TRACE(when == FrozenWhile::playing ? "frozen while playing" : "frozen before the play connects");
        KestruneTest::PrivateSoundServer server;
        ASSERT_TRUE(server.ready()) << server.output().toStdString();
        const SoundServerVariable variable(server.server());
        TrimSoundPlayer player(toneMovie());
        if (when == FrozenWhile::playing) {
            player.play(0, 2);
            ASSERT_TRUE(waitUntil([&] { return playingStreams(server) == 1; }, 5000)) << "one playback stream";
            ASSERT_TRUE(server.freeze());
        } else {
            ASSERT_TRUE(server.freeze());
            player.play(0, 2);
        }
        // Called from another thread so that a stop that hangs becomes a failed expectation after
        // the limit and not a hung test.
        auto stopping = std::async(std::launch::async, [&player] { player.stop(); });
        const bool stopped = stopping.wait_for(std::chrono::milliseconds(KestruneTest::deadline(1000))) == std::future_status::ready;
        server.thaw(); // lets a stop stuck on the server end, so that the test can
        // An EXPECT and not an ASSERT, so that the second case still runs when the first one
        // fails.
        EXPECT_TRUE(stopped) << "the stop waited on the frozen server";
        stopping.wait();
    }
}

TEST(TrimSoundPlayer, withoutASoundServerItPlaysNothingAndSaysWhy)
{
    QTemporaryDir folder;
    // The path lies in a new, empty folder, so there is no socket to connect to.
    const SoundServerVariable variable(QStringLiteral("unix:") + folder.filePath(QStringLiteral("none")));
    TrimSoundPlayer player(toneMovie());
    std::mutex mutex;
    QString reason;
    player.onSilent = [&](const QString& why) {
        // The reason may be written from another thread while the wait below reads it, so both
        // sides take the mutex.
        const std::lock_guard lock(mutex);
        reason = why;
    };
    player.play(0, 1);
    EXPECT_TRUE(waitUntil([&] {
        const std::lock_guard lock(mutex);
        return !reason.isEmpty();
    }, 5000));
    // Stopped before the lock is taken, since onSilent needs the same mutex.
    player.stop();
    const std::lock_guard lock(mutex);
    // Only the beginning is compared, which leaves the rest of the message free to give details.
    EXPECT_TRUE(reason.startsWith(QStringLiteral("no sound server answered"))) << reason.toStdString();
}

} // namespace
