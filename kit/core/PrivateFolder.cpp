/*
 * Builds a private folder level by level and refuses it when a level fails its check. runtime()
 * and cache() choose the base and hand it to under(), which makes "kestrune" and then the named
 * folder in it. Each of those two goes through makeLevel(), so a folder that was already there is
 * checked just like a new one. The base itself is not checked this way.
 */
#include "kit/core/PrivateFolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace KestruneKit::PrivateFolder {

namespace {

std::expected<void, QString> makeLevel(const QString& path)
{
    const QByteArray name = QFile::encodeName(path);
    // Trying to make the folder and accepting EEXIST leaves no gap between a test and the making.
    // Whatever already has the name must still pass check().
    if (::mkdir(name.constData(), 0700) != 0 && errno != EEXIST) {
        return std::unexpected(QStringLiteral("cannot make %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno))));
    }
    return check(path);
}

} // namespace

std::expected<void, QString> check(const QString& path)
{
    struct stat info {};
    // lstat looks at a symbolic link itself, so a link to a folder fails the next test.
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0) {
        return std::unexpected(QStringLiteral("cannot examine %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno))));
    }
    if (!S_ISDIR(info.st_mode)) {
        return std::unexpected(QStringLiteral("%1 is not a folder").arg(path));
    }
    if (info.st_uid != ::geteuid()) {
        return std::unexpected(QStringLiteral("%1 belongs to another user").arg(path));
    }
    // The mode must match exactly: 0755 is refused, and so is 0500, which lacks the owner's write
    // permission.
    if ((info.st_mode & 0777) != 0700) {
        return std::unexpected(QStringLiteral("%1 is open to other users").arg(path));
    }
    return {};
}

namespace {

std::expected<QString, QString> under(const QString& base, const QString& name, bool create)
{
    const QString root = QDir(base).filePath(QStringLiteral("kestrune"));
    if (auto made = makeLevel(root); !made) {
        return std::unexpected(made.error());
    }
    const QString folder = QDir(root).filePath(name);
    // exists() follows links and calls a dangling one missing. The second test lets it through to
    // makeLevel(), which reports that it is not a folder.
    if (!create && !QFileInfo::exists(folder) && !QFileInfo(folder).isSymLink()) {
        return std::unexpected(QStringLiteral("%1 does not exist").arg(folder));
    }
    if (auto made = makeLevel(folder); !made) {
        return std::unexpected(made.error());
    }
    return folder;
}

std::expected<QString, QString> cacheBase()
{
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    if (base.isEmpty() || !QDir().mkpath(base)) {
        return std::unexpected(QStringLiteral("no cache folder"));
    }
    return base;
}

} // namespace

std::expected<QString, QString> runtime(const QString& name, bool create)
{
    QString base = qEnvironmentVariable("XDG_RUNTIME_DIR");
    // A variable that is unset, relative or names no existing folder is passed over for the cache
    // folder.
    if (base.isEmpty() || !QDir::isAbsolutePath(base) || !QDir(base).exists()) {
        auto cache = cacheBase();
        if (!cache) {
            return std::unexpected(QStringLiteral("no runtime or cache folder"));
        }
        base = *cache;
    }
    return under(base, name, create);
}

std::expected<QString, QString> cache(const QString& name, bool create)
{
    auto base = cacheBase();
    if (!base) {
        return std::unexpected(base.error());
    }
    return under(*base, name, create);
}

} // namespace KestruneKit::PrivateFolder
