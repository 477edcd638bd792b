/*
 * Both overloads end in CaptureName::render with the recording kind; the short one passes the
 * default template, no application and a size of 0 by 0.
 */
#include "kit/media/RecordingName.h"

#include "kit/image/CaptureName.h"

namespace KestruneKit::RecordingName {

QString fileName(const QDateTime& date)
{
    return fileName(CaptureName::defaultTemplate, date, std::nullopt, 0, 0);
}

QString fileName(const QString& nameTemplate, const QDateTime& date, const std::optional<QString>& app, qint64 width,
                 qint64 height)
{
    return CaptureName::render(nameTemplate, {date, app, CaptureName::Kind::recording, width, height});
}

} // namespace KestruneKit::RecordingName
