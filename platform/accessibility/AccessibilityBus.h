#pragma once

#include <QString>

#include <functional>
#include <optional>

class QObject;

namespace KestrunePlatform {

// The desktop's accessibility bus: other applications' interface elements can be read and driven
// only while it is enabled.
namespace AccessibilityBus {

// Asks the session bus's accessibility launcher (org.a11y.Bus) whether the bus is enabled; false
// without a session bus, without the launcher or when it does not answer within a second.
bool isEnabled();

// The same question on the session bus at this D-Bus address.
bool isEnabled(const QString& sessionBusAddress);

// The same question without waiting for the answer, for the GUI thread: `answer` runs later on
// `context`'s thread with what isEnabled() would have given, never from inside this call and never
// once `context` is gone.
void askIsEnabled(QObject* context, std::function<void(bool)> answer);
void askIsEnabled(const QString& sessionBusAddress, QObject* context, std::function<void(bool)> answer);

// One of the launcher's org.a11y.Status switches ("IsEnabled", "ScreenReaderEnabled") on the
// session bus at that D-Bus address (empty: the process's session bus): none when it cannot be
// read within a second.
std::optional<bool> status(const QString& property, const QString& sessionBusAddress = {});
// Sets one of those switches; false when the launcher refused or did not answer in a second.
bool setStatus(const QString& property, bool value, const QString& sessionBusAddress = {});
// The same without waiting, for the GUI thread: `done` runs later on `context`'s thread with
// whether the launcher took the value, never from inside this call and never once `context` is
// gone.
void askSetStatus(const QString& property, bool value, QObject* context, std::function<void(bool)> done);

} // namespace AccessibilityBus
} // namespace KestrunePlatform
