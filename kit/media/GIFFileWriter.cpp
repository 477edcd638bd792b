/*
 * Writes a GIF front to back: create() puts down the header, colour table and loop block, append()
 * adds one checked and compressed image at a time, and finish() adds the trailer and closes. The
 * descriptor doubles as the state: once it is -1, append() and finish() answer alreadyDone. After
 * a failed write the file stays open and partial until the caller abandons it. Frames must fit the
 * canvas and palette size fixed at creation.
 */
#include "kit/media/GIFFileWriter.h"

#include "kit/media/GIFLZWEncoder.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace KestruneKit {
namespace {

constexpr int maximumDelay = 65535;
constexpr int maximumSide = 65535;

// GIF stores 16-bit numbers low byte first: 655 (0x028F) is written as 8F 02.
void appendShort(QByteArray& bytes, int value)
{
    bytes.append(static_cast<char>(value & 0xFF));
    bytes.append(static_cast<char>((value >> 8) & 0xFF));
}

GIFFileWriter::Failure failure(GIFFileWriter::Failure::Kind kind, const QString& text)
{
    return {kind, text};
}

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace

QString GIFFileWriter::Failure::description() const
{
    return kind == Kind::alreadyDone ? QStringLiteral("alreadyDone") : text;
}

GIFFileWriter::GIFFileWriter(QString url, int width, int height, int paletteCount)
    : m_url(std::move(url)), m_width(width), m_height(height), m_paletteCount(paletteCount)
{
    // 255 or more colours fill a 256-entry table; fewer get the smallest power of two above their
    // count, which leaves a slot free for a transparent index.
    int n = 1;
    if (paletteCount >= 255) {
        n = 8;
    } else {
        // With 3 colours n stops at 2, a table of 4 with index 3 free; with 4 colours it goes on
        // to 3, a table of 8.
        while ((1 << n) <= paletteCount) {
            ++n;
        }
    }
    m_tableSize = 1 << n;
    // GIF's LZW data needs a minimum code size of at least 2, even for a two-entry table.
    m_minimumCodeSize = std::max(2, n);
}

// Only closes the descriptor; a file that was neither finished nor abandoned stays on disk.
GIFFileWriter::~GIFFileWriter()
{
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

std::expected<std::unique_ptr<GIFFileWriter>, GIFFileWriter::Failure>
GIFFileWriter::create(const QString& path, int width, int height, const GIFPalette& palette)
{
    if (width < 1 || width > maximumSide || height < 1 || height > maximumSide) {
        return std::unexpected(failure(Failure::Kind::invalidGeometry,
                                       QStringLiteral("%1x%2 is not a size a GIF can be").arg(width).arg(height)));
    }
    std::unique_ptr<GIFFileWriter> writer(new GIFFileWriter(path, width, height, palette.count()));
    const QByteArray native = QFile::encodeName(path);
    // O_EXCL makes the open fail when anything already exists at the path, so the later removals
    // cannot hit an older file. That is also why a failed open returns without calling abandon().
    writer->m_fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (writer->m_fd < 0) {
        return std::unexpected(failure(Failure::Kind::file, QStringLiteral("%1: %2").arg(path, systemError(errno))));
    }

    QByteArray header("GIF89a");
    appendShort(header, width);
    appendShort(header, height);
    int n = 0;
    while ((1 << n) < writer->m_tableSize) {
        ++n;
    }
    // The high bits announce a global colour table and 8 bits per channel; the low three hold n -
    // 1, from which readers compute 2^n entries. A table of 8 gives 0xF2.
    header.append(static_cast<char>(0xF0 | (n - 1)));
    header.append('\0'); // background colour index
    header.append('\0'); // pixel aspect ratio
    QByteArray table = palette.flat().left(3 * writer->m_tableSize);
    // Readers expect exactly three bytes for each table entry, so unused slots are filled with
    // zeros; without them the following blocks would be read as colours.
    table.append(QByteArray(3 * writer->m_tableSize - table.size(), '\0'));
    header.append(table);
    // The looping block; a repeat count of zero means forever. The length is passed because the
    // data contains zero bytes, which would otherwise end the text early.
    header.append("\x21\xFF\x0B" "NETSCAPE2.0" "\x03\x01\x00\x00\x00", 19);
    if (auto written = writer->write(header); !written) {
        writer->abandon();
        return std::unexpected(written.error());
    }
    return writer;
}

// Repeats until all bytes are out, since one system call may take only part of them and a signal
// may interrupt it. The byte count grows only after the whole block is written.
std::expected<void, GIFFileWriter::Failure> GIFFileWriter::write(const QByteArray& bytes)
{
    if (m_fd < 0) {
        return std::unexpected(failure(Failure::Kind::alreadyDone, {}));
    }
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(m_fd, bytes.constData() + done, static_cast<std::size_t>(bytes.size() - done));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(failure(Failure::Kind::file, systemError(errno)));
        }
        done += n;
    }
    m_bytesWritten += bytes.size();
    return {};
}

std::optional<QString> GIFFileWriter::check(const GIFFrame& frame) const
{
    const QRect& r = frame.rect;
    if (frame.delayCentiseconds < 2 || frame.delayCentiseconds > maximumDelay) {
        return QStringLiteral("a delay of %1 centiseconds; a GIF plays 2 to 65535").arg(frame.delayCentiseconds);
    }
    // The sums are made in 64 bits, so a large offset plus a width cannot overflow and slip past
    // the test.
    if (r.x() < 0 || r.y() < 0 || r.width() < 1 || r.height() < 1 || static_cast<qint64>(r.x()) + r.width() > m_width
        || static_cast<qint64>(r.y()) + r.height() > m_height) {
        return QStringLiteral("the rectangle %1,%2 %3x%4 is not inside the %5x%6 canvas")
            .arg(r.x())
            .arg(r.y())
            .arg(r.width())
            .arg(r.height())
            .arg(m_width)
            .arg(m_height);
    }
    if (frame.indices.size() != static_cast<qint64>(r.width()) * r.height()) {
        return QStringLiteral("%1 indices for a %2x%3 rectangle").arg(frame.indices.size()).arg(r.width()).arg(r.height());
    }
    // The transparent index must lie past the colours but inside the table: with 5 colours and 8
    // entries, 5 to 7 qualify. With 256 colours no value does.
    if (frame.transparentIndex && (*frame.transparentIndex < m_paletteCount || *frame.transparentIndex >= m_tableSize)) {
        return QStringLiteral("transparent index %1 is not a free slot of the table").arg(*frame.transparentIndex);
    }
    for (const char byte : frame.indices) {
        // char may be signed, so without the cast indexes from 128 up would turn negative and pass
        // the comparison.
        const auto index = static_cast<uchar>(byte);
        if (index >= m_paletteCount && (!frame.transparentIndex || index != *frame.transparentIndex)) {
            return QStringLiteral("index %1 is past the %2 colours").arg(index).arg(m_paletteCount);
        }
    }
    return std::nullopt;
}

std::expected<void, GIFFileWriter::Failure> GIFFileWriter::append(const GIFFrame& frame)
{
    if (m_fd < 0) {
        return std::unexpected(failure(Failure::Kind::alreadyDone, {}));
    }
    // Checked before a single byte is written, so a refused frame leaves the file as it was and
    // the caller can go on appending.
    if (const auto refused = check(frame)) {
        return std::unexpected(failure(Failure::Kind::invalidFrame, *refused));
    }
    QByteArray bytes("\x21\xF9\x04", 3);
    // Disposal 1 (leave the image in place), bit 0 when a transparent index is given.
    bytes.append(static_cast<char>(0x04 | (frame.transparentIndex ? 1 : 0)));
    appendShort(bytes, frame.delayCentiseconds);
    // The byte is always present; without a transparent index the flag bit is clear and readers
    // ignore the 0.
    bytes.append(static_cast<char>(frame.transparentIndex.value_or(0)));
    bytes.append('\0');
    bytes.append('\x2C');
    appendShort(bytes, frame.rect.x());
    appendShort(bytes, frame.rect.y());
    appendShort(bytes, frame.rect.width());
    appendShort(bytes, frame.rect.height());
    // No local colour table and no interlacing, so each image uses the table from the header.
    bytes.append('\0');
    GIFLZWEncoder::encode({reinterpret_cast<const uchar*>(frame.indices.constData()), static_cast<std::size_t>(frame.indices.size())},
                          m_minimumCodeSize, bytes);
    if (auto written = write(bytes); !written) {
        return written;
    }
    ++m_frameCount;
    return {};
}

std::expected<qint64, GIFFileWriter::Failure> GIFFileWriter::finish()
{
    if (m_fd < 0) {
        return std::unexpected(failure(Failure::Kind::alreadyDone, {}));
    }
    if (auto written = write(QByteArray(1, '\x3B')); !written) {
        return std::unexpected(written.error());
    }
    // The descriptor is given up before closing, so a failed close is never tried again by the
    // destructor or abandonIfOpen().
    const int fd = std::exchange(m_fd, -1);
    // Closing can still report a write error the system had held back, so the file counts as
    // failed and is removed.
    if (::close(fd) != 0) {
        const QString text = systemError(errno);
        QFile::remove(m_url);
        return std::unexpected(failure(Failure::Kind::file, text));
    }
    return m_bytesWritten;
}

// Removes the file at the path even after finish() has closed it. Cleanup that may run after
// success goes through abandonIfOpen() instead.
void GIFFileWriter::abandon()
{
    if (m_fd >= 0) {
        ::close(std::exchange(m_fd, -1));
    }
    QFile::remove(m_url);
}

void GIFFileWriter::abandonIfOpen()
{
    if (m_fd >= 0) {
        abandon();
    }
}

// Splits a delay into pieces that each fit GIF's 16-bit field, with the same sum. Values up to
// 65535 come back unchanged, even below 2; append() is what refuses those.
QList<int> GIFFileWriter::splitDelay(int centiseconds)
{
    if (centiseconds <= maximumDelay) {
        return {centiseconds};
    }
    const int pieces = (centiseconds + maximumDelay - 1) / maximumDelay;
    QList<int> result(pieces - 1, maximumDelay);
    int last = centiseconds - (pieces - 1) * maximumDelay;
    // A remainder of 1 is too short to play, so it borrows from the piece before: 65536 becomes
    // 65534 and 2 instead of 65535 and 1.
    if (last < 2) {
        result.last() -= 2 - last;
        last = 2;
    }
    result.append(last);
    return result;
}

} // namespace KestruneKit
