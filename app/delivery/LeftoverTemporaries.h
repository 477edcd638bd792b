#pragma once

#include <QStringList>

namespace Kestrune {

// The files a capture, a probe or a trim writes beside its destination before publishing it
// (".kestrune-<UUID>.tmp", ".kestrune-probe-<UUID>", ".kestrune-trim-<UUID>.mov") stay behind when
// the process is killed in between. The sweep removes exactly those: regular files (never
// following links) owned by this user and older than `minimumAgeSeconds`, so a file another
// instance (on another display) is writing right now is left alone.
namespace LeftoverTemporaries {

// Sweeps each folder (no sub-folders); returns how many files were removed.
int sweep(const QStringList& folders, qint64 minimumAgeSeconds = 3600);

} // namespace LeftoverTemporaries
} // namespace Kestrune
