#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QMutex>
#include <QString>

#include <optional>

namespace Kestrune {

// The settings file: one JSON object from key to value, so a stored value keeps its type (the
// string "20" and the number 20 stay apart). The file is parsed once and again only when it has
// changed (size, modification time or inode; a file modified just before it was parsed is parsed again); every write goes straight to it, atomically. A file
// over `maxFileBytes` is refused as unreadable. Safe to use from any thread of this process.
class SettingsStore {
public:
    // The file "Kestrune/settings.json" in the XDG config folder, found anew on every call.
    static SettingsStore& standard();

    explicit SettingsStore(QString filePath);
    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;

    // No settings file of ours is near this size; a larger one would stall every read.
    static constexpr qint64 maxFileBytes = 1024 * 1024;

    QString filePath() const;

    std::optional<QJsonValue> value(const QString& key) const;
    void setValue(const QString& key, const QJsonValue& value);
    void remove(const QString& key);

private:
    SettingsStore() = default;

    // What identifies one version of the file without reading it.
    struct Version {
        quint64 device = 0;
        quint64 inode = 0;
        qint64 size = -1;
        qint64 modifiedNs = 0;
        bool operator==(const Version&) const = default;
    };
    struct Parsed {
        QString path;
        std::optional<Version> version; // none: there was no file
        QJsonObject object;
        bool unreadable = false;
        qint64 parsedAtNs = 0; // wall clock
    };

    // The stored object; `unreadable` tells a file that is there but is no JSON object (or too
    // large, or no regular file). Parses only when the file changed since the last read.
    QJsonObject read(const QString& path, bool* unreadable) const;
    static QJsonObject parse(const QString& path, bool* unreadable);
    void update(const QString& key, const std::optional<QJsonValue>& value);

    QString m_filePath; // empty: the standard location
    mutable QMutex m_mutex;
    mutable std::optional<Parsed> m_parsed; // guarded by m_mutex
};

} // namespace Kestrune
