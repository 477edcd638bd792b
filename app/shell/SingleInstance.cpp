#include "app/shell/SingleInstance.h"

#include "kit/core/PrivateFolder.h"
#include "platform/log/SystemLog.h"

#include <QDir>
#include <QFile>
#include <QSocketNotifier>

#include <cerrno>
#include <ctime>
#include <expected>
#include <optional>
#include <set>
#include <tuple>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

namespace Kestrune::SingleInstance {

namespace {

void log(const QString& message)
{
    KestrunePlatform::SystemLog::write(u"shell", message);
}

const QByteArray showCardRequest = QByteArrayLiteral("show-card\n");

// ":1" and ":1.0" name one display; the name becomes part of a file name.
QString instanceName(const QString& display)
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
    return QStringLiteral("instance-") + name;
}

QString lockName(const QString& display)
{
    return instanceName(display) + QStringLiteral(".lock");
}

// The display's socket in the private folder, or the reason there is none.
std::expected<QString, QString> socketPath(const QString& display, bool create)
{
    const auto folder = KestruneKit::PrivateFolder::runtime(QStringLiteral("Instances"), create);
    if (!folder) {
        return std::unexpected(folder.error());
    }
    return QDir(*folder).filePath(instanceName(display) + QStringLiteral(".socket"));
}

// Whether the process at the other end of a connected local socket runs as this user.
bool peerIsThisUser(int descriptor)
{
    ucred credentials{};
    socklen_t length = sizeof credentials;
    return ::getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0
        && length == sizeof credentials && credentials.uid == ::geteuid();
}

// The socket address of a path; none when the path does not fit.
std::optional<sockaddr_un> address(const QByteArray& path)
{
    sockaddr_un result{};
    result.sun_family = AF_UNIX;
    if (path.isEmpty() || std::size_t(path.size()) >= sizeof result.sun_path) {
        return std::nullopt;
    }
    std::memcpy(result.sun_path, path.constData(), std::size_t(path.size()));
    return result;
}

// The descriptor holding the lock, once claimed.
int& claimedLock()
{
    static int descriptor = -1;
    return descriptor;
}

// When the lock was claimed, by the clock that stamps files (the coarse one: a file made after
// the claim is never stamped before it).
timespec& claimedAt()
{
    static timespec when{};
    return when;
}

// The file systems and numbers of the files that /proc/locks says someone holds a lock on; none
// when it cannot be read.
std::optional<std::set<std::tuple<unsigned, unsigned, ino_t>>> lockedFiles()
{
    QFile locks(QStringLiteral("/proc/locks"));
    if (!locks.open(QIODevice::ReadOnly | QIODevice::Text)) {
        return std::nullopt;
    }
    // "1: FLOCK  ADVISORY  WRITE 1234 00:1a:5678 0 EOF": the file is the one field of two colons.
    std::set<std::tuple<unsigned, unsigned, ino_t>> held;
    for (const QByteArray& line : locks.readAll().split('\n')) {
        for (const QByteArray& field : line.simplified().split(' ')) {
            const QList<QByteArray> parts = field.split(':');
            if (parts.size() != 3) {
                continue;
            }
            bool readMajor = false;
            bool readMinor = false;
            bool readNumber = false;
            const unsigned fileMajor = parts[0].toUInt(&readMajor, 16);
            const unsigned fileMinor = parts[1].toUInt(&readMinor, 16);
            const ino_t number = parts[2].toULongLong(&readNumber);
            if (readMajor && readMinor && readNumber) {
                held.emplace(fileMajor, fileMinor, number);
            }
        }
    }
    return held;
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
    claimedLock() = fd;
    ::clock_gettime(CLOCK_REALTIME_COARSE, &claimedAt());
    return Claim::claimed;
}

std::optional<timespec> aloneSince()
{
    struct stat own {};
    if (claimedLock() < 0 || ::fstat(claimedLock(), &own) != 0) {
        return std::nullopt;
    }
    const auto folder = KestruneKit::PrivateFolder::runtime(QStringLiteral("Instances"), false);
    const auto held = lockedFiles();
    if (!folder || !held) {
        return std::nullopt;
    }
    const QStringList others = QDir(*folder).entryList({QStringLiteral("instance-*.lock")}, QDir::Files | QDir::System);
    for (const QString& name : others) {
        struct stat status {};
        if (::lstat(QFile::encodeName(QDir(*folder).filePath(name)).constData(), &status) != 0) {
            continue; // gone since the listing: its instance has ended
        }
        if (status.st_dev == own.st_dev && status.st_ino == own.st_ino) {
            continue;
        }
        if (held->contains({major(status.st_dev), minor(status.st_dev), status.st_ino})) {
            return std::nullopt;
        }
    }
    return claimedAt();
}

void release()
{
    if (claimedLock() >= 0) {
        ::close(claimedLock());
        claimedLock() = -1;
    }
}

bool askToShowCard(const QString& display, std::chrono::milliseconds timeout)
{
    const auto path = socketPath(display, false);
    if (!path) {
        return false;
    }
    // Only a socket this user made: the folder is ours, and so must be what lies in it.
    const QByteArray encoded = QFile::encodeName(*path);
    struct stat status {};
    const auto target = address(encoded);
    if (!target || ::lstat(encoded.constData(), &status) != 0 || !S_ISSOCK(status.st_mode)
        || status.st_uid != ::geteuid()) {
        return false;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return false;
    }
    // A listener that stopped answering fills its backlog: connecting and writing wait at most
    // the time-out each.
    const auto waitFor = [&](short events) {
        pollfd entry{fd, events, 0};
        return ::poll(&entry, 1, int(timeout.count())) == 1 && (entry.revents & events) != 0;
    };
    bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&*target), sizeof *target) == 0;
    if (!connected && (errno == EAGAIN || errno == EINPROGRESS) && waitFor(POLLOUT)) {
        int error = 0;
        socklen_t length = sizeof error;
        connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
    bool sent = false;
    if (connected && peerIsThisUser(fd) && waitFor(POLLOUT)) {
        sent = ::send(fd, showCardRequest.constData(), std::size_t(showCardRequest.size()), MSG_NOSIGNAL)
            == showCardRequest.size();
    }
    ::close(fd);
    return sent;
}

CardRequests::CardRequests(const QString& display, std::function<void()> showCard, QObject* parent)
    : QObject(parent)
    , m_showCard(std::move(showCard))
{
    const auto path = socketPath(display, true);
    if (!path) {
        log(QStringLiteral("no second-start socket, its folder is unavailable: ") + path.error());
        return;
    }
    const QByteArray encoded = QFile::encodeName(*path);
    const auto own = address(encoded);
    if (!own) {
        log(QStringLiteral("no second-start socket, its path is too long: ") + *path);
        return;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        log(QStringLiteral("no second-start socket: ") + QString::fromLocal8Bit(std::strerror(errno)));
        return;
    }
    // Only the lock's holder gets here: a socket left there is a dead instance's.
    struct stat status {};
    if (::lstat(encoded.constData(), &status) == 0 && S_ISSOCK(status.st_mode)) {
        ::unlink(encoded.constData());
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&*own), sizeof *own) != 0 || ::chmod(encoded.constData(), 0600) != 0
        || ::listen(fd, 4) != 0) {
        log(QStringLiteral("no second-start socket: ") + QString::fromLocal8Bit(std::strerror(errno)));
        ::close(fd);
        return;
    }
    m_listener = fd;
    m_path = *path;
    m_notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &CardRequests::accept);
}

CardRequests::~CardRequests()
{
    for (const auto& [connection, received] : m_received) {
        ::close(connection);
    }
    stopListening();
}

void CardRequests::stopListening()
{
    if (m_listener < 0) {
        return;
    }
    delete m_notifier;
    m_notifier = nullptr;
    // Unlinked first: a second start that finds the path finds a live listener.
    ::unlink(QFile::encodeName(m_path).constData());
    ::close(m_listener);
    m_listener = -1;
}

bool CardRequests::isListening() const
{
    return m_listener >= 0;
}

void CardRequests::accept()
{
    while (true) {
        const int connection = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (connection < 0) {
            return;
        }
        if (!peerIsThisUser(connection)) {
            log(QStringLiteral("refused a second-start request from another user"));
            ::close(connection);
            continue;
        }
        auto* notifier = new QSocketNotifier(connection, QSocketNotifier::Read, this);
        m_received[connection];
        connect(notifier, &QSocketNotifier::activated, this, [this, connection, notifier] { read(connection, notifier); });
    }
}

void CardRequests::read(int connection, QSocketNotifier* notifier)
{
    QByteArray& received = m_received[connection];
    char buffer[64];
    const ssize_t count = ::recv(connection, buffer, sizeof buffer, 0);
    if (count < 0 && (errno == EAGAIN || errno == EINTR)) {
        return;
    }
    if (count > 0) {
        received.append(buffer, qsizetype(count));
    }
    // One short line is all a request holds; anything else, or the line's end, closes the connection.
    const bool whole = received.size() >= showCardRequest.size();
    if (count > 0 && !whole) {
        return;
    }
    if (received == showCardRequest) {
        log(QStringLiteral("second start, showing the card"));
        if (m_showCard) {
            m_showCard();
        }
    }
    notifier->setEnabled(false);
    notifier->deleteLater();
    ::close(connection);
    m_received.erase(connection);
}

} // namespace Kestrune::SingleInstance
