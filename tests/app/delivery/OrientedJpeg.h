#pragma once
// A JPEG that stores an EXIF orientation, for tests of turning opened images upright.
#include <QBuffer>
#include <QByteArray>
#include <QImage>

namespace KestruneTest {

// The picture as a JPEG whose EXIF block (an APP1 segment right after the start marker) stores
// the orientation.
inline QByteArray jpegWithOrientation(const QImage& image, quint16 orientation)
{
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG");
    QByteArray tiff("MM\0*\0\0\0\x08", 8);             // big-endian TIFF header, first IFD at 8
    tiff += QByteArray("\0\x01", 2);                   // one entry
    tiff += QByteArray("\x01\x12\0\x03\0\0\0\x01", 8); // Orientation, SHORT, count 1
    tiff += static_cast<char>(orientation >> 8);
    tiff += static_cast<char>(orientation & 0xff);
    tiff += QByteArray("\0\0", 2);                     // value padding
    tiff += QByteArray("\0\0\0\0", 4);                 // no next IFD
    const QByteArray payload = QByteArray("Exif\0\0", 6) + tiff;
    const int length = static_cast<int>(payload.size()) + 2;
    QByteArray segment("\xFF\xE1", 2);
    segment += static_cast<char>(length >> 8);
    segment += static_cast<char>(length & 0xff);
    segment += payload;
    return jpeg.left(2) + segment + jpeg.mid(2);
}

// A JPEG of the size, filled with one colour, storing the orientation.
inline QByteArray jpegWithOrientation(QSize size, quint16 orientation)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    return jpegWithOrientation(image, orientation);
}

} // namespace KestruneTest
