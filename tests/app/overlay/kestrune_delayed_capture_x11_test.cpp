// The real kestrune on the fixture's display: the delayed capture's countdown panel driven with its
// chord and Escape, and a press-drag-release made straight after a capture chord, before the
// covers are up, which the trigger tap keeps for the overlay.
#include "app/common/InstrumentTheme.h"
#include "tests/support/KestruneProcess.h"
#include "tests/support/TestWindow.h"

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QWidget>
#include <QWindow>

using KestruneTest::pixelsOtherThan;
using KestruneTest::TestWindow;
using KestruneTest::waitUntil;
using KestruneTest::xdotool;

namespace {

// A window of the test process that counts the presses and keys it gets.
class Helper : public QWidget {
public:
    explicit Helper(const QRect& geometry, const QColor& color, bool managed = false)
        : QWidget(nullptr, managed ? Qt::Window : Qt::Window | Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint)
        , m_color(color)
    {
        setGeometry(geometry);
        setWindowTitle(QStringLiteral("Kestrune test helper"));
    }

    int presses = 0;
    int escapes = 0;

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), m_color); }
    void mousePressEvent(QMouseEvent*) override { ++presses; }
    void keyPressEvent(QKeyEvent* event) override { escapes += event->key() == Qt::Key_Escape ? 1 : 0; }

private:
    QColor m_color;
};

// Shows the helper and waits until the server has painted it.
bool showPainted(Helper& helper)
{
    helper.show();
    if (!waitUntil([&] { return helper.windowHandle() && helper.windowHandle()->isExposed(); })) {
        return false;
    }
    waitUntil([] { return false; }, 200);
    return true;
}

// The root window as an independent reader sees it.
QImage screenshot()
{
    const QString path = QDir::temp().filePath(QStringLiteral("kestrune-delayed-%1.png").arg(QCoreApplication::applicationPid()));
    if (QProcess::execute(QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"), path}) != 0) {
        return {};
    }
    QImage image(path);
    QFile::remove(path);
    return image;
}

class KestruneDelayedCaptureTest : public testing::Test {
protected:
    void SetUp() override
    {
        xdotool({"mousemove", "960", "540"});
        // Three seconds, written as the user's settings file has it.
        const QString folder = QFileInfo(app.home()).path() + QStringLiteral("/config/Kestrune");
        ASSERT_TRUE(QDir().mkpath(folder));
        QFile settings(folder + QStringLiteral("/settings.json"));
        ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
        settings.write(QJsonDocument(QJsonObject{{"delayedCaptureSeconds", 3}}).toJson());
        settings.close();
        // kestrune that holds its covers back while the test's hold file exists.
        app.setExecutable(QStringLiteral(KESTRUNE_HOLDS));
        app.setEnvironment(QStringLiteral("KESTRUNE_TEST_HOLD_COVERS"), coversHold());
        ASSERT_TRUE(app.start()) << app.logText();
    }

    QString coversHold() const { return QFileInfo(app.home()).path() + QStringLiteral("/hold-covers"); }

    // Keeps the test's own windows answering while kestrune works.
    void settle(int milliseconds) { waitUntil([] { return false; }, milliseconds); }

    KestruneTest::KestruneProcess app;
};

// Where the panel goes on the left monitor: centred, 16 points below the top.
const QRect panelPlace(860, 16, 200, 80);

} // namespace

TEST_F(KestruneDelayedCaptureTest, TheCountdownShowsThenTheOverlayCapturesWhatLayBeneathThePanel)
{
    TestWindow beneath({.geometry = QRect(700, 0, 520, 300), .rgb = 0x3060c0});
    ASSERT_NE(beneath.id(), 0u);
    ASSERT_TRUE(xdotool({"key", "ctrl+shift+3"}));
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune capture: delayed capture armed for 3s"))) << app.logText();
    app.drain(300);

    const QImage shown = screenshot();
    ASSERT_FALSE(shown.isNull());
    // The dark plate sits where it belongs, over the blue window: 16 points of blue above it, its
    // own colour over most of its place.
    EXPECT_EQ(pixelsOtherThan(shown.copy(860, 0, 200, 16), 0x3060c0), 0);
    const QImage plate = shown.copy(panelPlace);
    const qint64 plateColoured = plate.width() * plate.height() - pixelsOtherThan(plate, Kestrune::InstrumentTheme::plate.rgb() & 0xffffff);
    EXPECT_GT(plateColoured, 200 * 50) << "the plate covers its place";
    EXPECT_EQ(pixelsOtherThan(shown.copy(700, 120, 520, 180), 0x3060c0), 0) << "and nothing below it";

    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune capture: delayed capture firing"), 1, 5000)) << app.logText();
    ASSERT_TRUE(app.waitForOverlay()) << app.logText();
    ASSERT_TRUE(xdotool({"mousemove", "800", "10", "mousedown", "1", "mousemove", "950", "60", "mousemove", "1100",
                         "110", "mouseup", "1"}));
    const QImage file = app.deliveredImage();
    ASSERT_FALSE(file.isNull()) << app.logText();
    EXPECT_EQ(file.size(), QSize(300, 100));
    EXPECT_EQ(pixelsOtherThan(file, 0x3060c0), 0) << "the panel was off the screen when it froze";
}

TEST_F(KestruneDelayedCaptureTest, EscapeInAnotherApplicationCancelsAndTheGateIsFree)
{
    Helper helper(QRect(300, 300, 400, 300), QColor(0x80, 0x80, 0x40), true);
    ASSERT_TRUE(showPainted(helper));
    helper.activateWindow();
    ASSERT_TRUE(waitUntil([&] { return helper.isActiveWindow(); }));

    ASSERT_TRUE(xdotool({"key", "ctrl+shift+3"}));
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune capture: delayed capture armed for 3s"))) << app.logText();
    ASSERT_TRUE(xdotool({"key", "Escape"}));
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune capture: delayed capture cancelled"))) << app.logText();
    settle(200);
    EXPECT_EQ(helper.escapes, 1) << "nothing was grabbed: the key reached the focused window as well";
    EXPECT_FALSE(app.log().contains(QStringLiteral("cancelled by re-trigger")));

    ASSERT_TRUE(xdotool({"key", "ctrl+shift+2"}));
    ASSERT_TRUE(app.waitForOverlay()) << app.logText();
    ASSERT_TRUE(xdotool({"key", "Escape"}));
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune overlay: dismiss"))) << app.logText();
    EXPECT_FALSE(app.log().contains(QStringLiteral("gate busy"))) << app.logText();
    EXPECT_FALSE(app.log().contains(QStringLiteral("delayed capture firing"))) << app.logText();
}

TEST_F(KestruneDelayedCaptureTest, TheChordTwiceCancels)
{
    TestWindow beneath({.geometry = QRect(700, 0, 520, 300), .rgb = 0x60a0c0});
    ASSERT_NE(beneath.id(), 0u);
    ASSERT_TRUE(xdotool({"key", "ctrl+shift+3"}));
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune capture: delayed capture armed for 3s"))) << app.logText();
    ASSERT_TRUE(xdotool({"key", "ctrl+shift+3"}));
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune capture: delayed capture cancelled by re-trigger"))) << app.logText();
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune capture: delayed capture cancelled"), 2)) << app.logText();
    EXPECT_FALSE(app.log().contains(QStringLiteral("gate busy"))) << app.logText();
    app.drain(300);
    EXPECT_EQ(pixelsOtherThan(screenshot().copy(panelPlace), 0x60a0c0), 0) << "the panel is gone";
    ASSERT_TRUE(xdotool({"key", "ctrl+shift+2"}));
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune overlay: cover "))) << app.logText();
    EXPECT_FALSE(app.log().contains(QStringLiteral("delayed capture firing"))) << app.logText();
}

TEST_F(KestruneDelayedCaptureTest, ADragBegunBeforeTheCoversAreUpIsTheOverlaysNotTheWindowBeneath)
{
    Helper helper(QRect(200, 200, 600, 500), QColor(0x20, 0xa0, 0x60));
    ASSERT_TRUE(showPainted(helper));
    // An idle machine puts the covers up within milliseconds of the hot key, so the test holds
    // them back until the whole drag was made.
    QFile hold(coversHold());
    ASSERT_TRUE(hold.open(QIODevice::WriteOnly));
    hold.close();
    ASSERT_TRUE(xdotool({"key", "ctrl+shift+2"}));
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune overlay: covers held by the test hold file"))) << app.logText();
    ASSERT_TRUE(xdotool({"mousemove", "250", "250", "mousedown", "1", "mousemove", "400", "350", "mousemove", "600",
                         "500", "mouseup", "1"}));
    settle(200);
    EXPECT_FALSE(app.log().contains(QStringLiteral("Kestrune overlay: cover "))) << "the covers were held";
    ASSERT_TRUE(QFile::remove(coversHold()));
    const QImage file = app.deliveredImage();
    ASSERT_FALSE(file.isNull()) << app.logText();
    EXPECT_EQ(file.size(), QSize(350, 250));
    EXPECT_EQ(pixelsOtherThan(file, 0x20a060), 0);
    settle(300);
    EXPECT_EQ(helper.presses, 0) << "the press never reached the window beneath";
    EXPECT_TRUE(app.log().contains(QStringLiteral("Kestrune overlay: trigger tap released (adopted complete)"))
                || app.log().contains(QStringLiteral("Kestrune overlay: trigger tap released (gesture complete)")))
        << app.logText();
    EXPECT_TRUE(app.log().contains(QStringLiteral("Kestrune overlay: trigger tap gesture adopted (")))
        << app.logText();

    // The pointer is free again: a click reaches the window.
    ASSERT_TRUE(xdotool({"mousemove", "500", "600", "click", "1"}));
    EXPECT_TRUE(waitUntil([&] { return helper.presses == 1; }, 3000)) << app.logText();
}

TEST_F(KestruneDelayedCaptureTest, WithNoPressTheTapEndsByItselfAndThePointerStaysFree)
{
    Helper helper(QRect(200, 200, 600, 500), QColor(0x20, 0xa0, 0x60));
    ASSERT_TRUE(showPainted(helper));
    ASSERT_TRUE(xdotool({"key", "ctrl+shift+2"}));
    // The first cover ends the tap; on a machine so loaded that the screens take longer to freeze
    // than the hard stop waits, the hard stop does.
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune overlay: trigger tap released ("))) << app.logText();
    EXPECT_TRUE(app.log().contains(QStringLiteral("Kestrune overlay: trigger tap released (first install, nothing recorded)"))
                || app.log().contains(QStringLiteral("Kestrune overlay: trigger tap released (timeout)")))
        << app.logText();
    ASSERT_TRUE(app.waitForOverlay()) << app.logText();
    ASSERT_TRUE(xdotool({"key", "Escape"}));
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune overlay: dismiss"))) << app.logText();
    app.drain(200);
    ASSERT_TRUE(xdotool({"mousemove", "500", "600", "click", "1"}));
    EXPECT_TRUE(waitUntil([&] { return helper.presses == 1; }, 3000)) << app.logText();
    EXPECT_EQ(app.lines().filter(QStringLiteral("trigger tap released")).size(), 1) << app.logText();
}
