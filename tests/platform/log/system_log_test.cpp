/*
 * Checks the log's capture objects and its mirror to standard error. A capture collects the lines
 * written while it lives, also from other threads and beside other captures, so a test can read
 * back exactly what was logged. The mirror depends on the environment, so the last test starts its
 * own executable again and reads the child's error output.
 */
#include "platform/log/SystemLog.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <QThread>

#include <thread>
#include <vector>

using namespace KestrunePlatform;

TEST(SystemLogTest, CaptureSeesExactLines)
{
    SystemLog::Capture capture;
    SystemLog::write(QStringLiteral("Kestrune capture: wrote 3 files"));
    // The form with a name puts "Kestrune editor: " in front. The percent signs must come out
    // untouched, so the text cannot be used as a format string.
    SystemLog::write(u"editor", QStringLiteral("opened 100% of %s %n"));
    EXPECT_EQ(capture.lines(),
              (QStringList{"Kestrune capture: wrote 3 files", "Kestrune editor: opened 100% of %s %n"}));
    capture.clear();
    EXPECT_TRUE(capture.lines().isEmpty());
}

TEST(SystemLogTest, CapturesOnlySeeLinesWhileAlive)
{
    SystemLog::write(QStringLiteral("Kestrune shell: before"));
    SystemLog::Capture outer;
    {
        // Both living captures get the next line, and the end of the inner one leaves the outer
        // collecting. The line written before either existed reaches neither.
        SystemLog::Capture inner;
        SystemLog::write(QStringLiteral("Kestrune shell: both"));
        EXPECT_EQ(inner.lines(), QStringList{"Kestrune shell: both"});
    }
    SystemLog::write(QStringLiteral("Kestrune shell: after"));
    EXPECT_EQ(outer.lines(), (QStringList{"Kestrune shell: both", "Kestrune shell: after"}));
}

TEST(SystemLogTest, LinesFromManyThreadsAreAllKept)
{
    SystemLog::Capture capture;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 50; ++i) {
                SystemLog::write(QStringLiteral("Kestrune kit: thread %1 line %2").arg(t).arg(i));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // Read after the joins, so the count is final: 4 threads of 50 lines. The order between
    // threads is left open.
    EXPECT_EQ(capture.lines().size(), 200);
    EXPECT_TRUE(capture.contains(QStringLiteral("Kestrune kit: thread 3 line 49")));
}

// The mirror to standard error is chosen by KESTRUNE_LOG_STDERR; checked in a child process.
TEST(SystemLogTest, MirrorsToStandardErrorWhenAsked)
{
    // The child runs this same test; returning here keeps it from starting a child of its own, and
    // so on without end.
    if (qEnvironmentVariableIsSet("KESTRUNE_LOG_CHILD")) {
        SystemLog::write(QStringLiteral("Kestrune shell: mirrored line"));
        return;
    }
    auto run = [](const QString& mirror) {
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("KESTRUNE_LOG_CHILD", "1");
        env.insert("KESTRUNE_LOG_STDERR", mirror);
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(),
                    {"--gtest_filter=SystemLogTest.MirrorsToStandardErrorWhenAsked"});
        child.waitForFinished(30000);
        return QString::fromUtf8(child.readAllStandardError());
    };
    EXPECT_TRUE(run("1").contains("Kestrune shell: mirrored line\n"));
    // The value 0 counts as off, so merely setting the variable must not switch the mirror on.
    EXPECT_FALSE(run("0").contains("mirrored line"));
}
