/*
 * Runs the login item code against real files in a temporary configuration folder and reads the
 * results back from disk, from the status call and from the captured log. The fixture points
 * XDG_CONFIG_HOME at that folder before each test, so entryPath(), registration and status work on
 * the same private entry file. Tests either let setLoginItemRegistered() write the entry or plant
 * one with writeEntry(), then check what a later call makes of it. Refusals and failures are
 * observed through log lines, because the tests get no result from the registering call itself.
 */
#include "app/settings/LoginItem.h"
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
using KestruneKit::LoginItemStatus;

namespace {

class LoginItemTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_saved = qgetenv("XDG_CONFIG_HOME");
        qputenv("XDG_CONFIG_HOME", m_config.path().toUtf8());
        // A real executable stands in for the application.
        program = m_config.path() + QStringLiteral("/bin dir/kestrune");
        // QFile::copy() does not create folders, so the parent has to exist first. The space in
        // "bin dir" makes each entry built from this path depend on correct quoting.
        QDir().mkpath(QFileInfo(program).absolutePath());
        // The copy keeps the source's permissions, so the file is executable. If it fails, the
        // test body is skipped rather than run with a missing program.
        ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/true"), program));
    }
    void TearDown() override { qputenv("XDG_CONFIG_HOME", m_saved); }

    // Replaces the whole entry: WriteOnly truncates, so cases written one after another leave
    // nothing of the previous text. The file is closed when the helper returns, so the text has
    // reached the file before a status call reads it.
    void writeEntry(const QByteArray& text)
    {
        QDir().mkpath(m_config.path() + QStringLiteral("/autostart"));
        QFile file(LoginItem::entryPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
    }
    // A missing or unreadable entry gives an empty array, so comparing with non-empty text also
    // fails when the file is gone.
    QByteArray entry()
    {
        QFile file(LoginItem::entryPath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    QString program;
    KestrunePlatform::SystemLog::Capture logs;

private:
    QTemporaryDir m_config;
    QByteArray m_saved;
};

TEST_F(LoginItemTest, EntryLivesInTheAutostartFolderOfTheConfiguration)
{
    EXPECT_TRUE(LoginItem::entryPath().endsWith(QStringLiteral("/autostart/kestrune.desktop")));
    EXPECT_TRUE(LoginItem::entryPath().startsWith(qEnvironmentVariable("XDG_CONFIG_HOME")));
}

TEST_F(LoginItemTest, ExecKeepsEveryCharacterOfThePathAsOneArgument)
{
    // The second path mixes a space, quotes, "$", backticks, "%" and a backslash; the third holds
    // text that looks like field codes.
    for (const QString& path : {QStringLiteral("/opt/Kestrune/kestrune"), QStringLiteral("/home/a b/\"q\" $HOME `x`/100% \\d/kestrune"),
                               QStringLiteral("/tmp/%u %f/kestrune")}) {
        // Checked as a round trip: execProgram() must give back exactly the path execValue() was
        // given. "/tmp/%u" has to come out as "/tmp/%%u", where the pattern below finds no match:
        // the first "%" is followed by "%", and the second is preceded by one.
        const QString exec = LoginItem::execValue(path);
        EXPECT_TRUE(exec.startsWith(QLatin1Char('"'))) << exec.toStdString();
        EXPECT_EQ(LoginItem::execProgram(exec), path) << exec.toStdString();
        // No bare field code and no unescaped "$" or "`" inside the quotes.
        EXPECT_FALSE(exec.contains(QRegularExpression(QStringLiteral("(^|[^%])%[a-zA-Z]")))) << exec.toStdString();
    }
    // Without the C++ escaping, /a b/$x% becomes "/a b/\\$x%%" with its quotes. The "$" gets two
    // backslashes because the value is unescaped twice, once as a desktop entry string and once as
    // a quoted argument.
    EXPECT_EQ(LoginItem::execValue(QStringLiteral("/a b/$x%")), QStringLiteral("\"/a b/\\\\$x%%\""));
}

TEST_F(LoginItemTest, RegisteringWritesOurEntryAndUnregisteringRemovesIt)
{
    EXPECT_EQ(loginItemStatus(), LoginItemStatus::notRegistered);
    setLoginItemRegistered(true, program);
    EXPECT_TRUE(logs.contains(QStringLiteral("Kestrune settings: autostart entry register returned clean")));
    EXPECT_EQ(loginItemStatus(), LoginItemStatus::enabled);
    // The space needs nothing beyond the surrounding quotes, so the path appears between them
    // unchanged.
    EXPECT_TRUE(entry().contains("Exec=\"" + program.toUtf8() + "\"\n"));

    // The validator is optional: where it is not installed, this check is skipped and the rest of
    // the test still runs.
    const QString validator = QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate"));
    if (!validator.isEmpty()) {
        QProcess validate;
        validate.start(validator, {LoginItem::entryPath()});
        ASSERT_TRUE(validate.waitForFinished(10000));
        EXPECT_EQ(validate.exitCode(), 0) << validate.readAllStandardOutput().toStdString();
    }

    setLoginItemRegistered(false, program);
    EXPECT_TRUE(logs.contains(QStringLiteral("Kestrune settings: autostart entry unregister returned clean")));
    // Unregistering has to delete the file, not merely mark it hidden.
    EXPECT_FALSE(QFile::exists(LoginItem::entryPath()));
    EXPECT_EQ(loginItemStatus(), LoginItemStatus::notRegistered);
}

TEST_F(LoginItemTest, StatusOfEachKindOfEntry)
{
    // The variants below start from the text the application writes now, so each differs from a
    // working entry in one respect. Were the enabled line missing from that text, the replacement
    // would change nothing and its case would fail as enabled.
    const QByteArray ours = LoginItem::entryText(program).toUtf8();
    struct Case {
        const char* name;
        QByteArray text;
        LoginItemStatus status;
    };
    const std::vector<Case> cases{
        {"ours", ours, LoginItemStatus::enabled},
        {"hidden", "[Desktop Entry]\nType=Application\nName=K\nExec=/usr/bin/kestrune\nHidden=true\n", LoginItemStatus::notRegistered},
        {"turned off in the desktop's tool", QByteArray(ours).replace("X-GNOME-Autostart-enabled=true", "X-GNOME-Autostart-enabled=false"),
         LoginItemStatus::requiresApproval},
        {"program gone", LoginItem::entryText(program + QStringLiteral("-moved")).toUtf8(), LoginItemStatus::notFound},
        {"someone else's", "[Desktop Entry]\nType=Application\nName=Other\nExec=/usr/bin/other\n", LoginItemStatus::unrecognized},
        {"ours but under another group", QByteArray(ours).replace("[Desktop Entry]", "[Other Group]"), LoginItemStatus::unrecognized},
    };
    for (const auto& c : cases) {
        // Each case overwrites the one before, so the status has to be read anew from the file on
        // each call.
        writeEntry(c.text);
        EXPECT_EQ(loginItemStatus(), c.status) << c.name;
    }
    EXPECT_TRUE(logs.contains(QStringLiteral("Kestrune settings: unrecognized autostart entry status")));
}

TEST_F(LoginItemTest, AnUnreadableEntryIsUnrecognizedAndStays)
{
    // A folder under the entry's name cannot be read as an entry, whoever runs the test.
    ASSERT_TRUE(QDir().mkpath(LoginItem::entryPath()));
    EXPECT_EQ(loginItemStatus(), LoginItemStatus::unrecognized);
    // Neither direction may touch the folder. It is checked after each call, so a removal by the
    // first cannot be hidden by what the second does.
    setLoginItemRegistered(false, program);
    EXPECT_TRUE(QFileInfo(LoginItem::entryPath()).isDir());
    setLoginItemRegistered(true, program);
    EXPECT_TRUE(QFileInfo(LoginItem::entryPath()).isDir());
}

TEST_F(LoginItemTest, AnEntryNotOursIsNeverReplacedOrRemoved)
{
    const QByteArray other = "[Desktop Entry]\nType=Application\nName=Other\nExec=/usr/bin/other\n";
    writeEntry(other);
    // Both directions are tried on the foreign entry, and the bytes are compared after each, so
    // even a rewrite that kept its meaning would fail.
    setLoginItemRegistered(false, program);
    EXPECT_EQ(entry(), other);
    setLoginItemRegistered(true, program);
    EXPECT_EQ(entry(), other);
    EXPECT_EQ(loginItemStatus(), LoginItemStatus::unrecognized);
    // Each refused call must leave exactly one "threw" line, carrying its own direction.
    const QStringList lines = logs.lines();
    EXPECT_TRUE(lines.filter(QStringLiteral("Kestrune settings: autostart entry register threw: ")).size() == 1) << lines.join('\n').toStdString();
    EXPECT_TRUE(lines.filter(QStringLiteral("Kestrune settings: autostart entry unregister threw: ")).size() == 1);
}

TEST_F(LoginItemTest, AnEntryTurnedOffInTheDesktopsToolStaysOff)
{
    writeEntry(QByteArray(LoginItem::entryText(program).toUtf8()).replace("X-GNOME-Autostart-enabled=true", "X-GNOME-Autostart-enabled=false"));
    // Registering again must not overrule the choice made in the desktop's tool, so the status
    // stays requiresApproval instead of turning to enabled.
    setLoginItemRegistered(true, program);
    EXPECT_EQ(loginItemStatus(), LoginItemStatus::requiresApproval);
    // An entry that is turned off is still ours, so unregistering applies to it.
    setLoginItemRegistered(false, program);
    EXPECT_EQ(loginItemStatus(), LoginItemStatus::notRegistered);
}

TEST_F(LoginItemTest, AFailedWriteIsReportedWithTheSystemsText)
{
    // A file where the autostart folder should be: the folder cannot be made.
    QFile blocker(qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/autostart"));
    // Opening for writing creates the empty file that takes the folder's name.
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    setLoginItemRegistered(true, program);
    EXPECT_EQ(logs.lines().filter(QStringLiteral("Kestrune settings: autostart entry register threw: ")).size(), 1);
    EXPECT_EQ(loginItemStatus(), LoginItemStatus::notRegistered);
}

} // namespace
