#pragma once

#include <QString>

namespace KestrunePlatform {

// The desktop's accessibility bus: other applications' interface elements can be read and driven
// only while it is enabled.
namespace AccessibilityBus {

// Asks the session bus's accessibility launcher (org.a11y.Bus) whether the bus is enabled; false
// without a session bus, without the launcher or when it does not answer within a second.
bool isEnabled();

// The same question on the session bus at this D-Bus address.
bool isEnabled(const QString& sessionBusAddress);

} // namespace AccessibilityBus
} // namespace KestrunePlatform
