#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace KestrunePlatform {

// A stable identity for a monitor: a name-based UUID of its EDID base block (maker, product,
// serial, size and modes), written in upper case without braces. None unless `edid` starts
// with a complete base block with the EDID header.
std::optional<QString> displayUuidFromEdid(const QByteArray& edid);

} // namespace KestrunePlatform
