/*
 * Answers whether the screen and the accessibility bus may be used, and carries out what a grant
 * control does about them. Bus questions pass through two replaceable functions, a reader and a
 * switcher, held in function-local statics and shared by later calls. A grant chains them as
 * callbacks: read, switch on, read again, and fall back to a settings program when the bus is
 * still off. That fallback searches a fixed table of desktops, putting those the session names
 * first, and starts the first program that is installed.
 */
#include "app/common/PermissionState.h"

#include "app/common/ChildProgram.h"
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
    // The three lists in a row are the screen capture, accessibility and microphone arguments, in
    // that order. An empty list starts the program without a page, as for the XFCE microphone. The
    // table is built once and never changes, so candidates() can hand out pointers into it.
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
    // The variable may name several desktops: "ubuntu:GNOME" becomes UBUNTU and GNOME, and GNOME
    // matches as a whole entry. Because of toUpper, names in the table must be upper case to
    // match. An unset variable matches no row and leaves plain table order.
    const QStringList current = qEnvironmentVariable("XDG_CURRENT_DESKTOP").toUpper().split(u':');
    std::vector<const DesktopSettings*> ordered;
    for (const auto& settings : desktops()) {
        if (current.contains(QString::fromUtf8(settings.desktop))) {
            ordered.push_back(&settings);
        }
    }
    // The second pass adds what the first left out, so each row appears exactly once and a session
    // can still use another desktop's program.
    for (const auto& settings : desktops()) {
        if (!current.contains(QString::fromUtf8(settings.desktop))) {
            ordered.push_back(&settings);
        }
    }
    return ordered;
}

// The default reader answers only granted or denied; unknown is never produced here.
void askTheBus(QObject* context, std::function<void(PermissionState)> done)
{
    KestrunePlatform::AccessibilityBus::askIsEnabled(context, [done = std::move(done)](bool enabled) {
        done(enabled ? PermissionState::granted : PermissionState::denied);
    });
}

// Returned by reference so that setAccessibilityPermissionReader() can assign over the same object
// that reads call. The static starts out with the bus reader on first use.
AccessibilityPermissionReader& accessibilityReader()
{
    static AccessibilityPermissionReader reader(askTheBus);
    return reader;
}

void turnTheBusOn(QObject* context, std::function<void(bool)> done)
{
    KestrunePlatform::AccessibilityBus::askSetStatus(QStringLiteral("IsEnabled"), true, context, std::move(done));
}

AccessibilitySwitcher& accessibilitySwitcher()
{
    static AccessibilitySwitcher switcher(turnTheBusOn);
    return switcher;
}

void logShell(const QString& message)
{
    KestrunePlatform::SystemLog::write(u"shell", message);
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
    // Calling an empty std::function throws, so an empty reader is turned into the bus reader here
    // and the stored one can always be called.
    accessibilityReader() = reader ? std::move(reader) : AccessibilityPermissionReader(askTheBus);
}

void switchAccessibilityOn(QObject* context, std::function<void(bool)> done)
{
    accessibilitySwitcher()(context, std::move(done));
}

void setAccessibilitySwitcher(AccessibilitySwitcher switcher)
{
    accessibilitySwitcher() = switcher ? std::move(switcher) : AccessibilitySwitcher(turnTheBusOn);
}

bool openDesktopSettings(const QString& page)
{
    // Unknown pages must be refused first: the choice of arguments below treats whatever is
    // neither accessibility nor microphone as screen capture.
    if (page != SettingsPage::screenCapture && page != SettingsPage::accessibility
        && page != SettingsPage::microphone) {
        return false;
    }
    for (const DesktopSettings* settings : candidates()) {
        // findExecutable gives an empty string for a program that is not on the PATH, and the
        // search then moves to the next desktop.
        const QString program = QStandardPaths::findExecutable(QString::fromUtf8(settings->program));
        if (program.isEmpty()) {
            continue;
        }
        const QStringList& arguments = page == SettingsPage::accessibility ? settings->accessibility
                                     : page == SettingsPage::microphone    ? settings->microphone
                                                                              : settings->screenCapture;
        startDetachedProgram(program, arguments);
        return true;
    }
    logShell(QStringLiteral("no desktop settings to open for ") + page);
    return false;
}

PermissionState grantScreenRecording()
{
    const PermissionState state = screenRecordingPermission();
    if (state != PermissionState::granted) {
        openDesktopSettings(SettingsPage::screenCapture);
    }
    return state;
}

void grantAccessibility(QObject* context, std::function<void(AccessibilityGrant)> done)
{
    // Each answer comes on `context`'s thread while it lives, so the next question may use it.
    auto finish = [done = std::move(done)](AccessibilityGrant grant) {
        if (done) {
            done(grant);
        }
    };
    // Shared by both failures: the bus refusing the switch, and the bus still reading as off
    // afterwards.
    auto settingsOrNothing = [finish] {
        finish(openDesktopSettings(SettingsPage::accessibility) ? AccessibilityGrant::settingsOpened
                                                                 : AccessibilityGrant::unavailable);
    };
    readAccessibilityPermission(context, [context, finish, settingsOrNothing](PermissionState state) {
        // Anything but granted goes on to the switch, so an unknown state is treated like a denied
        // one.
        if (state == PermissionState::granted) {
            finish(AccessibilityGrant::alreadyOn);
            return;
        }
        // Without a settings program (a plain X session) nothing else turns it on: the switch is
        // the session's, and its launcher lets any client of the session set it.
        switchAccessibilityOn(context, [context, finish, settingsOrNothing](bool taken) {
            if (!taken) {
                logShell(QStringLiteral("the accessibility bus did not take the switch"));
                settingsOrNothing();
                return;
            }
            // Taking the value does not prove that the bus is on, so the second read decides. For
            // example, denied, then taken, then denied again opens the settings and reports
            // settingsOpened, or unavailable when no settings program is found.
            readAccessibilityPermission(context, [finish, settingsOrNothing](PermissionState now) {
                if (now != PermissionState::granted) {
                    logShell(QStringLiteral("the accessibility bus stayed off after the switch"));
                    settingsOrNothing();
                    return;
                }
                logShell(QStringLiteral("accessibility bus turned on"));
                finish(AccessibilityGrant::turnedOn);
            });
        });
    });
}

QString accessibilityGrantNote(AccessibilityGrant grant)
{
    switch (grant) {
    case AccessibilityGrant::alreadyOn:
        return QStringLiteral("The accessibility bus is on.");
    case AccessibilityGrant::turnedOn:
        return QStringLiteral("Kestrune turned the session's accessibility bus on.");
    case AccessibilityGrant::settingsOpened:
        return QStringLiteral("The accessibility bus stayed off, so the desktop's accessibility settings are open: turn "
                              "assistive technologies on there.");
    case AccessibilityGrant::unavailable:
        return QStringLiteral("The accessibility bus could not be turned on: no accessibility service answered in this "
                              "session, and this desktop has no accessibility settings to open. Install the AT-SPI "
                              "service (at-spi2-core) and log in again.");
    }
    // Reached only by a value outside the enumerators. With no default case in the switch,
    // compilers can warn when a new enumerator has no text.
    return {};
}

} // namespace Kestrune
