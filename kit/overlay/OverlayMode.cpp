/*
 * Writes a mode as a log name or a key letter, and finds a mode by comparing typed text with those
 * same letters, so both directions share one table.
 */
#include "kit/overlay/OverlayMode.h"

namespace KestruneKit {

QString qualifiedName(OverlayMode mode)
{
    return QStringLiteral("KestruneKit.OverlayMode.") + rawValue(mode);
}

QChar letter(OverlayMode mode)
{
    switch (mode) {
    case OverlayMode::area:
        return u'a';
    case OverlayMode::window:
        return u'w';
    case OverlayMode::screen:
        return u's';
    case OverlayMode::scroll:
        return u'l';
    case OverlayMode::measure:
        return u'm';
    }
    return {};
}

std::optional<OverlayMode> overlayModeFromLetter(const QString& character)
{
    const QString lowered = character.toLower();
    for (const OverlayMode mode : allCases<OverlayMode>()) {
        // The size is tested first because front must not be called on an empty string.
        if (lowered.size() == 1 && lowered.front() == letter(mode)) {
            return mode;
        }
    }
    return std::nullopt;
}

} // namespace KestruneKit
