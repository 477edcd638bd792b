#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QMutex>
#include <QString>

#include <optional>

namespace Kestrune {

// The settings file: one JSON object from key to value, so a stored value keeps its type (the
// string "20" and the number 20 stay apart). Every read goes to the file and every write goes
// straight to it, atomically; safe to use from any thread of this process.
class SettingsStore {
public:
    // The file "Kestrune/settings.json" in the XDG config folder, found anew on every call.
    static SettingsStore& standard();

    explicit SettingsStore(QString filePath);
    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;

    QString filePath() const;

    std::optional<QJsonValue> value(const QString& key) const;
    void setValue(const QString& key, const QJsonValue& value);
    void remove(const QString& key);

private:
    SettingsStore() = default;

    // The stored object; `unreadable` tells a file that is there but is no JSON object.
    QJsonObject read(const QString& path, bool* unreadable) const;
    void update(const QString& key, const std::optional<QJsonValue>& value);

    QString m_filePath; // empty: the standard location
    mutable QMutex m_mutex;
};

} // namespace Kestrune
