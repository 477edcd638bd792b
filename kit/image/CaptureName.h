#pragma once

#include "kit/core/RawValue.h"

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <array>
#include <optional>

namespace KestruneKit {

// File names (without extension) for captures and recordings, made from a user-editable template
// with the tokens {date}, {time}, {app}, {kind}, {width} and {height}.
namespace CaptureName {

inline const QString defaultTemplate = QStringLiteral("Kestrune {kind} {date} {time}");
inline const QString fallbackAppName = QStringLiteral("Desktop");
inline constexpr qsizetype maximumUTF8Length = 200;
QStringList tokens();

enum class Kind { capture, scrollingCapture, recording };

constexpr auto rawValueTable(Kind)
{
    return std::to_array<RawValueEntry<Kind>>({
        {Kind::capture, "Capture"},
        {Kind::scrollingCapture, "Scrolling Capture"},
        {Kind::recording, "Recording"},
    });
}

struct Values {
    QDateTime date;
    std::optional<QString> app;
    Kind kind = Kind::capture;
    qint64 width = 0;
    qint64 height = 0;

    friend bool operator==(const Values&, const Values&) = default;
};

// The file name for the template; never empty for the default template, never a path.
QString render(const QString& nameTemplate, const Values& values);

// The steps of render, in the order it applies them.
QString expand(const QString& nameTemplate, const Values& values);
QString sanitize(const QString& text);
QString truncate(const QString& text);
std::optional<QString> value(const QString& token, const Values& values);

} // namespace CaptureName
} // namespace KestruneKit
