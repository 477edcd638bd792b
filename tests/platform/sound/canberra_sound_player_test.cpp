// The system sound player through libcanberra, on an ALSA output of the test's own that plays into
// nothing (a machine running the tests has no sound card to hear it).
#include "platform/sound/SoundPlayer.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>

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
    std::atomic<int> finished = 0;
    const int status = player->play(*sound, [&] { ++finished; });
    ASSERT_EQ(status, 0) << player->describe(status).toStdString();
    EXPECT_TRUE(waitFor(finished, 1, 5000)) << "the completion never came";
    // Played once, called back once.
    QThread::msleep(50);
    EXPECT_EQ(finished.load(), 1);
}

TEST_F(CanberraSoundPlayerTest, ASoundThatCannotPlayIsRefusedWithAReasonAndNoCompletion)
{
    const auto player = SoundPlayer::standard();
    const auto missing = player->registerSound(home->filePath(QStringLiteral("no-such-sound.wav")));
    ASSERT_TRUE(missing) << "registering only names the file";
    std::atomic<int> finished = 0;
    const int status = player->play(*missing, [&] { ++finished; });
    EXPECT_NE(status, 0);
    EXPECT_FALSE(player->describe(status).isEmpty());
    // An identifier never handed out is refused too.
    EXPECT_NE(player->play(*missing + 1000, [&] { ++finished; }), 0);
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
    std::atomic<int> finished = 0;
    const int status = player->play(*sound, [&] { ++finished; });
    EXPECT_EQ(status, SoundPlayer::noSoundServer) << player->describe(status).toStdString();
    EXPECT_EQ(player->describe(status), QStringLiteral("no sound server answered"));

    // A file that is not there is named as such, server or none.
    const auto missing = player->registerSound(home->filePath(QStringLiteral("no-such-sound.wav")));
    ASSERT_TRUE(missing);
    const int missingStatus = player->play(*missing, [&] { ++finished; });
    EXPECT_NE(missingStatus, 0);
    EXPECT_NE(missingStatus, SoundPlayer::noSoundServer);
    QThread::msleep(50);
    EXPECT_EQ(finished.load(), 0);
}
