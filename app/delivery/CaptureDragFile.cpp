/*
 * Produces the file behind a drag on a pool thread while the caller already knows its future path.
 * produce() fixes the destination and starts runJob(), which encodes, writes and then settles
 * under m_lock whether the path is published, the bytes are kept or the folder goes. discard()
 * takes the same lock, so after a successful write whichever of the two comes second does the
 * deleting. Folders left behind are swept by modification time, after each successful write and
 * again by a timer.
 */
#include "app/delivery/CaptureDragFile.h"

#include "kit/core/PrivateFolder.h"

#include "platform/log/SystemLog.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QTimer>
#include <QUuid>
#include <QtConcurrent>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace Kestrune {

namespace {

void log(const QString& message)
{
    KestrunePlatform::SystemLog::write(u"editor", message);
}

} // namespace

std::optional<QString> CaptureDragFile::dragFolder(bool create)
{
    const auto folder = KestruneKit::PrivateFolder::runtime(QStringLiteral("Kestrune Drag"), create);
    if (!folder) {
        // A missing folder is simply nothing to sweep; anything else is not ours to write into.
        if (create) {
            log(QStringLiteral("private folder not used: ") + folder.error());
        }
        return std::nullopt;
    }
    return *folder;
}

// m_produced stays false here, which is what makes discard() leave the file alone and keeps the
// waiting methods away from the unset m_job.
std::shared_ptr<CaptureDragFile> CaptureDragFile::existing(const QString& path)
{
    std::shared_ptr<CaptureDragFile> file(new CaptureDragFile);
    file->m_name = QFileInfo(path).fileName();
    file->m_destination = path;
    file->m_path = path;
    return file;
}

std::shared_ptr<CaptureDragFile> CaptureDragFile::produce(const QString& name, Encoder encode, Writer write)
{
    std::shared_ptr<CaptureDragFile> file(new CaptureDragFile);
    file->m_name = name;
    file->m_produced = true;
    // Nothing is made on disk yet; without a private folder the write fails and says so.
    if (const auto folder = dragFolder()) {
        // Each drag gets a folder named by a fresh UUID, so two drags of the same file name do not
        // collide and removeFolder() can take the whole folder.
        file->m_destination = *folder + u'/' + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() + u'/' + name;
    }
    // The captured pointer keeps the object alive until the job ends, even when every caller has
    // let go. Name and destination are set before this, so the job reads them without the lock.
    file->m_job = QtConcurrent::run([file, encode = std::move(encode), write = std::move(write)] {
        file->runJob(encode, write);
    });
    return file;
}

// Encoding and writing run outside the lock, so path() and discard() never wait for them. A failed
// encode leaves both the path and the kept bytes empty.
void CaptureDragFile::runJob(const Encoder& encode, const Writer& write)
{
    const std::optional<QByteArray> bytes = encode();
    if (!bytes) {
        log(QStringLiteral("drag file encode failed"));
        return;
    }
    bool written = false;
    if (m_destination.isEmpty()) {
        log(QStringLiteral("drag file could not be written no private folder for drag files"));
    } else {
        written = write(*bytes, m_destination);
    }
    bool removeAfter = false;
    {
        QMutexLocker locker(&m_lock);
        if (written && !m_discarded) {
            m_path = m_destination;
        } else if (written) {
            removeAfter = true;
        } else if (!m_discarded) {
            // Only a failed write keeps the bytes, for encoded() to return; after a discard nobody
            // wants them.
            m_encoded = bytes;
        }
    }
    if (removeAfter) {
        removeFolder(m_destination);
        return;
    }
    if (written) {
        sweepStaleFolders(staleAfterSeconds);
        QMetaObject::invokeMethod(QCoreApplication::instance(),
                                  [] { scheduleSweep(staleAfterSeconds, staleAfterSeconds); }, Qt::QueuedConnection);
    }
}

void CaptureDragFile::whenReady(QObject* context, std::function<void(std::optional<QString>)> ready) const
{
    if (!m_produced) {
        QTimer::singleShot(0, context, [path = m_path, ready = std::move(ready)] { ready(path); });
        return;
    }
    // The path is read when the callback runs, not now, so a discard() before then yields none.
    QFuture<void>(m_job).then(context, [self = shared_from_this(), ready = std::move(ready)] { ready(self->path()); });
}

bool CaptureDragFile::isReady() const
{
    return (!m_produced || m_job.isFinished()) && path().has_value();
}

void CaptureDragFile::waitForReady() const
{
    if (m_produced) {
        QFuture<void>(m_job).waitForFinished();
    }
}

std::optional<QString> CaptureDragFile::path() const
{
    QMutexLocker locker(&m_lock);
    return m_path;
}

std::optional<QByteArray> CaptureDragFile::encoded() const
{
    QMutexLocker locker(&m_lock);
    return m_encoded;
}

// Swapping the path out makes a second call find nothing to delete. While the job still runs there
// is no path to take, and m_discarded leaves the removal to runJob().
void CaptureDragFile::discard()
{
    if (!m_produced) {
        return;
    }
    std::optional<QString> taken;
    {
        QMutexLocker locker(&m_lock);
        m_discarded = true;
        taken.swap(m_path);
        m_encoded.reset();
    }
    if (taken) {
        removeFolder(*taken);
    }
}

bool CaptureDragFile::writeFile(const QByteArray& bytes, const QString& path)
{
    const QByteArray folder = QFile::encodeName(QFileInfo(path).path());
    // Makes the last folder level only, so its parent must exist; a folder already there is
    // accepted.
    if (::mkdir(folder.constData(), 0700) != 0 && errno != EEXIST) {
        log(QStringLiteral("drag file could not be written ") + QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    QSaveFile file(path);
    // The final name appears only with commit(), so a failed or short write leaves no partial file
    // under it.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        log(QStringLiteral("drag file could not be written ") + file.errorString());
        return false;
    }
    return true;
}

// Takes the file's parent folder with everything in it: for "Kestrune Drag/ID/shot.png" all of
// "ID" goes. Pass only a path that has a folder of its own.
void CaptureDragFile::removeFolder(const QString& filePath)
{
    QDir(QFileInfo(filePath).path()).removeRecursively();
}

void CaptureDragFile::sweepStaleFolders(qint64 ageSeconds)
{
    const auto folder = dragFolder(false);
    if (!folder) {
        return;
    }
    const qint64 cutoff = QDateTime::currentSecsSinceEpoch() - ageSeconds;
    // Without the System flag, broken links and sockets would not be listed and so would never be
    // swept.
    const QStringList entries = QDir(*folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    for (const QString& entry : entries) {
        const QString path = *folder + u'/' + entry;
        const QByteArray native = QFile::encodeName(path);
        struct stat status {};
        // With an age of 86400 at second 100000 the cutoff is 13600: an entry modified at 13599
        // goes, one at 13600 stays. lstat looks at a link itself, so a link to a folder is
        // unlinked below.
        if (::lstat(native.constData(), &status) != 0 || status.st_mtime >= cutoff) {
            continue;
        }
        if (S_ISDIR(status.st_mode)) {
            // Descends into real folders only; links inside are removed as links.
            QDir(path).removeRecursively();
        } else {
            ::unlink(native.constData());
        }
    }
}

void CaptureDragFile::scheduleSweep(qint64 ageSeconds, qint64 delaySeconds)
{
    // The timer fires on the application's thread; the disk work moves to the pool so that it does
    // not hold up the event loop.
    QTimer::singleShot(std::chrono::seconds(delaySeconds), QCoreApplication::instance(),
                       [ageSeconds] { (void)QtConcurrent::run([ageSeconds] { sweepStaleFolders(ageSeconds); }); });
}

} // namespace Kestrune
