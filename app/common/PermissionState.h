#pragma once

#include <QString>

#include <functional>

class QObject;

namespace Kestrune {

// Whether the system lets the application do something it needs.
enum class PermissionState { granted, denied, unknown };

// The settings pages the application may send the user to.
namespace SettingsPage {
inline const QString screenCapture = QStringLiteral("screen-capture");
inline const QString accessibility = QStringLiteral("accessibility");
inline const QString microphone = QStringLiteral("microphone");
} // namespace SettingsPage

// X11 asks no permission to read the screen.
PermissionState screenRecordingPermission();

// Reading and driving other applications needs the desktop's accessibility bus enabled. The bus
// may take up to a second to answer, so the read never waits for it: `done` runs later on
// `context`'s thread, never once `context` is gone.
void readAccessibilityPermission(QObject* context, std::function<void(PermissionState)> done);
using AccessibilityPermissionReader = std::function<void(QObject* context, std::function<void(PermissionState)> done)>;
// Replaces how the accessibility permission is read (tests); none restores the bus.
void setAccessibilityPermissionReader(AccessibilityPermissionReader reader);

// Turns the session's accessibility switch (org.a11y.Status.IsEnabled) on without waiting:
// `done` runs later on `context`'s thread with whether the bus took the value, never once
// `context` is gone.
using AccessibilitySwitcher = std::function<void(QObject* context, std::function<void(bool)> done)>;
void switchAccessibilityOn(QObject* context, std::function<void(bool)> done);
// Replaces how the switch is turned on (tests); none restores the bus.
void setAccessibilitySwitcher(AccessibilitySwitcher switcher);

// Opens the desktop's settings at the page where the desktop has such settings
// and says true; otherwise logs that there is none and says false. An unknown page does
// nothing (false).
bool openDesktopSettings(const QString& page);

// What pressing a control that grants accessibility came to.
enum class AccessibilityGrant {
    alreadyOn,      // the bus was on
    turnedOn,       // the application turned the session's switch on itself
    settingsOpened, // the switch did not turn on; the desktop's accessibility settings opened
    unavailable,    // the switch did not turn on, and the desktop has no settings to open
};

// What a control for a permission does. The screen needs none: the state, at once. For
// accessibility: read the switch; when off, turn it on and read again; when still off, open the
// desktop's settings where there are some. What came of it goes to `done` on `context`'s thread,
// never from inside this call (never waiting on the bus).
PermissionState grantScreenRecording();
void grantAccessibility(QObject* context, std::function<void(AccessibilityGrant)> done = {});

// What a grant came to, told to the user in one sentence or two (the welcome guide's step and the
// tray card's row say the same).
QString accessibilityGrantNote(AccessibilityGrant grant);

} // namespace Kestrune
