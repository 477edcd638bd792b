// The real kestrune: an area capture's card opens the editor with its Edit row, the window
// "Kestrune" shows, and closing it gives the session back.
#include "app/common/InstrumentTheme.h"
#include "app/panels/CardActionButton.h"
#include "app/panels/CornerCardView.h"
#include "tests/support/KestruneProcess.h"
#include "tests/support/TestWindow.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QRegularExpression>
#include <QScreen>

using KestruneTest::xdotool;

namespace {

// Windows on the display titled exactly "Kestrune" that are mapped.
QStringList editorWindows()
{
    QProcess search;
    search.start(QStringLiteral("xdotool"), {"search", "--onlyvisible", "--name", "^Kestrune$"});
    search.waitForFinished(5000);
    return QString::fromUtf8(search.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Where the card's Edit row is, in the card: the card lays its rows out with the bundled fonts.
QPoint editInCard()
{
    Kestrune::InstrumentTheme::registerBundledFonts();
    Kestrune::CornerCardView card(QImage(40, 30, QImage::Format_RGBA8888_Premultiplied), QStringLiteral("12:00:00"),
                                  std::nullopt);
    return card.editButton()->geometry().center();
}

} // namespace

TEST(KestruneEditorTest, TheCardsEditRowOpensTheEditorAndClosingGivesTheSessionBack)
{
    KestruneTest::KestruneProcess app;
    ASSERT_TRUE(app.start()) << app.logText();

    ASSERT_TRUE(xdotool({"key", "ctrl+shift+2"}));
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune overlay: cover "))) << app.logText();
    app.drain(600);
    ASSERT_TRUE(xdotool({"mousemove", "100", "100", "mousedown", "1", "mousemove", "250", "200", "mousemove", "400",
                         "300", "mouseup", "1"}));
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune card: shown ("))) << app.logText();

    // The card's frame is logged bottom-up from the primary screen's bottom edge.
    static const QRegularExpression shown(QStringLiteral(R"(card \{\{(-?\d+), (-?\d+)\}, \{(\d+), (\d+)\}\})"));
    const auto match = shown.match(app.log());
    ASSERT_TRUE(match.hasMatch()) << app.logText();
    const QRect primary = QGuiApplication::primaryScreen()->geometry();
    const int cardX = match.captured(1).toInt();
    const int cardTop = primary.y() + primary.height() - match.captured(2).toInt() - match.captured(4).toInt();
    app.drain(800); // the card slides in
    const QPoint edit = QPoint(cardX, cardTop) + editInCard();
    ASSERT_TRUE(xdotool({"mousemove", QString::number(edit.x()), QString::number(edit.y()), "click", "1"}));

    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune editor: opened session "))) << app.logText();
    static const QRegularExpression opened(QStringLiteral(R"(Kestrune editor: opened session ([0-9A-F]{8}) \((\d+)x(\d+)\))"));
    const auto session = opened.match(app.log());
    ASSERT_TRUE(session.hasMatch()) << app.logText();
    EXPECT_EQ(session.captured(2), QStringLiteral("300"));
    EXPECT_EQ(session.captured(3), QStringLiteral("200"));
    EXPECT_TRUE(app.log().contains(QStringLiteral("Kestrune card: edit opened editor"))) << app.logText();
    EXPECT_TRUE(app.log().contains(QStringLiteral("Kestrune editor: tool rail opens on Box"))) << app.logText();

    QStringList windows;
    ASSERT_TRUE(KestruneTest::waitUntil([&] {
        windows = editorWindows();
        return !windows.isEmpty();
    })) << app.logText();

    ASSERT_TRUE(xdotool({"windowactivate", "--sync", windows.first(), "key", "alt+F4"}));
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune editor: closed session ") + session.captured(1)))
        << app.logText();
    EXPECT_TRUE(KestruneTest::waitUntil([] { return editorWindows().isEmpty(); })) << app.logText();
}
