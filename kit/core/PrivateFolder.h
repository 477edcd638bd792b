#pragma once

#include <QString>

#include <expected>

namespace KestruneKit {

// Folders only this user can enter, for files the application keeps for itself (extracted
// sounds, drag files, clones): "kestrune" under $XDG_RUNTIME_DIR, else under the user's cache
// folder, mode 0700 and owned by this user. Never a predictable path in a shared /tmp.
namespace PrivateFolder {

// The sub-folder `name` of the private folder, made when missing (unless `create` is false, when a
// missing folder is refused); every level is checked to be a real folder (not a symbolic link)
// owned by this user with mode 0700. The reason otherwise.
std::expected<QString, QString> runtime(const QString& name, bool create = true);

// The same under the user's cache folder ("kestrune" in it), whatever $XDG_RUNTIME_DIR says: for
// files that must lie on the same file system as the user's own (clones).
std::expected<QString, QString> cache(const QString& name, bool create = true);

// The checks of one level, on an existing path: a folder, not a link, ours, 0700.
std::expected<void, QString> check(const QString& path);

} // namespace PrivateFolder
} // namespace KestruneKit
