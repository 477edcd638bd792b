#pragma once

#include <QString>

#include <functional>

class QObject;

namespace Kestrune {

// Whether the system lets the application do something it needs.
enum class PermissionState { granted, denied, unknown };

// The settings pages the application may send the user to.
namespace PrivacyAnchor {
inline const QString screenCapture = QStringLiteral("Privacy_ScreenCapture");
inline const QString accessibility = QStringLiteral("Privacy_Accessibility");
inline const QString microphone = QStringLiteral("Privacy_Microphone");
} // namespace PrivacyAnchor

// X11 asks no permission to read the screen.
PermissionState screenRecordingPermission();

// Reading and driving other applications needs the desktop's accessibility bus enabled. The bus
// may take up to a second to answer, so the read never waits for it: `done` runs later on
// `context`'s thread, never once `context` is gone.
void readAccessibilityPermission(QObject* context, std::function<void(PermissionState)> done);
using AccessibilityPermissionReader = std::function<void(QObject* context, std::function<void(PermissionState)> done)>;
// Replaces how the accessibility permission is read (tests); none restores the bus.
void setAccessibilityPermissionReader(AccessibilityPermissionReader reader);

// Opens the desktop's settings at the page for the anchor where the desktop has such settings;
// otherwise logs that there is none. An unknown anchor does nothing.
void openPrivacySettings(const QString& anchor);

// What a control for a permission does: ask (X11 shows no prompt of its own), read again, and
// open the settings when the permission is still missing. Gives the state read: at once for the
// screen, through `done` on `context`'s thread for accessibility (never waiting on the bus).
PermissionState grantScreenRecording();
void grantAccessibility(QObject* context, std::function<void(PermissionState)> done = {});

} // namespace Kestrune
