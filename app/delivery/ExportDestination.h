#pragma once

#include <QString>

#include <optional>

namespace Kestrune {

// A file that an export writes, identified on disk: the folder by device and inode, the name
// folded to one case where the file system does not tell letter cases apart. Two paths to one
// file give one destination.
struct ExportDestination {
    QString path; // the file that will be written
    QString key;

    explicit ExportDestination(const QString& filePath);

    // "<device>:<inode>" of the folder, or its cleaned path when it cannot be reached.
    static QString directoryKey(const QString& folderPath);
    // Whether the folder's file system keeps "a" and "A" apart; none when that cannot be learnt.
    static std::optional<bool> volumeSupportsCaseSensitiveNames(const QString& folderPath);

    friend bool operator==(const ExportDestination& a, const ExportDestination& b) { return a.key == b.key; }
};

} // namespace Kestrune
