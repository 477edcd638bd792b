/*
 * Records written captures in the history store, picks the folder captures go to and words that
 * folder for messages. The folder functions come in two sorts: some ask the file system, which can
 * block on a folder that does not answer, and the ones "by name" compare cleaned paths only. The
 * history store is built anew for each use, so no state is kept here between calls.
 */
#include "app/capture/CaptureHistory.h"

#include "app/common/Preferences.h"
#include "platform/log/SystemLog.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QUrl>
#include <QtConcurrent>

namespace Kestrune {

namespace {

void log(const QString& message)
{
    KestrunePlatform::SystemLog::write(u"history", message);
}

// The folder with every symbolic link resolved; the cleaned path when it does not exist.
QString resolved(const QString& folder)
{
    const QString canonical = QFileInfo(folder).canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(folder) : canonical;
}

QString displayName(const QString& folder)
{
    // Cleaned first because fileName() is empty for a path that ends in a slash: "/home/a/Shots/"
    // gives "Shots". The root has no name even then, so "/" is shown as itself.
    const QString name = QFileInfo(QDir::cleanPath(folder)).fileName();
    return name.isEmpty() ? QDir::cleanPath(folder) : name;
}

} // namespace

KestruneKit::CaptureHistoryStore historyStore()
{
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
        + QStringLiteral("/Kestrune");
    return KestruneKit::CaptureHistoryStore(QUrl::fromLocalFile(folder));
}

void recordInHistory(const QString& filePath, CaptureKind kind, qint64 width, qint64 height)
{
    if (kind == CaptureKind::opened) {
        log(QStringLiteral("refused to record a opened image, the history holds captures only"));
        return;
    }
    const KestruneKit::CaptureRecord record{
        QUrl::fromLocalFile(filePath),
        kind == CaptureKind::scrolling ? KestruneKit::CaptureRecordKind::scrolling : KestruneKit::CaptureRecordKind::still,
        width, height, QDateTime::currentDateTimeUtc()};
    const QString name = QFileInfo(filePath).fileName();
    if (historyStore().record(record)) {
        log(QStringLiteral("recorded ") + name);
    } else {
        log(QStringLiteral("could not record ") + name);
    }
}

QFuture<std::vector<KestruneKit::CaptureRecord>> loadHistoryRecords(const KestruneKit::CaptureHistoryStore& store,
                                                                    qint64 limit)
{
    // The store is copied into the task, so the caller's own may go away before the worker reads.
    return QtConcurrent::run([store, limit] { return store.load(limit); });
}

QString desktopFolder()
{
    const QString desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    // Does nothing when the folder exists. The result is not checked: the path is returned either
    // way, and a failure shows up when something is written there.
    QDir().mkpath(desktop);
    return desktop;
}

QString captureDestinationFolder(FolderLook::Asked* asked)
{
    const QString desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    // Set before the first look, so that a caller whose worker hangs can tell which folder did not
    // answer. It names the stored folder first, and the Desktop once the stored one is ruled out.
    if (asked != nullptr) {
        asked->set(Preferences::storedCaptureDirectory().value_or(desktop));
    }
    if (const auto chosen = Preferences::captureDirectory()) {
        return *chosen;
    }
    if (asked != nullptr) {
        asked->set(desktop);
    }
    return desktopFolder();
}

CaptureFolderByName captureDestinationByName()
{
    const QString desktop = QDir::cleanPath(QStandardPaths::writableLocation(QStandardPaths::DesktopLocation));
    // Both sides are cleaned, so a stored "/home/a/Desktop/" still equals "/home/a/Desktop". With
    // nothing stored the two are the same string and the flag is true.
    const QString folder = QDir::cleanPath(Preferences::storedCaptureDirectory().value_or(desktop));
    return {folder, folder == desktop};
}

bool isDesktopFolder(const QString& folder)
{
    // A link "/home/a/Shots" that points to the Desktop counts as the Desktop here, while
    // folderPhraseByName() calls it "your Shots folder".
    return resolved(folder) == resolved(QStandardPaths::writableLocation(QStandardPaths::DesktopLocation));
}

QString folderPhrase(const QString& folder)
{
    return isDesktopFolder(folder) ? QStringLiteral("your Desktop")
                                   : QStringLiteral("your ") + displayName(folder) + QStringLiteral(" folder");
}

QString folderPhraseByName(const QString& folder, const QString& desktop)
{
    return QDir::cleanPath(folder) == QDir::cleanPath(desktop)
        ? QStringLiteral("your Desktop")
        : QStringLiteral("your ") + displayName(folder) + QStringLiteral(" folder");
}

QString inFolderPhrase(const QString& folder)
{
    return isDesktopFolder(folder) ? QStringLiteral("on your Desktop")
                                   : QStringLiteral("in your ") + displayName(folder) + QStringLiteral(" folder");
}

} // namespace Kestrune
