/*
 * Turns start at login on and off through one desktop file in the user's configuration and tells
 * how that file stands. Status and change both read the file from disk afresh; nothing is cached
 * in between. The status also takes the program back out of the Exec value, so execProgram has to
 * undo what execValue does. A change first decides from the old file whether it may be touched,
 * then removes it or replaces it whole. Failures go to the log instead of the caller.
 */
#include "app/settings/AutostartEntry.h"

#include "app/capture/CaptureFailure.h"
#include "app/common/ChildProgram.h"
#include "platform/log/SystemLog.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSaveFile>
#include <QStandardPaths>

#include <map>

using KestruneKit::AutostartStatus;

namespace Kestrune {
namespace {

// Marks the entries this application wrote, so that a file of the same name that the user or
// another tool put there is never taken for ours.
const QString ownerKey = QStringLiteral("X-Kestrune-Autostart");

void log(const QString& message)
{
    KestrunePlatform::SystemLog::write(u"settings", message);
}

// The keys of the [Desktop Entry] group, values as written (string escapes left in).
std::optional<std::map<QString, QString>> readEntry(const QString& path)
{
    QFile file(path);
    // Nullopt stands for a file that cannot be opened; one that opens but lacks the group gives an
    // empty map. Neither can pass for ours.
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    std::map<QString, QString> keys;
    bool inEntry = false;
    const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    for (const QString& raw : lines) {
        const QString line = raw.trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#'))) {
            continue;
        }
        if (line.startsWith(QLatin1Char('['))) {
            // Any other group header switches collecting off again, so a key of an action group
            // cannot stand in for one of the entry itself.
            inEntry = line == QStringLiteral("[Desktop Entry]");
            continue;
        }
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        // Only the first = splits, so a value may hold more of them, and a line that begins with =
        // has no key and is dropped. Of two equal keys emplace keeps the first.
        if (inEntry && equals > 0) {
            keys.emplace(line.left(equals).trimmed(), line.mid(equals + 1).trimmed());
        }
    }
    return keys;
}

QString value(const std::map<QString, QString>& keys, const QString& key)
{
    const auto found = keys.find(key);
    // A missing key reads the same as an empty value. The callers compare with fixed words or take
    // an empty Exec for no program, so they need not tell the two apart.
    return found == keys.end() ? QString() : found->second;
}

// The string escapes of the desktop entry format.
QString escapeString(const QString& text)
{
    QString out;
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '\\': out += QStringLiteral("\\\\"); break;
        case '\n': out += QStringLiteral("\\n"); break;
        case '\t': out += QStringLiteral("\\t"); break;
        case '\r': out += QStringLiteral("\\r"); break;
        default: out += c;
        }
    }
    return out;
}

QString unescapeString(const QString& text)
{
    QString out;
    for (qsizetype i = 0; i < text.size(); ++i) {
        // A backslash at the very end has nothing left to escape and is kept as it is.
        if (text[i] != QLatin1Char('\\') || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const QChar next = text[++i];
        switch (next.unicode()) {
        case 's': out += QLatin1Char(' '); break;
        case 'n': out += QLatin1Char('\n'); break;
        case 't': out += QLatin1Char('\t'); break;
        case 'r': out += QLatin1Char('\r'); break;
        // Covers the doubled backslash; with any other character, too, the backslash goes and the
        // character stays.
        default: out += next;
        }
    }
    return out;
}

bool isOurs(const std::map<QString, QString>& keys)
{
    return value(keys, ownerKey) == QStringLiteral("true");
}

void reportClean(bool wish)
{
    log(QStringLiteral("autostart entry %1 returned clean").arg(wish ? QStringLiteral("register") : QStringLiteral("unregister")));
}

void reportThrew(bool wish, const QString& error)
{
    log(QStringLiteral("autostart entry %1 threw: %2").arg(wish ? QStringLiteral("register") : QStringLiteral("unregister"), error));
}

} // namespace

QString AutostartEntry::entryPath()
{
    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (config.isEmpty() || QDir::isRelativePath(config)) {
        config = QDir::homePath() + QStringLiteral("/.config");
    }
    return config + QStringLiteral("/autostart/kestrune.desktop");
}

QString AutostartEntry::execValue(const QString& executable)
{
    // Quoted argument first (", `, $ and \ escaped inside the quotes), then the field-code
    // escape for %, then the string escapes of the format.
    QString quoted = QStringLiteral("\"");
    // For /opt/$x this gives "/opt/\$x", and the string escapes at the end double that backslash,
    // so the file holds "/opt/\\$x". A backslash in the path itself ends up as four.
    for (const QChar c : executable) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\')) {
            quoted += QLatin1Char('\\');
        }
        quoted += c;
    }
    quoted += QLatin1Char('"');
    quoted.replace(QLatin1Char('%'), QStringLiteral("%%"));
    return escapeString(quoted);
}

QString AutostartEntry::execProgram(const QString& execValue)
{
    const QString text = unescapeString(execValue).trimmed();
    QString program;
    if (text.startsWith(QLatin1Char('"'))) {
        bool closed = false;
        for (qsizetype i = 1; i < text.size(); ++i) {
            // An escaped character is taken before the test for the closing quote, so an escaped
            // quote does not end the program.
            if (text[i] == QLatin1Char('\\') && i + 1 < text.size()) {
                program += text[++i];
            } else if (text[i] == QLatin1Char('"')) {
                closed = true;
                break;
            } else {
                program += text[i];
            }
        }
        // Without the closing quote the end of the program is unknown; the empty result makes
        // autostartStatus() answer notFound.
        if (!closed) {
            return {};
        }
    } else {
        // An unquoted program ends at the first space: /usr/bin/kestrune --quiet gives
        // /usr/bin/kestrune.
        program = text.section(QLatin1Char(' '), 0, 0);
    }
    return program.replace(QStringLiteral("%%"), QStringLiteral("%"));
}

QString AutostartEntry::entryText(const QString& executable)
{
    // Both values go in through a single arg() call, which does not search inserted text again.
    // With two chained calls a path containing %2 would have the owner key put into it.
    return QStringLiteral("[Desktop Entry]\n"
                          "Type=Application\n"
                          "Name=Kestrune\n"
                          "Comment=Screenshots and screen recordings\n"
                          "Exec=%1\n"
                          "Terminal=false\n"
                          "X-GNOME-Autostart-enabled=true\n"
                          "%2=true\n")
        .arg(execValue(executable), ownerKey);
}

AutostartStatus autostartStatus()
{
    const QString path = AutostartEntry::entryPath();
    if (!QFileInfo::exists(path)) {
        return AutostartStatus::notRegistered;
    }
    const auto keys = readEntry(path);
    // Tested before ownership: a hidden entry keeps the desktop from starting anything, whoever
    // wrote it.
    if (keys && value(*keys, QStringLiteral("Hidden")) == QStringLiteral("true")) {
        return AutostartStatus::notRegistered;
    }
    if (!keys || !isOurs(*keys)) {
        log(QStringLiteral("unrecognized autostart entry status"));
        return AutostartStatus::unrecognized;
    }
    if (value(*keys, QStringLiteral("X-GNOME-Autostart-enabled")) == QStringLiteral("false")) {
        return AutostartStatus::requiresApproval;
    }
    const QString program = AutostartEntry::execProgram(value(*keys, QStringLiteral("Exec")));
    const QFileInfo info(program);
    // A relative program name, a folder and a file without execute permission count as not found
    // as well.
    if (program.isEmpty() || !info.isAbsolute() || !info.isFile() || !info.isExecutable()) {
        return AutostartStatus::notFound;
    }
    return AutostartStatus::enabled;
}

void setAutostartEnabled(bool wish)
{
    setAutostartEnabled(wish, QCoreApplication::applicationFilePath());
}

void setAutostartEnabled(bool wish, const QString& executable)
{
    const QString path = AutostartEntry::entryPath();
    const auto keys = QFileInfo::exists(path) ? readEntry(path) : std::optional<std::map<QString, QString>>{};
    const bool exists = QFileInfo::exists(path);
    const bool hidden = keys && value(*keys, QStringLiteral("Hidden")) == QStringLiteral("true");
    const bool ours = keys && isOurs(*keys);
    // An unreadable file is neither ours nor hidden, so it is refused here too. A hidden one
    // passes whoever wrote it, and switching on then replaces it.
    if (exists && !ours && !hidden) {
        reportThrew(wish, QStringLiteral("%1 was not written by Kestrune and is left alone").arg(path));
        return;
    }
    if (!wish) {
        // A hidden entry that is not ours already keeps us from starting: it stays.
        if (exists && ours) {
            QFile file(path);
            if (!file.remove()) {
                reportThrew(wish, file.errorString());
                return;
            }
        }
        reportClean(wish);
        return;
    }
    if (ours && value(*keys, QStringLiteral("X-GNOME-Autostart-enabled")) == QStringLiteral("false")) {
        // The user turned the entry off in the desktop's tool; that choice is theirs to undo.
        reportClean(wish);
        return;
    }
    // The autostart folder may not exist yet; mkpath also succeeds when it is already there.
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
        reportThrew(wish, QStringLiteral("cannot create the folder %1").arg(QFileInfo(path).absolutePath()));
        return;
    }
    QSaveFile file(path);
    // QSaveFile writes to a temporary file and puts it in place only on commit, so a failure at
    // any of the three steps leaves the previous entry whole.
    if (!file.open(QIODevice::WriteOnly) || file.write(AutostartEntry::entryText(executable).toUtf8()) < 0 || !file.commit()) {
        reportThrew(wish, file.errorString());
        return;
    }
    reportClean(wish);
}

void openStartupApplications()
{
    log(QStringLiteral("opening Startup Applications"));
    const QString tool = QStandardPaths::findExecutable(QStringLiteral("gnome-session-properties"));
    if (tool.isEmpty() || !startDetachedProgram(tool, {})) {
        log(QStringLiteral("no Startup Applications tool on this desktop; the entry is %1").arg(AutostartEntry::entryPath()));
        // The button cannot open anything here: it tells where the entry it stands for lives.
        CaptureFailure{QStringLiteral("There is no Startup Applications tool on this desktop"),
                       QStringLiteral("Kestrune starts at login through its autostart entry, %1. The Open Kestrune at "
                                      "login switch writes and removes it.")
                           .arg(AutostartEntry::entryPath())}
            .report();
    }
}

} // namespace Kestrune
