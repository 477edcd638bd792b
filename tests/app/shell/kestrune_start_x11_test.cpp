// Starts the real executable on the fixture's display and without one.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QProcess>

namespace {

QProcessEnvironment environment()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("QT_QPA_PLATFORM");
    env.insert("KESTRUNE_LOG_STDERR", "1");
    return env;
}

} // namespace

TEST(KestruneStartTest, LogsTheKitLineAndKeepsRunning)
{
    QProcess app;
    app.setProcessEnvironment(environment());
    app.start(QStringLiteral(KESTRUNE_EXECUTABLE), {});
    ASSERT_TRUE(app.waitForStarted(10000));
    QString err;
    QElapsedTimer timer;
    timer.start();
    while (!err.contains("Kestrune kit: optimized scan loops true") && timer.elapsed() < 20000) {
        app.waitForReadyRead(200);
        err += QString::fromUtf8(app.readAllStandardError());
    }
    EXPECT_TRUE(err.contains("Kestrune kit: optimized scan loops true\n")) << err.toStdString();
    EXPECT_EQ(app.state(), QProcess::Running);
    app.terminate();
    app.waitForFinished(10000);
}

TEST(KestruneStartTest, WithoutADisplayExitsWithOneSentence)
{
    QProcess app;
    QProcessEnvironment env = environment();
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    app.setProcessEnvironment(env);
    app.start(QStringLiteral(KESTRUNE_EXECUTABLE), {});
    ASSERT_TRUE(app.waitForFinished(20000));
    EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app.exitCode(), 1);
    const QString err = QString::fromUtf8(app.readAllStandardError()).trimmed();
    EXPECT_EQ(err, QStringLiteral("Kestrune needs an X11 session, and no X display was found (DISPLAY is not set)."));
}
