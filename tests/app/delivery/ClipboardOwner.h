#pragma once
// For the clipboard tests: PNG bytes of an image, and an owner of the clipboard through xclip.
#include "tests/support/EndProcess.h"
#include "tests/support/TestWindow.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QProcess>
#include <QRandomGenerator>
#include <QString>

namespace KestruneTest {

inline QByteArray pngOf(const QImage& image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Random pixels: they do not compress, so the PNG is about 3 bytes a pixel.
inline QImage noise(QSize size)
{
    QImage image(size, QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y) {
        auto* row = reinterpret_cast<quint32*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            row[x] = QRandomGenerator::global()->generate() | 0xff000000u;
        }
    }
    return image;
}

// Whether the clipboard offers the type (xclip lists its targets).
inline bool clipboardOffers(const QString& type)
{
    QProcess targets;
    targets.start(QStringLiteral("xclip"), {"-selection", "clipboard", "-o", "-t", "TARGETS"});
    targets.waitForFinished(3000);
    return targets.exitCode() == 0 && QString::fromUtf8(targets.readAllStandardOutput()).contains(type);
}

// Owns the clipboard through xclip (kept in the foreground) from when it is made until it goes.
class ClipboardOwner {
public:
    ClipboardOwner(const QString& type, const QByteArray& bytes)
    {
        m_process.start(QStringLiteral("xclip"), {"-quiet", "-selection", "clipboard", "-t", type, "-i"});
        m_process.waitForStarted(5000);
        m_process.write(bytes);
        // Written now: the caller may block its own thread next.
        while (m_process.bytesToWrite() > 0 && m_process.waitForBytesWritten(5000)) {
        }
        m_process.closeWriteChannel();
        m_ready = waitUntil([&] { return clipboardOffers(type); });
    }
    ~ClipboardOwner() { KestruneTest::endProcess(m_process); }
    ClipboardOwner(const ClipboardOwner&) = delete;
    ClipboardOwner& operator=(const ClipboardOwner&) = delete;

    // Whether the clipboard offered the type within the wait.
    bool ready() const { return m_ready; }

private:
    QProcess m_process;
    bool m_ready = false;
};

} // namespace KestruneTest
