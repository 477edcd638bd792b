#pragma once

#include "app/capture/CaptureKind.h"
#include "app/common/FolderLook.h"
#include "kit/image/CaptureHistoryStore.h"

#include <QFuture>
#include <QString>
#include <QtGlobal>

#include <vector>

namespace Kestrune {

// The capture history in the folder "Kestrune" of the XDG data folder (~/.local/share). Makes the
// value only; touches no file.
KestruneKit::CaptureHistoryStore historyStore();

// At most `limit` records of the store whose files are still there, newest first, read on a
// worker (the file is on disk).
QFuture<std::vector<KestruneKit::CaptureRecord>> loadHistoryRecords(const KestruneKit::CaptureHistoryStore& store,
                                                                    qint64 limit);

// Records a written capture file in the history (opened images are refused: the history holds
// captures only). Failures are only logged. Main thread.
void recordInHistory(const QString& filePath, CaptureKind kind, qint64 width, qint64 height);

// The user's Desktop folder (XDG), made when it is missing: looks into the file system.
QString desktopFolder();

// Where captures are written: the folder chosen in Settings while it is still a writable folder,
// else the Desktop. Never fails, but looks into both folders, which may not answer: off the main
// thread, where `asked` (when given) names each folder before it is looked into.
QString captureDestinationFolder(FolderLook::Asked* asked = nullptr);

// The same as far as the names go, asking no folder: the folder stored in Settings, else the
// Desktop, and whether it is the Desktop by its name. What the interface shows until the folders
// answer.
struct CaptureFolderByName {
    QString folder;
    bool desktop = false;
};
CaptureFolderByName captureDestinationByName();

// Whether the folder is the Desktop, after resolving symbolic links on both sides.
bool isDesktopFolder(const QString& folder);

// "your Desktop", else "your <name> folder".
QString folderPhrase(const QString& folder);
// The same from the names alone, for a folder that may not answer: seeing through links would ask
// the file system, so a link to the Desktop is named as a folder of its own.
QString folderPhraseByName(const QString& folder, const QString& desktop);
// "on your Desktop", else "in your <name> folder".
QString inFolderPhrase(const QString& folder);

} // namespace Kestrune
