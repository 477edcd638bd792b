#include "app/delivery/LeftoverTemporaries.h"

#include "app/delivery/CaptureDelivery.h"
#include "kit/media/RecordingName.h"
#include "platform/files/Descriptor.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QtEndian>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

namespace Kestrune::LeftoverTemporaries {

namespace {

using KestrunePlatform::Descriptor;

const QString uuidPattern = QStringLiteral("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");

bool isOurTemporaryName(const QString& name)
{
    static const QRegularExpression pattern(QStringLiteral("^\\.kestrune-(?:%1\\.tmp|probe-%1|trim-%1\\.mov)$").arg(uuidPattern),
                                            QRegularExpression::CaseInsensitiveOption);
    return pattern.match(name).hasMatch();
}

bool isRecordingTemporaryName(const QString& name)
{
    static const QRegularExpression pattern(QStringLiteral("^\\.kestrune-recording-%1\\.mov$").arg(uuidPattern),
                                            QRegularExpression::CaseInsensitiveOption);
    return pattern.match(name).hasMatch();
}

// --- The layout of a fragmented movie --------------------------------------------------------
// The recorder writes a QuickTime movie in fragments: "ftyp", "moov" (the tracks, no samples),
// then one "moof" (the samples' table) and "mdat" (their data) per fragment, and "mfra" at the
// finish. A kill cuts it anywhere, usually inside a fragment.

struct BoxHeader {
    QByteArray type;
    qint64 length = 0; // the whole box
    qint64 headerLength = 0;
};

// The header of the box at `at`; none when it does not fit in `size` bytes, or its length is
// open-ended (0), too short or reaches past the end.
std::optional<BoxHeader> boxAt(int fd, qint64 at, qint64 size)
{
    if (at + 8 > size) {
        return std::nullopt;
    }
    unsigned char header[16];
    if (::pread(fd, header, 8, at) != 8) {
        return std::nullopt;
    }
    BoxHeader box{QByteArray(reinterpret_cast<const char*>(header + 4), 4), qFromBigEndian<quint32>(header), 8};
    if (box.length == 1) {
        if (at + 16 > size || ::pread(fd, header + 8, 8, at + 8) != 8) {
            return std::nullopt;
        }
        const quint64 large = qFromBigEndian<quint64>(header + 8);
        if (large > quint64(size)) {
            return std::nullopt;
        }
        box.length = qint64(large);
        box.headerLength = 16;
    }
    if (box.length < box.headerLength || box.length > size - at) {
        return std::nullopt;
    }
    return box;
}

// The first video track's picture size, from its track header ("tkhd", lengths in 16.16 fixed
// point after a header whose length depends on its version).
void readPictureSize(const QByteArray& movieBox, qint64& width, qint64& height)
{
    auto children = [](const QByteArray& data, qsizetype from, qsizetype to, auto&& visit) {
        for (qsizetype at = from; at + 8 <= to;) {
            const qint64 length = qFromBigEndian<quint32>(data.constData() + at);
            if (length < 8 || length > to - at) {
                return;
            }
            visit(data.mid(at + 4, 4), at + 8, at + length);
            at += length;
        }
    };
    children(movieBox, 8, movieBox.size(), [&](const QByteArray& type, qsizetype from, qsizetype to) {
        if (type != "trak" || width > 0) {
            return;
        }
        children(movieBox, from, to, [&](const QByteArray& inner, qsizetype body, qsizetype end) {
            if (inner != "tkhd" || body >= end) {
                return;
            }
            const qsizetype sizeAt = body + (movieBox.at(body) == 1 ? 88 : 76);
            if (sizeAt + 8 > end) {
                return;
            }
            const qint64 w = qFromBigEndian<quint32>(movieBox.constData() + sizeAt) >> 16;
            const qint64 h = qFromBigEndian<quint32>(movieBox.constData() + sizeAt + 4) >> 16;
            if (w > 0 && h > 0) {
                width = w;
                height = h;
            }
        });
    });
}

struct MovieLayout {
    // Where the whole boxes end, a fragment counting whole only with its data.
    qint64 wholeEnd = 0;
    // Whole fragments after the movie box.
    int fragments = 0;
    qint64 width = 0;
    qint64 height = 0;
};

MovieLayout readLayout(int fd, qint64 size)
{
    // A movie box is a few kilobytes; one far larger is not the recorder's.
    constexpr qint64 largestMovieBox = 16 << 20;
    MovieLayout layout;
    bool movieBox = false;
    for (qint64 at = 0;;) {
        const auto box = boxAt(fd, at, size);
        if (!box) {
            break;
        }
        qint64 end = at + box->length;
        if (box->type == "moov") {
            if (box->length > largestMovieBox) {
                break;
            }
            QByteArray bytes(box->length, Qt::Uninitialized);
            if (::pread(fd, bytes.data(), std::size_t(bytes.size()), at) != bytes.size()) {
                break;
            }
            movieBox = true;
            readPictureSize(bytes, layout.width, layout.height);
        } else if (box->type == "moof") {
            const auto data = boxAt(fd, end, size);
            if (!movieBox || !data || data->type != "mdat") {
                break;
            }
            end += data->length;
            ++layout.fragments;
        }
        at = end;
        layout.wholeEnd = end;
    }
    return layout;
}

// A recording's movie that no process holds: published from its whole fragments, or removed.
void sweepRecording(int directory, const QString& folder, const char* name, qint64 newestAllowed,
                    const QString& nameTemplate, Outcome& outcome)
{
    const Descriptor file(::openat(directory, name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat status {};
    if (!file || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::geteuid()) {
        return;
    }
    // A recording of this or another instance still uses it.
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
        return;
    }
    // Another instance's sweep may have published it between the open and the lock.
    struct stat named {};
    if (::fstatat(directory, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != status.st_dev
        || named.st_ino != status.st_ino) {
        return;
    }
    const MovieLayout layout = readLayout(file.get(), status.st_size);
    if (layout.fragments == 0) {
        // A writer marks its movie just after creating it: a new one with nothing in it may be in
        // that instant, so only an old one is taken for abandoned.
        if (status.st_mtim.tv_sec <= newestAllowed && ::unlinkat(directory, name, 0) == 0) {
            ++outcome.removed;
        }
        return;
    }
    // The fragment the kill cut short points at data that is not there; players stop at it.
    if (layout.wholeEnd < status.st_size && ::ftruncate(file.get(), layout.wholeEnd) != 0) {
        return;
    }
    const QString recordingName =
        KestruneKit::RecordingName::fileName(nameTemplate, QDateTime::fromSecsSinceEpoch(status.st_mtim.tv_sec),
                                             std::nullopt, layout.width, layout.height)
        + QStringLiteral(" recovered");
    const auto [location, error] = CaptureDelivery::publish(QDir(folder).filePath(QFile::decodeName(name)), recordingName,
                                                            KestruneKit::RecordingName::fileExtension, folder);
    if (!error) {
        outcome.recovered << location;
    }
}

void sweepFolder(const QString& folder, qint64 newestAllowed, const QString& nameTemplate, Outcome& outcome)
{
    // The folder itself may be a link (a Desktop kept elsewhere): captures are written through it
    // too. Only the entries inside are never followed.
    const int directory = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) {
        return;
    }
    DIR* listing = ::fdopendir(directory);
    if (listing == nullptr) {
        ::close(directory);
        return;
    }
    QList<QByteArray> recordings;
    while (const dirent* entry = ::readdir(listing)) {
        const QString name = QFile::decodeName(entry->d_name);
        if (isRecordingTemporaryName(name)) {
            // Published after the listing: a link made now would change the folder being read.
            recordings << QByteArray(entry->d_name);
            continue;
        }
        if (!isOurTemporaryName(name)) {
            continue;
        }
        struct stat status {};
        // Decided on the entry itself, relative to the opened folder: a link is never followed.
        if (::fstatat(directory, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode)
            || status.st_uid != ::geteuid() || status.st_mtim.tv_sec > newestAllowed) {
            continue;
        }
        if (::unlinkat(directory, entry->d_name, 0) == 0) {
            ++outcome.removed;
        }
    }
    for (const QByteArray& name : recordings) {
        sweepRecording(directory, folder, name.constData(), newestAllowed, nameTemplate, outcome);
    }
    ::closedir(listing); // closes `directory` too
}

} // namespace

Outcome sweep(const QStringList& folders, const QString& nameTemplate, qint64 minimumAgeSeconds)
{
    const qint64 newestAllowed = QDateTime::currentSecsSinceEpoch() - minimumAgeSeconds;
    QSet<QString> seen;
    Outcome outcome;
    for (const QString& folder : folders) {
        if (folder.isEmpty() || seen.contains(folder)) {
            continue;
        }
        seen.insert(folder);
        sweepFolder(folder, newestAllowed, nameTemplate, outcome);
    }
    return outcome;
}

} // namespace Kestrune::LeftoverTemporaries
