#pragma once
// Edits the pixel size a PNG's header states, keeping the chunk's checksum right, so a reader
// believes it: how tests plant a file whose header asks for more than its bytes hold.
#include <QBuffer>
#include <QByteArray>
#include <QImage>

namespace KestruneTest {

// PNG chunks carry a CRC-32 of their type and data.
inline quint32 pngCrc32(const QByteArray& bytes)
{
    quint32 crc = 0xFFFFFFFFu;
    for (const char byte : bytes) {
        crc ^= static_cast<quint8>(byte);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

inline void putBigEndian(QByteArray& bytes, int at, quint32 value)
{
    for (int i = 0; i < 4; ++i) {
        bytes[at + i] = static_cast<char>((value >> (24 - 8 * i)) & 0xFF);
    }
}

// A small PNG whose IHDR claims the given size.
inline QByteArray pngClaiming(quint32 width, quint32 height)
{
    QImage image(4, 4, QImage::Format_RGBA8888);
    image.fill(Qt::red);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    // After the 8-byte signature: the chunk length, "IHDR" at 12, width at 16, height at 20, 13
    // data bytes in all, the CRC at 29.
    putBigEndian(bytes, 16, width);
    putBigEndian(bytes, 20, height);
    putBigEndian(bytes, 29, pngCrc32(bytes.mid(12, 17)));
    return bytes;
}

} // namespace KestruneTest
