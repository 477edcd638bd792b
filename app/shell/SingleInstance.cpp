#include "app/shell/SingleInstance.h"

#include "kit/core/PrivateFolder.h"
#include "platform/log/SystemLog.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace Kestrune::SingleInstance {

namespace {

void log(const QString& message)
{
    KestrunePlatform::SystemLog::write(u"shell", message);
}

// ":1" and ":1.0" name one display; the name becomes part of a file name.
QString lockName(const QString& display)
{
    QString name = display;
    const qsizetype colon = name.lastIndexOf(u':');
    const qsizetype dot = name.indexOf(u'.', colon < 0 ? 0 : colon);
    if (colon >= 0 && dot > colon) {
        name.truncate(dot);
    }
    for (QChar& c : name) {
        if (!c.isLetterOrNumber() && c != u'.' && c != u'-' && c != u'_') {
            c = u'_';
        }
    }
    return QStringLiteral("instance-") + name + QStringLiteral(".lock");
}

} // namespace

Claim claim(const QString& display)
{
    const auto folder = KestruneKit::PrivateFolder::runtime(QStringLiteral("Instances"));
    if (!folder) {
        log(QStringLiteral("no instance lock, its folder is unavailable: ") + folder.error());
        return Claim::unavailable;
    }
    const QByteArray path = QFile::encodeName(QDir(*folder).filePath(lockName(display)));
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) {
        log(QStringLiteral("no instance lock: ") + QString::fromLocal8Bit(std::strerror(errno)));
        return Claim::unavailable;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) {
            return Claim::alreadyRunning;
        }
        log(QStringLiteral("no instance lock: ") + QString::fromLocal8Bit(std::strerror(error)));
        return Claim::unavailable;
    }
    // The descriptor stays open, and the lock held, until the process ends.
    return Claim::claimed;
}

} // namespace Kestrune::SingleInstance
