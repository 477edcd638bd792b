/*
 * Gives every hook a do-nothing default, since calling an empty std::function throws, and hands
 * all callers one shared table built on first use.
 */
#include "app/settings/HotkeyRegistrations.h"

namespace Kestrune {

HotkeyRegistrations::HotkeyRegistrations()
    : suspendedForRecording([] { return false; })
    , suspendForRecording([] {})
    , resumeFromRecording([] {})
    , unregisterAll([] {})
    , registerAll([] {})
    , registeredActions([] { return std::set<HotkeyAction>(); })
{
}

HotkeyRegistrations& HotkeyRegistrations::shared()
{
    static HotkeyRegistrations registrations;
    return registrations;
}

} // namespace Kestrune
