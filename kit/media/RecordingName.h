#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

namespace KestruneKit {

// File names of recordings, rendered from the capture-name template with the kind "Recording".
namespace RecordingName {

inline const QString fileExtension = QStringLiteral("mov");

// The default template, whatever template the user has set; no extension.
QString fileName(const QDateTime& date);

// The given template with the filmed application's name and the picture size; no extension.
QString fileName(const QString& nameTemplate, const QDateTime& date, const std::optional<QString>& app, qint64 width,
                 qint64 height);

} // namespace RecordingName
} // namespace KestruneKit
