/*
 * Reads a whole file into memory and sorts failures into kinds a caller can tell apart. The path
 * is opened once, and the checks and reads all use that descriptor, so replacing the file at the
 * path midway cannot swap in something unchecked. The size limit applies twice: to the size fstat
 * reports, then to the bytes gathered.
 */
#include "platform/files/RegularFile.h"

#include "platform/files/Descriptor.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace KestrunePlatform::RegularFile {

namespace {

ReadError systemError(int code)
{
    // Only ENOENT counts as missing; a permission error, for example, is a plain failure.
    return ReadError{code == ENOENT ? ReadError::Kind::missing : ReadError::Kind::failed,
                     QString::fromLocal8Bit(std::strerror(code))};
}


} // namespace

std::expected<QByteArray, ReadError> read(const QString& path, qint64 maxBytes)
{
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer for ever.
    const Descriptor file(::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (file.get() < 0) {
        return std::unexpected(systemError(errno));
    }
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) {
        return std::unexpected(systemError(errno));
    }
    if (!S_ISREG(status.st_mode)) {
        return std::unexpected(ReadError{ReadError::Kind::notRegular, QStringLiteral("not a regular file")});
    }
    // Refuses before reserving memory; a file of exactly `maxBytes` passes.
    if (status.st_size > maxBytes) {
        return std::unexpected(ReadError{ReadError::Kind::tooLarge,
                                         QStringLiteral("larger than %1 bytes").arg(maxBytes)});
    }
    QByteArray bytes;
    // The reported size is only a hint: the loop reads until end of file, whether the file grew or
    // shrank.
    bytes.reserve(qsizetype(status.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
        if (got < 0) {
            // A signal interrupted the call before any data arrived, so repeating it loses
            // nothing.
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(systemError(errno));
        }
        if (got == 0) {
            return bytes;
        }
        // A file that grows while it is read is still held to the limit.
        if (bytes.size() + got > maxBytes) {
            return std::unexpected(ReadError{ReadError::Kind::tooLarge,
                                             QStringLiteral("larger than %1 bytes").arg(maxBytes)});
        }
        bytes.append(buffer, qsizetype(got));
    }
}

} // namespace KestrunePlatform::RegularFile
