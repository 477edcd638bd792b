// The system sound player through libcanberra, on an ALSA output of the test's own that plays into
// nothing (a machine running the tests has no sound card to hear it), and on a PulseAudio server of
// the test's own that stops answering.
#include "platform/sound/SoundPlayer.h"
#include "tests/app/recording/PrivateSoundServer.h"
#include "tests/support/Deadlines.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>
#include <future>

using KestrunePlatform::SoundPlayer;

namespace {

class CanberraSoundPlayerTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // ALSA reads the user's configuration once, on first use: point it at a null output first.
        home = new QTemporaryDir;
        QFile rc(home->filePath(QStringLiteral(".asoundrc")));
        ASSERT_TRUE(rc.open(QIODevice::WriteOnly));
        rc.write("pcm.!default { type null }\n");
        rc.close();
        qputenv("HOME", home->path().toUtf8());
    }
    static void TearDownTestSuite()
    {
        delete home;
        home = nullptr;
    }

    static QString shutter()
    {
        return qEnvironmentVariable("KESTRUNE_SOURCE_DIR") + QStringLiteral("/resources/Sounds/shutter.wav");
    }

    static inline QTemporaryDir* home = nullptr;
};

// What a play's start handler was told; none until it runs.
struct Told {
    std::atomic<int> calls = 0;
    std::atomic<int> status = 0;
    SoundPlayer::StartHandler handler()
    {
        return [this](int result) {
            status = result;
            ++calls;
        };
    }
};

bool waitFor(const std::atomic<int>& value, int expected, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (value.load() < expected && timer.elapsed() < timeoutMs) {
        QThread::msleep(10);
    }
    return value.load() >= expected;
}

} // namespace

TEST_F(CanberraSoundPlayerTest, TheShutterPlaysToTheEndAndSaysSo)
{
    ASSERT_TRUE(QFile::exists(shutter())) << shutter().toStdString();
    const auto player = SoundPlayer::standard();
    const auto sound = player->registerSound(shutter());
    ASSERT_TRUE(sound) << player->describe(sound.error()).toStdString();
    Told told;
    std::atomic<int> finished = 0;
    player->play(*sound, told.handler(), [&] { ++finished; });
    ASSERT_TRUE(waitFor(told.calls, 1, 5000)) << "the start was never told";
    ASSERT_EQ(told.status.load(), 0) << player->describe(told.status).toStdString();
    EXPECT_TRUE(waitFor(finished, 1, 5000)) << "the completion never came";
    // Played once, told and called back once.
    QThread::msleep(50);
    EXPECT_EQ(told.calls.load(), 1);
    EXPECT_EQ(finished.load(), 1);
}

TEST_F(CanberraSoundPlayerTest, ASoundThatCannotPlayIsRefusedWithAReasonAndNoCompletion)
{
    const auto player = SoundPlayer::standard();
    const auto missing = player->registerSound(home->filePath(QStringLiteral("no-such-sound.wav")));
    ASSERT_TRUE(missing) << "registering only names the file";
    Told told;
    std::atomic<int> finished = 0;
    player->play(*missing, told.handler(), [&] { ++finished; });
    ASSERT_TRUE(waitFor(told.calls, 1, 5000));
    EXPECT_NE(told.status.load(), 0);
    EXPECT_FALSE(player->describe(told.status).isEmpty());
    // An identifier never handed out is refused too.
    Told unknown;
    player->play(*missing + 1000, unknown.handler(), [&] { ++finished; });
    ASSERT_TRUE(waitFor(unknown.calls, 1, 5000));
    EXPECT_NE(unknown.status.load(), 0);
    QThread::msleep(50);
    EXPECT_EQ(finished.load(), 0);
}

namespace {

// A desktop whose sound goes through its sound server, with the server gone: ALSA's default device
// is the server's plugin, and the server's socket leads nowhere.
class CanberraWithoutSoundServerTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        home = new QTemporaryDir;
        QFile rc(home->filePath(QStringLiteral(".asoundrc")));
        ASSERT_TRUE(rc.open(QIODevice::WriteOnly));
        rc.write("pcm.!default { type pulse }\nctl.!default { type pulse }\n");
        rc.close();
        QFile client(home->filePath(QStringLiteral("client.conf")));
        ASSERT_TRUE(client.open(QIODevice::WriteOnly));
        client.write("autospawn = no\n");
        client.close();
        qputenv("HOME", home->path().toUtf8());
        qputenv("PULSE_CLIENTCONFIG", home->filePath(QStringLiteral("client.conf")).toUtf8());
        qputenv("PULSE_SERVER", ("unix:" + home->filePath(QStringLiteral("no-server"))).toUtf8());
    }
    static void TearDownTestSuite()
    {
        delete home;
        home = nullptr;
    }

    static inline QTemporaryDir* home = nullptr;
};

} // namespace

TEST_F(CanberraWithoutSoundServerTest, AShutterThatCannotPlaySaysNoSoundServerAnswered)
{
    const QString shutter = qEnvironmentVariable("KESTRUNE_SOURCE_DIR") + QStringLiteral("/resources/Sounds/shutter.wav");
    ASSERT_TRUE(QFile::exists(shutter)) << shutter.toStdString();
    const auto player = SoundPlayer::standard();
    const auto sound = player->registerSound(shutter);
    ASSERT_TRUE(sound) << player->describe(sound.error()).toStdString();
    Told told;
    std::atomic<int> finished = 0;
    player->play(*sound, told.handler(), [&] { ++finished; });
    ASSERT_TRUE(waitFor(told.calls, 1, 10000));
    EXPECT_EQ(told.status.load(), SoundPlayer::noSoundServer) << player->describe(told.status).toStdString();
    EXPECT_EQ(player->describe(told.status), QStringLiteral("no sound server answered"));

    // A file that is not there is named as such, server or none.
    const auto missing = player->registerSound(home->filePath(QStringLiteral("no-such-sound.wav")));
    ASSERT_TRUE(missing);
    Told missingTold;
    player->play(*missing, missingTold.handler(), [&] { ++finished; });
    ASSERT_TRUE(waitFor(missingTold.calls, 1, 10000));
    EXPECT_NE(missingTold.status.load(), 0);
    EXPECT_NE(missingTold.status.load(), SoundPlayer::noSoundServer);
    QThread::msleep(50);
    EXPECT_EQ(finished.load(), 0);
}

namespace {

// A sound server of the test's own that the test stops (SIGSTOP) as a wedged server would be:
// libcanberra waits on it without end.
class CanberraWithFrozenServerTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.ready()) << server.output().toStdString();
        qputenv("PULSE_SERVER", server.server().toUtf8());
        ASSERT_TRUE(QFile::exists(shutter)) << shutter.toStdString();
        // A player of its own: its connection to the server is made at its first sound.
        player = SoundPlayer::canberra();
        const auto registered = player->registerSound(shutter);
        ASSERT_TRUE(registered);
        sound = *registered;
    }
    void TearDown() override
    {
        server.thaw();
        if (player) {
            player->close();
        }
        qunsetenv("PULSE_SERVER");
    }

    // Plays the sound from another thread; whether play() returned within two seconds.
    bool playReturns(Told& told, std::atomic<int>& finished)
    {
        auto playing = std::async(std::launch::async, [&] { player->play(sound, told.handler(), [&] { ++finished; }); });
        const bool returned = playing.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
        if (!returned) {
            server.thaw(); // lets the stuck play end, so that the test can
        }
        return returned;
    }

    const QString shutter = qEnvironmentVariable("KESTRUNE_SOURCE_DIR") + QStringLiteral("/resources/Sounds/shutter.wav");
    KestruneTest::PrivateSoundServer server;
    std::shared_ptr<SoundPlayer> player;
    SoundPlayer::SoundID sound = 0;
};

} // namespace

TEST_F(CanberraWithFrozenServerTest, PlaysNeverWaitOnTheServerAndSoundsAreDroppedWhileItIsStuck)
{
    ASSERT_TRUE(server.freeze());
    Told first;
    std::atomic<int> finished = 0;
    ASSERT_TRUE(playReturns(first, finished)) << "the first sound waited on the frozen server";
    // Once the service has been stuck on that sound for a while, later sounds are dropped at once
    // and say why, rather than queue up behind it.
    QThread::msleep(1200);
    Told second;
    ASSERT_TRUE(playReturns(second, finished)) << "a later sound waited on the frozen server";
    ASSERT_EQ(second.calls.load(), 1) << "a sound behind a stuck one is dropped at once";
    EXPECT_EQ(second.status.load(), SoundPlayer::soundServiceBusy);
    EXPECT_FALSE(player->describe(second.status).isEmpty());
    EXPECT_EQ(first.calls.load(), 0) << "the server has said nothing yet";

    // The server comes back: the stuck sound ends as it would have, and sounds play again.
    ASSERT_TRUE(server.thaw());
    ASSERT_TRUE(waitFor(first.calls, 1, KestruneTest::deadline(10000)));
    EXPECT_EQ(first.status.load(), 0) << player->describe(first.status).toStdString();
    Told third;
    ASSERT_TRUE(playReturns(third, finished));
    ASSERT_TRUE(waitFor(third.calls, 1, KestruneTest::deadline(5000)));
    EXPECT_EQ(third.status.load(), 0) << player->describe(third.status).toStdString();
    EXPECT_TRUE(waitFor(finished, 2, KestruneTest::deadline(5000)));
    EXPECT_EQ(second.calls.load(), 1);
}

TEST_F(CanberraWithFrozenServerTest, ASoundThatWaitedBehindAStuckOneIsNotPlayedLate)
{
    ASSERT_TRUE(server.freeze());
    Told first;
    Told waiting;
    std::atomic<int> finished = 0;
    ASSERT_TRUE(playReturns(first, finished));
    QThread::msleep(300); // the first is with the server by now
    ASSERT_TRUE(playReturns(waiting, finished));
    EXPECT_EQ(waiting.calls.load(), 0) << "a sound right behind another one waits its turn";
    QThread::msleep(1200);
    ASSERT_TRUE(server.thaw());
    ASSERT_TRUE(waitFor(waiting.calls, 1, KestruneTest::deadline(10000)));
    EXPECT_EQ(waiting.status.load(), SoundPlayer::soundServiceBusy) << "by then it was too late to play it";
    ASSERT_TRUE(waitFor(finished, 1, KestruneTest::deadline(5000)));
    QThread::msleep(300);
    EXPECT_EQ(finished.load(), 1) << "only the first sound played";
}

TEST_F(CanberraWithFrozenServerTest, ClosingWithASoundStuckOnTheServerReturnsAndNothingIsCalledAfterwards)
{
    ASSERT_TRUE(server.freeze());
    Told told;
    std::atomic<int> finished = 0;
    ASSERT_TRUE(playReturns(told, finished));
    QThread::msleep(100);
    auto closing = std::async(std::launch::async, [this] { player->close(); });
    const bool closed = closing.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    server.thaw();
    ASSERT_TRUE(closed) << "closing waited on the frozen server";
    // The server answers now, and the sound thread left behind ends on its own, calling nobody.
    player.reset();
    QThread::msleep(1500);
    EXPECT_EQ(told.calls.load(), 0);
    EXPECT_EQ(finished.load(), 0);
    // A closed player drops what it is asked to play.
    auto again = SoundPlayer::canberra();
    again->close();
    Told after;
    again->play(again->registerSound(shutter).value_or(0), after.handler(), [&] { ++finished; });
    QThread::msleep(100);
    EXPECT_EQ(after.calls.load(), 0);
}
