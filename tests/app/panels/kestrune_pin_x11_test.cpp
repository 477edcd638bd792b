// Pinned captures of the real kestrune on the fixture's display: an area capture pinned from its
// corner card, then driven through XTest and read back by other clients (the root window through
// ImageMagick, the clipboard through xclip, window properties through xprop).
#include "app/panels/CornerCardPanel.h"
#include "app/panels/PinnedCapturePanel.h"
#include "app/panels/CornerCardView.h"
#include "app/panels/CardActionButton.h"
#include "tests/support/KestruneProcess.h"
#include "tests/support/TestWindow.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QUuid>
#include <QWindow>
#include <QMouseEvent>
#include <QRegularExpression>
#include <QScreen>
#include <QThread>
#include <QWidget>

using KestruneTest::TestWindow;
using KestruneTest::pixelsOtherThan;
using KestruneTest::waitUntil;
using KestruneTest::xdotool;

namespace {

QByteArray run(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.start(program, arguments);
    // A loaded machine may take a while to read the whole screen.
    if (!process.waitForFinished(60000) || process.exitCode() != 0) {
        return {};
    }
    return process.readAllStandardOutput();
}

QImage rootWindow()
{
    return QImage::fromData(run(QStringLiteral("import"), {"-window", "root", "png:-"}), "PNG")
        .convertToFormat(QImage::Format_ARGB32);
}

// How many pixels of two images of one size differ (-1 when their sizes do).
qint64 differingPixels(const QImage& a, const QImage& b)
{
    if (a.size() != b.size()) {
        return -1;
    }
    qint64 count = 0;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            count += a.pixel(x, y) != b.pixel(x, y) ? 1 : 0;
        }
    }
    return count;
}

// The pin's window, found by its title, and a property or its geometry from other clients.
QString pinWindow()
{
    return QString::fromLatin1(run(QStringLiteral("xdotool"), {"search", "--name", "^Kestrune pin$"})).split('\n').value(0);
}

QRect windowGeometry(const QString& id)
{
    const QString info = QString::fromLatin1(run(QStringLiteral("xwininfo"), {"-id", id}));
    const auto field = [&](const QString& name) {
        const auto match = QRegularExpression(name + QStringLiteral(":\\s+(-?\\d+)")).match(info);
        return match.hasMatch() ? match.captured(1).toInt() : -1;
    };
    return QRect(field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"), field("Height"));
}

std::optional<quint64> windowOpacity(const QString& id)
{
    const QString text = QString::fromLatin1(run(QStringLiteral("xprop"), {"-id", id, "_NET_WM_WINDOW_OPACITY"}));
    const auto match = QRegularExpression(QStringLiteral("= (\\d+)")).match(text);
    return match.hasMatch() ? std::optional(match.captured(1).toULongLong()) : std::nullopt;
}

// A user's drag: pressed, moved in steps a window manager can follow, released.
bool slowDrag(QPoint from, QPoint to)
{
    if (!xdotool({"mousemove", QString::number(from.x()), QString::number(from.y()), "mousedown", "1"})) {
        return false;
    }
    for (int step = 1; step <= 4; ++step) {
        const QPoint at = from + (to - from) * step / 4;
        QThread::msleep(60);
        xdotool({"mousemove", QString::number(at.x()), QString::number(at.y())});
    }
    QThread::msleep(60);
    return xdotool({"mouseup", "1"});
}

// A window of the test process that counts the presses it receives; the window manager stacks it
// with the ordinary windows, below the pins.
class PressCounter : public QWidget {
public:
    explicit PressCounter(const QRect& geometry)
        : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint)
    {
        setGeometry(geometry);
        setAutoFillBackground(true);
        setPalette(QPalette(QColor(200, 60, 60)));
    }
    int presses = 0;

protected:
    void mousePressEvent(QMouseEvent*) override { ++presses; }
};

class KestrunePinTest : public testing::Test {
protected:
    void SetUp() override
    {
        xdotool({"mousemove", "960", "540"});
        ASSERT_TRUE(app.start()) << app.logText();
    }

    // An area capture of (100, 100)-(400, 300), pinned from its card; the session's tag.
    QString captureAndPin(int count)
    {
        if (!xdotool({"mousemove", "960", "540", "key", "ctrl+shift+2"})
            || !app.waitForOverlay(count)) {
            return {};
        }
        if (!slowDrag({100, 100}, {400, 300}) || app.deliveredImage(count).isNull()
            || !app.waitForLine(QStringLiteral("Kestrune card: shown ("), count)) {
            return {};
        }
        app.drain(400); // slid in
        // Where the card's Pin button is: the card's own layout at its place on the screen.
        const Kestrune::CornerCardView card(QImage(), QStringLiteral("00:00:00"), std::nullopt);
        const QPoint pin = Kestrune::CornerCardPanel::cardFrame(*QGuiApplication::primaryScreen()).topLeft()
                           + card.pinButton()->geometry().center();
        if (!xdotool({"mousemove", QString::number(pin.x()), QString::number(pin.y()), "click", "1"})
            || !app.waitForLine(QStringLiteral("Kestrune pin: pinned session"), count)) {
            return {};
        }
        const QString line = app.lines().filter(QStringLiteral("Kestrune pin: pinned session")).value(count - 1);
        return line.section(QLatin1Char(' '), 4, 4);
    }

    KestruneTest::KestruneProcess app;
};

} // namespace


TEST_F(KestrunePinTest, PinFloatsTheCaptureWhereItWasTakenAndAnswersTheUser)
{
    TestWindow window({.geometry = QRect(150, 150, 200, 100), .rgb = 0x20a040});
    ASSERT_NE(window.id(), 0u);
    const QString id = captureAndPin(1);
    ASSERT_FALSE(id.isEmpty()) << app.logText();
    EXPECT_TRUE(app.lines().contains(
        QStringLiteral("Kestrune pin: pinned session %1 at {{100, 100}, {300, 200}} scale 1.0 (1 pinned)").arg(id)))
        << app.logText();

    // Under the pin the window turns red; the pin still shows the capture, pixel for pixel inside
    // its 1-point ring.
    // (The pin may still be on its way to the screen: the screen is read until it shows it.)
    ASSERT_TRUE(window.setColor(0xc02020));
    const QImage capture = QImage(app.desktopFiles().constFirst()).convertToFormat(QImage::Format_ARGB32);
    qint64 differing = -1;
    KestruneTest::waitUntil([&] {
        differing = differingPixels(rootWindow().copy(100, 100, 300, 200).copy(1, 1, 298, 198), capture.copy(1, 1, 298, 198));
        return differing == 0;
    }, 10000);
    EXPECT_EQ(differing, 0);

    const QString pin = pinWindow();
    ASSERT_FALSE(pin.isEmpty());
    EXPECT_EQ(windowGeometry(pin), QRect(40, 40, 420, 320));

    // A press in the room around the content reaches the window below; one on the content, over
    // the same window, is the pin's and takes the keyboard.
    PressCounter below(QRect(20, 20, 120, 120));
    below.show();
    ASSERT_TRUE(waitUntil([&] { return below.isVisible(); }));
    QThread::msleep(200);
    ASSERT_TRUE(xdotool({"mousemove", "50", "50", "click", "1"}));
    EXPECT_TRUE(waitUntil([&] { return below.presses == 1; })) << "the margin let the press through";
    ASSERT_TRUE(xdotool({"mousemove", "120", "120", "click", "1"}));
    app.drain(300);
    EXPECT_EQ(below.presses, 1) << "the pin is above the window and took the press";

    // 5 is half opacity, 0 is full again.
    ASSERT_TRUE(xdotool({"key", "5"}));
    app.drain(300);
    const auto half = windowOpacity(pin);
    ASSERT_TRUE(half) << app.logText();
    EXPECT_NEAR(double(*half), 0xffffffffu / 2.0, 1.0);
    ASSERT_TRUE(xdotool({"key", "0"}));
    app.drain(300);
    EXPECT_EQ(windowOpacity(pin), std::optional<quint64>(0xffffffffu));

    // Ctrl+= zooms to 110 % around the middle, with its readout.
    ASSERT_TRUE(xdotool({"key", "ctrl+equal"}));
    app.drain(300);
    EXPECT_EQ(windowGeometry(pin), QRect(25, 30, 450, 340));
    if (const QByteArray shot = qgetenv("KESTRUNE_PIN_SCREENSHOT"); !shot.isEmpty()) {
        rootWindow().copy(0, 0, 560, 420).save(QString::fromLocal8Bit(shot));
    }
    ASSERT_TRUE(xdotool({"key", "ctrl+0"}));
    app.drain(300);
    EXPECT_EQ(windowGeometry(pin), QRect(40, 40, 420, 320));

    // Ctrl+C puts the whole capture on the clipboard, over what another client put there.
    QProcess text;
    text.start(QStringLiteral("xclip"), {"-selection", "clipboard"});
    text.write("other");
    text.closeWriteChannel();
    ASSERT_TRUE(text.waitForFinished(5000));
    app.drain(300);
    ASSERT_TRUE(xdotool({"key", "ctrl+c"}));
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune pin: copy PNG write (session %1)").arg(id))) << app.logText();
    const QImage copied = QImage::fromData(run(QStringLiteral("xclip"), {"-selection", "clipboard", "-t", "image/png", "-o"}), "PNG");
    EXPECT_EQ(differingPixels(copied.convertToFormat(QImage::Format_ARGB32), capture), 0);

    // Dragging the right edge keeps the aspect: 60 points wider is 1.2 times as big.
    ASSERT_TRUE(slowDrag({398, 200}, {458, 200}));
    app.drain(300);
    EXPECT_EQ(windowGeometry(pin), QRect(40, 20, 480, 360));

    ASSERT_TRUE(xdotool({"mousemove", "250", "200", "click", "1", "key", "Escape"}));
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune pin: closed session %1 (0 pinned)").arg(id))) << app.logText();
    // The capture's content scan holds the session too: the drop comes once the scan is done.
    EXPECT_TRUE(app.waitForScanLine(QStringLiteral("Kestrune intelligence: session %1 dropped (no holders)").arg(id), 1, 60000));
}

TEST_F(KestrunePinTest, TheOverlayFreezesTheScreenWithoutPinsAndPutsThemOnTopAfterwards)
{
    TestWindow window({.geometry = QRect(150, 150, 200, 100), .rgb = 0x20a040});
    ASSERT_NE(window.id(), 0u);
    ASSERT_FALSE(captureAndPin(1).isEmpty()) << app.logText();
    ASSERT_TRUE(window.setColor(0xc02020));

    // The second capture of the same place sees the window, not the pin over it.
    ASSERT_TRUE(xdotool({"mousemove", "960", "540", "key", "ctrl+shift+2"}));
    ASSERT_TRUE(app.waitForOverlay(2)) << app.logText();
    ASSERT_TRUE(slowDrag({100, 100}, {400, 300}));
    const QImage second = app.deliveredImage(2);
    ASSERT_FALSE(second.isNull()) << app.logText();
    EXPECT_EQ(pixelsOtherThan(second.copy(50, 50, 200, 100), 0xc02020), 0);

    // Afterwards the pin is back on top of the window.
    app.drain(500);
    EXPECT_EQ(pixelsOtherThan(rootWindow().copy(160, 160, 180, 80), 0x20a040), 0);
}

TEST_F(KestrunePinTest, ADraggedPinKeepsTheGrabPointUnderThePointer)
{
    ASSERT_FALSE(captureAndPin(1).isEmpty()) << app.logText();
    const QString pin = pinWindow();
    ASSERT_FALSE(pin.isEmpty());
    QRect expected(40, 40, 420, 320);
    ASSERT_TRUE(waitUntil([&] { return windowGeometry(pin) == expected; })) << app.logText();

    // Each drag starts on the content where the previous one left it. A fast drag is two motions
    // sent at once with the release straight after, faster than any window manager can follow.
    const struct {
        QPoint by;
        bool fast;
    } drags[] = {{{750, 330}, true}, {{-300, 200}, false}, {{-400, -480}, true}, {{30, 20}, true}};
    QPoint grab(200, 150);
    for (const auto& drag : drags) {
        const QPoint to = grab + drag.by;
        SCOPED_TRACE(QStringLiteral("%1 drag from (%2, %3) by (%4, %5)")
                         .arg(drag.fast ? "fast" : "slow")
                         .arg(grab.x())
                         .arg(grab.y())
                         .arg(drag.by.x())
                         .arg(drag.by.y())
                         .toStdString());
        if (drag.fast) {
            const QPoint first = grab + drag.by / 3;
            ASSERT_TRUE(xdotool({"mousemove", QString::number(grab.x()), QString::number(grab.y()), "mousedown", "1",
                                 "mousemove", QString::number(first.x()), QString::number(first.y()), "mousemove",
                                 QString::number(to.x()), QString::number(to.y()), "mouseup", "1"}));
        } else {
            ASSERT_TRUE(slowDrag(grab, to));
        }
        expected.translate(drag.by);
        EXPECT_TRUE(waitUntil([&] { return windowGeometry(pin) == expected; }))
            << "the pin is at " << windowGeometry(pin).topLeft().x() << ", " << windowGeometry(pin).topLeft().y()
            << " instead of " << expected.x() << ", " << expected.y();
        grab = to;
    }

    // The keyboard stays with the moved pin: 5 is half opacity.
    ASSERT_TRUE(xdotool({"key", "5"}));
    EXPECT_TRUE(waitUntil([&] {
        const auto opacity = windowOpacity(pin);
        return opacity && std::abs(double(*opacity) - 0xffffffffu / 2.0) <= 1.0;
    })) << app.logText();
}

TEST_F(KestrunePinTest, TerminationClosesEveryPinAndSaysSo)
{
    const QString first = captureAndPin(1);
    ASSERT_FALSE(first.isEmpty()) << app.logText();
    const QString second = captureAndPin(2);
    ASSERT_FALSE(second.isEmpty()) << app.logText();
    ASSERT_TRUE(app.lines().last().contains(QStringLiteral("(2 pinned)")) || app.log().contains(QStringLiteral("(2 pinned)")));

    app.process().terminate();
    ASSERT_TRUE(app.process().waitForFinished(10000));
    app.drain(0);
    EXPECT_EQ(app.lines().filter(QStringLiteral("Kestrune pin: closed session")).size(), 2) << app.logText();
    EXPECT_TRUE(app.log().contains(QStringLiteral("Kestrune pin: closed session %1 (1 pinned)").arg(first)));
    EXPECT_TRUE(app.log().contains(QStringLiteral("Kestrune pin: closed session %1 (0 pinned)").arg(second)));
}

TEST(PinnedCapturePanelX11, WithACompositorOnlyTheContentTakesPresses)
{
    // The drawn window keeps its 60 points of room for the shadow; its input region does not.
    QImage image(200, 150, QImage::Format_RGBA8888_Premultiplied);
    image.fill(QColor(90, 60, 160));
    Kestrune::PinnedCapturePanel::Setup setup;
    setup.sessionID = QUuid::createUuid();
    setup.placedFrame = QRectF(300, 300, 200, 150);
    setup.presented = image;
    setup.fullImage = image;
    setup.naturalSize = QSizeF(200, 150);
    setup.maximumSize = QSizeF(1000, 800);
    setup.compositing = true;
    PressCounter below(QRect(250, 250, 80, 80));
    below.show();
    Kestrune::PinnedCapturePanel pin(setup);
    // Without a frame of the window manager around it: the region is the pin's own (a window
    // manager that frames it must carry the region over to its frame, as compositing ones do).
    pin.setWindowFlag(Qt::X11BypassWindowManagerHint);
    int closes = 0;
    pin.onClose = [&](Kestrune::PinnedCapturePanel*) { ++closes; };
    pin.show();
    ASSERT_TRUE(waitUntil([&] { return below.isVisible() && pin.windowHandle() && pin.windowHandle()->isExposed(); }));
    QThread::msleep(200);
    QCoreApplication::processEvents();

    ASSERT_TRUE(xdotool({"mousemove", "260", "260", "click", "1"}));
    EXPECT_TRUE(waitUntil([&] { return below.presses == 1; })) << "the margin let the press through";
    ASSERT_TRUE(xdotool({"mousemove", "320", "320", "click", "1"}));
    ASSERT_TRUE(waitUntil([&] { return QApplication::focusWidget() == &pin; })) << "the content took the press";
    EXPECT_EQ(below.presses, 1);
    ASSERT_TRUE(xdotool({"key", "Escape"}));
    EXPECT_TRUE(waitUntil([&] { return closes == 1; }));
}
