/*
 * Turns a file path into a key under which two spellings of one destination compare equal. The
 * constructor splits off the folder, identifies it on disk, asks whether its file system tells
 * letter cases apart, and joins the folder's key to the name, folded if need be. The file itself
 * is not examined, so it need not exist yet.
 */
#include "app/delivery/ExportDestination.h"

#include <QDir>
#include <QFileInfo>
#include <QStorageInfo>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Kestrune {

namespace {

// File systems that compare names without regard to letter case.
bool foldsCase(const QByteArray& fileSystemType)
{
    static const QList<QByteArray> folding{"vfat", "msdos", "exfat", "ntfs", "ntfs3", "hfs", "hfsplus",
                                           "cifs", "smb3", "smbfs", "iso9660"};
    return folding.contains(fileSystemType.toLower());
}

#ifndef FS_CASEFOLD_FL
#define FS_CASEFOLD_FL 0x40000000
#endif

// ext4 and f2fs fold case in folders that carry the casefold attribute.
std::optional<bool> hasCasefoldAttribute(const QString& folderPath)
{
    const int descriptor = ::open(QFile::encodeName(folderPath).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) {
        // No answer, as opposed to false: the folder could not be opened, so nothing is known
        // about its attribute.
        return std::nullopt;
    }
    int flags = 0;
    const int result = ::ioctl(descriptor, FS_IOC_GETFLAGS, &flags);
    ::close(descriptor);
    if (result != 0) {
        return false; // the file system has no such attributes
    }
    return (flags & FS_CASEFOLD_FL) != 0;
}

} // namespace

QString ExportDestination::directoryKey(const QString& folderPath)
{
    struct stat status {};
    // stat() follows symbolic links, so a folder reached through a link gets the same key as by
    // its real path.
    if (::stat(QFile::encodeName(folderPath).constData(), &status) == 0) {
        return QStringLiteral("%1:%2").arg(static_cast<qint32>(status.st_dev)).arg(static_cast<quint64>(status.st_ino));
    }
    return QDir::cleanPath(folderPath);
}

std::optional<bool> ExportDestination::volumeSupportsCaseSensitiveNames(const QString& folderPath)
{
    const QStorageInfo storage(folderPath);
    if (!storage.isValid() || !QFileInfo(folderPath).isDir()) {
        return false;
    }
    // The type is checked first because these file systems fold case as a whole, whatever a
    // folder's attribute says.
    if (foldsCase(storage.fileSystemType())) {
        return false;
    }
    const auto casefold = hasCasefoldAttribute(folderPath);
    if (!casefold) {
        return std::nullopt;
    }
    return !*casefold;
}

ExportDestination::ExportDestination(const QString& filePath)
    : path(filePath)
{
    const QFileInfo info(filePath);
    const QString parent = info.path();
    const QString name = info.fileName();
    const QString directory = directoryKey(parent);
    // An unknown answer counts as case-insensitive, so "Shot.png" and "shot.png" then share one
    // destination.
    const bool caseSensitive = volumeSupportsCaseSensitiveNames(parent).value_or(false);
    // Device 2049 and inode 12 with "Shot.png" folded give "2049:12/shot.png". Only a fallback
    // path such as "/" can already end in a slash, and it gets no second one.
    key = directory + (directory.endsWith(u'/') ? QString() : QStringLiteral("/"))
        + (caseSensitive ? name : name.toCaseFolded());
}

} // namespace Kestrune
