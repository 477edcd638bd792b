#include "kit/image/CaptureHistoryStore.h"

#include "kit/core/Rounding.h"
#include "platform/files/FileMoves.h"
#include "platform/files/RegularFile.h"
#include "platform/log/SystemLog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QSaveFile>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <limits>
#include <mutex>

namespace KestruneKit {

namespace {

// Seconds from the Unix epoch to 2001-01-01 00:00:00 UTC, the history's reference date.
constexpr qint64 referenceDateMSecs = 978307200000;
// Times further than this from the reference date (about 31,700 years) are refused on both
// sides, so every millisecond count stays exact in a double and inside QDateTime's range.
constexpr double maximumSeconds = 1e12;

// The local path a file URL names: none for other schemes and for a host other than this one.
std::optional<QString> localPath(const QUrl& url)
{
    if (!url.isValid() || !url.isLocalFile()) {
        return std::nullopt;
    }
    const QString host = url.host();
    if (!host.isEmpty() && host.compare(u"localhost", Qt::CaseInsensitive) != 0) {
        return std::nullopt;
    }
    return url.path(QUrl::FullyDecoded);
}

// A JSON string with the escapes of the history file: quote, backslash and "/" escaped
// with a backslash, control characters as \b \f \n \r \t or \u00xx, everything else as UTF-8.
void appendString(QByteArray& out, const QString& text)
{
    out += '"';
    for (const char c : text.toUtf8()) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '/':
            out += "\\/";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
                out += escaped;
            } else {
                out += c;
            }
        }
    }
    out += '"';
}

// The shortest text that reads back as the same double, in plain decimal notation ("60",
// "-978307200", "1.234"), the form of the history file's times.
void appendNumber(QByteArray& out, double value)
{
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    out.append(buffer, result.ptr - buffer);
}

std::optional<double> secondsSinceReference(const QDateTime& date)
{
    if (!date.isValid()) {
        return std::nullopt;
    }
    const double seconds = double(date.toMSecsSinceEpoch() - referenceDateMSecs) / 1000;
    if (!(std::abs(seconds) <= maximumSeconds)) {
        return std::nullopt;
    }
    return seconds;
}

std::optional<QDateTime> dateFromSecondsSinceReference(double seconds)
{
    if (!(std::abs(seconds) <= maximumSeconds)) {
        return std::nullopt;
    }
    const auto msecs = qint64(roundHalfAwayFromZero(seconds * 1000));
    return QDateTime::fromMSecsSinceEpoch(msecs + referenceDateMSecs, Qt::UTC);
}

std::optional<QByteArray> encode(const std::vector<CaptureRecord>& records)
{
    QByteArray out = "[";
    for (const CaptureRecord& record : records) {
        const std::optional<double> capturedAt = secondsSinceReference(record.capturedAt);
        const QString url = record.fileURL.toString(QUrl::FullyEncoded);
        // Written only what reads back: one record that does not decode would make the whole
        // file unreadable.
        if (!capturedAt || !record.fileURL.isValid() || url.isEmpty()) {
            return std::nullopt;
        }
        if (out.size() > 1) {
            out += ',';
        }
        out += "{\"fileURL\":";
        appendString(out, url);
        out += ",\"kind\":";
        appendString(out, rawValue(record.kind));
        out += ",\"pixelWidth\":" + QByteArray::number(record.pixelWidth);
        out += ",\"pixelHeight\":" + QByteArray::number(record.pixelHeight);
        out += ",\"capturedAt\":";
        appendNumber(out, *capturedAt);
        out += '}';
    }
    out += ']';
    return out;
}

// A JSON integer that fits 64 bits exactly (10 and 10.0 both do, 10.5 does not).
std::optional<qint64> integer(const QJsonValue& value)
{
    if (!value.isDouble()) {
        return std::nullopt;
    }
    const qint64 a = value.toInteger(0);
    const qint64 b = value.toInteger(1);
    if (a != b) { // toInteger gave its default: not a whole number in range
        return std::nullopt;
    }
    return a;
}

std::optional<CaptureRecord> decodeRecord(const QJsonValue& value)
{
    if (!value.isObject()) {
        return std::nullopt;
    }
    const QJsonObject object = value.toObject();
    const QJsonValue url = object.value(u"fileURL");
    const QJsonValue kindText = object.value(u"kind");
    const QJsonValue capturedAt = object.value(u"capturedAt");
    if (!url.isString() || !kindText.isString() || !capturedAt.isDouble()) {
        return std::nullopt;
    }
    const QUrl fileURL(url.toString(), QUrl::StrictMode);
    const auto kind = fromRawValue<CaptureRecordKind>(kindText.toString());
    const auto width = integer(object.value(u"pixelWidth"));
    const auto height = integer(object.value(u"pixelHeight"));
    const auto date = dateFromSecondsSinceReference(capturedAt.toDouble());
    if (!fileURL.isValid() || fileURL.isEmpty() || !kind || !width || !height || !date) {
        return std::nullopt;
    }
    return CaptureRecord{fileURL, *kind, *width, *height, *date};
}

std::optional<std::vector<CaptureRecord>> decode(const QByteArray& bytes)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isArray()) {
        return std::nullopt;
    }
    const QJsonArray array = document.array();
    std::vector<CaptureRecord> records;
    records.reserve(std::size_t(array.size()));
    for (const QJsonValue& value : array) {
        auto record = decodeRecord(value);
        if (!record) {
            return std::nullopt;
        }
        records.push_back(std::move(*record));
    }
    return records;
}

// Logs the refusal of an oversized history file once per version of it: every load reads the
// file anew, and the same refusal on each would flood the log.
void logOversizedOnce(const QString& path, const QString& description)
{
    static std::mutex lock;
    static QString logged;
    const QFileInfo info(path);
    const QString version = QStringLiteral("%1 %2 %3")
                                .arg(path)
                                .arg(info.size())
                                .arg(info.lastModified().toMSecsSinceEpoch());
    const std::lock_guard guard(lock);
    if (version == logged) {
        return;
    }
    logged = version;
    KestrunePlatform::SystemLog::write(
        u"history", QStringLiteral("%1 is %2, refused as unreadable").arg(info.fileName(), description));
}

QUrl appendingFileName(const QUrl& directory, const QString& name)
{
    QUrl url = directory;
    QString path = directory.path();
    if (!path.endsWith(u'/')) {
        path += u'/';
    }
    url.setPath(path + name);
    return url;
}

} // namespace

CaptureHistoryStore::FileAccess CaptureHistoryStore::FileAccess::system()
{
    return FileAccess{
        .readAll = [](const QString& path) -> std::optional<QByteArray> {
            // A FIFO or device at the history's path is no history; reading it would block.
            auto bytes = KestrunePlatform::RegularFile::read(path, maximumFileBytes);
            if (!bytes) {
                if (bytes.error().kind == KestrunePlatform::RegularFile::ReadError::Kind::tooLarge) {
                    logOversizedOnce(path, bytes.error().description);
                }
                return std::nullopt;
            }
            return std::move(*bytes);
        },
        .isReadableRegularFile =
            [](const QString& path) {
                const QFileInfo info(path);
                return info.isFile() && info.isReadable();
            },
        .moveAside = KestrunePlatform::FileMoves::moveAside,
    };
}

CaptureHistoryStore::CaptureHistoryStore(QUrl directory, FileAccess access)
    : m_directory(std::move(directory))
    , m_fileURL(appendingFileName(m_directory, fileName))
    , m_access(std::move(access))
{
}

CaptureHistoryStore::Stored CaptureHistoryStore::readStored() const
{
    const std::optional<QString> path = localPath(m_fileURL);
    if (!path) {
        return {};
    }
    if (const std::optional<QByteArray> bytes = m_access.readAll(*path)) {
        if (auto records = decode(*bytes)) {
            return {std::move(*records), false};
        }
        return {{}, true};
    }
    // A file that is there but cannot be read holds records we must not overwrite unseen.
    return {{}, QFileInfo::exists(*path)};
}

bool CaptureHistoryStore::passesFilter(const CaptureRecord& record) const
{
    const std::optional<QString> path = localPath(record.fileURL);
    if (!path || path->isEmpty()) {
        return false;
    }
    const QString resolved = QFileInfo(*path).canonicalFilePath();
    return !resolved.isEmpty() && m_access.isReadableRegularFile(resolved);
}

std::vector<CaptureRecord> CaptureHistoryStore::load() const
{
    return load(std::numeric_limits<qint64>::max());
}

std::vector<CaptureRecord> CaptureHistoryStore::load(qint64 limit) const
{
    std::vector<CaptureRecord> result;
    if (limit < 1) {
        return result;
    }
    result.reserve(std::size_t(std::min<qint64>(limit, CaptureHistoryStore::limit)));
    for (CaptureRecord& record : readStored().records) {
        if (qint64(result.size()) >= limit) {
            break;
        }
        if (passesFilter(record)) {
            result.push_back(std::move(record));
        }
    }
    return result;
}

std::optional<CaptureRecord> CaptureHistoryStore::mostRecent() const
{
    std::vector<CaptureRecord> first = load(1);
    if (first.empty()) {
        return std::nullopt;
    }
    return std::move(first.front());
}

bool CaptureHistoryStore::keepUnreadableAside() const
{
    const std::optional<QString> path = localPath(m_fileURL);
    if (!path) {
        return false;
    }
    // Every unreadable file is kept, each under its own name: a second one never replaces the first.
    const auto aside =
        m_access.moveAside(*path, QFileInfo(*path).dir().filePath(unreadableFileName));
    if (!aside) {
        KestrunePlatform::SystemLog::write(u"history", QStringLiteral("could not keep the unreadable %1 aside, "
                                                                      "nothing recorded")
                                                           .arg(fileName));
        return false;
    }
    KestrunePlatform::SystemLog::write(
        u"history", QStringLiteral("kept the unreadable %1 aside as %2").arg(fileName, QFileInfo(*aside).fileName()));
    return true;
}

bool CaptureHistoryStore::record(const CaptureRecord& record) const
{
    Stored stored = readStored();
    if (stored.unreadable && !keepUnreadableAside()) {
        return false;
    }
    std::vector<CaptureRecord> records;
    records.reserve(std::size_t(CaptureHistoryStore::limit));
    records.push_back(record);
    const auto kept = std::min<std::size_t>(stored.records.size(), std::size_t(CaptureHistoryStore::limit - 1));
    std::move(stored.records.begin(), stored.records.begin() + std::ptrdiff_t(kept), std::back_inserter(records));
    return save(records);
}

bool CaptureHistoryStore::prune() const
{
    std::vector<CaptureRecord> records = readStored().records;
    if (qsizetype(records.size()) <= CaptureHistoryStore::limit) {
        return true;
    }
    records.resize(std::size_t(CaptureHistoryStore::limit));
    return save(records);
}

bool CaptureHistoryStore::save(const std::vector<CaptureRecord>& records) const
{
    const std::optional<QByteArray> bytes = encode(records);
    const std::optional<QString> directoryPath = localPath(m_directory);
    const std::optional<QString> path = localPath(m_fileURL);
    if (!bytes || !directoryPath || !path) {
        return false;
    }
    QDir().mkpath(*directoryPath); // an existing folder, or one that cannot be made, shows in the write
    QSaveFile file(*path);
    if (!file.open(QIODevice::WriteOnly)) {
        return false;
    }
    if (file.write(*bytes) != bytes->size()) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

} // namespace KestruneKit
