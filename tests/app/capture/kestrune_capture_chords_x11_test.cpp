// The real kestrune's captures without the overlay: the active-window chord with another program's
// window in front, and the repeat-area chord after an area capture, each landing a file.
#include "tests/support/KestruneProcess.h"
#include "tests/support/TestWindow.h"

#include <gtest/gtest.h>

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
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune overlay: cover "))) << app.logText();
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
