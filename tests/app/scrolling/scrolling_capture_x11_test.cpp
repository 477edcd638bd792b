// The real kestrune captures a long Qt text window by scrolling it: Ctrl+Shift+9, then a click on
// the window. The stitched PNG is compared row for row with the same program's rendering of the
// whole document.
#include "tests/support/AccessibilitySession.h"
#include "tests/support/KestruneProcess.h"
#include "tests/support/TestWindow.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QProcess>
#include <QTemporaryDir>

#include <cstring>

namespace {

const QStringList documentArguments{QStringLiteral("--rows"), QStringLiteral("1000"), QStringLiteral("--frame"),
                                    QStringLiteral("200,120,720,900")};

// The first row of `image` (from row `from` on) that differs from `reference` over columns
// 1 ..< 601 (inside the view's border, left of its scroll bar); -1 when none does.
int firstDifferingRow(const QImage& image, const QImage& reference)
{
    const QImage a = image.convertToFormat(QImage::Format_RGB32);
    const QImage b = reference.convertToFormat(QImage::Format_RGB32);
    for (int y = 0; y < a.height(); ++y) {
        if (std::memcmp(a.constScanLine(y) + 4, b.constScanLine(y) + 4, 600 * 4) != 0) {
            return y;
        }
    }
    return -1;
}

class ScrollingCaptureTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_session.isValid());
        for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS", "QT_LINUX_ACCESSIBILITY_ALWAYS_ON"}) {
            m_app.setEnvironment(QString::fromLatin1(name), m_session.environment().value(QString::fromLatin1(name)));
        }
    }

    // The Qt text window of 1,000 rows; Qt 6.4 finds the accessibility bus through the session
    // bus's launcher, not AT_SPI_BUS_ADDRESS.
    QProcess* startWindow()
    {
        return m_session.startHelper(QStringLiteral("/usr/bin/env"),
                                     QStringList{QStringLiteral("-u"), QStringLiteral("AT_SPI_BUS_ADDRESS"),
                                                 QStringLiteral(KESTRUNE_A11Y_QT_WINDOW)}
                                         + documentArguments);
    }

    // Ctrl+Shift+9 and a click on the window's middle.
    void captureWindow()
    {
        ASSERT_TRUE(KestruneTest::xdotool({"key", "ctrl+shift+9"}));
        ASSERT_TRUE(m_app.waitForLine(QStringLiteral("Kestrune overlay: present mode scroll"))) << m_app.logText();
        // The covers go up within milliseconds on an idle machine, but the overlay takes clicks only once it is
        // shown and has the pointer: a click in between reaches nobody.
        ASSERT_TRUE(m_app.waitForLine(QStringLiteral("Kestrune overlay: cover "))) << m_app.logText();
        m_app.drain(600);
        ASSERT_TRUE(KestruneTest::xdotool({"mousemove", "560", "570", "click", "1"}));
    }

    KestruneTest::AccessibilitySession m_session;
    KestruneTest::KestruneProcess m_app;
};

TEST_F(ScrollingCaptureTest, LongQtDocumentIsStitchedRowForRow)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString renderPath = folder.filePath(QStringLiteral("document.png"));
    ASSERT_EQ(QProcess::execute(QStringLiteral(KESTRUNE_A11Y_QT_WINDOW),
                                documentArguments + QStringList{QStringLiteral("--render"), renderPath}),
              0);
    const QImage reference(renderPath);
    ASSERT_FALSE(reference.isNull());

    ASSERT_NE(startWindow(), nullptr);
    ASSERT_TRUE(m_app.start()) << m_app.logText();
    captureWindow();

    // Dozens of wheel steps, each measured: wait on the delivery, however long the machine takes.
    ASSERT_TRUE(m_app.waitForLine(QStringLiteral("Kestrune capture: delivery complete"), 1, 300000))
        << m_app.logText();
    const QImage captured = m_app.deliveredImage();
    ASSERT_FALSE(captured.isNull()) << m_app.logText();
    EXPECT_EQ(captured.size(), reference.size());
    if (captured.size() == reference.size()) {
        EXPECT_EQ(firstDifferingRow(captured, reference), -1);
    }
    // The scroll bar's position corroborates every step and the document's end.
    EXPECT_TRUE(m_app.waitForLine(QStringLiteral("Kestrune capture: delivering verified complete (AX-corroborated)")))
        << m_app.logText();
    EXPECT_TRUE(m_app.lines().filter(QStringLiteral("unhealed")).isEmpty()) << m_app.logText();
    EXPECT_TRUE(m_app.waitForLine(QStringLiteral("Kestrune history: recorded Kestrune Scrolling Capture")))
        << m_app.logText();
}

TEST_F(ScrollingCaptureTest, EscapeEndsTheRunWithWhatItHas)
{
    ASSERT_NE(startWindow(), nullptr);
    ASSERT_TRUE(m_app.start()) << m_app.logText();
    captureWindow();
    ASSERT_TRUE(m_app.waitForLine(QStringLiteral("Kestrune capture: scrolled"), 2, 60000)) << m_app.logText();
    ASSERT_TRUE(KestruneTest::xdotool({"key", "Escape"}));

    ASSERT_TRUE(m_app.waitForLine(QStringLiteral("Kestrune capture: delivery complete"), 1, 120000)) << m_app.logText();
    EXPECT_FALSE(m_app.lines().filter(QStringLiteral("termination user")).isEmpty()) << m_app.logText();
    EXPECT_FALSE(m_app.lines().filter(QStringLiteral("Kestrune capture: delivering best effort")).isEmpty())
        << m_app.logText();
    const QImage captured = m_app.deliveredImage();
    ASSERT_FALSE(captured.isNull());
    EXPECT_GT(captured.height(), 900);
    EXPECT_LT(captured.height(), 14010);
}

TEST_F(ScrollingCaptureTest, WindowClosedMidRunGivesTheFailureAlert)
{
    QProcess* window = startWindow();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(m_app.start()) << m_app.logText();
    captureWindow();
    ASSERT_TRUE(m_app.waitForLine(QStringLiteral("Kestrune capture: scrolled"), 2, 60000)) << m_app.logText();
    window->kill();
    window->waitForFinished(5000);

    ASSERT_TRUE(m_app.waitForLine(QStringLiteral("Kestrune capture: showing capture failure alert"), 1, 120000))
        << m_app.logText();
    EXPECT_TRUE(m_app.lines().filter(QStringLiteral("Kestrune capture: delivering")).isEmpty()) << m_app.logText();

    EXPECT_FALSE(m_app.lines().filter(QStringLiteral("The window is no longer on screen")).isEmpty())
        << m_app.logText();
    EXPECT_FALSE(m_app.lines().filter(QStringLiteral("Kestrune capture: scroll HUD dismissed")).isEmpty())
        << m_app.logText();
}

} // namespace
