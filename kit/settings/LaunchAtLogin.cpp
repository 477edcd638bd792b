#include "kit/settings/LaunchAtLogin.h"

namespace KestruneKit::LaunchAtLogin {

const QString approvalNote = QStringLiteral("The system is holding this login item. Approve Kestrune in Startup Applications.");
const QString notAddedNote = QStringLiteral("The system did not add the login item. Add Kestrune in Startup Applications.");
const QString keptNote = QStringLiteral("The system kept the login item. Turn Kestrune off in Startup Applications.");
const QString unrecognizedNote = QStringLiteral("This status is new to Kestrune. Check Kestrune in Startup Applications.");

const QStringList& notes()
{
    static const QStringList all{approvalNote, notAddedNote, keptNote, unrecognizedNote};
    return all;
}

LaunchAtLoginRow row(LoginItemStatus status)
{
    switch (status) {
    case LoginItemStatus::enabled:
        return {true, std::nullopt};
    case LoginItemStatus::requiresApproval:
        return {false, approvalNote};
    case LoginItemStatus::unrecognized:
        return {false, unrecognizedNote};
    case LoginItemStatus::notRegistered:
    case LoginItemStatus::notFound:
        break;
    }
    return {false, std::nullopt};
}

LaunchAtLoginRow row(bool wish, LoginItemStatus status)
{
    const bool enabled = status == LoginItemStatus::enabled;
    if (status == LoginItemStatus::unrecognized) {
        return {false, unrecognizedNote};
    }
    if (wish == enabled) {
        return {enabled, std::nullopt};
    }
    if (wish) {
        return {false, status == LoginItemStatus::requiresApproval ? approvalNote : notAddedNote};
    }
    return {true, keptNote};
}

} // namespace KestruneKit::LaunchAtLogin
