#pragma once

#include "kit/media/GIFFrame.h"
#include "kit/media/GIFPalette.h"

#include <QList>
#include <QString>

#include <expected>
#include <memory>

namespace KestruneKit {

// Streams an animated GIF89a to a new file: header, global colour table and endless-loop
// extension at once, one image per append, the trailer at the finish. Every image is checked
// against the canvas and the table before a byte of it is written. The file is created
// exclusively (an existing file is never replaced), mode 0644, close-on-exec.
class GIFFileWriter {
public:
    struct Failure {
        enum class Kind { invalidGeometry, invalidFrame, file, alreadyDone };
        Kind kind = Kind::file;
        QString text;
        // The text, or the case name for alreadyDone, which carries none.
        QString description() const;
        friend bool operator==(const Failure&, const Failure&) = default;
    };

    static std::expected<std::unique_ptr<GIFFileWriter>, Failure> create(const QString& path, int width, int height,
                                                                         const GIFPalette& palette);
    ~GIFFileWriter();
    GIFFileWriter(const GIFFileWriter&) = delete;
    GIFFileWriter& operator=(const GIFFileWriter&) = delete;

    std::expected<void, Failure> append(const GIFFrame& frame);
    // Writes the trailer and closes the file; its size in bytes.
    std::expected<qint64, Failure> finish();
    // Closes and removes the file; never fails.
    void abandon();
    // Abandons only while the file is still open: a finished file stays.
    void abandonIfOpen();

    // The delays that replace a hold longer than one image can carry; each 2 ... 65535.
    static QList<int> splitDelay(int centiseconds);

    const QString& url() const { return m_url; }
    int width() const { return m_width; }
    int height() const { return m_height; }
    int frameCount() const { return m_frameCount; }
    int tableSize() const { return m_tableSize; }
    int minimumCodeSize() const { return m_minimumCodeSize; }

private:
    GIFFileWriter(QString url, int width, int height, int paletteCount);
    std::expected<void, Failure> write(const QByteArray& bytes);
    std::optional<QString> check(const GIFFrame& frame) const;

    QString m_url;
    int m_width;
    int m_height;
    int m_frameCount = 0;
    int m_paletteCount;
    int m_tableSize = 2;
    int m_minimumCodeSize = 2;
    int m_fd = -1;
    qint64 m_bytesWritten = 0;
};

} // namespace KestruneKit
