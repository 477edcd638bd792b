// The real kestrune: an area capture's card opens the editor with its Edit row, the window
// "Kestrune" shows, and closing it gives the session back.
#include "app/common/InstrumentTheme.h"
#include "app/editor/EditorWindow.h"
#include "app/editor/ToolRailView.h"
#include "tests/support/KestruneProcess.h"
#include "tests/app/editor/EditorX11Session.h"
#include "tests/support/TestWindow.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QRegularExpression>
#include <QScreen>

using KestruneTest::xdotool;
using namespace KestruneTest::EditorX11Session;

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
