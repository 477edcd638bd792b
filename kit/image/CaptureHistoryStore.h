#pragma once

#include "kit/image/CaptureRecord.h"

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <QtGlobal>

#include <expected>
#include <functional>
#include <optional>
#include <vector>

namespace KestruneKit {

// The capture history: the file "capture-history.json" in a folder the caller chooses, listing the
// capture files written recently, newest first, at most `limit` of them. Every operation reads or
// writes the file anew on the caller's thread; nothing is cached and no error escapes: reads fold
// into empty results, writes into false.
//
// The file is one compact JSON array of objects with the keys "fileURL" (the file URL, percent-
// encoded), "kind" ("still" or "scrolling"), "pixelWidth", "pixelHeight" (integers) and
// "capturedAt" (seconds since 2001-01-01 00:00:00 UTC), written in that order with "/" escaped as
// "\/". Readers accept the keys in any order, ignore others, and take the whole file as unreadable
// when one record does not decode.
class CaptureHistoryStore {
public:
    // The two file-system queries whose failures a test cannot provoke with permissions when it
    // runs as root, so tests hand in their own.
    struct FileAccess {
        // The whole file; none when it cannot be read.
        std::function<std::optional<QByteArray>(const QString& path)> readAll;
        // One query for a path whose symbolic links are already resolved: is it a regular file
        // that this process may read?
        std::function<bool(const QString& path)> isReadableRegularFile;
        // Moves the file to `asideBase` or the first free name after it, never replacing one;
        // the path used, or why it could not be moved.
        std::function<std::expected<QString, QString>(const QString& path, const QString& asideBase)> moveAside;

        static FileAccess system();
    };

    static constexpr qsizetype limit = 50;
    // The largest history file read. Fifty records of the longest paths a file system allows,
    // every byte percent-encoded, come to well under 1 MiB; a larger file is no history of ours
    // and is taken as unreadable (logged once) rather than parsed.
    static constexpr qint64 maximumFileBytes = 8 * 1024 * 1024;
    static inline const QString fileName = QStringLiteral("capture-history.json");
    // Where an unreadable history file is kept before a new record replaces it.
    static inline const QString unreadableFileName = QStringLiteral("capture-history.json.unreadable");

    // Remembers the folder; touches nothing on disk.
    explicit CaptureHistoryStore(QUrl directory, FileAccess access = FileAccess::system());

    const QUrl& fileURL() const { return m_fileURL; }
    const QUrl& directory() const { return m_directory; }

    // Every stored record whose file is still there and readable, newest first.
    std::vector<CaptureRecord> load() const;
    // The first `limit` such records; empty for a limit below 1, without reading the file.
    std::vector<CaptureRecord> load(qint64 limit) const;
    std::optional<CaptureRecord> mostRecent() const;

    // Puts the record at the head of the stored list (records whose files are gone are kept),
    // keeps the first `limit`, and saves; true when saved. A stored file that cannot be read or
    // decoded is first kept aside as unreadableFileName, or "<unreadableFileName>-2", "-3", ...
    // when copies kept earlier hold those names (and logged), never silently replaced.
    bool record(const CaptureRecord& record) const;

    // Cuts the stored list to `limit` records; true when nothing needed doing or the save worked.
    bool prune() const;

    // Writes the list as the whole file, atomically, creating the folder when needed; true when
    // written. A record that could not be read back (an empty or invalid URL, a time out of range)
    // is refused, and nothing is written.
    bool save(const std::vector<CaptureRecord>& records) const;

private:
    struct Stored {
        std::vector<CaptureRecord> records;
        bool unreadable = false; // the file is there but could not be read or decoded
    };

    Stored readStored() const;
    bool passesFilter(const CaptureRecord& record) const;
    bool keepUnreadableAside() const;

    QUrl m_directory;
    QUrl m_fileURL;
    FileAccess m_access;
};

} // namespace KestruneKit
