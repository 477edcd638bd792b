// The real kestrune asked to quit by SIGTERM while a drag out of its corner card is still encoding
// the capture's file: the quit says what it waits for, lets the file be finished and then ends the
// process on its own. The test runs kestrune with a hold on its exports (kestrune_export_hold) and
// keeps the export open with the hold file until the quit has said it waits, so the quit always
// finds the export in flight.
#include "app/panels/CornerCardPanel.h"
#include "app/shell/AppDelegate.h"
#include "tests/support/KestruneProcess.h"
#include "tests/support/NoiseWindow.h"
#include "tests/support/TestWindow.h"

#include <gtest/gtest.h>

#include <QColorSpace>
#include <QDir>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QWidget>
#include <QWindow>

using KestruneTest::NoiseWindow;
using KestruneTest::xdotool;

namespace {

QString decimal(int value)
{
    return QString::number(value);
}

class KestruneQuitTest : public testing::Test {
protected:
    void SetUp() override
    {
        xdotool({"mousemove", "960", "540"});
        ASSERT_TRUE(holdFolder.isValid());
        app.setExecutable(QStringLiteral(KESTRUNE_HOLDS));
        app.setEnvironment(QStringLiteral("KESTRUNE_TEST_HOLD_EXPORTS"), holdFile());
        ASSERT_TRUE(app.start()) << app.logText();
    }

    // A button still held by a failed drag would leak into the next test.
    void TearDown() override { xdotool({"mouseup", "1"}); }

    qsizetype lineIndex(const QString& start) const
    {
        const QStringList lines = app.lines();
        for (qsizetype i = 0; i < lines.size(); ++i) {
            if (lines[i].startsWith(start)) {
                return i;
            }
        }
        return -1;
    }

    // While this file exists, kestrune's drag-out exports wait before they encode.
    QString holdFile() const { return holdFolder.filePath(QStringLiteral("hold")); }
    bool setHold(bool held)
    {
        QFile file(holdFile());
        return held ? file.open(QIODevice::WriteOnly) : file.remove();
    }

    QTemporaryDir holdFolder;
    KestruneTest::KestruneProcess app;
};

} // namespace

TEST_F(KestruneQuitTest, SigtermDuringADragOutWaitsForItsFileThenExits)
{
    NoiseWindow window(QRect(0, 0, 1920, 1080));
    window.show();
    ASSERT_TRUE(KestruneTest::waitUntil([&] { return window.windowHandle() && window.windowHandle()->isExposed(); }));
    KestruneTest::waitUntil([] { return false; }, 200); // painted and flushed

    // The whole first monitor, taken with the screen chord and a click on it.
    ASSERT_TRUE(xdotool({"key", "ctrl+shift+8"}));
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune overlay: cover "))) << app.logText();
    app.drain(300);
    ASSERT_TRUE(xdotool({"mousemove", "900", "500", "click", "1"}));
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune capture: delivery complete"))) << app.logText();
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune card: shown ("))) << app.logText();
    const QStringList delivered = app.desktopFiles();
    ASSERT_EQ(delivered.size(), 1) << app.logText();
    QImage noise = window.noise();
    noise.setColorSpace(QColorSpace(QColorSpace::SRgb)); // captures carry the screen's sRGB tag
    ASSERT_EQ(QImage(delivered[0], "PNG").convertToFormat(QImage::Format_RGB32), noise)
        << "the capture holds the noise, so its PNG is slow to make";

    // The card's frame in the log counts up from the bottom of the screen.
    static const QRegularExpression shown(
        QStringLiteral(R"(Kestrune card: shown \(.*card \{\{(-?\d+), (-?\d+)\}, \{(\d+), (\d+)\}\}\))"));
    const auto frame = shown.match(app.log());
    ASSERT_TRUE(frame.hasMatch()) << app.logText();
    const int cardHeight = frame.captured(4).toInt();
    const QRect card(frame.captured(1).toInt(), 1080 - frame.captured(2).toInt() - cardHeight,
                     frame.captured(3).toInt(), cardHeight);
    const QPoint grip(card.center().x(), card.top() + 60); // on the thumbnail

    // The noise, mapped past the window manager, would stay above the card.
    window.hide();
    ASSERT_TRUE(KestruneTest::waitUntil([&] { return !window.windowHandle()->isExposed(); }));

    // With the delivered file gone, a drag out has to encode the capture again; it waits until the
    // test lets it go.
    ASSERT_TRUE(QFile::remove(delivered[0]));
    ASSERT_TRUE(setHold(true));
    // The card may still be sliding in: the pointer rests where the card will be until it is felt.
    bool hovered = false;
    for (int attempt = 0; attempt < 8 && !hovered; ++attempt) {
        ASSERT_TRUE(xdotool({"mousemove", decimal(grip.x() + attempt % 2), decimal(grip.y())}));
        hovered = app.waitForLine(QStringLiteral("Kestrune card: hover paused dwell"), 1,
                                  Kestrune::CornerCardPanel::slideMilliseconds * 2);
    }
    ASSERT_TRUE(hovered) << app.logText();
    ASSERT_TRUE(xdotool({"mousedown", "1", "mousemove", decimal(grip.x() - 20), decimal(grip.y() - 20), "mousemove",
                         decimal(grip.x() - 300), decimal(grip.y() - 300)}));
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune card: drag-out payload promise"))) << app.logText();
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune card: drag-out held by the test hold file"))) << app.logText();

    QElapsedTimer quitting;
    quitting.start();
    app.process().terminate();
    // The quit waits for the export in flight; then the test lets the export finish.
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune: quit waiting for "))) << app.logText();
    ASSERT_TRUE(setHold(false));
    const auto limit = std::chrono::milliseconds(Kestrune::AppDelegate::exportWaitLimit);
    ASSERT_TRUE(app.process().waitForFinished(int(limit.count()) + 5000)) << app.logText();
    const qint64 took = quitting.elapsed();
    app.drain(0);
    EXPECT_EQ(app.process().exitStatus(), QProcess::NormalExit) << app.logText();
    EXPECT_EQ(app.process().exitCode(), 0) << app.logText();
    EXPECT_LT(took, limit.count()) << app.logText();
    EXPECT_EQ(lineIndex(QStringLiteral("Kestrune: quitting with")), -1) << app.logText();

    // The file was made whole (its write commits it in one step) before the drag, which never
    // dropped, ended and took it away again: nothing of it stays behind.
    const QString name = QFileInfo(delivered[0]).completeBaseName() + QStringLiteral(".png");
    const qsizetype wrote = app.lines().indexOf(QStringLiteral("Kestrune card: drag-out wrote ") + name);
    const qsizetype ended = app.lines().indexOf(QStringLiteral("Kestrune card: drag-out ended without drop"));
    ASSERT_GE(wrote, 0) << app.logText();
    ASSERT_GE(ended, 0) << app.logText();
    ASSERT_LT(wrote, ended) << app.logText();
    EXPECT_TRUE(QDir(app.dragFolder()).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden))
        << QDir(app.dragFolder()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).join(u' ').toStdString();

    const qsizetype waiting = lineIndex(QStringLiteral("Kestrune: quit waiting for "));
    ASSERT_GE(waiting, 0) << app.logText();
    EXPECT_EQ(app.lines()[waiting], QStringLiteral("Kestrune: quit waiting for 1 export(s) still being written"));
    EXPECT_LT(waiting, ended) << app.logText();
}
