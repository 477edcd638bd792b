// Installs this build into a temporary prefix, as `cmake --install build --prefix <dir>` does for a
// user, and checks the tree, its desktop entry and that the installed executable runs.
#include "tests/support/KestruneProcess.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>

namespace {

const QString appId = QStringLiteral(KESTRUNE_APP_ID);
const QString entryPath = QStringLiteral("share/applications/") + appId + QStringLiteral(".desktop");

struct CommandResult {
    int exitCode = -1;
    QString output;
};

CommandResult run(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit) {
        return {-1, QStringLiteral("did not finish: ") + program};
    }
    return {process.exitCode(), QString::fromUtf8(process.readAll())};
}

CommandResult install(const QString& prefix)
{
    return run(QStringLiteral(KESTRUNE_CMAKE),
               {QStringLiteral("--install"), QStringLiteral(KESTRUNE_BINARY_DIR), QStringLiteral("--prefix"), prefix});
}

// Every file below `root`, relative to it.
QSet<QString> filesBelow(const QString& root)
{
    QSet<QString> files;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        files.insert(QDir(root).relativeFilePath(it.next()));
    }
    return files;
}

QString readText(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

QString execLine(const QString& entry)
{
    for (const QString& line : entry.split(QLatin1Char('\n'))) {
        if (line.startsWith(QStringLiteral("Exec="))) {
            return line.mid(5);
        }
    }
    return {};
}

const QList<int> iconSizes{16, 22, 24, 32, 48, 64, 128, 256};

QString iconPath(int size)
{
    return QStringLiteral("share/icons/hicolor/%1x%1/apps/%2.png").arg(size).arg(appId);
}

} // namespace

// The installed tree is the executable, the entry and the icons, and nothing lands outside the
// prefix; the prefix holds a blank, which the entry's Exec must quote.
TEST(KestruneInstallTest, InstallsTheExecutableTheEntryAndTheIconsIntoThePrefixAlone)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QString prefix = root.filePath(QStringLiteral("Kestrune Prefix"));
    const CommandResult installed = install(prefix);
    ASSERT_EQ(installed.exitCode, 0) << installed.output.toStdString();

    // The decoding process is installed beside the application, where it looks for it.
    QSet<QString> expected{QStringLiteral("bin/kestrune"), QStringLiteral("bin/kestrune-decoder"), entryPath};
    for (const int size : iconSizes) {
        expected.insert(iconPath(size));
    }
    EXPECT_EQ(filesBelow(root.path()), [&] {
        QSet<QString> below;
        for (const QString& file : expected) {
            below.insert(QStringLiteral("Kestrune Prefix/") + file);
        }
        return below;
    }());
    EXPECT_TRUE(QFileInfo(prefix + QStringLiteral("/bin/kestrune")).isExecutable());
    EXPECT_TRUE(QFileInfo(prefix + QStringLiteral("/bin/kestrune-decoder")).isExecutable());
    // What cmake recorded as installed is all inside the prefix too.
    for (const QString& line : readText(QStringLiteral(KESTRUNE_BINARY_DIR "/install_manifest.txt")).split('\n', Qt::SkipEmptyParts)) {
        EXPECT_TRUE(line.startsWith(prefix + QLatin1Char('/'))) << line.toStdString();
    }
    for (const int size : iconSizes) {
        const QImage icon(prefix + QLatin1Char('/') + iconPath(size), "PNG");
        EXPECT_EQ(icon.size(), QSize(size, size)) << size;
        EXPECT_TRUE(icon.hasAlphaChannel()) << size;
    }

    const QString entry = readText(prefix + QLatin1Char('/') + entryPath);
    EXPECT_TRUE(entry.startsWith(QStringLiteral("[Desktop Entry]\n"))) << entry.toStdString();
    for (const QString& line : {QStringLiteral("Name=Kestrune"), QStringLiteral("Icon=") + appId,
                                QStringLiteral("Categories=Utility;Graphics;"), QStringLiteral("StartupNotify=false"),
                                QStringLiteral("Type=Application")}) {
        EXPECT_TRUE(entry.split('\n').contains(line)) << line.toStdString() << "\n" << entry.toStdString();
    }
    EXPECT_EQ(execLine(entry), QLatin1Char('"') + prefix + QStringLiteral("/bin/kestrune\""));
    const CommandResult validated = run(QStringLiteral("desktop-file-validate"), {prefix + QLatin1Char('/') + entryPath});
    EXPECT_EQ(validated.exitCode, 0) << validated.output.toStdString();
    EXPECT_FALSE(validated.output.contains(QStringLiteral("error:"))) << validated.output.toStdString();
}

// The installed copy starts on the display and reaches its ready line; a second install over the
// first puts back files that were changed in between.
TEST(KestruneInstallTest, TheInstalledExecutableRunsAndAReinstallReplacesTheFiles)
{
    QTemporaryDir prefix;
    ASSERT_TRUE(prefix.isValid());
    const CommandResult first = install(prefix.path());
    ASSERT_EQ(first.exitCode, 0) << first.output.toStdString();

    {
        KestruneTest::KestruneProcess app;
        app.setExecutable(prefix.filePath(QStringLiteral("bin/kestrune")));
        EXPECT_TRUE(app.start()) << app.logText();
    }

    const QString entry = prefix.filePath(entryPath);
    const QString icon = prefix.filePath(iconPath(48));
    const QString original = readText(entry);
    for (const QString& path : {entry, icon}) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("stale");
    }
    const CommandResult second = install(prefix.path());
    ASSERT_EQ(second.exitCode, 0) << second.output.toStdString();
    EXPECT_EQ(readText(entry), original);
    EXPECT_EQ(QImage(icon, "PNG").size(), QSize(48, 48));
}

// The Exec key quotes a prefix holding reserved characters the way the Desktop Entry rules read
// them back: ", `, $ and \ escaped inside the quotes, then backslashes doubled and % written %%.
// (A backslash cannot be tried: cmake's own install takes it for a folder separator.)
TEST(KestruneInstallTest, TheEntryQuotesReservedCharactersOfThePrefix)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    struct Case {
        QString folder;
        QString exec; // with the root's path standing for <root>
    };
    const QList<Case> cases{
        {QStringLiteral("plain"), QStringLiteral("<root>/plain/bin/kestrune")},
        {QStringLiteral("a b"), QStringLiteral("\"<root>/a b/bin/kestrune\"")},
        {QStringLiteral("50%"), QStringLiteral("<root>/50%%/bin/kestrune")},
        {QStringLiteral("it's"), QStringLiteral("\"<root>/it's/bin/kestrune\"")},
        {QStringLiteral("a$b`c"), QStringLiteral("\"<root>/a\\\\$b\\\\`c/bin/kestrune\"")},
        {QStringLiteral("say \"q\""), QStringLiteral("\"<root>/say \\\\\"q\\\\\"/bin/kestrune\"")},
    };
    const QString script = qEnvironmentVariable("KESTRUNE_SOURCE_DIR") + QStringLiteral("/cmake/KestruneDesktopEntry.cmake");
    for (const Case& c : cases) {
        const QString prefix = root.filePath(c.folder);
        const QString work = root.filePath(QStringLiteral("work"));
        ASSERT_TRUE(QDir().mkpath(work));
        const CommandResult written = run(QStringLiteral(KESTRUNE_CMAKE),
                                {QStringLiteral("-DKESTRUNE_APP_ID=") + appId, QStringLiteral("-DKESTRUNE_ENTRY_WORK=") + work,
                                 QStringLiteral("-DCMAKE_INSTALL_PREFIX=") + prefix, QStringLiteral("-P"), script});
        ASSERT_EQ(written.exitCode, 0) << c.folder.toStdString() << "\n" << written.output.toStdString();
        const QString path = prefix + QLatin1Char('/') + entryPath;
        QString expected = c.exec;
        expected.replace(QStringLiteral("<root>"), root.path());
        EXPECT_EQ(execLine(readText(path)), expected) << c.folder.toStdString();
        const CommandResult validated = run(QStringLiteral("desktop-file-validate"), {path});
        EXPECT_EQ(validated.exitCode, 0) << c.folder.toStdString() << "\n" << validated.output.toStdString();
    }
}
