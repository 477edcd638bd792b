// The settings window of the real kestrune: opening, focusing, refusing, closing, the remembered
// pane, open at login, the capture choices a capture then follows, and the hotkey recorders.
#include "tests/support/KestruneProcess.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>

namespace {

// Operates the settings window of a running kestrune from outside: xdotool finds windows by title
// and sends keys and clicks at computed positions, while results are read from the log, the
// settings file and the files written. The window's title is the name of the pane it shows, so
// looking a title up also proves which pane is open. Each test begins with the welcome guide on
// screen and types Ctrl+comma there to open the settings. Every action waits on its log line or a
// short drain before the next, because the process reacts in its own time.
class KestruneSettingsTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The guide opens at the first launch: its window gives the application the keyboard.
        app.setFirstLaunch(true);
        ASSERT_TRUE(app.start()) << app.logText();
        ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune onboarding: window opened at welcome"))) << app.logText();
    }
    void TearDown() override
    {
        app.process().terminate();
        app.process().waitForFinished(10000);
    }

    // Parsed afresh on each call; an unreadable or invalid file gives an empty object, so a lookup
    // in it yields an empty string, zero or false.
    QJsonObject settings() const
    {
        QFile file(app.settingsPath());
        return file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()).object() : QJsonObject();
    }
    static int xdotool(const QStringList& arguments) { return QProcess::execute(QStringLiteral("xdotool"), arguments); }
    // Gives the first visible window with exactly this title, or an empty string if there is none,
    // which tests also use to prove that a window is closed. The title goes into a regular
    // expression, so one with special characters would need escaping.
    static QString window(const QString& title)
    {
        QProcess search;
        search.start(QStringLiteral("xdotool"), {"search", "--onlyvisible", "--name", "^" + title + "$"});
        search.waitForFinished(5000);
        return QString::fromUtf8(search.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts).value(0);
    }
    // Gives the window of that title the keyboard and presses the keys there.
    void keyIn(const QString& title, const QString& keys)
    {
        const QString id = window(title);
        ASSERT_FALSE(id.isEmpty()) << "no window " << title.toStdString();
        // --sync returns once the window is active; a key sent earlier would go to whichever
        // window held the keyboard before.
        xdotool({"windowactivate", "--sync", id});
        app.drain(150);
        ASSERT_EQ(xdotool({"key", "--clearmodifiers", keys}), 0);
    }
    // Clicks at a point of the settings window, in its own coordinates.
    void clickIn(const QString& title, int x, int y)
    {
        const QString id = window(title);
        ASSERT_FALSE(id.isEmpty()) << "no window " << title.toStdString();
        xdotool({"windowactivate", "--sync", id});
        // Move and click are one xdotool call, and --window makes x and y relative to that window,
        // so its place on the screen does not matter.
        ASSERT_EQ(xdotool({"mousemove", "--window", id, QString::number(x), QString::number(y), "click", "1"}), 0);
        app.drain(300);
    }
    // The sidebar row of a pane: rows 30 apart below the 48-point title band and 8 of margin.
    void pickPane(const QString& title, int row) { clickIn(title, 60, 48 + 8 + row * 30 + 14); }

    KestruneTest::KestruneProcess app;
};

TEST_F(KestruneSettingsTest, OpensOnceRefusesDuringACaptureClosesWithCtrlWAndReopensOnTheLastPane)
{
    keyIn(QStringLiteral("Welcome"), QStringLiteral("ctrl+comma"));
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune settings: window opened"))) << app.logText();
    EXPECT_FALSE(window(QStringLiteral("General")).isEmpty());
    // The same shortcut, now typed into the settings window itself, has to focus it instead of
    // opening a second one.
    keyIn(QStringLiteral("General"), QStringLiteral("ctrl+comma"));
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune settings: focused existing window"))) << app.logText();

    // Row 3 gives y = 48 + 8 + 3 * 30 + 14 = 160, inside the fourth sidebar row.
    pickPane(QStringLiteral("General"), 3);
    ASSERT_FALSE(window(QStringLiteral("Hotkeys")).isEmpty()) << app.logText();
    EXPECT_EQ(settings()[QStringLiteral("settingsPane")].toString(), QStringLiteral("hotkeys"));
    keyIn(QStringLiteral("Hotkeys"), QStringLiteral("ctrl+w"));
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune settings: window closed"))) << app.logText();
    app.drain(300);
    EXPECT_TRUE(window(QStringLiteral("Hotkeys")).isEmpty());

    // With the overlay up the window does not open.
    ASSERT_EQ(xdotool({"key", "ctrl+shift+2"}), 0);
    // The rest of this log line varies, so only its start is matched. Waiting for it ensures that
    // the overlay is up before Ctrl+comma is sent.
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune overlay: cover "))) << app.logText();
    app.drain(500);
    // Sent without activating a window first, so the keyboard stays where the overlay left it.
    ASSERT_EQ(xdotool({"key", "ctrl+comma"}), 0);
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune settings: open refused (capture in flight)"))) << app.logText();
    // Ends the capture; while it is in flight the settings would be refused again below.
    ASSERT_EQ(xdotool({"key", "Escape"}), 0);
    app.drain(800);

    keyIn(QStringLiteral("Welcome"), QStringLiteral("ctrl+comma"));
    // The 2 asks for the second such line: the first opening has already logged one, which would
    // otherwise satisfy the wait at once.
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune settings: window opened"), 2)) << app.logText();
    EXPECT_FALSE(window(QStringLiteral("Hotkeys")).isEmpty()) << "the window did not open on the last pane";
}

TEST_F(KestruneSettingsTest, OpenAtLoginWritesAValidEntryForThisExecutableAndOffRemovesIt)
{
    keyIn(QStringLiteral("Welcome"), QStringLiteral("ctrl+comma"));
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune settings: window opened"))) << app.logText();
    // The switch of "Open Kestrune at login": right edge at 400 of the pane, which starts at 161.
    const int switchX = 161 + 400 - 19, switchY = 48 + 107 + 14;
    // The point works out at x = 161 + 400 - 19 = 542 and y = 48 + 107 + 14 = 169.
    clickIn(QStringLiteral("General"), switchX, switchY);
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune settings: open at login asked true, settled true"))) << app.logText();
    // The autostart directory is a sibling of the one that holds the settings file, hence the step
    // up.
    const QString entry = QFileInfo(app.settingsPath()).absolutePath() + QStringLiteral("/../autostart/kestrune.desktop");
    QFile file(entry);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << entry.toStdString();
    const QByteArray text = file.readAll();
    const QString executable = QFileInfo(app.process().program()).canonicalFilePath();
    // The closing quote and the newline are part of the match, so the entry must name the resolved
    // executable, quoted, with no arguments after it.
    EXPECT_TRUE(text.contains("Exec=\"" + executable.toUtf8() + "\"\n")) << text.toStdString();
    const QString validator = QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate"));
    // A missing validator fails the test instead of skipping the check.
    ASSERT_FALSE(validator.isEmpty()) << "desktop-file-validate is missing";
    QProcess validate;
    validate.start(validator, {entry});
    ASSERT_TRUE(validate.waitForFinished(10000));
    EXPECT_EQ(validate.exitCode(), 0) << validate.readAllStandardOutput().toStdString();

    // A second click at the same point turns the switch off again, and the entry file must then be
    // gone, not merely disabled.
    clickIn(QStringLiteral("General"), switchX, switchY);
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune settings: open at login asked false, settled false"))) << app.logText();
    EXPECT_FALSE(QFile::exists(entry));
}

TEST_F(KestruneSettingsTest, CaptureChoicesAreStoredAndTheNextCaptureFollowsThem)
{
    keyIn(QStringLiteral("Welcome"), QStringLiteral("ctrl+comma"));
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune settings: window opened"))) << app.logText();
    pickPane(QStringLiteral("General"), 1);
    const QString pane = QStringLiteral("Capture");
    // Popups sit with their right edge at 400 in the pane (161 in the window), rows 28 high.
    auto pickBelow = [&](int rowY, int steps) {
        // Opens the popup whose row starts at rowY: for 97 the click lands at x = 541, y = 48 + 97
        // + 14 = 159. The Down presses count from the current choice, so steps depends on what is
        // selected beforehand.
        clickIn(pane, 161 + 400 - 20, 48 + rowY + 14);
        for (int i = 0; i < steps; ++i) {
            xdotool({"key", "Down"});
        }
        xdotool({"key", "Return"});
        app.drain(300);
    };
    pickBelow(97, 1);  // Save captures as: PNG → JPEG
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune settings: capture format JPEG"))) << app.logText();
    pickBelow(125, 1); // Save at: 1x
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune settings: capture scale oneX"))) << app.logText();
    pickBelow(251, 2); // Delayed capture waits (below the shadow row's note): 3 → 10 seconds
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune settings: delayed capture waits 10 seconds"))) << app.logText();
    // Clicks into the name template field at x = 431, y = 215. Ctrl+A then selects its present
    // text, so that the typing replaces it instead of adding to it.
    clickIn(pane, 161 + 170 + 100, 48 + 153 + 14);
    xdotool({"key", "ctrl+a"});
    xdotool({"type", "--delay", "20", "shot {width}x{height}"});
    app.drain(500);

    // One snapshot serves all four checks. The template must be stored as typed, with its
    // placeholders unfilled; they are filled in when a capture is named.
    const QJsonObject stored = settings();
    EXPECT_EQ(stored[QStringLiteral("captureContainer")].toString(), QStringLiteral("jpeg"));
    EXPECT_EQ(stored[QStringLiteral("captureScale")].toString(), QStringLiteral("oneX"));
    EXPECT_EQ(stored[QStringLiteral("delayedCaptureSeconds")].toInt(), 10);
    EXPECT_EQ(stored[QStringLiteral("captureNameTemplate")].toString(), QStringLiteral("shot {width}x{height}"));

    keyIn(pane, QStringLiteral("ctrl+w"));
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune settings: window closed"))) << app.logText();
    ASSERT_EQ(xdotool({"key", "ctrl+shift+2"}), 0);
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune overlay: cover "))) << app.logText();
    app.drain(500);
    // One call makes the whole drag, from (100, 100) to (400, 300) with a stop between. The
    // selection is 400 - 100 = 300 wide and 300 - 100 = 200 high, which are the numbers expected
    // in the file name.
    xdotool({"mousemove", "100", "100", "mousedown", "1", "mousemove", "200", "200", "mousemove", "400", "300", "mouseup", "1"});
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune capture: delivery complete"))) << app.logText();
    const QStringList files = app.desktopFiles();
    ASSERT_EQ(files.size(), 1) << files.join(u',').toStdString();
    // Joins two of the choices: the template gives "shot 300x200" and the JPEG format gives the
    // extension.
    EXPECT_EQ(QFileInfo(files.first()).fileName(), QStringLiteral("shot 300x200.jpg"));
}

TEST_F(KestruneSettingsTest, ARecordedChordOpensTheOverlayResetBringsTheShippedOneBackAndTheGuideOpens)
{
    keyIn(QStringLiteral("Welcome"), QStringLiteral("ctrl+comma"));
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune settings: window opened"))) << app.logText();
    pickPane(QStringLiteral("General"), 3);
    const QString pane = QStringLiteral("Hotkeys");
    // The area capture's recorder: the first row under the head, at x 208 of the pane.
    clickIn(pane, 161 + 208 + 97, 48 + 27 + 13);
    // The chord may only be typed once the recorder listens; sent sooner, it would not be
    // recorded.
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune settings: recorder armed for "))) << app.logText();
    ASSERT_EQ(xdotool({"key", "ctrl+alt+9"}), 0);
    // Only the start of the line is awaited, with a longer limit of 15 seconds; the chord at its
    // end is checked separately below.
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune settings: hotkey rebound "), 1, 15000)) << app.logText();
    EXPECT_TRUE(app.log().contains(QStringLiteral("to Ctrl+Alt+9"))) << app.logText();

    keyIn(pane, QStringLiteral("ctrl+w"));
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune settings: window closed"))) << app.logText();
    // The settings window is closed and no window is activated, so the overlay can only come from
    // the chord working globally.
    ASSERT_EQ(xdotool({"key", "ctrl+alt+9"}), 0);
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune overlay: cover "))) << app.logText();
    app.drain(500);
    ASSERT_EQ(xdotool({"key", "Escape"}), 0);
    app.drain(800);

    keyIn(QStringLiteral("Welcome"), QStringLiteral("ctrl+comma"));
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune settings: window opened"), 2)) << app.logText();
    // Reset to defaults: below the 13 rows and the note.
    const QString id = window(pane);
    ASSERT_FALSE(id.isEmpty());
    // The button's place depends on the note's height; find it by walking up from the pane's end.
    bool reset = false;
    // y runs downwards from 485 in steps of 6 and stays below 555, so at most twelve clicks are
    // made. clickIn drains after each one, which lets the log show the reset before the next click
    // is decided on.
    for (int y = 48 + 27 + 13 * 30 + 20; y < 48 + 27 + 13 * 30 + 90 && !reset; y += 6) {
        clickIn(pane, 161 + 20 + 30, y);
        reset = app.log().contains(QStringLiteral("Kestrune settings: hotkeys reset to defaults"));
    }
    ASSERT_TRUE(reset) << app.logText();
    app.drain(500);
    keyIn(pane, QStringLiteral("ctrl+w"));
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune settings: window closed"), 2)) << app.logText();
    // The shipped chord must work again. The overlay line is awaited a second time because the
    // recorded chord has already produced one.
    ASSERT_EQ(xdotool({"key", "ctrl+shift+2"}), 0);
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune overlay: cover "), 2)) << app.logText();
    app.drain(500);
    ASSERT_EQ(xdotool({"key", "Escape"}), 0);
    app.drain(800);

    // About → Show the welcome guide: the guide is already open, so it comes to the front.
    keyIn(QStringLiteral("Welcome"), QStringLiteral("ctrl+comma"));
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune settings: window opened"), 3)) << app.logText();
    // The window reopened on its last pane, so it is still titled Hotkeys here; once row 4 is
    // picked, at y = 190, it has to be found as About.
    pickPane(pane, 4);
    clickIn(QStringLiteral("About"), 161 + 20 + 40, 48 + 27 + 13);
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune settings: welcome guide requested"))) << app.logText();
    EXPECT_TRUE(app.waitForLine(QStringLiteral("Kestrune onboarding: focused existing window"))) << app.logText();
}

} // namespace
