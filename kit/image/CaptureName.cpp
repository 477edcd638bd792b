/*
 * Turns a user-editable template into a file name in three passes: tokens are expanded, unsuitable
 * characters are replaced, and the result is cut to a byte limit. The order matters: cleaning
 * after expansion also covers text that came in through a token, such as an application name with
 * a slash, and cutting last measures the bytes that are really kept. If nothing but white space
 * remains, the passes run again with the default template.
 */
#include "kit/image/CaptureName.h"

#include "kit/core/Graphemes.h"

#include <QLocale>

#include <algorithm>

namespace KestruneKit::CaptureName {
namespace {

// The longest token name with its closing brace: how far past a "{" a "}" is looked for.
qsizetype lookAhead()
{
    // The brace-delimited tokens are plain ASCII, so their UTF-16 length equals the cluster count
    // expand works in. "{height}" is the longest at 8, which gives 7 for "height}".
    static const qsizetype length = [] {
        qsizetype longest = 0;
        for (const QString& token : tokens()) {
            longest = std::max(longest, token.size());
        }
        return longest - 1;
    }();
    return length;
}

// Dates are formatted in a fixed POSIX-like locale, never the user's region settings, in local time.
QString formatDate(const QDateTime& date, const QString& pattern)
{
    static const QLocale posix = QLocale::c();
    return posix.toString(date.toLocalTime(), pattern);
}

// Format characters include the zero-width joiner, so sanitize breaks a joined emoji sequence into
// its parts with spaces between.
bool isControlOrFormat(char32_t scalar)
{
    const auto category = QChar::category(scalar);
    return category == QChar::Other_Control || category == QChar::Other_Format;
}

} // namespace

QStringList tokens()
{
    return {QStringLiteral("{date}"),  QStringLiteral("{time}"),  QStringLiteral("{app}"),
            QStringLiteral("{kind}"), QStringLiteral("{width}"), QStringLiteral("{height}")};
}

// Takes the name without braces, unlike the entries of tokens(). An unknown name gives none, which
// tells expand to leave the text as typed.
std::optional<QString> value(const QString& token, const Values& values)
{
    if (token == u"date") {
        return formatDate(values.date, QStringLiteral("yyyy-MM-dd"));
    }
    if (token == u"time") {
        // Dots pass through sanitize unchanged, while colons would become dashes.
        return formatDate(values.date, QStringLiteral("HH.mm.ss"));
    }
    if (token == u"app") {
        const QString trimmed = values.app.value_or(QString()).trimmed();
        return trimmed.isEmpty() ? fallbackAppName : trimmed;
    }
    if (token == u"kind") {
        return rawValue(values.kind);
    }
    if (token == u"width") {
        return QString::number(values.width);
    }
    if (token == u"height") {
        return QString::number(values.height);
    }
    return std::nullopt;
}

QString expand(const QString& nameTemplate, const Values& values)
{
    // Works on whole characters so a brace is never matched inside a cluster.
    const QStringList chars = graphemeClusters(nameTemplate);
    const qsizetype count = chars.size();
    QString output;
    qsizetype rest = 0;
    while (rest < count) {
        qsizetype open = rest;
        while (open < count && chars[open] != u"{") {
            ++open;
        }
        for (qsizetype i = rest; i < open; ++i) {
            output += chars[i];
        }
        if (open == count) {
            break;
        }
        const qsizetype after = open + 1;
        // For "{height}" at the start, after is 1 and limit is 8, so the closing brace at index 7
        // is just within reach.
        const qsizetype limit = std::min(count, after + lookAhead());
        qsizetype close = -1;
        for (qsizetype i = after; i < limit; ++i) {
            if (chars[i] == u"}") {
                close = i;
                break;
            }
        }
        if (close < 0) {
            output += u'{';
            rest = after;
            continue;
        }
        QString name;
        for (qsizetype i = after; i < close; ++i) {
            name += chars[i];
        }
        if (const auto tokenValue = value(name, values)) {
            // The value goes straight to the output and is not scanned again, so an application
            // called "{date}" keeps that literal name.
            output += *tokenValue;
            rest = close + 1;
        } else {
            // Only the brace is consumed, so a token starting inside the rejected text is still
            // found: "{{date}" gives "{" followed by the date.
            output += u'{';
            rest = after;
        }
    }
    return output;
}

QString sanitize(const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (const char32_t scalar : text.toUcs4()) {
        if (scalar == U'/' || scalar == U':') {
            out += u'-';
        } else if (isControlOrFormat(scalar)) {
            out += u' ';
        } else {
            out += QString::fromUcs4(&scalar, 1);
        }
    }
    // Never a hidden file: only the first character is replaced ("..x" becomes "-.x").
    if (out.startsWith(u'.')) {
        out[0] = u'-';
    }
    return out;
}

QString truncate(const QString& text)
{
    if (text.toUtf8().size() <= maximumUTF8Length) {
        return text;
    }
    QString out;
    qsizetype bytes = 0;
    for (const QString& cluster : graphemeClusters(text)) {
        const qsizetype clusterBytes = cluster.toUtf8().size();
        // Stops at the first cluster that does not fit, even if a later, smaller one would. With
        // 199 bytes taken, a 3-byte character ends the name at 199.
        if (bytes + clusterBytes > maximumUTF8Length) {
            break;
        }
        out += cluster;
        bytes += clusterBytes;
    }
    return out;
}

QString render(const QString& nameTemplate, const Values& values)
{
    const QString cut = truncate(sanitize(expand(nameTemplate, values)));
    if (!cut.trimmed().isEmpty()) {
        return cut;
    }
    // Ends the recursion: the second call passes the default template, so there is at most one
    // retry.
    if (nameTemplate == defaultTemplate) {
        return cut;
    }
    return render(defaultTemplate, values);
}

} // namespace KestruneKit::CaptureName
