/*
 * Finds or creates a named folder beneath the user's runtime folder, or beneath a cache folder
 * when there is none, and returns its path only once the entry itself proves to be a directory of
 * this user closed to others.
 */
#include "app/delivery/PrivateFolder.h"

#include "platform/log/SystemLog.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace Kestrune::PrivateFolder {

namespace {

QString base()
{
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (!runtime.isEmpty()) {
        return runtime;
    }
    return QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) + QStringLiteral("/Kestrune");
}

} // namespace

std::optional<QString> named(const QString& name, bool create)
{
    const QString root = base();
    const QString path = root + u'/' + name;
    const QByteArray native = QFile::encodeName(path);
    struct stat status {};
    if (::lstat(native.constData(), &status) != 0) {
        if (errno != ENOENT || !create) {
            return std::nullopt;
        }
        QDir().mkpath(root);
        // Another process may create the folder after the first lstat, so EEXIST is accepted and
        // the second lstat puts whatever is there through the same checks.
        if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) {
            return std::nullopt;
        }
        if (::lstat(native.constData(), &status) != 0) {
            return std::nullopt;
        }
    }
    // A symbolic link or somebody else's folder here is not ours to write into.
    if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid()) {
        KestrunePlatform::SystemLog::write(u"editor", QStringLiteral("private folder %1 is not ours, not used").arg(path));
        return std::nullopt;
    }
    // A mode of 0755 leaves 055 under this mask and is narrowed; 0700 leaves 0 and is not touched.
    if ((status.st_mode & 077) != 0 && ::chmod(native.constData(), 0700) != 0) {
        return std::nullopt;
    }
    return path;
}

} // namespace Kestrune::PrivateFolder
