// The real kestrune's editor output: a redacted capture copied after the flatten sheet's
// confirmation lands on the clipboard with the redaction burnt in, and exports as PNG and, picked
// in the dialog's format row, as JPEG without asking again.
#include "app/common/InstrumentControls.h"
#include "app/delivery/ExportConfirmSheet.h"
#include "app/editor/EditorWindow.h"
#include "app/editor/ToolRailView.h"
#include "tests/app/editor/EditorOnAreaCapture.h"
#include "tests/support/AccessibilitySession.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QRegularExpression>

using KestruneTest::clickAt;
using KestruneTest::windowGeometry;
using KestruneTest::boxOf;
using KestruneTest::countNear;
using KestruneTest::dragFromTo;
using KestruneTest::near;
using KestruneTest::screenAt;
using KestruneTest::xdotool;

namespace {

// Drives the running editor with real mouse and keyboard input and checks what reaches the
// clipboard and the disk. A window of one flat colour is captured, so the capture can be found on
// the stage by that colour, and any of it left under the redaction shows up in a pixel count. The
// steps depend on their order: the approval given for the copy is what lets both exports go ahead
// without the sheet. Most steps wait for the application's log line before the next input is sent.
constexpr std::uint32_t captured = 0x20a040;

// An X11 selection is served by the application that owns it, so kestrune must still be running
// here. If xclip fails or has no PNG to give, the result is empty and the caller's image load
// fails.
QByteArray clipboardPNG()
{
    QProcess xclip;
    xclip.start(QStringLiteral("xclip"), {"-selection", "clipboard", "-t", "image/png", "-o"});
    xclip.waitForFinished(10000);
    return xclip.readAllStandardOutput();
}

} // namespace

TEST(KestruneEditorOutputTest, ARedactedCaptureIsCopiedAndExportedWithTheRedactionBurntIn)
{
    // The window covers exactly the area captured below, (100, 100) to (500, 400), so every pixel
    // of the capture starts in this colour.
    KestruneTest::TestWindow subject({.geometry = QRect(100, 100, 400, 300), .rgb = captured});
    ASSERT_NE(subject.id(), 0u);
    KestruneTest::AccessibilitySession accessibility;
    ASSERT_TRUE(accessibility.isValid());
    KestruneTest::KestruneProcess app;
    // Set up before the start, so that the reader used for the export dialog can find this process
    // on the same session.
    KestruneTest::useAccessibilityBus(app, accessibility);
    ASSERT_TRUE(app.start()) << app.logText();
    const auto [session, window] = KestruneTest::openEditorOnAreaCapture(app, QPoint(100, 100), QPoint(500, 400));
    ASSERT_FALSE(session.isEmpty());
    // xdotool's key presses go to the focused window, so the editor has to be active first.
    ASSERT_TRUE(xdotool({"windowactivate", "--sync", window}));
    app.drain(300);

    // Where the capture shows on the stage, and at what magnification.
    const QRect client = windowGeometry(window);
    ASSERT_GT(client.width(), 0);
    const QRect stage = Kestrune::EditorWindow::partFrame(Kestrune::EditorWindow::Part::stage, client.size())
                            .translated(client.topLeft());
    QRect shown;
    // Polls until the capture is drawn; shown keeps the last box measured, in screen coordinates.
    ASSERT_TRUE(KestruneTest::waitUntil([&] {
        shown = boxOf(screenAt(stage), captured).translated(stage.topLeft());
        return shown.width() > 100;
    }));
    // A capture shown 600 pixels wide gives 1.5, so image point (40, 40) lies 60 pixels right of
    // and below its top left.
    const double magnification = shown.width() / 400.0;
    const auto onScreen = [&](int x, int y) {
        return shown.topLeft() + QPoint(int(std::lround(x * magnification)), int(std::lround(y * magnification)));
    };
    const auto railButton = [&](Kestrune::EditorTool tool) {
        // The button's frame is relative to the rail and the rail's to the window, so the three
        // origins add up.
        const QRect rail = Kestrune::EditorWindow::partFrame(Kestrune::EditorWindow::Part::rail, client.size());
        return client.topLeft() + rail.topLeft() + Kestrune::ToolRailView::buttonFrame(static_cast<int>(tool)).center();
    };

    // An arrow, then "r" and a redaction.
    ASSERT_TRUE(clickAt(railButton(Kestrune::EditorTool::arrow)));
    // The drag must not start before the tool has changed, or the previous tool would take it.
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune editor: tool Arrow"))) << app.logText();
    ASSERT_TRUE(dragFromTo(onScreen(40, 40), onScreen(150, 120)));
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune editor: added arrow "))) << app.logText();
    ASSERT_TRUE(xdotool({"key", "r"}));
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune editor: tool Redact"))) << app.logText();
    ASSERT_TRUE(dragFromTo(onScreen(200, 120), onScreen(320, 220)));
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune editor: added redaction ("))) << app.logText();
    // The rectangle is read from the log in image pixels, because rounding to screen points can
    // move the edges off the 200, 120 and 320, 220 asked for. The match takes the first redaction
    // logged, and only one is drawn.
    static const QRegularExpression added(QStringLiteral(R"(added redaction \((\d+),(\d+) (\d+)x(\d+))"));
    const auto match = added.match(app.log());
    ASSERT_TRUE(match.hasMatch()) << app.logText();
    const QRect block(match.captured(1).toInt(), match.captured(2).toInt(), match.captured(3).toInt(),
                      match.captured(4).toInt());
    ASSERT_GT(block.width(), 50);
    ASSERT_GT(block.height(), 50);

    // Copy asks first; the sheet's flatten button copies.
    const auto toolbar = KestruneTest::toolbarLaidOut(client.width());
    ASSERT_TRUE(clickAt(client.topLeft() + toolbar->copyButton()->geometry().center()));
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune editor: flatten confirm presented (copy)"))) << app.logText();
    const QString sheetWindow = KestruneTest::visibleWindow(QStringLiteral("^Flatten redactions\\?$"));
    ASSERT_FALSE(sheetWindow.isEmpty()) << app.logText();
    app.drain(300);
    const Kestrune::ExportConfirmSheet layout(true);
    ASSERT_TRUE(clickAt(windowGeometry(sheetWindow).topLeft() + layout.confirmButton()->geometry().center()));
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune editor: flatten approved (1 redactions, copy)"))) << app.logText();
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune editor: copy flattened png "))) << app.logText();
    EXPECT_TRUE(app.log().contains(QRegularExpression(QStringLiteral(R"(copy flattened png \d+ bytes, write)"))))
        << app.logText();
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune editor: receipt shown"))) << app.logText();

    QImage copied;
    ASSERT_TRUE(copied.loadFromData(clipboardPNG(), "PNG"));
    copied = copied.convertToFormat(QImage::Format_RGB32);
    EXPECT_EQ(copied.size(), QSize(400, 300));
    // No pixel inside the redaction may come within 2 of the captured colour; the next check takes
    // a point clear of both marks, which must keep it.
    EXPECT_EQ(countNear(copied, block, captured, 2), 0);
    EXPECT_TRUE(near(copied.pixelColor(10, 290), captured, 2));

    // Export as PNG: approved already, the dialog opens at once; a typed path is written.
    const QString png = app.desktop() + QStringLiteral("/redacted.png");
    ASSERT_TRUE(clickAt(client.topLeft() + toolbar->exportButton()->geometry().center()));
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune editor: flatten already approved for this redaction set (export)")))
        << app.logText();
    ASSERT_FALSE(KestruneTest::visibleWindow(QStringLiteral("^Export$")).isEmpty());
    app.drain(500);
    // Selects the suggested name so that the typed path replaces it.
    ASSERT_TRUE(xdotool({"key", "ctrl+a"}));
    ASSERT_TRUE(xdotool({"type", "--delay", "15", png}));
    ASSERT_TRUE(xdotool({"key", "Return"}));
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune export: wrote ") + png)) << app.logText();
    QImage file(png);
    ASSERT_FALSE(file.isNull());
    file = file.convertToFormat(QImage::Format_RGB32);
    EXPECT_EQ(file.size(), QSize(400, 300));
    // The clipboard and the file must hold the same pixels under the redaction; both were
    // converted to RGB32, so their formats don't matter.
    EXPECT_EQ(file.copy(block), copied.copy(block));
    EXPECT_EQ(countNear(file, block, captured, 2), 0);

    // Again, JPEG picked in the format row.
    const QString jpeg = app.desktop() + QStringLiteral("/redacted.jpg");
    ASSERT_TRUE(clickAt(client.topLeft() + toolbar->exportButton()->geometry().center()));
    // Waits for the second such line, as the one from the PNG export is already in the log and
    // would match at once.
    ASSERT_TRUE(app.waitForLine(
        QStringLiteral("Kestrune editor: flatten already approved for this redaction set (export)"), 2))
        << app.logText();
    ASSERT_FALSE(KestruneTest::visibleWindow(QStringLiteral("^Export$")).isEmpty());
    app.drain(500);
    const auto reader = KestrunePlatform::makeDBusAccessibilityReader(accessibility.sessionAddress());
    const auto application = KestruneTest::applicationOf(*reader, app.processId());
    ASSERT_TRUE(application.has_value());
    // On Linux a combo box's accessible name is its current text.
    const auto format = KestruneTest::findNamed(*reader, *application, QStringLiteral("PNG"));
    ASSERT_TRUE(format.has_value());
    const auto extents = reader->extents(*format, KestrunePlatform::AccessibilityReader::Timeout(2000));
    ASSERT_TRUE(extents.has_value());
    // Opens the format list, where one Down moves from PNG to JPEG and Return picks it.
    ASSERT_TRUE(clickAt(extents->center()));
    app.drain(400);
    ASSERT_TRUE(xdotool({"key", "--delay", "100", "Down", "Return"}));
    app.drain(300);
    // Alt+N goes back to the file name.
    ASSERT_TRUE(xdotool({"key", "alt+n", "ctrl+a"}));
    ASSERT_TRUE(xdotool({"type", "--delay", "15", jpeg}));
    ASSERT_TRUE(xdotool({"key", "Return"}));
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune export: wrote ") + jpeg)) << app.logText();
    QProcess identify;
    identify.start(QStringLiteral("identify"), {"-format", "%m %wx%h", jpeg});
    // The exit code and output mean something only once the process has finished. identify reads
    // the format from the file's contents, so a PNG merely named .jpg would fail below.
    ASSERT_TRUE(identify.waitForFinished(10000));
    EXPECT_EQ(identify.exitCode(), 0);
    EXPECT_EQ(QString::fromUtf8(identify.readAllStandardOutput()).trimmed(), QStringLiteral("JPEG 400x300"));
    EXPECT_FALSE(app.log().contains(QStringLiteral("flatten confirm presented (export)"))) << app.logText();
}
