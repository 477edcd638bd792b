// Bytes as the capture history file, read and then recorded over. Whatever the file holds, the
// reads keep their limits, and a new record lands at the head of a list of at most `limit`
// entries without losing what was there: the records that decoded stay behind it in their order,
// or a file that did not decode is kept aside byte for byte.
#include "tests/fuzz/FuzzHarness.h"

#include "kit/image/CaptureHistoryStore.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonDocument>

using namespace KestruneKit;

namespace {

QByteArray contents(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString describe(const CaptureRecord& record)
{
    return record.fileURL.toString() + QLatin1Char(' ') + record.capturedAt.toString(Qt::ISODateWithMs);
}

} // namespace

KESTRUNE_FUZZ_HARNESS(capture_history)
{
    const QDir scratch(KestruneFuzz::scratchFolder());
    scratch.mkpath(QStringLiteral("history"));
    const QDir folder(scratch.filePath(QStringLiteral("history")));
    QFile file(folder.filePath(CaptureHistoryStore::fileName));
    KestruneFuzz::expect(file.open(QIODevice::WriteOnly) && file.write(input) == input.size(),
                         "the input can be written as a file", file.errorString());
    file.close();
    const CaptureHistoryStore store(QUrl::fromLocalFile(folder.path()));

    const std::vector<CaptureRecord> before = store.load();
    for (const CaptureRecord& record : before) {
        KestruneFuzz::expect(record.fileURL.isLocalFile() && record.capturedAt.isValid(),
                             "a loaded record names a local file and a valid time", describe(record));
    }
    const std::vector<CaptureRecord> firstTwo = store.load(2);
    KestruneFuzz::expect(firstTwo.size() <= 2 && std::equal(firstTwo.begin(), firstTwo.end(), before.begin()),
                         "a limited load is the head of the whole load");
    const std::optional<CaptureRecord> newest = store.mostRecent();
    KestruneFuzz::expect(newest.has_value() == !before.empty() && (!newest || *newest == before.front()),
                         "the most recent record is the first one loaded");

    // A capture that really exists, outside the history's folder.
    const QString capturePath = scratch.filePath(QStringLiteral("capture.png"));
    QFile capture(capturePath);
    KestruneFuzz::expect(capture.open(QIODevice::WriteOnly), "a capture file can be made", capture.errorString());
    capture.close();
    const CaptureRecord added{QUrl::fromLocalFile(capturePath), CaptureRecordKind::still, 640, 480,
                              QDateTime::fromMSecsSinceEpoch(1'700'000'000'123, Qt::UTC)};
    KestruneFuzz::expect(store.record(added), "a record is saved over any history file");

    const std::vector<CaptureRecord> after = store.load();
    KestruneFuzz::expect(!after.empty() && after.front() == added, "the new record comes first");
    KestruneFuzz::expect(qsizetype(after.size()) <= CaptureHistoryStore::limit, "the history keeps at most its limit",
                         QString::number(after.size()));
    const QString aside = folder.filePath(CaptureHistoryStore::unreadableFileName);
    // Whatever else the reader refuses, a file that is no JSON array at all is no history.
    if (!QJsonDocument::fromJson(input).isArray()) {
        KestruneFuzz::expect(QFile::exists(aside), "a file that is no history is kept aside before a record replaces it");
    }
    if (QFile::exists(aside)) {
        KestruneFuzz::expect(contents(aside) == input, "an unreadable history is kept aside unchanged");
        KestruneFuzz::expect(before.empty(), "a history that loaded records is not kept aside as unreadable");
    } else if (!after.empty()) {
        KestruneFuzz::expect(after.size() - 1 <= before.size()
                                 && std::equal(after.begin() + 1, after.end(), before.begin()),
                             "the records that were there stay behind the new one, in their order");
    }
}
