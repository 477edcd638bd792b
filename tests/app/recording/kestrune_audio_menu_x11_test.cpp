// The real kestrune's recording overlay on a private PulseAudio server with two inputs, driven
// through XTest as a user drives it: the mode bar's microphone segment is found on the screen, its
// menu is walked with the keys, and what each pick leaves behind is read back from the settings
// file and the log.
#include "PrivateSoundServer.h"

#include "tests/support/Deadlines.h"
#include "tests/support/ScreenGrab.h"
#include "tests/support/KestruneProcess.h"
#include "tests/support/TestWindow.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

using KestruneTest::xdotool;

namespace {

// Light grey text: the cover is near black, the bar and the menu dark, the crosshair and the
// active underline teal.
bool isText(QRgb p)
{
    const int r = qRed(p), g = qGreen(p), b = qBlue(p);
    return std::min({r, g, b}) > 120 && std::max({r, g, b}) - std::min({r, g, b}) < 40;
}

// The runs of lines (columns when `across`, else rows) of `image` that hold text, split where
// more than `gap` lines hold none; each as the middle of its run.
QList<int> textRuns(const QImage& image, bool across, int gap)
{
    QList<int> runs;
    int first = -1;
    int last = -1;
    const int lines = across ? image.width() : image.height();
    for (int i = 0; i < lines; ++i) {
        bool any = false;
        for (int j = 0; j < (across ? image.height() : image.width()) && !any; ++j) {
            any = isText(across ? image.pixel(i, j) : image.pixel(j, i));
        }
        if (any) {
            first = first < 0 ? i : first;
            last = i;
        } else if (first >= 0 && i - last > gap) {
            runs.append((first + last) / 2);
            first = -1;
        }
    }
    if (first >= 0) {
        runs.append((first + last) / 2);
    }
    return runs;
}

// The bar sits at the bottom centre of the first monitor's cover.
const QRect barBand(0, 1010, 1920, 45);

class KestruneAudioMenuTest : public testing::Test {
protected:
    // The middles of the mode bar's labels, left to right: the five modes, the microphone, the
    // computer audio. Wider gaps than a space part them.
    QList<int> barLabels() const { return textRuns(KestruneTest::screenAt(barBand), true, 14); }
    void SetUp() override
    {
        xdotool({"mousemove", "960", "300"});
        ASSERT_TRUE(sound.ready()) << sound.output().toStdString();
        sineModule = sound.pactlOutput({"load-module", "module-sine-source", "source_name=kst_sine", "frequency=440"});
        nullModule = sound.pactlOutput({"load-module", "module-null-source", "source_name=kst_null"});
        ASSERT_TRUE(sineModule && nullModule);
        ASSERT_TRUE(sound.pactl({"set-default-source", "kst_sine"}));
        beforeLaunch();
        // Kestrune hears only the private server.
        const bool had = qEnvironmentVariableIsSet("PULSE_SERVER");
        const QByteArray before = qgetenv("PULSE_SERVER");
        qputenv("PULSE_SERVER", sound.server().toUtf8());
        const bool started = app.start();
        had ? qputenv("PULSE_SERVER", before) : qunsetenv("PULSE_SERVER");
        ASSERT_TRUE(started) << app.logText();
    }

    // What a test has happen to the server before kestrune starts.
    virtual void beforeLaunch() {}

    // Presses the recording chord and waits for the covers to take input and show the mode bar's
    // seven labels.
    bool openRecordingOverlay(int count = 1)
    {
        xdotool({"mousemove", "960", "300"});
        return xdotool({"key", "ctrl+shift+5"}) && app.waitForOverlay(count)
               && KestruneTest::waitUntil([this] { return barLabels().size() == 7; }, 10000);
    }

    // Kestrune's windows on the screen.
    static QStringList kestruneWindowIds()
    {
        QProcess search;
        search.start(QStringLiteral("xdotool"), {"search", "--onlyvisible", "--class", "kestrune"});
        search.waitForFinished(5000);
        return QString::fromUtf8(search.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    }
    static qsizetype kestruneWindows() { return kestruneWindowIds().size(); }

    // Where the microphone menu opens: on the microphone's label, upwards.
    QRect menuArea() const { return QRect(m_microphoneX - 100, 700, 200, 380); }

    // Clicks the label `fromEnd` places before the bar's last (0: the computer audio, 1: the
    // microphone, whose menu it then waits for).
    bool clickLabel(int fromEnd)
    {
        const QList<int> labels = barLabels();
        if (labels.size() != 7) {
            return false;
        }
        m_microphoneX = labels[5];
        const qsizetype before = kestruneWindows();
        const int x = labels[labels.size() - 1 - fromEnd];
        if (!xdotool({"mousemove", QString::number(x), QString::number(barBand.center().y()), "click", "1"})) {
            return false;
        }
        for (int i = 0; fromEnd == 1 && i < 50 && kestruneWindows() <= before; ++i) {
            app.drain(100); // the menu is a window of its own
        }
        app.drain(300);
        return true;
    }

    // The rows of the open microphone menu, top to bottom, as the screen shows them; it opens on
    // the microphone's label.
    QList<int> menuRows() const
    {
        const QRect area = menuArea();
        QList<int> rows = textRuns(KestruneTest::screenAt(area), false, 3);
        for (int& row : rows) {
            row += area.y();
        }
        return rows;
    }

    // Opens the microphone menu, checks it has `entries` rows and clicks the `item`th (1 is the top).
    void pickMicrophoneItem(int item, qsizetype entries)
    {
        ASSERT_TRUE(clickLabel(1));
        const QList<int> rows = menuRows();
        ASSERT_EQ(rows.size(), entries) << "the menu's entries";
        ASSERT_TRUE(xdotool({"mousemove", QString::number(m_microphoneX), QString::number(rows[item - 1]), "click", "1"}));
        app.drain(300);
    }

    // How long after `keys` are pressed the `count`th line holding `text` shows in the log; -1
    // when it does not come within five seconds.
    qint64 answerTo(const QStringList& keys, const QString& text, int count)
    {
        QElapsedTimer timer;
        timer.start();
        if (!xdotool(keys) || !app.waitForLine(text, count, 5000)) {
            return -1;
        }
        return timer.elapsed();
    }

    QJsonObject settings() const
    {
        QFile file(QFileInfo(app.home()).path() + QStringLiteral("/config/Kestrune/settings.json"));
        return file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()).object() : QJsonObject();
    }

    KestruneTest::PrivateSoundServer sound;
    std::optional<QString> sineModule;
    std::optional<QString> nullModule;
    KestruneTest::KestruneProcess app;
    int m_microphoneX = 0;
};

} // namespace

TEST_F(KestruneAudioMenuTest, TheMicrophoneMenuOffersTheDefaultAndBothInputsAndAPickIsStoredAndLogged)
{
    ASSERT_TRUE(openRecordingOverlay()) << app.logText();

    // Four entries: "Default (…)", the sine source, the null source, "None"; the output's monitor
    // is no input.
    ASSERT_NO_FATAL_FAILURE(pickMicrophoneItem(3, 4));
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune recording: microphone kst_null"))) << app.logText();
    EXPECT_EQ(settings().value("microphoneDeviceID").toString(), QStringLiteral("kst_null"));
    EXPECT_EQ(settings().value("recordsMicrophone"), QJsonValue(true));

    ASSERT_NO_FATAL_FAILURE(pickMicrophoneItem(2, 4));
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune recording: microphone kst_sine"))) << app.logText();
    EXPECT_EQ(settings().value("microphoneDeviceID").toString(), QStringLiteral("kst_sine"));

    ASSERT_NO_FATAL_FAILURE(pickMicrophoneItem(1, 4));
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune recording: microphone Default"))) << app.logText();
    EXPECT_FALSE(settings().contains("microphoneDeviceID"));
    EXPECT_EQ(settings().value("recordsMicrophone"), QJsonValue(true));

    ASSERT_NO_FATAL_FAILURE(pickMicrophoneItem(4, 4));
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune recording: microphone off"))) << app.logText();
    EXPECT_EQ(settings().value("recordsMicrophone"), QJsonValue(false));

    ASSERT_TRUE(clickLabel(0));
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune recording: computer audio on"))) << app.logText();
    EXPECT_EQ(settings().value("recordsComputerAudio"), QJsonValue(true));
    xdotool({"key", "Escape"});
}

TEST_F(KestruneAudioMenuTest, TurningTheMicrophoneOnWhenNoInputIsLeftAlertsAndStoresNothing)
{
    ASSERT_TRUE(openRecordingOverlay()) << app.logText();
    ASSERT_TRUE(clickLabel(1));
    const QList<int> rows = menuRows();
    ASSERT_EQ(rows.size(), 4);
    // Both inputs go while the menu is open: the pick of "Default (…)" finds none.
    ASSERT_TRUE(sound.pactl({"unload-module", *sineModule}));
    ASSERT_TRUE(sound.pactl({"unload-module", *nullModule}));
    ASSERT_TRUE(xdotool({"mousemove", QString::number(m_microphoneX), QString::number(rows[0]), "click", "1"}));
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune capture: reporting failure, There is no microphone on this computer")))
        << app.logText();
    EXPECT_FALSE(settings().contains("recordsMicrophone"));
    EXPECT_FALSE(settings().contains("microphoneDeviceID"));
    EXPECT_EQ(app.lines().filter(QStringLiteral("Kestrune recording: microphone")).size(), 0) << app.logText();

    // The overlay closes while the alert is up, then the alert is answered: Kestrune goes on,
    // and with no input at all the menu's only entry is "None".
    ASSERT_TRUE(xdotool({"key", "Escape"}));
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune overlay: dismiss"))) << app.logText();
    app.drain(500);
    const QStringList windows = kestruneWindowIds();
    ASSERT_EQ(windows.size(), 1) << "the alert, above the desktop once the covers are gone";
    ASSERT_TRUE(xdotool({"windowactivate", "--sync", windows[0]}));
    ASSERT_TRUE(xdotool({"key", "Return"}));
    app.drain(500);
    ASSERT_EQ(app.process().state(), QProcess::Running) << app.logText();
    ASSERT_TRUE(openRecordingOverlay(2)) << app.logText();
    ASSERT_NO_FATAL_FAILURE(pickMicrophoneItem(1, 1));
    EXPECT_TRUE(app.waitForLine(QStringLiteral("Kestrune recording: microphone off"))) << app.logText();
    EXPECT_EQ(app.process().state(), QProcess::Running) << app.logText();
    xdotool({"key", "Escape"});
}

// A sound server that stops answering holds neither the overlay nor a pick: the overlay comes as
// quickly as ever with the inputs the server last listed, and a microphone picked from its menu
// leaves it answering the keys, and is stored without the server.
TEST_F(KestruneAudioMenuTest, WithTheSoundServerStoppedTheOverlayAndAPickLeaveTheInterfaceAnswering)
{
    ASSERT_TRUE(openRecordingOverlay()) << app.logText();
    ASSERT_TRUE(xdotool({"key", "Escape"}) && app.waitForLine(QStringLiteral("Kestrune overlay: dismiss"))) << app.logText();
    app.drain(300);

    ASSERT_TRUE(sound.freeze());
    xdotool({"mousemove", "960", "300"});
    const qint64 covered = answerTo({"key", "ctrl+shift+5"}, QStringLiteral("Kestrune overlay: cover "), 2);
    app.drain(600);
    ASSERT_TRUE(clickLabel(1));
    const qsizetype entries = menuRows().size();
    xdotool({"key", "Escape"});
    app.drain(200);
    ASSERT_TRUE(xdotool({"key", "Escape"}) && app.waitForLine(QStringLiteral("Kestrune overlay: dismiss"), 2)) << app.logText();
    sound.thaw();
    // Before, the overlay asked the stopped server for its inputs and waited a second for it.
    EXPECT_GE(covered, 0) << app.logText();
    EXPECT_LT(covered, KestruneTest::deadline(800)) << app.logText();
    EXPECT_EQ(entries, 4) << "the menu holds the inputs the server last listed";

    // The server stops with the menu open: the pick is made, and the overlay takes the next key.
    app.drain(500);
    ASSERT_TRUE(openRecordingOverlay(3)) << app.logText();
    ASSERT_TRUE(clickLabel(1));
    const QList<int> rows = menuRows();
    ASSERT_EQ(rows.size(), 4);
    ASSERT_TRUE(sound.freeze());
    ASSERT_TRUE(xdotool({"mousemove", QString::number(m_microphoneX), QString::number(rows[2]), "click", "1"}));
    const qint64 dismissed = answerTo({"key", "Escape"}, QStringLiteral("Kestrune overlay: dismiss"), 3);
    const bool stored = app.waitForLine(QStringLiteral("Kestrune recording: microphone kst_null"), 1, 5000);
    sound.thaw();
    // Before, the pick asked the stopped server and the Escape waited a second behind it.
    EXPECT_GE(dismissed, 0) << app.logText();
    EXPECT_LT(dismissed, KestruneTest::deadline(600)) << app.logText();
    EXPECT_TRUE(stored) << app.logText();
    EXPECT_EQ(settings().value("microphoneDeviceID").toString(), QStringLiteral("kst_null"));
}

namespace {

// The settings' recording pane of the same kestrune, opened from the guide of a first launch.
class KestruneAudioSettingsTest : public KestruneAudioMenuTest {
protected:
    void SetUp() override
    {
        app.setFirstLaunch(true);
        KestruneAudioMenuTest::SetUp();
        ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune onboarding: window opened at welcome"))) << app.logText();
    }

    static QString window(const QString& title)
    {
        QProcess search;
        search.start(QStringLiteral("xdotool"), {"search", "--onlyvisible", "--name", "^" + title + "$"});
        search.waitForFinished(5000);
        return QString::fromUtf8(search.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts).value(0);
    }
    // Gives the window of that title the keyboard.
    bool activate(const QString& title)
    {
        const QString id = window(title);
        const bool done = !id.isEmpty() && xdotool({"windowactivate", "--sync", id});
        app.drain(150);
        return done;
    }
    // Clicks at a point of that window, in its own coordinates.
    bool clickIn(const QString& title, int x, int y)
    {
        const QString id = window(title);
        const bool done = activate(title)
                          && xdotool({"mousemove", "--window", id, QString::number(x), QString::number(y), "click", "1"});
        app.drain(300);
        return done;
    }
};

} // namespace

// The settings window asks for the inputs as it opens: a stopped sound server neither holds the
// opening nor empties the microphone list, and a microphone is chosen there as usual.
TEST_F(KestruneAudioSettingsTest, WithTheSoundServerStoppedSettingsOpensAtOnceAndItsMicrophoneListHoldsTheInputs)
{
    ASSERT_TRUE(activate(QStringLiteral("Welcome")));
    ASSERT_TRUE(xdotool({"key", "--clearmodifiers", "ctrl+comma"}));
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune settings: window opened"))) << app.logText();
    // The recording pane: the sidebar's third row, below the title band.
    ASSERT_TRUE(clickIn(QStringLiteral("General"), 60, 130));
    ASSERT_TRUE(activate(QStringLiteral("Recording"))) << app.logText();
    ASSERT_TRUE(xdotool({"key", "--clearmodifiers", "ctrl+w"}));
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune settings: window closed"))) << app.logText();

    ASSERT_TRUE(sound.freeze());
    ASSERT_TRUE(activate(QStringLiteral("Welcome")));
    const qint64 opened = answerTo({"key", "--clearmodifiers", "ctrl+comma"}, QStringLiteral("Kestrune settings: window opened"), 2);
    // The microphone list, opened on its current entry ("None"); the fourth entry is the null input,
    // after the default and the sine source.
    const bool listed = clickIn(QStringLiteral("Recording"), 530, 90)
                        && xdotool({"key", "--clearmodifiers", "Down", "Down", "Down", "Return"});
    const bool stored = listed && app.waitForLine(QStringLiteral("Kestrune recording: microphone kst_null"), 1, 5000);
    sound.thaw();
    // Before, the opening asked the stopped server for its inputs and waited a second for it.
    EXPECT_GE(opened, 0) << app.logText();
    EXPECT_LT(opened, KestruneTest::deadline(800)) << app.logText();
    EXPECT_TRUE(stored) << app.logText();
    EXPECT_EQ(settings().value("microphoneDeviceID").toString(), QStringLiteral("kst_null"));
}

namespace {

// The same, with the server stopped before kestrune starts: it has never listed its inputs.
class KestruneAudioLateAnswerTest : public KestruneAudioMenuTest {
protected:
    void beforeLaunch() override { ASSERT_TRUE(sound.freeze()); }
};

} // namespace

// Nothing is known of the inputs while the server has never answered: the overlay comes at once
// and offers only "None"; once the server answers, the overlay offers its inputs, and a longer
// name picked then fits its segment of the bar.
TEST_F(KestruneAudioLateAnswerTest, TheOverlayOffersTheInputsOnceAServerStoppedSinceTheStartAnswers)
{
    xdotool({"mousemove", "960", "300"});
    const qint64 covered = answerTo({"key", "ctrl+shift+5"}, QStringLiteral("Kestrune overlay: cover "), 1);
    app.drain(600);
    EXPECT_GE(covered, 0) << app.logText();
    EXPECT_LT(covered, KestruneTest::deadline(800)) << app.logText();
    ASSERT_NO_FATAL_FAILURE(pickMicrophoneItem(1, 1)) << "only \"None\" before the server answers";
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune recording: microphone off"))) << app.logText();

    // The overlay stays up while the server answers.
    sound.thaw();
    app.drain(1000);
    ASSERT_NO_FATAL_FAILURE(pickMicrophoneItem(2, 4));
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune recording: microphone kst_sine"))) << app.logText();
    app.drain(300);
    EXPECT_EQ(barLabels().size(), 7) << "the microphone's name runs into the next segment";
    xdotool({"key", "Escape"});
}
