/*
 * Turns an autostart status into what the settings row shows, a switch position and an optional
 * note, from constant strings and without state. One row() describes a status nobody acted on; the
 * other compares the status read back after a request with the wish and explains a mismatch.
 */
#include "kit/settings/LaunchAtLogin.h"

namespace KestruneKit::LaunchAtLogin {

const QString approvalNote = QStringLiteral("Startup Applications has turned this autostart entry off. Turn Kestrune on in Startup Applications.");
const QString notAddedNote = QStringLiteral("Kestrune could not write its autostart entry. Add Kestrune in Startup Applications.");
const QString keptNote = QStringLiteral("Kestrune could not remove its autostart entry. Turn Kestrune off in Startup Applications.");
const QString unrecognizedNote = QStringLiteral("An autostart entry Kestrune did not write is in its place. Check Kestrune in Startup Applications.");

const QStringList& notes()
{
    static const QStringList all{approvalNote, notAddedNote, keptNote, unrecognizedNote};
    return all;
}

LaunchAtLoginRow row(AutostartStatus status)
{
    switch (status) {
    case AutostartStatus::enabled:
        return {true, std::nullopt};
    case AutostartStatus::requiresApproval:
        return {false, approvalNote};
    case AutostartStatus::unrecognized:
        return {false, unrecognizedNote};
    case AutostartStatus::notRegistered:
    case AutostartStatus::notFound:
        break;
    }
    return {false, std::nullopt};
}

LaunchAtLoginRow row(bool wish, AutostartStatus status)
{
    const bool enabled = status == AutostartStatus::enabled;
    // Settled before the comparison below: with the wish off, an unrecognized entry would
    // otherwise count as a match and lose its note.
    if (status == AutostartStatus::unrecognized) {
        return {false, unrecognizedNote};
    }
    if (wish == enabled) {
        return {enabled, std::nullopt};
    }
    if (wish) {
        return {false, status == AutostartStatus::requiresApproval ? approvalNote : notAddedNote};
    }
    // Only a wish for off with the status still enabled gets here, so the switch stays on.
    return {true, keptNote};
}

} // namespace KestruneKit::LaunchAtLogin
