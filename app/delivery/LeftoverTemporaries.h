#pragma once

#include "kit/image/CaptureName.h"

#include <QString>
#include <QStringList>

namespace Kestrune {

// The files a capture, a probe or a trim writes beside its destination before publishing it
// (".kestrune-<UUID>.tmp", ".kestrune-probe-<UUID>", ".kestrune-trim-<UUID>.mov") stay behind when
// the process is killed in between. The sweep removes exactly those: regular files (never
// following links) owned by this user and older than `minimumAgeSeconds`, so a file another
// instance (on another display) is writing right now is left alone.
//
// A recording killed while filming leaves its movie (".kestrune-recording-<UUID>.mov"), which is
// the user's work: the movie writer holds a lock on it from its creation until the writer goes
// (after publishing), so one that no process holds is left over whatever its age. When it
// holds at least one whole fragment it is cut after the last one and published beside itself as
// "<the recording name for its file time> recovered.mov", never replacing a file; else it is
// removed.
namespace LeftoverTemporaries {

struct Outcome {
    int removed = 0;
    // The recordings published from left-over movies, as paths.
    QStringList recovered;
};

// Sweeps each folder (no sub-folders). `nameTemplate` is the capture-name template that names
// recovered recordings.
Outcome sweep(const QStringList& folders, const QString& nameTemplate = KestruneKit::CaptureName::defaultTemplate,
              qint64 minimumAgeSeconds = 3600);

} // namespace LeftoverTemporaries
} // namespace Kestrune
