#pragma once

#include <QByteArray>
#include <QString>

#include <expected>
#include <limits>

namespace KestrunePlatform {

// Reading a file of our own without trusting what stands at its path: a FIFO, a device or a
// socket put there would block the reader or feed it without end, so only a regular file is read.
namespace RegularFile {

struct ReadError {
    enum class Kind { missing, notRegular, tooLarge, failed };
    Kind kind = Kind::failed;
    QString description; // the system's wording, or what is wrong with the file
};

// The whole file at `path`, opened without blocking and checked (on the open descriptor) to be a
// regular file of at most `maxBytes` bytes; symbolic links are followed.
std::expected<QByteArray, ReadError> read(const QString& path, qint64 maxBytes = std::numeric_limits<qint64>::max());

} // namespace RegularFile
} // namespace KestrunePlatform
