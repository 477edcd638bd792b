#pragma once

#include <QString>

#include <optional>

namespace Kestrune {

// Folders for the application's temporary files that only this user can read: under the
// per-user runtime folder (XDG_RUNTIME_DIR), else under the cache folder; never at a predictable
// path in a shared /tmp.
namespace PrivateFolder {

// The folder with this name, created with mode 0700 when `create` is set. None when it is missing
// (and not to be created), or when it is not a real folder owned by this user; its mode is
// narrowed to 0700 when it was wider.
std::optional<QString> named(const QString& name, bool create = true);

} // namespace PrivateFolder
} // namespace Kestrune
