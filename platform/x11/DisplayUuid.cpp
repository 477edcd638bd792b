#include "platform/x11/DisplayUuid.h"

#include <QUuid>

namespace KestrunePlatform {

namespace {

constexpr int baseBlockSize = 128;
constexpr char edidHeader[8] = {'\x00', '\xff', '\xff', '\xff', '\xff', '\xff', '\xff', '\x00'};

// The namespace of display UUIDs, so they never collide with name-based UUIDs of other kinds.
const QUuid displayNamespace(QStringLiteral("{5b0f1c1e-6a43-4c8e-9d57-2f3a8e41c9b6}"));

} // namespace

std::optional<QString> displayUuidFromEdid(const QByteArray& edid)
{
    if (edid.size() < baseBlockSize || !edid.startsWith(QByteArray(edidHeader, sizeof edidHeader))) {
        return std::nullopt;
    }
    // Only the base block: extension blocks may be read partially by some drivers.
    const QUuid uuid = QUuid::createUuidV5(displayNamespace, edid.left(baseBlockSize));
    return uuid.toString(QUuid::WithoutBraces).toUpper();
}

} // namespace KestrunePlatform
