// The welcome guide of the real kestrune, first launch to completion, across a quit.
#include "tests/support/KestruneProcess.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

namespace {

// Walks a real kestrune process through its welcome guide with synthetic Return presses, and
// checks each step twice: by the line the process logs and by the settings file it leaves on disk.
// The one test starts the same process object three times, so what a later launch does depends on
// what the earlier ones stored. After every press it waits for the matching log line before it
// reads the file or presses again.
class KestruneOnboardingTest : public testing::Test {
protected:
    // Read from disk on every call, so it follows what the running process has written so far. A
    // file that is missing or is not valid JSON gives an empty object, and marker() is then an
    // empty string.
    QJsonObject settings() const
    {
        QFile file(app.settingsPath());
        return file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()).object() : QJsonObject();
    }
    QString marker() const { return settings()[QStringLiteral("onboardingStepMarker")].toString(); }

    // Gives the guide's window the keyboard and presses Return there: its way forward.
    void pressReturnInGuide()
    {
        QProcess search;
        search.start(QStringLiteral("xdotool"), {"search", "--onlyvisible", "--name", "^Welcome$"});
        ASSERT_TRUE(search.waitForFinished(5000));
        // The search prints one window id per line; the first is taken, and value(0) turns an
        // empty result into an empty string for the assertion below.
        const QString window = QString::fromUtf8(search.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts).value(0);
        ASSERT_FALSE(window.isEmpty()) << "no guide window";
        QProcess::execute(QStringLiteral("xdotool"), {"windowactivate", "--sync", window});
        ASSERT_EQ(QProcess::execute(QStringLiteral("xdotool"), {"key", "--clearmodifiers", "Return"}), 0);
    }

    void quit()
    {
        // SIGTERM, then a wait for the exit, so that the next start reads settings no earlier
        // process is still writing.
        app.process().terminate();
        ASSERT_TRUE(app.process().waitForFinished(10000));
        app.drain(0);
    }

    KestruneTest::KestruneProcess app;
};

} // namespace

TEST_F(KestruneOnboardingTest, GuideWalksResumesAfterAQuitAndCompletes)
{
    app.setFirstLaunch(true);
    ASSERT_TRUE(app.start()) << app.logText();
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune onboarding: first launch, presenting the guide")))
        << app.logText();
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune onboarding: window opened at welcome"))) << app.logText();
    EXPECT_EQ(marker(), QStringLiteral("welcome"));

    // Three presses lead from welcome to hotkeys. Each name serves twice, as the end of the log
    // line and as the stored marker.
    for (const char* step : {"screenRecording", "accessibility", "hotkeys"}) {
        pressReturnInGuide();
        ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune onboarding: step ") + QString::fromUtf8(step)))
            << app.logText();
        EXPECT_EQ(marker(), QString::fromUtf8(step));
    }

    // SIGTERM at the hotkeys step: the guide was left, not ended.
    quit();
    EXPECT_TRUE(app.log().contains(
        QStringLiteral("Kestrune onboarding: window closed without user exit, resume marker preserved")))
        << app.logText();
    EXPECT_EQ(marker(), QStringLiteral("hotkeys"));
    EXPECT_FALSE(settings()[QStringLiteral("onboardingCompleted")].toBool());

    ASSERT_TRUE(app.start()) << app.logText();
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune onboarding: resuming at hotkeys"))) << app.logText();
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune onboarding: window opened at hotkeys"))) << app.logText();
    pressReturnInGuide();
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune onboarding: step done"))) << app.logText();
    // Reaching the done step does not yet close the guide: this second Return does, and the
    // completed flag and the marker's removal are checked after it.
    pressReturnInGuide();
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune onboarding: window closed, guide marked complete")))
        << app.logText();
    EXPECT_TRUE(app.log().contains(QStringLiteral("Kestrune onboarding: finished")));
    EXPECT_TRUE(settings()[QStringLiteral("onboardingCompleted")].toBool());
    EXPECT_FALSE(settings().contains(QStringLiteral("onboardingStepMarker")));

    quit();
    ASSERT_TRUE(app.start()) << app.logText();
    EXPECT_TRUE(app.waitForLine(QStringLiteral("Kestrune onboarding: completed earlier, not presented"))) << app.logText();
}
