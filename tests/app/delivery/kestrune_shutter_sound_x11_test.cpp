// The real kestrune with its sound from a PulseAudio server of the test's own, which stops
// answering (SIGSTOP) after one normal capture: the captures that follow land as fast as ever,
// the interface keeps answering, and once the server is back a SIGTERM ends kestrune cleanly.
#include "tests/app/recording/PrivateSoundServer.h"
#include "tests/support/KestruneProcess.h"
#include "tests/support/TestWindow.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>

using KestruneTest::xdotool;

namespace {

class KestruneShutterSoundTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.ready()) << server.output().toStdString();
        app.setEnvironment(QStringLiteral("PULSE_SERVER"), server.server());
        xdotool({"mousemove", "960", "540"});
        ASSERT_TRUE(app.start()) << app.logText();
    }

    // An area capture by its chord and a drag; how long after the drag it landed (-1: it did not
    // within ten seconds). The overlay's covers must come up within two seconds of the chord.
    qint64 areaCapture(int number)
    {
        if (!xdotool({"key", "ctrl+shift+2"})
            || !app.waitForLine(QStringLiteral("Kestrune overlay: cover "), number, 2000)) {
            ADD_FAILURE() << "capture " << number << ": the overlay did not come up";
            return -1;
        }
        // The key cover asks for the keyboard until the server grants it.
        app.drain(600);
        // Each capture a little to the right of the one before, through a point on the way.
        const auto x = [number](int at) { return QString::number(at + 40 * number); };
        if (!xdotool({"mousemove", x(100), "100", "mousedown", "1", "mousemove", x(200), "175", "mousemove", x(300), "250",
                      "mouseup", "1"})) {
            return -1;
        }
        QElapsedTimer sinceDrag;
        sinceDrag.start();
        if (!app.waitForLine(QStringLiteral("Kestrune capture: delivery complete"), number, 10000)) {
            return -1;
        }
        return sinceDrag.elapsed();
    }

    KestruneTest::PrivateSoundServer server;
    KestruneTest::KestruneProcess app;
};

} // namespace

TEST_F(KestruneShutterSoundTest, CapturesLandAtOnceWhileTheSoundServerIsFrozenAndQuittingAfterwardsIsClean)
{
    ASSERT_GE(areaCapture(1), 0) << app.logText();
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune capture: shutter sound completed"))) << app.logText();

    ASSERT_TRUE(server.freeze());
    for (int capture = 2; capture <= 4; ++capture) {
        const qint64 landed = areaCapture(capture);
        ASSERT_GE(landed, 0) << "capture " << capture << " did not land\n" << app.logText();
        EXPECT_LT(landed, 2000) << "capture " << capture << " landed " << landed << " ms after its drag";
    }
    EXPECT_EQ(app.desktopFiles().size(), 4);
    // The interface answers a chord while the sound of the first frozen capture is still stuck.
    ASSERT_TRUE(xdotool({"key", "ctrl+shift+2"}));
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune overlay: cover "), 5, 2000)) << app.logText();
    ASSERT_TRUE(xdotool({"key", "Escape"}));
    EXPECT_TRUE(app.waitForLine(QStringLiteral("Kestrune capture: shutter sound skipped"))) << app.logText();

    // The server answers again; the stuck sound ends as it would have, and SIGTERM quits cleanly.
    ASSERT_TRUE(server.thaw());
    EXPECT_TRUE(app.waitForLine(QStringLiteral("Kestrune capture: shutter sound played"), 2)) << app.logText();
    app.process().terminate();
    ASSERT_TRUE(app.process().waitForFinished(KestruneTest::deadline(10000))) << app.logText();
    app.drain(0);
    EXPECT_EQ(app.process().exitStatus(), QProcess::NormalExit) << app.logText();
    EXPECT_EQ(app.process().exitCode(), 0) << app.logText();
}
