// The corner card on a real X display: where it lands, and Copy read back by another client.
#include "app/capture/CaptureSessionStore.h"
#include "app/panels/CardActionButton.h"
#include "app/panels/CornerCardCenter.h"
#include "app/panels/CornerCardPanel.h"
#include "app/panels/CornerCardView.h"
#include "tests/app/panels/ManualCardClock.h"
#include "tests/app/common/PreferencesFixture.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPainter>
#include <QProcess>
#include <QScreen>
#include <QTimer>

using namespace Kestrune;

namespace {

// Reads the clipboard through a separate xclip process. This process owns the clipboard, so it has
// to keep handling events while xclip waits for the data; a plain blocking wait would stall both.
// Returns an empty array if xclip cannot start.
QByteArray clipboardPNG()
{
    QProcess process;
    QEventLoop loop;
    QObject::connect(&process, &QProcess::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    process.start("xclip", {"-selection", "clipboard", "-t", "image/png", "-o"});
    if (!process.waitForStarted(5000)) {
        return {};
    }
    // xclip may already have ended during waitForStarted(). Its finished signal would then have
    // come before the loop ran, and exec() would sit until the 10 second timer.
    if (process.state() != QProcess::NotRunning) {
        loop.exec(); // keeps serving the clipboard xclip asks us for
    }
    return process.readAllStandardOutput();
}

class CornerCardX11Test : public PreferencesFixture {
protected:
    void SetUp() override
    {
        PreferencesFixture::SetUp();
        // The centre is shared by the whole process, so its clock is replaced before any card is
        // shown. Card time then moves only when a test advances it.
        CornerCardCenter::shared().clock = clock;
    }
    void TearDown() override
    {
        // Cards left in the shared centre would leak into the next test, so they are closed before
        // the system clock is put back.
        for (CornerCardPanel* card : CornerCardCenter::shared().cards()) {
            card->slideOut(QStringLiteral("close"));
        }
        CornerCardCenter::shared().clock = CardClock::system();
        PreferencesFixture::TearDown();
    }

    std::shared_ptr<ManualCardClock> clock = std::make_shared<ManualCardClock>();
};

TEST_F(CornerCardX11Test, ShowsOnThePrimaryScreenAndCopiesTheFullImageAsPng)
{
    QImage image(1280, 800, QImage::Format_RGBA8888_Premultiplied);
    image.fill(QColor(30, 90, 160));
    // The temporary painter ends with this statement, so nothing is still painting on the image
    // when the session takes it.
    QPainter(&image).fillRect(100, 100, 400, 300, QColor(240, 200, 40));
    auto session = CaptureSession::make(image, CaptureKind::still);
    CaptureSessionStore::shared().registerSession(session);
    CaptureSessionStore::shared().retain(session->id());

    CornerCardCenter::shared().show(session, CornerCardCenter::thumbnail(image), ClipboardHandover::clipboardChangedWhileEncoding,
                                    QStringLiteral("Shot.png"), std::nullopt, QSizeF(1280, 800));
    // Must be an ASSERT: front() on an empty list is undefined.
    ASSERT_EQ(CornerCardCenter::shared().cards().size(), 1u);
    CornerCardPanel* card = CornerCardCenter::shared().cards().front();
    // The card stays out of taskbars and pagers.
    QProcess xprop;
    xprop.start("xprop", {"-id", QString::number(card->winId()), "_NET_WM_STATE"});
    // Blocking is fine here, unlike with the clipboard, because the X server itself answers
    // property requests.
    ASSERT_TRUE(xprop.waitForFinished(5000));
    const QByteArray states = xprop.readAllStandardOutput();
    EXPECT_TRUE(states.contains("_NET_WM_STATE_SKIP_TASKBAR")) << states.constData();
    EXPECT_TRUE(states.contains("_NET_WM_STATE_SKIP_PAGER")) << states.constData();

    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    if (screen.size() == QSize(1920, 1080)) {
        // The card sits 16 from the top and right edges: 1920 - 214 - 16 = 1690. The numbers hold
        // only for this screen size, hence the explicit failure otherwise.
        EXPECT_TRUE(m_log.contains(QStringLiteral("Kestrune card: shown (session %1, slot 0, card {{1690, 16}, {214, 168}})")
                                       .arg(session->id8())));
    } else {
        ADD_FAILURE() << "the fixture's primary screen is " << screen.width() << "x" << screen.height();
    }

    card->copyPNG();
    EXPECT_TRUE(card->copyHoldsDwell());
    QElapsedTimer waited;
    waited.start();
    // Waits in real time, since the manual clock stands still. After 10 seconds the loop gives up
    // and the checks below report the failure.
    while (card->cardView()->copyButton()->displayTitle() != QStringLiteral("Copied") && waited.elapsed() < 10000) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    EXPECT_TRUE(m_log.contains(QStringLiteral("Kestrune card: copy PNG write (session %1)").arg(session->id8())));
    const QImage copied = QImage::fromData(clipboardPNG(), "PNG");
    // The full 1280 by 800 size shows that the capture was copied and not the card's thumbnail.
    // PNG is lossless, so the colours can be compared exactly.
    ASSERT_EQ(copied.size(), image.size());
    EXPECT_EQ(copied.pixelColor(200, 200), QColor(240, 200, 40));
    EXPECT_EQ(copied.pixelColor(10, 10), QColor(30, 90, 160));

    if (const QByteArray shot = qgetenv("KESTRUNE_CARD_SCREENSHOT"); !shot.isEmpty()) {
        QApplication::processEvents();
        card->grab().save(QString::fromLocal8Bit(shot));
    }

    // The first time the card's clock moves in this test: 1.3 seconds is enough to end the
    // "Copied" state and let the dwell resume.
    clock->advance(1.3);
    EXPECT_EQ(card->cardView()->copyButton()->displayTitle(), QStringLiteral("Copy"));
    EXPECT_TRUE(m_log.contains(QStringLiteral("Kestrune card: copy resumed dwell (6.0s left, session %1)").arg(session->id8())));
}

} // namespace
