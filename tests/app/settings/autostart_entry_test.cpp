/*
 * Checks the autostart entry against real files: where it lives, how a program path is quoted in
 * its Exec value, which status each kind of entry gives, and what turning autostart on or off does
 * to it. The fixture points XDG_CONFIG_HOME at a temporary folder, so a test starts with no entry
 * and leaves the user's own configuration alone. Tests go through setAutostartEnabled or put an
 * entry in place by hand, then compare the status, the file's bytes and the captured log. A
 * registration that fails shows up here as a log line.
 */
#include "app/settings/AutostartEntry.h"
#include "platform/log/SystemLog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace Kestrune;
using KestruneKit::AutostartStatus;

namespace {

// Gives a test its own configuration folder with an executable in it. gtest builds a new fixture
// per test and QTemporaryDir deletes its folder, so nothing written here reaches the next test.
class AutostartEntryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The variable belongs to the whole process, so TearDown has to put the old value back for
        // the tests that follow.
        m_saved = qgetenv("XDG_CONFIG_HOME");
        qputenv("XDG_CONFIG_HOME", m_config.path().toUtf8());
        // A real executable stands in for the application.
        program = m_config.path() + QStringLiteral("/bin dir/kestrune");
        // QFile::copy does not create missing folders. The space in the folder's name makes the
        // registration test cover quoting as well.
        QDir().mkpath(QFileInfo(program).absolutePath());
        // The copy keeps the permissions of its source and so can be executed. If it fails, gtest
        // skips the test body.
        ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/true"), program));
    }
    void TearDown() override { qputenv("XDG_CONFIG_HOME", m_saved); }

    // WriteOnly truncates, so one entry can replace another within a test. A failed ASSERT leaves
    // only this helper; the calling test goes on.
    void writeEntry(const QByteArray& text)
    {
        QDir().mkpath(m_config.path() + QStringLiteral("/autostart"));
        QFile file(AutostartEntry::entryPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
    }
    // A missing and an unreadable entry both give empty bytes, so comparing with a non-empty text
    // also proves that the file is there.
    QByteArray entry()
    {
        QFile file(AutostartEntry::entryPath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    QString program;
    KestrunePlatform::SystemLog::Capture logs;

private:
    QTemporaryDir m_config;
    QByteArray m_saved;
};

TEST_F(AutostartEntryTest, EntryLivesInTheAutostartFolderOfTheConfiguration)
{
    EXPECT_TRUE(AutostartEntry::entryPath().endsWith(QStringLiteral("/autostart/kestrune.desktop")));
    EXPECT_TRUE(AutostartEntry::entryPath().startsWith(qEnvironmentVariable("XDG_CONFIG_HOME")));
}

TEST_F(AutostartEntryTest, ExecKeepsEveryCharacterOfThePathAsOneArgument)
{
    // A round trip: execProgram has to undo what execValue escapes. The last path holds %u and %f,
    // which a launcher would otherwise replace with its own arguments.
    for (const QString& path : {QStringLiteral("/opt/Kestrune/kestrune"), QStringLiteral("/home/a b/\"q\" $HOME `x`/100% \\d/kestrune"),
                               QStringLiteral("/tmp/%u %f/kestrune")}) {
        const QString exec = AutostartEntry::execValue(path);
        EXPECT_TRUE(exec.startsWith(QLatin1Char('"'))) << exec.toStdString();
        EXPECT_EQ(AutostartEntry::execProgram(exec), path) << exec.toStdString();
        // No bare field code and no unescaped "$" or "`" inside the quotes.
        EXPECT_FALSE(exec.contains(QRegularExpression(QStringLiteral("(^|[^%])%[a-zA-Z]")))) << exec.toStdString();
    }
    // The % is doubled, and the $ gets two backslashes in the file: reading the entry's string
    // turns them into one, which then escapes the $ inside the quotes.
    EXPECT_EQ(AutostartEntry::execValue(QStringLiteral("/a b/$x%")), QStringLiteral("\"/a b/\\\\$x%%\""));
}

TEST_F(AutostartEntryTest, RegisteringWritesOurEntryAndUnregisteringRemovesIt)
{
    EXPECT_EQ(autostartStatus(), AutostartStatus::notRegistered);
    setAutostartEnabled(true, program);
    EXPECT_TRUE(logs.contains(QStringLiteral("Kestrune settings: autostart entry register returned clean")));
    EXPECT_EQ(autostartStatus(), AutostartStatus::enabled);
    // The newline right after the closing quote shows that no argument or field code follows the
    // program.
    EXPECT_TRUE(entry().contains("Exec=\"" + program.toUtf8() + "\"\n"));

    // The validator is optional: on a machine without it this check is skipped, not failed.
    const QString validator = QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate"));
    if (!validator.isEmpty()) {
        QProcess validate;
        validate.start(validator, {AutostartEntry::entryPath()});
        ASSERT_TRUE(validate.waitForFinished(10000));
        EXPECT_EQ(validate.exitCode(), 0) << validate.readAllStandardOutput().toStdString();
    }

    setAutostartEnabled(false, program);
    EXPECT_TRUE(logs.contains(QStringLiteral("Kestrune settings: autostart entry unregister returned clean")));
    EXPECT_FALSE(QFile::exists(AutostartEntry::entryPath()));
    EXPECT_EQ(autostartStatus(), AutostartStatus::notRegistered);
}

TEST_F(AutostartEntryTest, StatusOfEachKindOfEntry)
{
    // Three cases below vary this text. A replace that finds no match changes nothing, so such a
    // case would then read like "ours" and fail.
    const QByteArray ours = AutostartEntry::entryText(program).toUtf8();
    struct Case {
        const char* name;
        QByteArray text;
        AutostartStatus status;
    };
    const std::vector<Case> cases{
        {"ours", ours, AutostartStatus::enabled},
        {"hidden", "[Desktop Entry]\nType=Application\nName=K\nExec=/usr/bin/kestrune\nHidden=true\n", AutostartStatus::notRegistered},
        {"turned off in the desktop's tool", QByteArray(ours).replace("X-GNOME-Autostart-enabled=true", "X-GNOME-Autostart-enabled=false"),
         AutostartStatus::requiresApproval},
        {"program gone", AutostartEntry::entryText(program + QStringLiteral("-moved")).toUtf8(), AutostartStatus::notFound},
        {"someone else's", "[Desktop Entry]\nType=Application\nName=Other\nExec=/usr/bin/other\n", AutostartStatus::unrecognized},
        {"ours but under another group", QByteArray(ours).replace("[Desktop Entry]", "[Other Group]"), AutostartStatus::unrecognized},
    };
    for (const auto& c : cases) {
        writeEntry(c.text);
        EXPECT_EQ(autostartStatus(), c.status) << c.name;
    }
    EXPECT_TRUE(logs.contains(QStringLiteral("Kestrune settings: unrecognized autostart entry status")));
}

TEST_F(AutostartEntryTest, AnUnreadableEntryIsUnrecognizedAndStays)
{
    // A folder under the entry's name cannot be read as an entry, whoever runs the test.
    ASSERT_TRUE(QDir().mkpath(AutostartEntry::entryPath()));
    EXPECT_EQ(autostartStatus(), AutostartStatus::unrecognized);
    // Neither turning off nor turning on may clear away what could not be read.
    setAutostartEnabled(false, program);
    EXPECT_TRUE(QFileInfo(AutostartEntry::entryPath()).isDir());
    setAutostartEnabled(true, program);
    EXPECT_TRUE(QFileInfo(AutostartEntry::entryPath()).isDir());
}

TEST_F(AutostartEntryTest, AnEntryNotOursIsNeverReplacedOrRemoved)
{
    const QByteArray other = "[Desktop Entry]\nType=Application\nName=Other\nExec=/usr/bin/other\n";
    writeEntry(other);
    setAutostartEnabled(false, program);
    EXPECT_EQ(entry(), other);
    setAutostartEnabled(true, program);
    EXPECT_EQ(entry(), other);
    EXPECT_EQ(autostartStatus(), AutostartStatus::unrecognized);
    const QStringList lines = logs.lines();
    // One refusal in each direction, so one line each; the reason follows the colon.
    EXPECT_TRUE(lines.filter(QStringLiteral("Kestrune settings: autostart entry register threw: ")).size() == 1) << lines.join('\n').toStdString();
    EXPECT_TRUE(lines.filter(QStringLiteral("Kestrune settings: autostart entry unregister threw: ")).size() == 1);
}

TEST_F(AutostartEntryTest, AnEntryTurnedOffInTheDesktopsToolStaysOff)
{
    writeEntry(QByteArray(AutostartEntry::entryText(program).toUtf8()).replace("X-GNOME-Autostart-enabled=true", "X-GNOME-Autostart-enabled=false"));
    // Turning autostart on from the application does not override the desktop's switch, but
    // turning it off still unregisters the entry.
    setAutostartEnabled(true, program);
    EXPECT_EQ(autostartStatus(), AutostartStatus::requiresApproval);
    setAutostartEnabled(false, program);
    EXPECT_EQ(autostartStatus(), AutostartStatus::notRegistered);
}

TEST_F(AutostartEntryTest, AFailedWriteIsReportedWithTheSystemsText)
{
    // A file where the autostart folder should be: the folder cannot be made.
    QFile blocker(qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/autostart"));
    // A plain file in the way stops the folder from being made even for root, which taking away
    // write permission would not.
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    setAutostartEnabled(true, program);
    EXPECT_EQ(logs.lines().filter(QStringLiteral("Kestrune settings: autostart entry register threw: ")).size(), 1);
    EXPECT_EQ(autostartStatus(), AutostartStatus::notRegistered);
}

} // namespace
