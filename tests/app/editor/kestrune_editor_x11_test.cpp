// The real kestrune: an area capture's card opens the editor with its Edit row, the window
// "Kestrune" shows, and closing it gives the session back.
#include "app/common/InstrumentTheme.h"
#include "app/editor/EditorWindow.h"
#include "app/editor/ToolRailView.h"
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

// Takes a 300 × 200 area capture and opens it in the editor with the card's Edit row; answers the
// session's id8 and the editor's window, or an empty string when a step failed.
std::pair<QString, QString> openEditorOnAreaCapture(KestruneTest::KestruneProcess& app)
{
    if (!xdotool({"key", "ctrl+shift+2"}) || !app.waitForLine(QStringLiteral("Kestrune overlay: cover "))) {
        ADD_FAILURE() << app.logText();
        return {};
    }
    app.drain(600);
    if (!xdotool({"mousemove", "100", "100", "mousedown", "1", "mousemove", "250", "200", "mousemove", "400", "300",
                  "mouseup", "1"})
        || !app.waitForLine(QStringLiteral("Kestrune card: shown ("))) {
        ADD_FAILURE() << app.logText();
        return {};
    }

    // The card's frame is logged bottom-up from the primary screen's bottom edge.
    static const QRegularExpression shown(QStringLiteral(R"(card \{\{(-?\d+), (-?\d+)\}, \{(\d+), (\d+)\}\})"));
    const auto match = shown.match(app.log());
    if (!match.hasMatch()) {
        ADD_FAILURE() << app.logText();
        return {};
    }
    const QRect primary = QGuiApplication::primaryScreen()->geometry();
    const int cardX = match.captured(1).toInt();
    const int cardTop = primary.y() + primary.height() - match.captured(2).toInt() - match.captured(4).toInt();
    app.drain(800); // the card slides in
    const QPoint edit = QPoint(cardX, cardTop) + editInCard();
    if (!xdotool({"mousemove", QString::number(edit.x()), QString::number(edit.y()), "click", "1"})
        || !app.waitForLine(QStringLiteral("Kestrune editor: opened session "))) {
        ADD_FAILURE() << app.logText();
        return {};
    }
    static const QRegularExpression opened(QStringLiteral(R"(Kestrune editor: opened session ([0-9A-F]{8}) \((\d+)x(\d+)\))"));
    const auto session = opened.match(app.log());
    if (!session.hasMatch()) {
        ADD_FAILURE() << app.logText();
        return {};
    }
    EXPECT_EQ(session.captured(2), QStringLiteral("300"));
    EXPECT_EQ(session.captured(3), QStringLiteral("200"));
    EXPECT_TRUE(app.log().contains(QStringLiteral("Kestrune card: edit opened editor"))) << app.logText();
    EXPECT_TRUE(app.log().contains(QStringLiteral("Kestrune editor: tool rail opens on Box"))) << app.logText();

    QStringList windows;
    if (!KestruneTest::waitUntil([&] {
            windows = editorWindows();
            return !windows.isEmpty();
        })) {
        ADD_FAILURE() << app.logText();
        return {};
    }
    return {session.captured(1), windows.first()};
}

// The window's client area on the root window, as xwininfo reports it (xdotool's geometry of a
// framed window counts the frame in).
QRect windowGeometry(const QString& window)
{
    QProcess query;
    query.start(QStringLiteral("xwininfo"), {"-id", window});
    query.waitForFinished(5000);
    QRect frame;
    for (const QString& line : QString::fromUtf8(query.readAllStandardOutput()).split(QLatin1Char('\n'))) {
        const QString value = line.section(QLatin1Char(':'), 1).trimmed();
        const QString key = line.section(QLatin1Char(':'), 0, 0).trimmed();
        if (key == QStringLiteral("Absolute upper-left X")) {
            frame.moveLeft(value.toInt());
        } else if (key == QStringLiteral("Absolute upper-left Y")) {
            frame.moveTop(value.toInt());
        } else if (key == QStringLiteral("Width")) {
            frame.setWidth(value.toInt());
        } else if (key == QStringLiteral("Height")) {
            frame.setHeight(value.toInt());
        }
    }
    return frame;
}

bool clickAt(QPoint point)
{
    return xdotool({"mousemove", "--sync", QString::number(point.x()), QString::number(point.y()), "click", "1"});
}

} // namespace

TEST(KestruneEditorTest, TheCardsEditRowOpensTheEditorAndClosingGivesTheSessionBack)
{
    KestruneTest::KestruneProcess app;
    ASSERT_TRUE(app.start()) << app.logText();
    const auto [session, window] = openEditorOnAreaCapture(app);
    ASSERT_FALSE(session.isEmpty());

    ASSERT_TRUE(xdotool({"windowactivate", "--sync", window, "key", "alt+F4"}));
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune editor: closed session ") + session)) << app.logText();
    EXPECT_TRUE(KestruneTest::waitUntil([] { return editorWindows().isEmpty(); })) << app.logText();
}

TEST(KestruneEditorTest, ThePointerDrawsAnArrowTypesTextAndEscapeCancelsAGesture)
{
    KestruneTest::KestruneProcess app;
    ASSERT_TRUE(app.start()) << app.logText();
    const auto [session, window] = openEditorOnAreaCapture(app);
    ASSERT_FALSE(session.isEmpty());
    ASSERT_TRUE(xdotool({"windowactivate", "--sync", window}));
    app.drain(300);

    // The capture sits at magnification 1 in the middle of the stage, 80 points inside its canvas.
    const QRect client = windowGeometry(window);
    ASSERT_GT(client.width(), 0) << window.toStdString();
    const QRect stage = Kestrune::EditorWindow::partFrame(Kestrune::EditorWindow::Part::stage, client.size())
                            .translated(client.topLeft());
    const QPoint capture(stage.left() + (stage.width() - 300) / 2, stage.top() + (stage.height() - 200) / 2);
    const auto onScreen = [&](int x, int y) { return capture + QPoint(x, y); };
    const auto railButton = [&](Kestrune::EditorTool tool) {
        const QRect rail = Kestrune::EditorWindow::partFrame(Kestrune::EditorWindow::Part::rail, client.size());
        return client.topLeft() + rail.topLeft()
               + Kestrune::ToolRailView::buttonFrame(static_cast<int>(tool)).center();
    };

    ASSERT_TRUE(clickAt(railButton(Kestrune::EditorTool::arrow)));
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune editor: tool Arrow"))) << app.logText();
    const QPoint from = onScreen(40, 50);
    const QPoint to = onScreen(210, 150);
    ASSERT_TRUE(xdotool({"mousemove", "--sync", QString::number(from.x()), QString::number(from.y()), "mousedown", "1",
                         "mousemove", "--sync", QString::number(from.x() + 60), QString::number(from.y() + 30),
                         "mousemove", "--sync", QString::number(to.x()), QString::number(to.y()), "mouseup", "1"}));
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune editor: added arrow "))) << app.logText();
    static const QRegularExpression arrow(
        QStringLiteral(R"(Kestrune editor: added arrow \((-?\d+),(-?\d+)\)->\((-?\d+),(-?\d+)\))"));
    const auto added = arrow.match(app.log());
    ASSERT_TRUE(added.hasMatch()) << app.logText();
    EXPECT_NEAR(added.captured(1).toInt(), 40, 1) << app.logText();
    EXPECT_NEAR(added.captured(2).toInt(), 50, 1);
    EXPECT_NEAR(added.captured(3).toInt(), 210, 1);
    EXPECT_NEAR(added.captured(4).toInt(), 150, 1);

    ASSERT_TRUE(clickAt(railButton(Kestrune::EditorTool::text)));
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune editor: tool Text"))) << app.logText();
    ASSERT_TRUE(clickAt(onScreen(60, 120)));
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune editor: placing text editor at "))) << app.logText();
    app.drain(200);
    ASSERT_TRUE(xdotool({"type", "--delay", "40", "Hi"}));
    ASSERT_TRUE(xdotool({"key", "Return"}));
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune editor: added text 2 chars"))) << app.logText();

    ASSERT_TRUE(clickAt(railButton(Kestrune::EditorTool::box)));
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune editor: tool Box"))) << app.logText();
    const QPoint start = onScreen(150, 20);
    ASSERT_TRUE(xdotool({"mousemove", "--sync", QString::number(start.x()), QString::number(start.y()), "mousedown",
                         "1", "mousemove", "--sync", QString::number(start.x() + 40), QString::number(start.y() + 30),
                         "mousemove", "--sync", QString::number(start.x() + 80), QString::number(start.y() + 60)}));
    app.drain(200);
    ASSERT_TRUE(xdotool({"key", "Escape"}));
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune editor: gesture cancelled"))) << app.logText();
    ASSERT_TRUE(xdotool({"mouseup", "1"}));
    app.drain(300);
    EXPECT_FALSE(app.log().contains(QStringLiteral("Kestrune editor: added box"))) << app.logText();
}
