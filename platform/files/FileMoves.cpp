#include "platform/files/FileMoves.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace KestrunePlatform::FileMoves {

namespace {

QString systemError(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

} // namespace

std::expected<void, QString> moveWithoutReplacing(const QString& from, const QString& to)
{
    const QByteArray source = QFile::encodeName(from);
    const QByteArray target = QFile::encodeName(to);
    if (::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) == 0) {
        return {};
    }
    const int renameError = errno;
    // Some file systems do not know the flag; a hard link refuses an existing name just as well.
    if (renameError != EINVAL && renameError != ENOSYS && renameError != EOPNOTSUPP) {
        return std::unexpected(systemError(renameError));
    }
    if (::link(source.constData(), target.constData()) != 0) {
        return std::unexpected(systemError(errno));
    }
    if (::unlink(source.constData()) != 0) {
        const int unlinkError = errno;
        // Keep exactly one name for the file: the source one, as before the call.
        ::unlink(target.constData());
        return std::unexpected(systemError(unlinkError));
    }
    return {};
}

std::expected<QString, QString> moveAside(const QString& from, const QString& asideBase)
{
    constexpr int attempts = 10000;
    for (int number = 1; number <= attempts; ++number) {
        const QString to = number == 1 ? asideBase : asideBase + QLatin1Char('-') + QString::number(number);
        auto moved = moveWithoutReplacing(from, to);
        if (moved) {
            return to;
        }
        if (QFileInfo::exists(from) && QFileInfo(to).exists()) {
            continue; // taken: try the next name
        }
        return std::unexpected(moved.error());
    }
    return std::unexpected(QStringLiteral("every name for a copy kept aside is taken"));
}

std::expected<QString, QString> moveToTrash(const QString& path)
{
    // Qt makes the Trash folder with a plain mkdir; when the data folder above it is missing it
    // then moves the file into a "files" folder under the working directory and reports success.
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (data.isEmpty() || !QDir().mkpath(data)) {
        return std::unexpected(QStringLiteral("there is no folder for the Trash"));
    }
    QFile file(path);
    if (!file.moveToTrash()) {
        return std::unexpected(file.errorString());
    }
    // After the move the file object carries the file's name in the Trash.
    const QString inTrash = file.fileName();
    return inTrash.isEmpty() ? path : inTrash;
}

std::expected<void, QString> putBackFromTrash(const QString& inTrash, const QString& to)
{
    if (auto moved = moveWithoutReplacing(inTrash, to); !moved) {
        return moved;
    }
    // The Trash keeps files in "files" and their records in "info", side by side.
    const QFileInfo trashed(inTrash);
    QDir trash = trashed.dir();
    if (trash.dirName() == QLatin1String("files") && trash.cdUp()) {
        QFile::remove(trash.filePath(QStringLiteral("info/") + trashed.fileName() + QStringLiteral(".trashinfo")));
    }
    return {};
}

} // namespace KestrunePlatform::FileMoves
