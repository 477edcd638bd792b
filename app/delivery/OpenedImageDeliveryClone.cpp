// Files named on the clipboard are read through a private copy-on-write clone, so the named file is
// not read in place while another program may change it; clone folders are removed only when they
// are still the very folders that were made.
#include "app/delivery/OpenedImageDelivery.h"
#include "kit/core/PrivateFolder.h"
#include "platform/files/Descriptor.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>

#include <cerrno>
#include <fcntl.h>
#include <linux/fs.h>
#include <mutex>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace Kestrune::OpenedImageDelivery {
namespace {

using KestrunePlatform::Descriptor;

// What identifies a clone folder this process made: its file system, its inode and the clone's
// name inside it once the clone exists.
struct CloneIdentity {
    quint64 device = 0;
    quint64 inode = 0;
    QString cloneName;
};

// Keyed by folder path. A folder without an entry here is not touched by removal, so an entry has
// to last until its folder is gone or given up.
struct Registry {
    std::mutex lock;
    QHash<QString, CloneIdentity> folders;
};

Registry& registry()
{
    static Registry r;
    return r;
}

// Holds paths only; the identity needed to remove them stays in the registry. The two locks are
// never held together, so they need no order between them.
struct Pending {
    std::mutex lock;
    QStringList folders; // oldest first
};

Pending& pending()
{
    static Pending p;
    return p;
}

// No lock covers this value, so it is to be set while no clone is being made.
std::optional<QString>& cloneParentOverride()
{
    static std::optional<QString> parent;
    return parent;
}


QByteArray encoded(const QString& path)
{
    return QFile::encodeName(path);
}

// Hands out a copy, so the lock is not held during the file system calls that follow.
std::optional<CloneIdentity> identity(const QString& folder)
{
    const std::lock_guard guard(registry().lock);
    const auto found = registry().folders.constFind(folder);
    return found == registry().folders.cend() ? std::nullopt : std::optional<CloneIdentity>(*found);
}

// The identity comes from the open descriptor, not from the path, so it describes the folder that
// was opened even if the name is later reused.
void registerFolder(const QString& folder, int descriptor)
{
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) {
        return;
    }
    const std::lock_guard guard(registry().lock);
    registry().folders.insert(folder, CloneIdentity{status.st_dev, status.st_ino, {}});
}

void recordCloneName(const QString& name, const QString& folder)
{
    const std::lock_guard guard(registry().lock);
    if (const auto found = registry().folders.find(folder); found != registry().folders.end()) {
        found->cloneName = name;
    }
}

void forgetCloneDirectory(const QString& folder)
{
    const std::lock_guard guard(registry().lock);
    registry().folders.remove(folder);
}

// Removes the folder and schedules it again when that must be retried.
void removeOrSchedule(const QString& folder)
{
    if (!removeCloneDirectory(folder)) {
        scheduleRemoval(folder);
    }
}

// The private parent of clone folders, when it lies on the file's file system.
std::optional<QString> cloneParent(dev_t device)
{
    QString parent;
    if (cloneParentOverride()) {
        parent = *cloneParentOverride();
    } else {
        auto folder = KestruneKit::PrivateFolder::cache(QStringLiteral("Clones"));
        if (!folder) {
            return std::nullopt;
        }
        parent = *folder;
    }
    // FICLONE works only within one file system, so a parent on another device is of no use.
    struct stat status {};
    if (::stat(encoded(parent).constData(), &status) != 0 || status.st_dev != device) {
        return std::nullopt;
    }
    return parent;
}

// "\040" and the other octal escapes of /proc/self/mountinfo.
QString unescapeMountPath(const QByteArray& field)
{
    QByteArray out;
    for (qsizetype i = 0; i < field.size(); ++i) {
        // For "\040" the three digits read as octal give 32, a space; i += 3 and the loop's own
        // step then pass all four characters. A backslash without three octal digits after it is
        // copied as it stands.
        if (field[i] == '\\' && i + 3 < field.size()) {
            bool ok = false;
            const int value = field.mid(i + 1, 3).toInt(&ok, 8);
            if (ok) {
                out += static_cast<char>(value);
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return QFile::decodeName(out);
}

} // namespace

// The outcome decides what decodeFetched does: cloned reads the copy, unclonable reads the named
// file in place, refused skips the file. So a failure to make the copy still lets the image open.
CloneOutcome cloneForReading(const QString& path)
{
    // Opened without blocking, so a FIFO under the name cannot hold the reader; links are followed.
    const Descriptor file(::open(encoded(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!file) {
        return {CloneOutcome::Case::unclonable, {}};
    }
    struct stat status {};
    // Checked on the descriptor, so the answer holds for the file that would be cloned. A FIFO,
    // device or directory must be refused, since unclonable would have it read in place.
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return {CloneOutcome::Case::refused, {}};
    }
    // A protected file is read in place, never copied.
    int flags = 0;
    // Where the file system does not know this request the call fails, and the file counts as
    // unprotected.
    if (::ioctl(file.get(), FS_IOC_GETFLAGS, &flags) == 0 && (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0) {
        return {CloneOutcome::Case::unclonable, {}};
    }
    const std::optional<QString> parent = cloneParent(status.st_dev);
    if (!parent) {
        return {CloneOutcome::Case::unclonable, {}};
    }
    QByteArray pattern = encoded(QDir(*parent).filePath(QStringLiteral("clone-XXXXXX")));
    // mkdtemp writes the chosen name over the X's in pattern and makes the folder with mode 0700.
    if (::mkdtemp(pattern.data()) == nullptr) {
        return {CloneOutcome::Case::unclonable, {}};
    }
    const QString folder = QFile::decodeName(pattern);
    // Registration, creation of the clone and the access check all go through this descriptor, so
    // they stay with one folder whatever happens to its path.
    const Descriptor directory(::open(pattern.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!directory) {
        ::rmdir(pattern.constData());
        return {CloneOutcome::Case::unclonable, {}};
    }
    QString name = QFileInfo(path).fileName();
    if (name.isEmpty()) {
        name = QStringLiteral("clone");
    }
    // Registered before anything is put inside, because removeOrSchedule passes over a folder it
    // has no identity for.
    registerFolder(folder, directory.get());
    const QByteArray cloneName = encoded(name);
    bool cloned = false;
    {
        const Descriptor clone(
            ::openat(directory.get(), cloneName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (clone) {
            // Recorded before the clone request: if that fails, the empty file already exists, and
            // unless it is unlinked by name the folder cannot be removed.
            recordCloneName(name, folder);
            // FICLONE shares the data blocks instead of copying them and fails where the file
            // system cannot do that. The fchmod restores 0600 if the umask took bits away at
            // creation.
            cloned = ::ioctl(clone.get(), FICLONE, file.get()) == 0 && ::fchmod(clone.get(), 0600) == 0;
        }
    }
    if (cloned && ::faccessat(directory.get(), cloneName.constData(), R_OK, AT_SYMLINK_NOFOLLOW) == 0) {
        return {CloneOutcome::Case::cloned, QDir(folder).filePath(name)};
    }
    removeOrSchedule(folder);
    return {CloneOutcome::Case::unclonable, {}};
}

// True means there is nothing left to do: the folder was removed, is gone, or is not ours. False
// means the caller should try again later.
bool removeCloneDirectory(const QString& folder)
{
    const std::optional<CloneIdentity> recorded = identity(folder);
    if (!recorded) {
        return true;
    }
    const QFileInfo info(folder);
    const Descriptor parent(::open(encoded(info.path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent) {
        // A missing path alone does not prove the folder was deleted, as unmounting its volume
        // hides it too. Only with the volume mounted is the entry dropped; otherwise it is kept
        // for a retry.
        if (errno == ENOENT && isOnMountedVolume(folder, recorded->device)) {
            forgetCloneDirectory(folder);
            return true;
        }
        return false;
    }
    const QByteArray base = encoded(info.fileName());
    const Descriptor directory(::openat(parent.get(), base.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!directory) {
        if (errno == ENOENT && isOnMountedVolume(folder, recorded->device)) {
            forgetCloneDirectory(folder);
            return true;
        }
        return false;
    }
    struct stat status {};
    if (::fstat(directory.get(), &status) != 0) {
        return false;
    }
    if (status.st_dev != recorded->device || status.st_ino != recorded->inode) {
        // Not the folder that was made: left alone, and no longer ours.
        forgetCloneDirectory(folder);
        return true;
    }
    // Only the recorded name is unlinked. Anything else in the folder makes the removal below
    // fail, so files put there by others survive.
    if (!recorded->cloneName.isEmpty()) {
        ::unlinkat(directory.get(), encoded(recorded->cloneName).constData(), 0);
    }
    const bool removed = ::unlinkat(parent.get(), base.constData(), AT_REMOVEDIR) == 0
                         || (errno == ENOENT && isOnMountedVolume(folder, recorded->device));
    if (removed) {
        forgetCloneDirectory(folder);
    }
    return removed;
}

// Returns the oldest folder when the new one pushes the list past its limit, so the caller can
// forget it. A folder already listed keeps its place and nothing falls out.
std::optional<QString> addPendingRemoval(const QString& folder)
{
    const std::lock_guard guard(pending().lock);
    QStringList& list = pending().folders;
    if (list.contains(folder)) {
        return std::nullopt;
    }
    list << folder;
    if (list.size() > maximumPendingRemovals) {
        return list.takeFirst();
    }
    return std::nullopt;
}

void scheduleRemoval(const QString& folder)
{
    if (const std::optional<QString> fell = addPendingRemoval(folder)) {
        // Given up: left on disk, no longer tracked.
        forgetCloneDirectory(*fell);
    }
}

void retryPendingRemovals()
{
    QStringList folders;
    {
        const std::lock_guard guard(pending().lock);
        // Emptied under the lock and worked on after it is released: removeOrSchedule may take the
        // same lock to put a folder back, which would deadlock here. Each folder gets one attempt
        // per call.
        folders.swap(pending().folders);
    }
    for (const QString& folder : folders) {
        removeOrSchedule(folder);
    }
}

// To be called once decoding is over, since it deletes the files the decoder reads. Files read in
// place have no folder to remove.
void removeClones(const std::vector<FetchedItem>& items)
{
    for (const FetchedItem& item : items) {
        if (item.clone && item.clone->outcome == CloneOutcome::Case::cloned) {
            removeOrSchedule(QFileInfo(item.clone->path).path());
        }
    }
}

// Both the device number and the mount point must match. An unreadable mount table counts as not
// mounted, which keeps a removal pending rather than forgetting it.
bool isOnMountedVolume(const QString& folder, quint64 device)
{
    QFile mounts(QStringLiteral("/proc/self/mountinfo"));
    if (!mounts.open(QIODevice::ReadOnly)) {
        return false;
    }
    const QString wanted = QStringLiteral("%1:%2").arg(major(device)).arg(minor(device));
    const QString target = QDir::cleanPath(folder);
    // Lines: id, parent id, major:minor, root, mount point, ... (read whole: proc files tell no size)
    for (const QByteArray& line : mounts.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() < 5 || QString::fromLatin1(fields[2]) != wanted) {
            continue;
        }
        const QString point = QDir::cleanPath(unescapeMountPath(fields[4]));
        // The slash is added so that a mount at /mnt/a does not claim /mnt/ab/x; the root already
        // ends in one.
        if (target == point || target.startsWith(point.endsWith(QLatin1Char('/')) ? point : point + QLatin1Char('/'))) {
            return true;
        }
    }
    return false;
}

QStringList pendingRemovals()
{
    const std::lock_guard guard(pending().lock);
    return pending().folders;
}

bool isRegisteredCloneDirectory(const QString& folder)
{
    return identity(folder).has_value();
}

// Replaces an earlier entry and records no clone name, so removal then succeeds only if the folder
// is empty. A symbolic link is not registered.
void registerCloneDirectory(const QString& folder)
{
    const Descriptor directory(::open(encoded(folder).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (directory) {
        registerFolder(folder, directory.get());
    }
}

// Passing no value brings back the private cache folder.
void setCloneParentForTesting(std::optional<QString> parent)
{
    cloneParentOverride() = std::move(parent);
}

} // namespace Kestrune::OpenedImageDelivery
