/*
 * Renders name templates and compares the exact text that comes out. The helper values builds one
 * fixed set of capture values, and render passes it with a template to CaptureName::render; tests
 * that need another app or kind call CaptureName::render themselves. The cases cover token
 * replacement, cleaning of characters, the fallback for blank results and the cut at 200 UTF-8
 * bytes. The locale test changes process-wide state and puts it back before it ends.
 */
#include "kit/image/CaptureName.h"

#include <gtest/gtest.h>

#include <QLocale>

namespace KestruneKit {
namespace {

// The hour has one digit, so the expected 09.41.07 also shows that times are padded with zeros.
CaptureName::Values values(std::optional<QString> app = std::nullopt,
                           CaptureName::Kind kind = CaptureName::Kind::capture)
{
    return {QDateTime(QDate(2026, 12, 15), QTime(9, 41, 7)), std::move(app), kind, 1440, 900};
}

QString render(const QString& t)
{
    return CaptureName::render(t, values());
}

const QString defaultName = QStringLiteral("Kestrune Capture 2026-12-15 09.41.07");

} // namespace

TEST(CaptureNameTest, DefaultTemplate)
{
    EXPECT_EQ(render(CaptureName::defaultTemplate), defaultName);
    EXPECT_EQ(CaptureName::render(CaptureName::defaultTemplate,
                                  values(std::nullopt, CaptureName::Kind::scrollingCapture)),
              QStringLiteral("Kestrune Scrolling Capture 2026-12-15 09.41.07"));
    EXPECT_EQ(CaptureName::render(QStringLiteral("{kind}"), values(std::nullopt, CaptureName::Kind::recording)),
              QStringLiteral("Recording"));
}

TEST(CaptureNameTest, DatesIgnoreTheUsersLocale)
{
    // A default-constructed QLocale copies the current default, so it has to be taken before
    // setDefault. Egyptian Arabic has its own digits, so a date formatted through the default
    // locale would not match defaultName.
    const QLocale previous;
    QLocale::setDefault(QLocale(QLocale::Arabic, QLocale::Egypt));
    EXPECT_EQ(render(CaptureName::defaultTemplate), defaultName);
    // EXPECT_EQ does not leave the test when it fails, so this restore still runs and later tests
    // keep their locale.
    QLocale::setDefault(previous);
}

TEST(CaptureNameTest, KindRawValues)
{
    EXPECT_EQ(fromRawValue<CaptureName::Kind>(u"Scrolling Capture"), CaptureName::Kind::scrollingCapture);
    EXPECT_EQ(fromRawValue<CaptureName::Kind>(u"capture"), std::nullopt);
    EXPECT_EQ(rawValue(CaptureName::Kind::recording), QStringLiteral("Recording"));
    EXPECT_EQ(CaptureName::tokens().size(), 6);
}

TEST(CaptureNameTest, AppToken)
{
    struct Case {
        std::optional<QString> app;
        QString expected;
    };
    // Absent, empty and blank names share one fallback. In "../etc/passwd" both slashes become
    // dashes, giving "..-etc-passwd", and then the leading dot becomes one too: "-.-etc-passwd".
    const Case cases[] = {
        {std::nullopt, "Desktop"},
        {QString(), "Desktop"},
        {QStringLiteral("   "), "Desktop"},
        {QStringLiteral(" My App "), "My App"},
        {QStringLiteral("AC/DC: Live"), "AC-DC- Live"},
        {QStringLiteral("../etc/passwd"), "-.-etc-passwd"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CaptureName::render(QStringLiteral("{app}"), values(c.app)), c.expected) << c.app.value_or("<none>").toStdString();
    }
}

TEST(CaptureNameTest, TokensAndLiteralBraces)
{
    struct Case {
        const char* templ;
        QString expected;
    };
    // Token names are case-sensitive and must match whole, and text that is not a token stays as
    // written. In "{{date}" the first brace is literal and the token starts at the second.
    const Case cases[] = {
        {"{width}x{height}", "1440x900"},
        {"{Date}", "{Date}"},
        {"{date", "{date"},
        {"{nothing}", "{nothing}"},
        {"{heightx}", "{heightx}"},
        {"{{date}", "{2026-12-15"},
        {"shot {", "shot {"},
        {"{}", "{}"},
        {"{time}{kind}", "09.41.07Capture"},
        {"{ {kind}", "{ Capture"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(render(QString::fromUtf8(c.templ)), c.expected) << c.templ;
    }
}

TEST(CaptureNameTest, Sanitising)
{
    struct Case {
        QString templ;
        QString expected;
    };
    // Only the first dot of a name is replaced, so ".." gives "-.". Spaces around the template's
    // own text stay, unlike those around an app name, which are trimmed.
    const Case cases[] = {
        {"a/b:c", "a-b-c"},
        {"a\tb\nc", "a b c"},
        {QStringLiteral("x\u200By"), "x y"}, // a format character (Cf)
        {".{kind}", "-Capture"},
        {"..{kind}", "-.Capture"},
        {" {kind} ", " Capture "},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(render(c.templ), c.expected) << c.templ.toStdString();
    }
}

TEST(CaptureNameTest, EmptyResultsFallBackToTheDefault)
{
    EXPECT_EQ(render(QStringLiteral("   ")), defaultName);
    EXPECT_EQ(render(QStringLiteral("\t")), defaultName);
    EXPECT_EQ(render(QString()), defaultName);
}

TEST(CaptureNameTest, TruncationKeepsWholeCharacters)
{
    EXPECT_EQ(render(QString(300, u'x')), QString(200, u'x'));
    // The limit counts UTF-8 bytes, not characters: 150 two-byte letters are 300 bytes, and 100 of
    // them fill the 200.
    EXPECT_EQ(render(QString(150, QChar(0x00E9))), QString(100, QChar(0x00E9)));
    EXPECT_EQ(render(QString(200, u'x')), QString(200, u'x'));

    // 199 bytes, then a 2-byte character that would pass the limit.
    const QString twoByte = QString(199, u'a') + QChar(0x00E9);
    EXPECT_EQ(render(twoByte), QString(199, u'a'));

    // A flag is one character of two 4-byte scalars, a thumbs-up with a skin tone likewise:
    // neither is ever cut in the middle.
    const QString flag = QString::fromUtf8("\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA");
    const QString thumb = QString::fromUtf8("\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD");
    // Half the flag would fit exactly (196 + 4 = 200), but the whole flag needs 204, so it is
    // dropped and "tail" does not move up into the gap.
    EXPECT_EQ(render(QString(196, u'a') + flag + QStringLiteral("tail")), QString(196, u'a'));
    EXPECT_EQ(render(QString(192, u'a') + thumb + thumb), QString(192, u'a') + thumb);
    const QString withEmoji = QString(196, u'a') + flag;
    EXPECT_LE(render(withEmoji).toUtf8().size(), 200);
}

TEST(CaptureNameTest, AppNameCanNeverMakeAPath)
{
    // QStringLiteral takes its length from the array, so the null inside "a\0b" is kept and
    // reaches the renderer.
    for (const QString& app : {QStringLiteral("../../etc/passwd"), QStringLiteral("/"), QStringLiteral("a\0b"),
                              QStringLiteral(".hidden")}) {
        const QString name = CaptureName::render(QStringLiteral("{app}"), values(app));
        EXPECT_FALSE(name.contains(u'/')) << name.toStdString();
        EXPECT_FALSE(name.contains(QChar(0))) << name.toStdString();
        EXPECT_FALSE(name.startsWith(u'.')) << name.toStdString();
    }
}

} // namespace KestruneKit
