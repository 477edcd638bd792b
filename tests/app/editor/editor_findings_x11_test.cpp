// The real kestrune: a capture of an e-mail address and a phone number opens in the editor with
// both listed in the findings column; redacting a row by a click accepts it once however quickly
// the click repeats; a reopened capture is not scanned until Scan now.
#include "app/common/InstrumentControls.h"
#include "app/common/InstrumentTheme.h"
#include "app/editor/EditorWindow.h"
#include "app/editor/FindingRowView.h"
#include "app/editor/FindingsPanelView.h"
#include "app/editor/RowGlyphButton.h"
#include "tests/app/editor/EditorOnAreaCapture.h"
#include "tests/support/RenderedText.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QDir>
#include <QLabel>

using KestruneTest::xdotool;
using namespace KestruneTest;

namespace {

void spin(int milliseconds)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < milliseconds) {
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    }
}

// Where a part of the findings column of the editor window is on the screen: the column laid out
// here as the editor lays it out, with the same fonts, for the window's size.
QPoint inFindings(const QString& window, const std::vector<Kestrune::FindingsPanelRow>& rows,
                  Kestrune::FindingsPanelView::Phase phase, const std::function<QWidget*(Kestrune::FindingsPanelView&)>& part)
{
    Kestrune::InstrumentTheme::registerBundledFonts();
    const QRect client = windowGeometry(window);
    const QRect frame =
        Kestrune::EditorWindow::partFrame(Kestrune::EditorWindow::Part::findings, client.size()).translated(client.topLeft());
    Kestrune::FindingsPanelView panel;
    // Laid out as on screen (rows place their buttons when shown), without mapping a window.
    panel.setAttribute(Qt::WA_DontShowOnScreen);
    panel.resize(frame.size());
    panel.show();
    panel.update(rows, phase);
    QWidget* widget = part(panel);
    return frame.topLeft() + widget->mapTo(&panel, widget->rect().center());
}

Kestrune::FindingsPanelRow findingRow(const QString& tag)
{
    return {KestruneKit::FindingRowModel(tag, QStringLiteral("x"), std::nullopt),
            Kestrune::FindingsPanelRow::Kind::finding(false)};
}

} // namespace

TEST(KestruneEditorFindingsTest, FindingsAreListedARedactClickCountsOnceAndAReopenedCaptureScansOnRequest)
{
    KestruneTest::KestruneProcess app;
    // Reopen last on Ctrl+Shift+F9, a chord no other test holds.
    {
        QDir().mkpath(QFileInfo(app.settingsPath()).path());
        QFile file(app.settingsPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QJsonDocument(QJsonObject{{"hotkeys", QJsonObject{{"reopenLast", QJsonObject{{"keyCode", 0x65},
                                                                                              {"modifiers", 0x1200}}}}}})
                       .toJson());
    }
    ASSERT_TRUE(app.start()) << app.logText();

    QLabel shown;
    shown.setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint);
    shown.setPixmap(QPixmap::fromImage(KestruneTest::renderedText(
        QSize(700, 200), {{QRect(40, 30, 640, 50), QStringLiteral("jane.doe@example.com")},
                          {QRect(40, 110, 640, 50), QStringLiteral("+1 650-253-0000")}})));
    shown.setGeometry(100, 100, 700, 200);
    shown.show();
    spin(500);

    const auto [session, window] = openEditorOnAreaCapture(app, QPoint(100, 100), QPoint(800, 300));
    ASSERT_FALSE(session.isEmpty());
    shown.hide();
    // The scan runs at idle priority, which a busy machine never serves: the wait lifts it.
    ASSERT_TRUE(app.waitForScanLine(QStringLiteral("Kestrune editor: scan state completed rendered ("), 1, 120000))
        << app.logText();
    EXPECT_TRUE(app.log().contains(QStringLiteral("Kestrune editor: scan state completed rendered (2 findings, ")))
        << app.logText();
    ASSERT_TRUE(xdotool({"windowactivate", "--sync", window}));
    spin(300);

    // Rows in the panel's order: EMAIL first, then PHONE. A quick second click on the same glyph
    // arrives as a double click and is swallowed.
    const QPoint redact = inFindings(window, {findingRow("EMAIL"), findingRow("PHONE")},
                                     Kestrune::FindingsPanelView::Phase::completed,
                                     [](Kestrune::FindingsPanelView& panel) -> QWidget* {
                                         return panel.rowViews().at(0)->redactButton();
                                     });
    ASSERT_TRUE(xdotool({"mousemove", "--sync", QString::number(redact.x()), QString::number(redact.y()), "click",
                         "--repeat", "2", "--delay", "60", "1"}));
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune editor: finding row 0 accepted (redaction "))) << app.logText();
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune editor: swallowed a repeat redaction click on row 0")))
        << app.logText();
    EXPECT_FALSE(app.log().contains(QStringLiteral("Kestrune editor: finding row 0 unaccepted"))) << app.logText();
    // The payload-free rows log no text of the finding.
    EXPECT_FALSE(app.log().contains(QStringLiteral("jane.doe"))) << app.logText();

    ASSERT_TRUE(xdotool({"key", "alt+F4"}));
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune editor: closed session ") + session)) << app.logText();

    // A reopened capture is not scanned until asked.
    ASSERT_TRUE(xdotool({"key", "ctrl+shift+F9"}));
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune editor: scan state skipped rendered (session "))) << app.logText();
    QStringList windows;
    ASSERT_TRUE(KestruneTest::waitUntil([&] {
        windows = editorWindows();
        return !windows.isEmpty();
    }));
    ASSERT_TRUE(xdotool({"windowactivate", "--sync", windows.first()}));
    spin(300);
    const QPoint scanNow = inFindings(windows.first(), {}, Kestrune::FindingsPanelView::Phase::skipped,
                                      [](Kestrune::FindingsPanelView& panel) -> QWidget* {
                                          return panel.scanNowButton();
                                      });
    const QString pending = QStringLiteral("Kestrune editor: scan state pending rendered (session ");
    const QString completed = QStringLiteral("Kestrune editor: scan state completed rendered (");
    const int pendingBefore = int(app.log().count(pending));
    const int completedBefore = int(app.log().count(completed));
    ASSERT_TRUE(clickAt(scanNow));
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune editor: scan now requested (session "))) << app.logText();
    ASSERT_TRUE(app.waitForLine(pending, pendingBefore + 1)) << app.logText();
    ASSERT_TRUE(app.waitForScanLine(completed, completedBefore + 1, 120000)) << app.logText();
}
