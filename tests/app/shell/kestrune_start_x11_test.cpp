// Starts the real executable on the fixture's display and without one.
#include "tests/support/BareDisplay.h"
#include "tests/support/KestruneProcess.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>

#include <tuple>

#include <sys/file.h>

namespace {

// Starts the built executable as a child process and judges it from outside, by its exit code, its
// two output streams, its log and the files it leaves or removes. Tests that compare streams
// exactly run a plain QProcess on the environment made here; those that wait for log lines or
// plant files use KestruneProcess. Processes that are to meet on one display share one
// environment: the later ones copy it from the KestruneProcess already started. Whatever a start
// is to find, such as a held lock or old files, has to be in place before start() is called.
QProcessEnvironment environment()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // An inherited value would pick Qt's platform plugin, and the child might then never touch the
    // X display.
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
    // Output arrives in pieces that may split the line, so they are gathered and the whole is
    // searched after each read. A quiet 200 ms only leads to another look, until 20 s have passed.
    while (!err.contains("Kestrune kit: optimized scan loops true") && timer.elapsed() < 20000) {
        app.waitForReadyRead(200);
        err += QString::fromUtf8(app.readAllStandardError());
    }
    EXPECT_TRUE(err.contains("Kestrune kit: optimized scan loops true\n")) << err.toStdString();
    EXPECT_EQ(app.state(), QProcess::Running);
    // terminate() only sends SIGTERM; the wait lets the child end by itself before QProcess's
    // destructor would kill it.
    app.terminate();
    app.waitForFinished(10000);
}

TEST(KestruneStartTest, WithoutADisplayExitsWithOneSentence)
{
    QProcess app;
    QProcessEnvironment env = environment();
    // Both variables go, so that a Wayland session around the test cannot stand in for the missing
    // X display.
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    app.setProcessEnvironment(env);
    app.start(QStringLiteral(KESTRUNE_EXECUTABLE), {});
    ASSERT_TRUE(app.waitForFinished(20000));
    // Checked before the exit code, which means nothing after a crash.
    EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app.exitCode(), 1);
    const QString err = QString::fromUtf8(app.readAllStandardError()).trimmed();
    // Compared whole: a log line beside the sentence would fail this, even with
    // KESTRUNE_LOG_STDERR set.
    EXPECT_EQ(err, QStringLiteral("Kestrune needs an X11 session, and no X display was found (DISPLAY is not set)."));
}

TEST(KestruneStartTest, ASecondInstanceOnOneDisplaySaysSoAndLeavesTheFirstAlone)
{
    KestruneTest::KestruneProcess first;
    ASSERT_TRUE(first.start()) << first.logText();

    QProcess second;
    // The first instance's own environment, so that both starts see the same display and the same
    // runtime folder.
    second.setProcessEnvironment(first.process().processEnvironment());
    second.start(QStringLiteral(KESTRUNE_EXECUTABLE), {});
    ASSERT_TRUE(second.waitForFinished(20000)) << "the second start kept running";
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_EQ(QString::fromUtf8(second.readAllStandardError()).trimmed(),
              QStringLiteral("Kestrune is already running on this display."));
    EXPECT_EQ(first.process().state(), QProcess::Running);

    // The lock goes with its process, however it ends: a killed instance leaves none behind.
    first.process().kill();
    // kill() returns before the process is gone. Without this wait the third start could still
    // meet the lock and end as the second did.
    ASSERT_TRUE(first.process().waitForFinished(10000));
    QProcess third;
    third.setProcessEnvironment(first.process().processEnvironment());
    third.start(QStringLiteral(KESTRUNE_EXECUTABLE), {});
    ASSERT_TRUE(third.waitForStarted(10000));
    // Running out the 3 s is the success here: a refused start exits by itself, as the second one
    // did.
    EXPECT_FALSE(third.waitForFinished(3000)) << QString::fromUtf8(third.readAllStandardError()).toStdString();
    EXPECT_EQ(third.state(), QProcess::Running);
    third.terminate();
    third.waitForFinished(10000);
}

// --help and --version answer on standard output and end the process, as command-line programs
// do: with or without a display, and with an instance running, which they leave alone.
TEST(KestruneStartTest, HelpAndVersionAnswerAndExitWhateverRuns)
{
    // Declared outside the loop and started only in its last round, so the first two situations
    // have no instance from this test and the checks after the loop still find it alive.
    KestruneTest::KestruneProcess running;
    // Uses EXPECT because ASSERT returns without a value, which a lambda returning a tuple cannot
    // do. The streams come back apart, so a test can demand that one of them is empty.
    const auto ask = [](const QProcessEnvironment& env, const QStringList& arguments) {
        QProcess app;
        app.setProcessEnvironment(env);
        app.start(QStringLiteral(KESTRUNE_EXECUTABLE), arguments);
        EXPECT_TRUE(app.waitForFinished(20000)) << "kestrune " << arguments.join(' ').toStdString() << " kept running";
        return std::tuple{app.exitCode(), QString::fromUtf8(app.readAllStandardOutput()),
                          QString::fromUtf8(app.readAllStandardError())};
    };
    for (const char* situation : {"no instance", "no display", "an instance running"}) {
        SCOPED_TRACE(situation);
        QProcessEnvironment env = environment();
        // Wrapped in QByteArray to compare the text; two plain char pointers would compare
        // addresses.
        if (QByteArray(situation) == "no display") {
            env.remove("DISPLAY");
            env.remove("WAYLAND_DISPLAY");
        }
        if (QByteArray(situation) == "an instance running") {
            ASSERT_TRUE(running.start()) << running.logText();
            env = running.process().processEnvironment();
        }
        for (const QString& flag : {QStringLiteral("--version"), QStringLiteral("-v")}) {
            const auto [status, out, err] = ask(env, {flag});
            EXPECT_EQ(status, 0);
            EXPECT_TRUE(QRegularExpression(QStringLiteral(R"(^Kestrune \d+\.\d+\.\d+\n$)")).match(out).hasMatch())
                << flag.toStdString() << ": " << out.toStdString();
            EXPECT_EQ(err, QString());
        }
        for (const QString& flag : {QStringLiteral("--help"), QStringLiteral("-h")}) {
            const auto [status, out, err] = ask(env, {flag});
            EXPECT_EQ(status, 0);
            EXPECT_TRUE(out.startsWith(QStringLiteral("Usage: "))) << out.toStdString();
            EXPECT_TRUE(out.contains(QStringLiteral("--version"))) << out.toStdString();
            EXPECT_FALSE(out.contains(QStringLiteral("-session"))) << out.toStdString();
            // No option promising the toolkit's options, which the help does not list.
            EXPECT_FALSE(out.contains(QStringLiteral("--help-all"))) << out.toStdString();
            EXPECT_EQ(err, QString());
        }
        // What it does not know it refuses, pointing at --help.
        for (const QString& unknown : {QStringLiteral("--frobnicate"), QStringLiteral("--help-all")}) {
            // Asked in all three situations, so status 2 without a display shows that arguments
            // are judged before the display is looked for, which would end in status 1.
            const auto [status, out, err] = ask(env, {unknown});
            EXPECT_EQ(status, 2) << unknown.toStdString();
            EXPECT_EQ(out, QString());
            // mid(2) drops the dashes, so "--frobnicate" is looked for as "frobnicate" and the
            // message may name the option either way.
            EXPECT_TRUE(err.contains(unknown.mid(2)) && err.contains(QStringLiteral("--help"))) << err.toStdString();
        }
    }
    // The running instance heard none of it.
    running.drain(300);
    EXPECT_EQ(running.process().state(), QProcess::Running);
    EXPECT_FALSE(running.log().contains(QStringLiteral("second start"))) << running.logText();
}

TEST(KestruneStartTest, WithoutASystemTrayItSaysSoAndTheHotKeysStillWork)
{
    // Declared before app, so it is destroyed after it and the display outlasts the process using
    // it.
    const KestruneTest::BareDisplay display;
    ASSERT_FALSE(display.name().isEmpty()) << "Xvfb did not start";
    KestruneTest::KestruneProcess app;
    app.setDisplay(display.name());
    ASSERT_TRUE(app.start()) << app.logText();
    EXPECT_TRUE(app.logText().find("Kestrune shell: no system tray on this desktop") != std::string::npos)
        << app.logText();
    // Sent through the bare display's own xdotool, since the keys must reach the display that app
    // runs on.
    ASSERT_TRUE(display.xdotool({"key", "ctrl+shift+2"}));
    EXPECT_TRUE(app.waitForLine("Kestrune shell: hotkey trigger area capture")) << app.logText();
}

// A start removes the temporaries a killed instance left: those with data in them once they are an
// hour old (something may still want what reached them), those holding nothing (an empty one, a
// probe's one byte) at once, unless another instance of the user runs, which may be writing them.
TEST(KestruneStartTest, RemovesLeftoverTemporariesThatHoldNothingAtOnceAndTheOthersAfterAnHour)
{
    // One planted file and what should become of it in each of the two rounds. An age of 0 keeps
    // the modification time that writing gave it.
    struct File {
        QString folder;
        QString name;
        QByteArray bytes;
        qint64 ageSeconds;
        bool removedAlone;
        bool removedBesideAnother;
    };
    for (const bool another : {false, true}) {
        SCOPED_TRACE(another ? "another instance runs" : "alone");
        KestruneTest::KestruneProcess app;
        const QString videos = app.home() + QStringLiteral("/Videos");
        const File files[] = {
            {app.desktop(), ".kestrune-0A1B2C3D-0000-4000-8000-00000000000A.tmp", "pixels", 2 * 3600, true, true},
            {app.desktop(), ".kestrune-0A1B2C3D-0000-4000-8000-00000000000B.tmp", "pixels", 0, false, false},
            {videos, ".kestrune-0A1B2C3D-0000-4000-8000-00000000000C.tmp", "", 0, true, false},
            {app.desktop(), ".kestrune-probe-0A1B2C3D-0000-4000-8000-00000000000D", QByteArray(1, '\0'), 0, true, false},
            {app.desktop(), ".kestrune-trim-0A1B2C3D-0000-4000-8000-00000000000E.mov", "", 0, true, false},
            // No probe of ours holds more than its byte.
            {app.desktop(), ".kestrune-probe-0A1B2C3D-0000-4000-8000-00000000000F", "pixels", 0, false, false},
        };
        int removed = 0;
        for (const File& f : files) {
            ASSERT_TRUE(QDir().mkpath(f.folder));
            QFile file(f.folder + QLatin1Char('/') + f.name);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            ASSERT_EQ(file.write(f.bytes), f.bytes.size());
            ASSERT_TRUE(file.flush()); // written before it is dated
            if (f.ageSeconds > 0) {
                // Data still buffered here would be written on close and set the time back to now,
                // making a two-hour-old file look fresh.
                ASSERT_TRUE(file.setFileTime(QDateTime::currentDateTime().addSecs(-f.ageSeconds),
                                             QFileDevice::FileModificationTime));
            }
            // Counts the row for the current round: alone, A, C, D and E make 4; beside another
            // instance only A, old enough in either case, makes 1.
            removed += (another ? f.removedBesideAnother : f.removedAlone) ? 1 : 0;
        }
        // Another instance, on another display, holds its lock as a running one does.
        QFile otherLock;
        // otherLock is declared outside this block because closing the file would drop the lock;
        // it has to stay open until the round's checks are done.
        if (another) {
            const QString instances = app.runtimeFolder() + QStringLiteral("/kestrune/Instances");
            ASSERT_TRUE(QDir().mkpath(instances));
            for (const QString& level : {app.runtimeFolder() + QStringLiteral("/kestrune"), instances}) {
                ASSERT_TRUE(QFile::setPermissions(level, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
            }
            otherLock.setFileName(instances + QStringLiteral("/instance-_77.lock"));
            ASSERT_TRUE(otherLock.open(QIODevice::ReadWrite));
            // LOCK_NB makes a lock that is already taken fail the test at once instead of blocking
            // it.
            ASSERT_EQ(::flock(otherLock.handle(), LOCK_EX | LOCK_NB), 0);
        }
        ASSERT_TRUE(app.start()) << app.logText();
        // The line also serves as the signal that the sweep is over; looking at the files right
        // after start() could come too early. Its number would show a file removed beyond the
        // expected ones.
        ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune: removed %1 leftover temporary file(s)").arg(removed)))
            << app.logText();
        for (const File& f : files) {
            EXPECT_EQ(QFile::exists(f.folder + QLatin1Char('/') + f.name), !(another ? f.removedBesideAnother : f.removedAlone))
                << f.name.toStdString();
        }
    }
}
