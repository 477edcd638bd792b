#include "app/delivery/LeftoverTemporaries.h"

#include <QDateTime>
#include <QFile>
#include <QRegularExpression>
#include <QSet>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Kestrune::LeftoverTemporaries {

namespace {

bool isOurTemporaryName(const QString& name)
{
    static const QRegularExpression pattern(
        QStringLiteral("^\\.kestrune-(?:%1\\.tmp|probe-%1|trim-%1\\.mov)$")
            .arg(QStringLiteral("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")),
        QRegularExpression::CaseInsensitiveOption);
    return pattern.match(name).hasMatch();
}

int sweepFolder(const QString& folder, qint64 newestAllowed)
{
    // The folder itself may be a link (a Desktop kept elsewhere): captures are written through it
    // too. Only the entries inside are never followed.
    const int directory = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) {
        return 0;
    }
    DIR* listing = ::fdopendir(directory);
    if (listing == nullptr) {
        ::close(directory);
        return 0;
    }
    int removed = 0;
    while (const dirent* entry = ::readdir(listing)) {
        if (!isOurTemporaryName(QFile::decodeName(entry->d_name))) {
            continue;
        }
        struct stat status {};
        // Decided on the entry itself, relative to the opened folder: a link is never followed.
        if (::fstatat(directory, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode)
            || status.st_uid != ::geteuid() || status.st_mtim.tv_sec > newestAllowed) {
            continue;
        }
        if (::unlinkat(directory, entry->d_name, 0) == 0) {
            ++removed;
        }
    }
    ::closedir(listing); // closes `directory` too
    return removed;
}

} // namespace

int sweep(const QStringList& folders, qint64 minimumAgeSeconds)
{
    const qint64 newestAllowed = QDateTime::currentSecsSinceEpoch() - minimumAgeSeconds;
    QSet<QString> seen;
    int removed = 0;
    for (const QString& folder : folders) {
        if (folder.isEmpty() || seen.contains(folder)) {
            continue;
        }
        seen.insert(folder);
        removed += sweepFolder(folder, newestAllowed);
    }
    return removed;
}

} // namespace Kestrune::LeftoverTemporaries
