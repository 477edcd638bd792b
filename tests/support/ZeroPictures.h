#pragma once
// Valid pictures of all-zero pixels made without holding their pixels: a few megabytes of file that
// decode to a gigabyte, or a few kilobytes that take seconds to decode. Tests of large and slow
// opens write them instead of committing large files.
#include "tests/support/PngHeader.h"

#include <QByteArray>
#include <QtEndian>

namespace KestruneTest {

// Deflate's bits, least significant first within each byte.
class DeflateBits {
public:
    void number(quint32 value, int bits)
    {
        for (int i = 0; i < bits; ++i) {
            bit((value >> i) & 1U);
        }
    }
    // A Huffman code goes most significant bit first.
    void code(quint32 value, int bits)
    {
        for (int i = bits - 1; i >= 0; --i) {
            bit((value >> i) & 1U);
        }
    }
    QByteArray finished()
    {
        if (m_used > 0) {
            m_bytes.append(static_cast<char>(m_current));
        }
        return m_bytes;
    }

private:
    void bit(quint32 value)
    {
        m_current |= value << m_used;
        if (++m_used == 8) {
            m_bytes.append(static_cast<char>(m_current));
            m_current = 0;
            m_used = 0;
        }
    }
    QByteArray m_bytes;
    quint32 m_current = 0;
    int m_used = 0;
};

// A zlib stream of `bytes` zeros: one fixed-code deflate block of a zero and then copies of 258
// bytes one back (about 13 bits for 258 bytes).
inline QByteArray zlibZeros(qint64 bytes)
{
    DeflateBits deflate;
    deflate.number(1, 1); // the last block
    deflate.number(1, 2); // of fixed codes
    deflate.code(0x30, 8); // the literal 0
    qint64 left = bytes - 1;
    for (; left >= 258; left -= 258) {
        deflate.code(0xC5, 8); // length 258
        deflate.code(0, 5);    // distance 1
    }
    for (; left > 0; --left) {
        deflate.code(0x30, 8);
    }
    deflate.code(0, 7); // end of block
    QByteArray data = QByteArray("\x78\x01", 2) + deflate.finished();
    // Adler-32 of zeros: its first sum stays 1, its second counts the bytes.
    QByteArray adler(4, '\0');
    putBigEndian(adler, 0, static_cast<quint32>((bytes % 65521) << 16 | 1));
    return data + adler;
}

inline QByteArray pngChunk(const char* type, const QByteArray& data)
{
    QByteArray chunk(4, '\0');
    putBigEndian(chunk, 0, static_cast<quint32>(data.size()));
    chunk += QByteArray(type) + data;
    QByteArray crc(4, '\0');
    putBigEndian(crc, 0, pngCrc32(chunk.sliced(4)));
    return chunk + crc;
}

// PNG colour types by their channels.
enum class PngColour : quint8 { grey = 0, rgb = 2, rgba = 6 };

// A real PNG of zero pixels: black, or clear with alpha. 8-bit RGB 20000 × 20000 takes 7.5 MB and
// decodes to 1.6 GB; 16-bit RGBA 20000 × 10000 takes 10 MB and decodes to 1.6 GB.
inline QByteArray zeroPng(quint32 width, quint32 height, PngColour colour = PngColour::rgb, int bitsPerChannel = 8)
{
    const int channels = colour == PngColour::grey ? 1 : colour == PngColour::rgb ? 3 : 4;
    const qint64 rowBytes = 1 + qint64(width) * channels * bitsPerChannel / 8; // a filter byte before each row
    QByteArray header(13, '\0');
    putBigEndian(header, 0, width);
    putBigEndian(header, 4, height);
    header[8] = static_cast<char>(bitsPerChannel);
    header[9] = static_cast<char>(colour);
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", header)
           + pngChunk("IDAT", zlibZeros(qint64(height) * rowBytes)) + pngChunk("IEND", {});
}

// A real 8-bit greyscale TIFF whose strips of `rowsPerStrip` rows all point at one deflate blob:
// 20000 × 20000 takes about 10 KB, and its decoder inflates every strip in turn, 400 MB in all.
inline QByteArray stripsSharingOneBlobTiff(quint32 width, quint32 height, quint32 rowsPerStrip)
{
    const quint32 strips = (height + rowsPerStrip - 1) / rowsPerStrip;
    const QByteArray blob = zlibZeros(qint64(width) * rowsPerStrip);
    QByteArray file("II*\0", 4);
    const auto u16 = [&file](quint16 value) {
        char bytes[2];
        qToLittleEndian(value, bytes);
        file.append(bytes, 2);
    };
    const auto u32 = [&file](quint32 value) {
        char bytes[4];
        qToLittleEndian(value, bytes);
        file.append(bytes, 4);
    };
    constexpr quint16 entries = 10;
    const quint32 directory = 8;
    const quint32 offsets = directory + 2 + entries * 12 + 4;
    const quint32 counts = offsets + strips * 4;
    const quint32 data = counts + strips * 4;
    u32(directory);
    u16(entries);
    // Tag, type (3 short, 4 long), count, value or offset, in increasing tag order.
    const auto entry = [&](quint16 tag, quint16 type, quint32 count, quint32 value) {
        u16(tag);
        u16(type);
        u32(count);
        if (type == 3 && count == 1) {
            u16(quint16(value));
            u16(0);
        } else {
            u32(value);
        }
    };
    entry(256, 4, 1, width);
    entry(257, 4, 1, height);
    entry(258, 3, 1, 8);             // bits a sample
    entry(259, 3, 1, 8);             // deflate
    entry(262, 3, 1, 1);             // black is zero
    entry(273, 4, strips, offsets);  // every strip's offset
    entry(277, 3, 1, 1);             // one sample a pixel
    entry(278, 4, 1, rowsPerStrip);
    entry(279, 4, strips, counts);   // every strip's length
    entry(284, 3, 1, 1);             // samples together
    u32(0);                          // no next directory
    for (quint32 i = 0; i < strips; ++i) {
        u32(data);
    }
    for (quint32 i = 0; i < strips; ++i) {
        u32(quint32(blob.size()));
    }
    return file + blob;
}

} // namespace KestruneTest
