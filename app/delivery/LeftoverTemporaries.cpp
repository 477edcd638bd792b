#include "app/delivery/LeftoverTemporaries.h"

#include "app/delivery/CaptureDelivery.h"
#include "kit/media/RecordingName.h"
#include "platform/files/Descriptor.h"
#include "platform/log/SystemLog.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QRegularExpression>
#include <QFileInfo>
#include <QScopeGuard>
#include <QSet>
#include <QtEndian>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace Kestrune::LeftoverTemporaries {

namespace {

using KestrunePlatform::Descriptor;

const QString uuidPattern = QStringLiteral("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");

// Whether a name is a probe's, whose one byte never holds anything of the user's.
bool isProbeName(const QString& name)
{
    return name.startsWith(QLatin1String(".kestrune-probe-"), Qt::CaseInsensitive);
}

bool isOurTemporaryName(const QString& name)
{
    static const QRegularExpression pattern(QStringLiteral("^\\.kestrune-(?:%1\\.tmp|probe-%1|trim-%1\\.mov)$").arg(uuidPattern),
                                            QRegularExpression::CaseInsensitiveOption);
    return pattern.match(name).hasMatch();
}

// The files of one recording: its movie (".kestrune-recording-<UUID>.mov"), the movie with its
// sound mixed (".kestrune-mix-<UUID>.mov") and its GIF (".kestrune-recording-<UUID>.gif").
enum class RecordingPart { movie, mix, gif, filed };

std::optional<std::pair<RecordingPart, QString>> recordingPart(const QString& name)
{
    static const QRegularExpression filed(QStringLiteral("^\\.kestrune-filed-(%1)$").arg(uuidPattern),
                                          QRegularExpression::CaseInsensitiveOption);
    if (const auto match = filed.match(name); match.hasMatch()) {
        return std::pair{RecordingPart::filed, match.captured(1).toUpper()};
    }
    static const QRegularExpression pattern(
        QStringLiteral("^\\.kestrune-(recording|mix)-(%1)\\.(mov|gif)$").arg(uuidPattern),
        QRegularExpression::CaseInsensitiveOption);
    const auto match = pattern.match(name);
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    const bool mix = match.captured(1).compare(QLatin1String("mix"), Qt::CaseInsensitive) == 0;
    const bool gif = match.captured(3).compare(QLatin1String("gif"), Qt::CaseInsensitive) == 0;
    if (mix && gif) {
        return std::nullopt;
    }
    return std::pair{mix ? RecordingPart::mix : gif ? RecordingPart::gif : RecordingPart::movie, match.captured(2).toUpper()};
}

void log(const QString& message)
{
    KestrunePlatform::SystemLog::write(u"recording", message);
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
    bool movieBox = false;
};

MovieLayout readLayout(int fd, qint64 size)
{
    // A movie box is a few kilobytes; one far larger is not the recorder's.
    constexpr qint64 largestMovieBox = 16 << 20;
    MovieLayout layout;
    bool& movieBox = layout.movieBox;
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

// One file of a recording, opened without following links and checked to be a regular file of
// this user's.
class RecordingFile {
public:
    RecordingFile(const QString& folder, const QByteArray& name)
        : m_folder(folder)
        , m_name(name)
        , m_directory(::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
        , m_file(m_directory ? ::openat(m_directory.get(), name.constData(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC) : -1)
    {
        m_usable = m_file && ::fstat(m_file.get(), &m_status) == 0 && S_ISREG(m_status.st_mode)
            && m_status.st_uid == ::geteuid();
    }

    bool usable() const { return m_usable; }
    int fd() const { return m_file.get(); }
    const struct stat& status() const { return m_status; }
    QString path() const { return QDir(m_folder).filePath(QFile::decodeName(m_name)); }
    const QString& folder() const { return m_folder; }
    QString fileName() const { return QFile::decodeName(m_name); }
    // Filed under a name of its own already (publishing links before it removes the hidden name).
    bool published() const { return m_status.st_nlink > 1; }

    // Taken for this sweep: no process marks it in use, and its name still leads to it (another
    // instance's sweep may have published or removed it since it was opened).
    bool take()
    {
        if (!m_usable || ::flock(m_file.get(), LOCK_EX | LOCK_NB) != 0) {
            return false;
        }
        struct stat named {};
        return ::fstatat(m_directory.get(), m_name.constData(), &named, AT_SYMLINK_NOFOLLOW) == 0
            && named.st_dev == m_status.st_dev && named.st_ino == m_status.st_ino;
    }

    bool remove(Outcome& outcome) const
    {
        if (::unlinkat(m_directory.get(), m_name.constData(), 0) != 0) {
            return false;
        }
        ++outcome.removed;
        return true;
    }

private:
    QString m_folder;
    QByteArray m_name;
    Descriptor m_directory;
    Descriptor m_file;
    struct stat m_status {};
    bool m_usable = false;
};

// Publishes a taken movie beside itself as "<the recording name for its file time> recovered",
// cut after its last whole fragment; a movie that cannot be recovered stays, and the log says why.
bool recover(RecordingFile& movie, const MovieLayout& layout, const QString& nameTemplate, Outcome& outcome)
{
    // The fragment the kill cut short points at data that is not there; players stop at it.
    if (layout.wholeEnd < movie.status().st_size && ::ftruncate(movie.fd(), layout.wholeEnd) != 0) {
        log(QStringLiteral("could not recover %1: it could not be cut after its last whole second (%2); it stays")
                .arg(movie.path(), QString::fromLocal8Bit(std::strerror(errno))));
        return false;
    }
    const QString recordingName =
        KestruneKit::RecordingName::fileName(nameTemplate, QDateTime::fromSecsSinceEpoch(movie.status().st_mtim.tv_sec),
                                             std::nullopt, layout.width, layout.height)
        + QStringLiteral(" recovered");
    const auto [location, error] = CaptureDelivery::publish(movie.path(), recordingName,
                                                            KestruneKit::RecordingName::fileExtension, movie.folder());
    if (error) {
        log(QStringLiteral("could not recover %1: it could not be published (%2); it stays")
                .arg(movie.path(), error->description));
        return false;
    }
    outcome.recovered << location;
    return true;
}

struct Part {
    QString folder;
    QByteArray name;
    RecordingPart kind = RecordingPart::movie;
};

// The files one recording left, in whichever of the swept folders. Its movie is marked in use by
// the process recording it from its creation until the recording is filed, so the movie's mark
// covers the mixed movie and the GIF made from it too: while no process holds the movie, the
// movie holds everything they were made from. A mixed movie is the only copy once its recording
// is gone, and is then marked in use itself until it is filed.
void sweepRecording(const QList<Part>& parts, qint64 newestAllowed, const QString& nameTemplate, Outcome& outcome)
{
    std::vector<std::unique_ptr<RecordingFile>> movies;
    std::vector<std::unique_ptr<RecordingFile>> others;
    std::vector<std::unique_ptr<RecordingFile>> marks;
    for (const Part& part : parts) {
        auto file = std::make_unique<RecordingFile>(part.folder, part.name);
        if (!file->usable()) {
            continue;
        }
        (part.kind == RecordingPart::movie ? movies : part.kind == RecordingPart::filed ? marks : others)
            .push_back(std::move(file));
    }
    for (const auto& movie : movies) {
        // A recording of this or another instance still uses it.
        if (!movie->take()) {
            return;
        }
    }
    // A filed mark says the recording was delivered from a copy while its original stayed in a
    // folder that could not remove it; it goes once nothing else of the recording is left.
    bool allGone = true;
    const auto removeMarks = qScopeGuard([&] {
        if (allGone) {
            for (const auto& mark : marks) {
                mark->remove(outcome);
            }
        }
    });
    if (!movies.empty()) {
        // A file filed under its own name already (a kill between publishing and removing the
        // hidden name) means the recording was delivered: its hidden files are copies.
        const bool delivered = !marks.empty()
            || std::any_of(movies.begin(), movies.end(), [](const auto& f) { return f->published(); })
            || std::any_of(others.begin(), others.end(), [](const auto& f) { return f->published(); });
        for (const auto& other : others) {
            allGone = other->remove(outcome) && allGone;
        }
        // One recording may have left its movie in two folders (a kill between copying it to the
        // Desktop and removing it from the folder that refused it): one movie is recovered, the
        // one holding the most, and the copies go with it. A movie with no whole second in it (a
        // kill before the first) goes, whatever its age: a writer marks its movie in use before it
        // writes anything, and gives it up only with the recording.
        std::vector<std::pair<RecordingFile*, MovieLayout>> laid;
        for (const auto& movie : movies) {
            laid.emplace_back(movie.get(), readLayout(movie->fd(), movie->status().st_size));
        }
        std::stable_sort(laid.begin(), laid.end(),
                         [](const auto& a, const auto& b) { return a.second.wholeEnd > b.second.wholeEnd; });
        bool recovered = false;
        for (auto& [movie, layout] : laid) {
            if (!delivered && !recovered && layout.fragments > 0) {
                recovered = recover(*movie, layout, nameTemplate, outcome);
                allGone = false;
            } else if (delivered || recovered || layout.fragments == 0) {
                allGone = movie->remove(outcome) && allGone;
            } else {
                allGone = false;
            }
        }
        return;
    }
    for (const auto& other : others) {
        if (!other->take()) {
            allGone = false;
            continue;
        }
        const bool old = other->status().st_mtim.tv_sec <= newestAllowed;
        if (other->published() || !marks.empty()) {
            allGone = other->remove(outcome) && allGone;
            continue;
        }
        allGone = false;
        const MovieLayout layout = other->fileName().endsWith(QLatin1String(".mov"), Qt::CaseInsensitive)
            ? readLayout(other->fd(), other->status().st_size)
            : MovieLayout{};
        if (layout.movieBox && layout.wholeEnd == other->status().st_size) {
            // A whole mixed movie whose recording is gone: the only copy of it.
            recover(*other, layout, nameTemplate, outcome);
        } else if (old) {
            other->remove(outcome);
        }
    }
}

// Whether a temporary of ours holds nothing anyone could want: an empty one, or a probe. Such a
// file made before `holdsNothingBefore` goes whatever its age.
bool holdsNothing(const QString& name, const struct stat& status, std::optional<timespec> before)
{
    if (!before || status.st_size > (isProbeName(name) ? 1 : 0)) {
        return false;
    }
    const timespec& made = status.st_mtim;
    return made.tv_sec < before->tv_sec || (made.tv_sec == before->tv_sec && made.tv_nsec < before->tv_nsec);
}

void sweepFolder(const QString& folder, qint64 newestAllowed, std::optional<timespec> holdsNothingBefore,
                 QHash<QString, QList<Part>>& recordings, Outcome& outcome)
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
    while (const dirent* entry = ::readdir(listing)) {
        const QString name = QFile::decodeName(entry->d_name);
        if (const auto part = recordingPart(name)) {
            // Taken after the listing: publishing now would change the folder being read.
            recordings[part->second].append(Part{folder, QByteArray(entry->d_name), part->first});
            continue;
        }
        if (!isOurTemporaryName(name)) {
            continue;
        }
        struct stat status {};
        // Decided on the entry itself, relative to the opened folder: a link is never followed.
        if (::fstatat(directory, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode)
            || status.st_uid != ::geteuid()
            || (status.st_mtim.tv_sec > newestAllowed && !holdsNothing(name, status, holdsNothingBefore))) {
            continue;
        }
        if (::unlinkat(directory, entry->d_name, 0) == 0) {
            ++outcome.removed;
        }
    }
    ::closedir(listing); // closes `directory` too
}

} // namespace

QString filedMark(const QString& file)
{
    const QFileInfo info(file);
    const auto part = recordingPart(info.fileName());
    if (!part || part->first == RecordingPart::filed) {
        return {};
    }
    return info.dir().filePath(QStringLiteral(".kestrune-filed-") + part->second);
}

std::expected<int, QString> keepWholeFragments(const QString& movie)
{
    const Descriptor file(::open(QFile::encodeName(movie).constData(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (!file || ::fstat(file.get(), &status) != 0) {
        return std::unexpected(QString::fromLocal8Bit(std::strerror(errno)));
    }
    const MovieLayout layout = readLayout(file.get(), status.st_size);
    if (layout.fragments > 0 && layout.wholeEnd < status.st_size && ::ftruncate(file.get(), layout.wholeEnd) != 0) {
        return std::unexpected(QString::fromLocal8Bit(std::strerror(errno)));
    }
    return layout.fragments;
}

Outcome sweep(const QStringList& folders, const QString& nameTemplate, qint64 minimumAgeSeconds,
              std::optional<timespec> holdsNothingBefore)
{
    const qint64 newestAllowed = QDateTime::currentSecsSinceEpoch() - minimumAgeSeconds;
    QSet<QString> seen;
    Outcome outcome;
    QHash<QString, QList<Part>> recordings;
    for (const QString& folder : folders) {
        if (folder.isEmpty() || seen.contains(folder)) {
            continue;
        }
        seen.insert(folder);
        sweepFolder(folder, newestAllowed, holdsNothingBefore, recordings, outcome);
    }
    for (auto it = recordings.cbegin(); it != recordings.cend(); ++it) {
        sweepRecording(it.value(), newestAllowed, nameTemplate, outcome);
    }
    return outcome;
}

} // namespace Kestrune::LeftoverTemporaries
