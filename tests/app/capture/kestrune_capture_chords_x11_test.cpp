// The real kestrune's captures without the overlay: the active-window chord with another program's
// window in front, and the repeat-area chord after an area capture, each landing a file; and the
// alert a chord with nothing to capture shows.
#include "tests/support/KestruneProcess.h"
#include "tests/support/TestWindow.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QRegularExpression>

using KestruneTest::pixelsOtherThan;
using KestruneTest::TestWindow;
using KestruneTest::xdotool;

namespace {

class KestruneCaptureChordsTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(app.start()) << app.logText(); }

    KestruneTest::KestruneProcess app;
};

} // namespace

TEST_F(KestruneCaptureChordsTest, TheActiveWindowChordLandsTheWindowInFront)
{
    TestWindow window({.geometry = QRect(300, 240, 360, 200), .rgb = 0xd08020});
    ASSERT_NE(window.id(), 0u);
    ASSERT_TRUE(xdotool({"windowactivate", "--sync", QString::number(window.id())}));

    ASSERT_TRUE(xdotool({"key", "ctrl+alt+shift+7"}));
    const QImage file = app.deliveredImage(1);
    ASSERT_FALSE(file.isNull()) << app.logText();
    EXPECT_EQ(file.size(), QSize(360, 200));
    EXPECT_EQ(pixelsOtherThan(file, 0xd08020), 0);
    EXPECT_TRUE(app.log().contains(QStringLiteral("Kestrune capture: active window %1").arg(window.id())))
        << app.logText();
    EXPECT_FALSE(app.log().contains(QStringLiteral("Kestrune overlay: present"))) << "no overlay for this chord";
}

TEST_F(KestruneCaptureChordsTest, TheRepeatAreaChordTakesTheLastAreaAgain)
{
    TestWindow window({.geometry = QRect(120, 120, 200, 120), .rgb = 0x2050b0});
    ASSERT_NE(window.id(), 0u);
    // With no area captured yet there is nothing to repeat: an alert says so, and holds captures
    // back until it is answered.
    ASSERT_TRUE(xdotool({"key", "ctrl+alt+shift+2"}));
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune capture: reporting failure, There is no area to repeat")))
        << app.logText();
    app.drain(500);
    ASSERT_TRUE(xdotool({"key", "Return"}));
    app.drain(300);
    EXPECT_TRUE(app.desktopFiles().isEmpty()) << app.logText();

    ASSERT_TRUE(xdotool({"key", "ctrl+shift+2"}));
    ASSERT_TRUE(app.waitForOverlay()) << app.logText();
    app.drain(600);
    ASSERT_TRUE(xdotool({"mousemove", "100", "100", "mousedown", "1", "mousemove", "200", "150", "mousemove", "340",
                         "260", "mouseup", "1"}));
    ASSERT_FALSE(app.deliveredImage(1).isNull()) << app.logText();

    // The window changes; the repeated area shows it as it is now.
    ASSERT_TRUE(window.setColor(0x40a060));
    ASSERT_TRUE(xdotool({"key", "ctrl+alt+shift+2"}));
    const QImage again = app.deliveredImage(2);
    ASSERT_FALSE(again.isNull()) << app.logText();
    EXPECT_EQ(again.size(), QSize(240, 160));
    EXPECT_EQ(pixelsOtherThan(again.copy(20, 20, 200, 120), 0x40a060), 0);
}

// The alert's window tells the window manager it is a fixed-size dialog that can only be moved
// and closed: its Motif hints offer neither minimising nor maximising.
TEST_F(KestruneCaptureChordsTest, AnAlertOffersOnlyToBeClosed)
{
    ASSERT_TRUE(xdotool({"key", "ctrl+alt+shift+2"}));
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune capture: reporting failure, There is no area to repeat")))
        << app.logText();
    const auto xprop = [](const QStringList& arguments) {
        QProcess process;
        process.start(QStringLiteral("xprop"), arguments);
        process.waitForFinished(20000);
        return QString::fromLatin1(process.readAllStandardOutput());
    };
    // The alert is the application's one visible dialog window.
    QString hints;
    ASSERT_TRUE(KestruneTest::waitUntil([&] {
        QProcess search;
        search.start(QStringLiteral("xdotool"), {"search", "--onlyvisible", "--class", "^kestrune$"});
        search.waitForFinished(20000);
        for (const QString& id : QString::fromLatin1(search.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts)) {
            const QString text = xprop({"-id", id, "_MOTIF_WM_HINTS", "_NET_WM_WINDOW_TYPE", "WM_NORMAL_HINTS"});
            if (text.contains(QStringLiteral("_NET_WM_WINDOW_TYPE_DIALOG"))) {
                hints = text;
                return true;
            }
        }
        return false;
    })) << app.logText();
    const auto match = QRegularExpression(QStringLiteral("_MOTIF_WM_HINTS\\S* = (\\w+), (\\w+), (\\w+)")).match(hints);
    ASSERT_TRUE(match.hasMatch()) << hints.toStdString();
    bool flagsRead = false, functionsRead = false, decorationsRead = false;
    const uint flags = match.captured(1).toUInt(&flagsRead, 0);
    const uint functions = match.captured(2).toUInt(&functionsRead, 0);
    const uint decorations = match.captured(3).toUInt(&decorationsRead, 0);
    ASSERT_TRUE(flagsRead && functionsRead && decorationsRead) << hints.toStdString();
    constexpr uint hasFunctions = 0x1, hasDecorations = 0x2;
    constexpr uint functionAll = 0x1, functionMinimize = 0x8, functionMaximize = 0x10, functionClose = 0x20;
    constexpr uint decorationAll = 0x1, decorationMinimize = 0x20, decorationMaximize = 0x40;
    EXPECT_EQ(flags & (hasFunctions | hasDecorations), hasFunctions | hasDecorations) << hints.toStdString();
    EXPECT_EQ(functions & (functionAll | functionMinimize | functionMaximize), 0u) << hints.toStdString();
    EXPECT_NE(functions & functionClose, 0u) << hints.toStdString();
    EXPECT_EQ(decorations & (decorationAll | decorationMinimize | decorationMaximize), 0u) << hints.toStdString();
    // Fixed size: the smallest and largest sizes it accepts are one.
    const auto size = [&](const QString& which) {
        return QRegularExpression(which + QStringLiteral(" size: (\\d+ by \\d+)")).match(hints).captured(1);
    };
    EXPECT_FALSE(size(QStringLiteral("minimum")).isEmpty()) << hints.toStdString();
    EXPECT_EQ(size(QStringLiteral("minimum")), size(QStringLiteral("maximum"))) << hints.toStdString();
    ASSERT_TRUE(xdotool({"key", "Return"}));
}
