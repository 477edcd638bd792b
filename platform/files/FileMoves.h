#pragma once

#include <QString>

#include <expected>

namespace KestrunePlatform {

// Moving files without ever losing one: a rename that refuses to replace what is already at the
// destination, and a move to the desktop's Trash.
namespace FileMoves {

// Renames `from` to `to` in one step, failing when `to` exists. The error text names the cause
// (the system's own wording). Both paths must lie on one file system.
std::expected<void, QString> moveWithoutReplacing(const QString& from, const QString& to);

// Moves `from` to `asideBase`, or when that name is taken to the first free of "<asideBase>-2",
// "<asideBase>-3", ..., so that no copy kept aside earlier is ever replaced. Returns the path used.
std::expected<QString, QString> moveAside(const QString& from, const QString& asideBase);

// Moves the file to the user's Trash (the freedesktop.org Trash, with its .trashinfo record) and
// returns the path it now has there.
std::expected<QString, QString> moveToTrash(const QString& path);

// Moves a file that `moveToTrash` put in the Trash back to `to` (never replacing anything there)
// and drops its .trashinfo record.
std::expected<void, QString> putBackFromTrash(const QString& inTrash, const QString& to);

} // namespace FileMoves
} // namespace KestrunePlatform
