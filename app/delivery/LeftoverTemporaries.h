#pragma once

#include "kit/image/CaptureName.h"

#include <QString>
#include <QStringList>

#include <ctime>
#include <expected>
#include <optional>

namespace Kestrune {

// The files a capture, a probe or a trim writes beside its destination before publishing it
// (".kestrune-<UUID>.tmp", ".kestrune-probe-<UUID>", ".kestrune-trim-<UUID>.mov") stay behind when
// the process is killed in between. The sweep removes exactly those: regular files (never
// following links) owned by this user and older than `minimumAgeSeconds`, so a file another
// instance (on another display) is writing right now is left alone. When the caller knows that
// no other instance has run since a moment (`holdsNothingBefore`), the ones made before it that
// hold nothing (an empty temporary, a probe of at most its one byte) go at once: a file with
// data in it keeps its hour, as something may still want what reached it.
//
// A recording killed while filming leaves its movie (".kestrune-recording-<UUID>.mov"), which is
// the user's work: the movie writer holds a lock on it from its creation until the writer goes
// (after publishing), so one that no process holds is left over whatever its age. When it
// holds at least one whole fragment it is cut after the last one and published beside itself as
// "<the recording name for its file time> recovered.mov", never replacing a file; else it is
// removed. A kill after filming may also leave the movie with its sound mixed
// (".kestrune-mix-<UUID>.mov", the recording's UUID) or its GIF (".kestrune-recording-<UUID>.gif"):
// while the recording's movie is there it holds everything they were made from, so they go with
// the recovery; a whole mixed movie whose recording is gone is the only copy and is recovered in
// its place (its process marks it in use until it is filed). A recording whose file was filed
// already (a kill between publishing and removing the hidden name) leaves only copies, which go.
// A recovery that fails is logged with the file's name, and the file stays.
namespace LeftoverTemporaries {

struct Outcome {
    int removed = 0;
    // The recordings published from left-over movies, as paths.
    QStringList recovered;
};

// The mark filed beside a copy of a recording's file (".kestrune-filed-<UUID>", the recording's
// UUID) when its original stays where it was written (a read-only folder): a sweep that finds the
// original later removes it rather than recovering the recording again, and then the mark. Empty
// for a name that is not a recording's.
QString filedMark(const QString& file);

// Sweeps each folder (no sub-folders). `nameTemplate` is the capture-name template that names
// recovered recordings.
// Cuts a recording's movie that ended short (a kill, a full disk) after its last whole fragment,
// so that it plays to its end; how many whole fragments it keeps, or why it could not be cut.
std::expected<int, QString> keepWholeFragments(const QString& movie);

Outcome sweep(const QStringList& folders, const QString& nameTemplate = KestruneKit::CaptureName::defaultTemplate,
              qint64 minimumAgeSeconds = 3600, std::optional<timespec> holdsNothingBefore = std::nullopt);

} // namespace LeftoverTemporaries
} // namespace Kestrune
