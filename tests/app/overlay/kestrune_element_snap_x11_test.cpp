// The real kestrune snapping to a GTK toolbar's elements over a private accessibility bus, driven
// through XTest as a user would: the capture chord, Alt held over a button, Tab, a click. The
// captured file is compared with the helper's own pixels on the screen.
#include "app/common/AXRead.h"
#include "tests/support/AccessibilitySession.h"
#include "tests/support/KestruneProcess.h"
#include "tests/support/ScreenGrab.h"
#include "tests/support/TestWindow.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

using KestruneTest::AccessibilitySession;
using KestruneTest::xdotool;
using namespace Kestrune;

namespace {

// Starts kestrune on another session bus, leaving this process's own as it was.
bool startOnSessionBus(KestruneTest::KestruneProcess& app, const QByteArray& address)
{
    const bool had = qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS");
    const QByteArray before = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    qputenv("DBUS_SESSION_BUS_ADDRESS", address);
    const bool started = app.start();
    if (had) {
        qputenv("DBUS_SESSION_BUS_ADDRESS", before);
    } else {
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    return started;
}

// The same size and the same colour in every pixel (whatever the formats and colour-space tags).
bool samePixels(const QImage& a, const QImage& b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            if ((a.pixel(x, y) & 0xFFFFFF) != (b.pixel(x, y) & 0xFFFFFF)) {
                return false;
            }
        }
    }
    return true;
}

class KestruneElementSnapTest : public testing::Test {
protected:
    void SetUp() override
    {
        xdotool({"mousemove", "1500", "900"});
        ASSERT_TRUE(session.isValid());
        helper = session.startGtkWindow(&windowId);
        ASSERT_NE(helper, nullptr);
        reader = KestrunePlatform::makeDBusAccessibilityReader(session.sessionAddress());
        const auto application = KestruneTest::applicationOf(*reader, helper->processId());
        ASSERT_TRUE(application);
        const auto button = KestruneTest::findNamed(*reader, *application, QStringLiteral("tool-beta"));
        const auto toolbar = KestruneTest::findNamed(*reader, *application, QStringLiteral("toolbar"));
        ASSERT_TRUE(button && toolbar);
        // Let the window manager place the window, then keep what the helper shows where it
        // says it shows it.
        for (int i = 0, steady = 0; i < 50 && steady < 5; ++i) {
            QThread::msleep(100);
            const QRect now = AXRead::frame(*reader, *button, nullptr).value_or(QRectF()).toRect();
            steady = now == buttonFrame ? steady + 1 : 0;
            buttonFrame = now;
        }
        toolbarFrame = AXRead::frame(*reader, *toolbar, nullptr).value().toRect();
        ASSERT_GE(buttonFrame.width(), 24);
        ASSERT_GE(buttonFrame.height(), 24);
        screen = KestruneTest::screenAt(QRect(0, 0, 1920, 1080));
        ASSERT_FALSE(screen.isNull());
        ASSERT_EQ(AXRead::frame(*reader, *button, nullptr).value_or(QRectF()).toRect(), buttonFrame);

        ASSERT_TRUE(startOnSessionBus(app, session.sessionAddress().toUtf8())) << app.logText();
    }

    // Presses the window chord and waits for the `count`th overlay's covers.
    bool openOverlay(int count = 1)
    {
        if (!xdotool({"key", "ctrl+shift+7"}) || !app.waitForOverlay(count)) {
            return false;
        }
        return true;
    }

    // Holds Alt over the button and waits for the chain; its roles, innermost first.
    QStringList snapOverButton(int count = 1)
    {
        const QPoint c = buttonFrame.center();
        xdotool({"mousemove", QString::number(c.x() - 2), QString::number(c.y()), "keydown", "alt", "mousemove",
                 QString::number(c.x()), QString::number(c.y())});
        const QString prefix = QStringLiteral("Kestrune overlay: element snap chain [");
        if (!app.waitForLine(prefix, count, 5000)) {
            return {};
        }
        const QString line = app.lines().filter(prefix).last();
        static const QRegularExpression entry(QStringLiteral("([^>\\[]+?) -?\\d+,-?\\d+ \\d+x\\d+"));
        QStringList roles;
        for (auto it = entry.globalMatch(line.section('[', 1)); it.hasNext();) {
            roles << it.next().captured(1).trimmed();
        }
        return roles;
    }

    QImage screenAt(const QRect& r) const { return screen.copy(r); }

    AccessibilitySession session;
    QProcess* helper = nullptr;
    quint32 windowId = 0;
    std::shared_ptr<AXRead::Reader> reader;
    QRect buttonFrame;
    QRect toolbarFrame;
    QImage screen;
    KestruneTest::KestruneProcess app;
};

} // namespace

TEST_F(KestruneElementSnapTest, AltOverAToolbarButtonCapturesExactlyTheButton)
{
    ASSERT_TRUE(openOverlay()) << app.logText();
    const QStringList roles = snapOverButton();
    xdotool({"click", "1", "keyup", "alt"});
    ASSERT_FALSE(roles.isEmpty()) << app.logText();
    EXPECT_TRUE(roles.contains(QStringLiteral("tool bar"))) << roles.join(',').toStdString();
    EXPECT_TRUE(app.log().contains(QStringLiteral("in window %1").arg(windowId))) << app.logText();
    const QImage file = app.deliveredImage();
    ASSERT_FALSE(file.isNull()) << app.logText();
    EXPECT_EQ(file.size(), buttonFrame.size());
    EXPECT_TRUE(samePixels(file, screenAt(buttonFrame)));
}

TEST_F(KestruneElementSnapTest, TabStepsOutToTheToolbarThenToTheWholeWindow)
{
    ASSERT_TRUE(openOverlay()) << app.logText();
    const QStringList roles = snapOverButton();
    const qsizetype toolbarAt = roles.indexOf(QStringLiteral("tool bar"));
    ASSERT_GT(toolbarAt, 0) << app.logText();
    for (qsizetype i = 0; i < toolbarAt; ++i) {
        xdotool({"key", "Tab"});
    }
    app.drain(200);
    xdotool({"click", "1"});
    const QImage toolbar = app.deliveredImage();
    ASSERT_FALSE(toolbar.isNull()) << app.logText();
    EXPECT_TRUE(samePixels(toolbar, screenAt(toolbarFrame)));
    xdotool({"keyup", "alt"});

    // Past the outermost entry the pick is the whole window.
    ASSERT_TRUE(openOverlay(2)) << app.logText();
    const QStringList again = snapOverButton(2);
    ASSERT_EQ(again, roles);
    for (qsizetype i = 0; i < roles.size(); ++i) {
        xdotool({"key", "Tab"});
    }
    app.drain(200);
    xdotool({"click", "1", "keyup", "alt"});
    ASSERT_FALSE(app.deliveredImage(2).isNull()) << app.logText();
    EXPECT_TRUE(app.log().contains(QStringLiteral("Kestrune capture: window %1 ").arg(windowId))) << app.logText();
}

TEST(KestruneWithoutAccessibilityBusTest, WindowModeCapturesTheWindowAsBefore)
{
    KestruneTest::TestWindow window({.geometry = QRect(600, 200, 320, 240), .rgb = 0x3080c0});
    ASSERT_NE(window.id(), 0u);
    KestruneTest::KestruneProcess app;
    ASSERT_TRUE(startOnSessionBus(app, "unix:path=/nonexistent/kestrune-bus")) << app.logText();
    ASSERT_TRUE(xdotool({"key", "ctrl+shift+7"}) && app.waitForOverlay());
    ASSERT_TRUE(xdotool({"keydown", "alt", "mousemove", "690", "290", "mousemove", "700", "300"}));
    app.drain(300);
    ASSERT_TRUE(xdotool({"click", "1", "keyup", "alt"}));
    const QImage file = app.deliveredImage();
    ASSERT_FALSE(file.isNull()) << app.logText();
    EXPECT_EQ(file.size(), QSize(320, 240));
    EXPECT_EQ(KestruneTest::pixelsOtherThan(file, 0x3080c0), 0);
    // With nothing to read, every chain is empty.
    EXPECT_EQ(app.lines().filter(QStringLiteral("element snap chain [")).size(),
              app.lines().filter(QStringLiteral("element snap chain [] in window %1").arg(window.id())).size());
}
