#include "app/common/PermissionState.h"

#include "platform/accessibility/AccessibilityBus.h"
#include "platform/log/SystemLog.h"

#include <QProcess>
#include <QStandardPaths>

#include <vector>

namespace Kestrune {

namespace {

// One desktop's settings program and the arguments that open each page.
struct DesktopSettings {
    const char* desktop; // as named in XDG_CURRENT_DESKTOP
    const char* program;
    QStringList screenCapture;
    QStringList accessibility;
    QStringList microphone;
};

const std::vector<DesktopSettings>& desktops()
{
    static const std::vector<DesktopSettings> table{
        {"GNOME", "gnome-control-center", {}, {QStringLiteral("universal-access")}, {QStringLiteral("microphone")}},
        {"KDE", "systemsettings", {}, {QStringLiteral("kcm_access")}, {QStringLiteral("kcm_pulseaudio")}},
        {"XFCE", "xfce4-settings-manager", {}, {QStringLiteral("--dialog"), QStringLiteral("accessibility-settings")}, {}},
    };
    return table;
}

// The current desktop's settings first, then the others in table order.
std::vector<const DesktopSettings*> candidates()
{
    const QStringList current = qEnvironmentVariable("XDG_CURRENT_DESKTOP").toUpper().split(u':');
    std::vector<const DesktopSettings*> ordered;
    for (const auto& settings : desktops()) {
        if (current.contains(QString::fromUtf8(settings.desktop))) {
            ordered.push_back(&settings);
        }
    }
    for (const auto& settings : desktops()) {
        if (!current.contains(QString::fromUtf8(settings.desktop))) {
            ordered.push_back(&settings);
        }
    }
    return ordered;
}

void askTheBus(QObject* context, std::function<void(PermissionState)> done)
{
    KestrunePlatform::AccessibilityBus::askIsEnabled(context, [done = std::move(done)](bool enabled) {
        done(enabled ? PermissionState::granted : PermissionState::denied);
    });
}

AccessibilityPermissionReader& accessibilityReader()
{
    static AccessibilityPermissionReader reader(askTheBus);
    return reader;
}

} // namespace

PermissionState screenRecordingPermission()
{
    return PermissionState::granted;
}

void readAccessibilityPermission(QObject* context, std::function<void(PermissionState)> done)
{
    accessibilityReader()(context, std::move(done));
}

void setAccessibilityPermissionReader(AccessibilityPermissionReader reader)
{
    accessibilityReader() = reader ? std::move(reader) : AccessibilityPermissionReader(askTheBus);
}

void openPrivacySettings(const QString& anchor)
{
    if (anchor != PrivacyAnchor::screenCapture && anchor != PrivacyAnchor::accessibility
        && anchor != PrivacyAnchor::microphone) {
        return;
    }
    for (const DesktopSettings* settings : candidates()) {
        const QString program = QStandardPaths::findExecutable(QString::fromUtf8(settings->program));
        if (program.isEmpty()) {
            continue;
        }
        const QStringList& arguments = anchor == PrivacyAnchor::accessibility ? settings->accessibility
                                     : anchor == PrivacyAnchor::microphone    ? settings->microphone
                                                                              : settings->screenCapture;
        QProcess::startDetached(program, arguments);
        return;
    }
    KestrunePlatform::SystemLog::write(u"shell", QStringLiteral("no desktop settings to open for ") + anchor);
}

PermissionState grantScreenRecording()
{
    const PermissionState state = screenRecordingPermission();
    if (state != PermissionState::granted) {
        openPrivacySettings(PrivacyAnchor::screenCapture);
    }
    return state;
}

void grantAccessibility(QObject* context, std::function<void(PermissionState)> done)
{
    readAccessibilityPermission(context, [done = std::move(done)](PermissionState state) {
        if (state != PermissionState::granted) {
            openPrivacySettings(PrivacyAnchor::accessibility);
        }
        if (done) {
            done(state);
        }
    });
}

} // namespace Kestrune
