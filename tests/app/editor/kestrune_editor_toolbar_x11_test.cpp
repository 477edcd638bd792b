// The real kestrune's editor toolbar: the Frame menu driven from the keyboard, an ink that the next
// editor window starts with, and a measurement copied to the clipboard.
#include "app/common/InstrumentTheme.h"
#include "app/editor/EditorToolbarView.h"
#include "app/editor/EditorWindow.h"
#include "tests/app/editor/EditorOnAreaCapture.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPixmap>

using KestruneTest::toolbarLaidOut;
using KestruneTest::xdotool;

namespace {

QString clipboardText()
{
    QProcess xclip;
    xclip.start(QStringLiteral("xclip"), {"-selection", "clipboard", "-o"});
    xclip.waitForFinished(5000);
    return QString::fromUtf8(xclip.readAllStandardOutput());
}

QJsonObject settings(const KestruneTest::KestruneProcess& app)
{
    QFile file(app.settingsPath());
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return QJsonDocument::fromJson(file.readAll()).object();
}

} // namespace

TEST(KestruneEditorToolbarTest, FramesTheCaptureKeepsTheInkForTheNextEditorAndCopiesAMeasurement)
{
    KestruneTest::KestruneProcess app;
    ASSERT_TRUE(app.start()) << app.logText();
    const auto [session, window] = KestruneTest::openEditorOnAreaCapture(app);
    ASSERT_FALSE(session.isEmpty());
    ASSERT_TRUE(xdotool({"windowactivate", "--sync", window}));
    app.drain(300);
    const QRect client = KestruneTest::windowGeometry(window);
    ASSERT_GT(client.width(), 0);
    const auto layout = toolbarLaidOut(client.width());
    const QPoint frameButton = client.topLeft() + layout->frameButton()->geometry().center();

    // Frame, Gradient (the eighth item), Dawn (the fourth in its submenu).
    ASSERT_TRUE(KestruneTest::clickAt(frameButton));
    app.drain(500);
    ASSERT_TRUE(xdotool({"key", "--delay", "60", "Down", "Down", "Down", "Down", "Down", "Down", "Down", "Down",
                         "Right", "Down", "Down", "Down", "Return"}));
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune editor: frame Dawn, Medium, Auto"))) << app.logText();
    // Frame again: up from the bottom, past 9:16 and 4:5, to 16:9.
    ASSERT_TRUE(KestruneTest::clickAt(frameButton));
    app.drain(500);
    ASSERT_TRUE(xdotool({"key", "--delay", "60", "Up", "Up", "Up", "Return"}));
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune editor: frame Dawn, Medium, 16:9"))) << app.logText();

    // Red ink for the box tool, stored for the next editor.
    const QPoint red = client.topLeft() + layout->swatches().at(3)->geometry().center();
    ASSERT_TRUE(KestruneTest::clickAt(red));
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune editor: ink red for Box"))) << app.logText();
    EXPECT_TRUE(KestruneTest::waitUntil([&] {
        return settings(app).value(QStringLiteral("annotationInks")).toObject().value(QStringLiteral("box"))
            == QStringLiteral("red");
    })) << QJsonDocument(settings(app)).toJson().toStdString();

    // Measure: a click places the point, Return copies the readout.
    const QRect stage = Kestrune::EditorWindow::partFrame(Kestrune::EditorWindow::Part::stage, client.size())
                            .translated(client.topLeft());
    ASSERT_TRUE(xdotool({"key", "m"}));
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune editor: tool Measure"))) << app.logText();
    ASSERT_TRUE(KestruneTest::clickAt(stage.center()));
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune editor: measure anchor "))) << app.logText();
    ASSERT_TRUE(xdotool({"key", "Return"}));
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune editor: measure copied"))) << app.logText();
    EXPECT_EQ(clipboardText(), QStringLiteral("DX 0  DY 0  D 0.0"));

    ASSERT_TRUE(xdotool({"windowactivate", "--sync", window, "key", "alt+F4"}));
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune editor: closed session ") + session)) << app.logText();

    // A new editor opens on the box tool with the red swatch marked: only its chip sits on the
    // selected ground.
    const auto [next, nextWindow] = KestruneTest::openEditorOnAreaCapture(app);
    ASSERT_FALSE(next.isEmpty());
    ASSERT_NE(next, session);
    ASSERT_TRUE(xdotool({"windowactivate", "--sync", nextWindow}));
    app.drain(500);
    const QRect nextClient = KestruneTest::windowGeometry(nextWindow);
    const auto nextLayout = toolbarLaidOut(nextClient.width());
    const QImage strip = QGuiApplication::primaryScreen()
                             ->grabWindow(0, nextClient.x(), nextClient.y(), nextClient.width(),
                                          Kestrune::EditorWindow::toolbarHeight)
                             .toImage();
    const auto groundBeside = [&](int index) {
        // Two points inside the control, left of its colour chip.
        const QRect swatch = nextLayout->swatches().at(static_cast<std::size_t>(index))->geometry();
        return strip.pixelColor(swatch.left() + 3, swatch.center().y()).rgb();
    };
    EXPECT_NE(groundBeside(3), groundBeside(0));
    EXPECT_EQ(groundBeside(0), groundBeside(2));
    EXPECT_EQ(groundBeside(2), groundBeside(4));
}
