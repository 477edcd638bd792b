/*
 * Keeps settings as one JSON object on disk: lookups answer from a parsed copy in memory, and
 * changes rewrite the whole file. Both take the mutex and go through read(), which compares the
 * file's stat data with the copy and calls parse() when they no longer match. A change is a read,
 * an edit and an atomic replacement under one lock, after which the copy is dropped. A file that
 * is there but cannot be parsed reads as empty, and is moved aside before anything is written in
 * its place.
 */
#include "app/common/SettingsStore.h"

#include "platform/files/FileMoves.h"
#include "platform/files/RegularFile.h"
#include "platform/log/SystemLog.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSaveFile>
#include <QStandardPaths>

#include <sys/stat.h>

namespace Kestrune {

using KestrunePlatform::SystemLog::write;

SettingsStore& SettingsStore::standard()
{
    static SettingsStore store;
    return store;
}

SettingsStore::SettingsStore(QString filePath)
    : m_filePath(std::move(filePath))
{
}

QString SettingsStore::filePath() const
{
    if (!m_filePath.isEmpty()) {
        return m_filePath;
    }
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
        + QStringLiteral("/Kestrune/settings.json");
}

QJsonObject SettingsStore::parse(const QString& path, bool* unreadable)
{
    *unreadable = false;
    // Only a regular file is read: a FIFO at the path would block every reader for ever.
    const auto bytes = KestrunePlatform::RegularFile::read(path, maxFileBytes);
    if (!bytes) {
        // A missing file is an ordinary start, not an unreadable one, so update() can create it
        // without moving anything aside.
        if (bytes.error().kind == KestrunePlatform::RegularFile::ReadError::Kind::missing) {
            return {};
        }
        if (bytes.error().kind == KestrunePlatform::RegularFile::ReadError::Kind::tooLarge) {
            write(u"settings", QStringLiteral("settings file is %1, refused as unreadable").arg(bytes.error().description));
        }
        *unreadable = true;
        return {};
    }
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(*bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        *unreadable = true;
        return {};
    }
    return document.object();
}

QJsonObject SettingsStore::read(const QString& path, bool* unreadable) const
{
    std::optional<Version> version;
    struct stat status {};
    if (::stat(QFile::encodeName(path).constData(), &status) == 0) {
        version = Version{quint64(status.st_dev), quint64(status.st_ino), qint64(status.st_size),
                          qint64(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec};
    }
    // File times are coarse (a clock tick, or seconds on some file systems): a change written in
    // the same tick as the one parsed would keep its size, inode and time, so a file modified
    // shortly before it was parsed is not trusted to be unchanged.
    constexpr qint64 timeGranularityNs = 2'000'000'000;
    // A file modified at 10.0 s and parsed at 11.5 s is parsed again, as 10.0 is not below 9.5;
    // parsed at 12.5 s it is kept. Two empty versions match, so a file still absent is not looked
    // for again.
    const bool unchanged = m_parsed && m_parsed->path == path && m_parsed->version == version
                           && (!version || version->modifiedNs < m_parsed->parsedAtNs - timeGranularityNs);
    if (!unchanged) {
        // The version was taken before the file is read: a change landing in between leaves an old
        // version here, and the next read parses again.
        Parsed parsed{.path = path, .version = version, .parsedAtNs = QDateTime::currentMSecsSinceEpoch() * 1'000'000};
        parsed.object = parse(path, &parsed.unreadable);
        m_parsed = std::move(parsed);
    }
    *unreadable = m_parsed->unreadable;
    return m_parsed->object;
}

std::optional<QJsonValue> SettingsStore::value(const QString& key) const
{
    QMutexLocker lock(&m_mutex);
    bool unreadable = false;
    const QJsonObject object = read(filePath(), &unreadable);
    const auto found = object.constFind(key);
    if (found == object.constEnd()) {
        return std::nullopt;
    }
    return *found;
}

void SettingsStore::setValue(const QString& key, const QJsonValue& value)
{
    update(key, value);
}

void SettingsStore::remove(const QString& key)
{
    update(key, std::nullopt);
}

void SettingsStore::update(const QString& key, const std::optional<QJsonValue>& value)
{
    // Held from the read to the commit, so that two threads changing different keys cannot each
    // write an object without the other's change.
    QMutexLocker lock(&m_mutex);
    const QString path = filePath();
    bool unreadable = false;
    QJsonObject object = read(path, &unreadable);
    if (unreadable) {
        // Writing would replace every setting the file still holds: keep it for the user first.
        const auto aside = KestrunePlatform::FileMoves::moveAside(path, path + QStringLiteral(".unreadable"));
        if (!aside) {
            write(u"settings", QStringLiteral("settings file %1 is unreadable and could not be kept aside, not stored").arg(path));
            return;
        }
        write(u"settings", QStringLiteral("settings file was unreadable, kept aside as %1").arg(QFileInfo(*aside).fileName()));
    }
    if (value) {
        object.insert(key, *value);
    } else if (object.contains(key)) {
        object.remove(key);
    } else {
        return;
    }
    QDir().mkpath(QFileInfo(path).absolutePath());
    // QSaveFile writes beside the target and renames on commit, so a failed write leaves the
    // former file standing. The failure is logged, not returned.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(QJsonDocument(object).toJson(QJsonDocument::Compact)) < 0
        || !file.commit()) {
        write(u"settings", QStringLiteral("settings could not be written (%1)").arg(file.errorString()));
    }
    m_parsed.reset();
}

} // namespace Kestrune
