// What every harness shares, in the fuzz targets and in the corpus replay alike.
#include "tests/fuzz/FuzzHarness.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

namespace KestruneFuzz {

// The map is a function-local static, so it exists before the first Registration adds to it,
// whichever source file is initialised first.
std::map<std::string, Harness>& harnesses()
{
    static std::map<std::string, Harness> all;
    return all;
}

QString scratchFolder()
{
    static QTemporaryDir folder;
    expect(folder.isValid(), "a scratch folder can be made", folder.errorString());
    QDir dir(folder.path());
    const QFileInfoList entries = dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo& entry : entries) {
        // A link to a folder is removed as a link, so emptying never follows it elsewhere.
        if (entry.isDir() && !entry.isSymLink()) {
            QDir(entry.filePath()).removeRecursively();
        } else {
            dir.remove(entry.fileName());
        }
    }
    return folder.path();
}

void expectWithinDecodeLimit(const QImage& image, qint64 maximumBytes)
{
    expect(!image.isNull(), "a decoded image holds pixels");
    // In the corpus replay a broken rule is recorded and execution goes on, so a null image must
    // stop here.
    if (image.isNull()) {
        return;
    }
    // Depth is bits per pixel over four channels: 128 gives 4 bytes each, 64 gives 2. Shallower
    // images count as 1.
    const qint64 bytesPerChannel = image.depth() >= 128 ? 4 : image.depth() >= 64 ? 2 : 1;
    // Counted in pixels first, so the product cannot overflow.
    const qint64 pixels = qint64(image.width()) * qint64(image.height());
    // With a limit of 64 bytes and 2 bytes per channel, 64 / 8 allows 8 pixels.
    expect(pixels <= maximumBytes / (4 * bytesPerChannel), "a decoded image keeps within the decode limit",
           QStringLiteral("%1 by %2 at %3 bits per pixel, limit %4 bytes")
               .arg(image.width())
               .arg(image.height())
               .arg(image.depth())
               .arg(maximumBytes));
}

} // namespace KestruneFuzz
