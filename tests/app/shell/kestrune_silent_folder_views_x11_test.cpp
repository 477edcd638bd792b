// The real kestrune with its capture folder (the Desktop, or a folder chosen in Settings) on a
// FUSE mount whose server has stopped, as a network folder that drops out: opening Settings or
// pressing Export in the editor asks that folder on a thread of its own. Settings shows the folder
// by its stored name at once; the Export panel does not open in a folder that does not answer and
// the editor says so once the folders' limit is up. Meanwhile, and after, the interface answers a
// capture chord, and SIGTERM ends kestrune within seconds.
#include "tests/app/editor/EditorOnAreaCapture.h"
#include "tests/support/StoppableFileSystem.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <signal.h>

#include <cstdio>
#include <optional>

using KestruneTest::clickAt;
using KestruneTest::windowGeometry;
using KestruneTest::xdotool;

namespace {

enum class View { settings, exportPanel };

struct Case {
    View view;
    bool chosenInSettings;
};

std::string caseName(const testing::TestParamInfo<Case>& info)
{
    return std::string(info.param.view == View::settings ? "Settings" : "Export")
        + (info.param.chosenInSettings ? "WithAFolderChosenInSettings" : "WithTheDesktop");
}

// A click on the editor's Export button.
bool clickExport(const QString& window)
{
    const QRect client = windowGeometry(window);
    return client.width() > 0
        && clickAt(client.topLeft() + KestruneTest::toolbarLaidOut(client.width())->exportButton()->geometry().center());
}

// SIGTERM, then how long kestrune took to end (what it logged read); none when it still runs 20 s
// later.
std::optional<qint64> endBySigterm(KestruneTest::KestruneProcess& app)
{
    QElapsedTimer quitting;
    quitting.start();
    ::kill(pid_t(app.process().processId()), SIGTERM);
    const bool ended = app.process().waitForFinished(KestruneTest::deadline(20000));
    const qint64 took = quitting.elapsed();
    std::fprintf(stderr, "SIGTERM ended kestrune after %lld ms\n", static_cast<long long>(took));
    app.drain(0);
    return ended ? std::optional(took) : std::nullopt;
}

class KestruneSilentFolderViewsTest : public testing::TestWithParam<Case> {
protected:
    // The capture chord brings the covers up (the `covers`th time) within a few seconds, and
    // Escape takes them down: the interface thread answers.
    bool answersAChord(int covers)
    {
        const bool covered = xdotool({"key", "ctrl+shift+2"})
            && app.waitForLine(QStringLiteral("Kestrune overlay: cover "), covers, 3000);
        app.drain(600);
        return xdotool({"key", "Escape"}) && covered;
    }

    QTemporaryDir scratch;
    KestruneTest::KestruneProcess app;
};

TEST_P(KestruneSilentFolderViewsTest, TheViewDoesNotWaitOnTheFolderAndTheApplicationAnswersAndQuits)
{
    const Case test = GetParam();
    const QString folder = test.chosenInSettings ? scratch.filePath(QStringLiteral("Shots")) : app.desktop();
    KestruneTest::StoppableFileSystem mount(scratch.filePath(QStringLiteral("served")), folder);
    KESTRUNE_SKIP_WITHOUT_FUSE(mount);
    ASSERT_TRUE(mount.failure().isEmpty()) << mount.failure().toStdString();
    if (test.chosenInSettings) {
        ASSERT_TRUE(QDir().mkpath(QFileInfo(app.settingsPath()).path()));
        QFile settings(app.settingsPath());
        ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
        settings.write(QJsonDocument(QJsonObject{{"captureDirectoryBookmark", folder}}).toJson());
    }
    KestruneTest::TestWindow subject({.geometry = QRect(100, 100, 400, 300), .rgb = 0x3070b0});
    ASSERT_NE(subject.id(), 0u);
    ASSERT_TRUE(app.start()) << app.logText();
    // The start-up sweep looks into the folder, and the capture is filed in it, while it answers.
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune: removed "))) << app.logText();
    const auto [session, window] = KestruneTest::openEditorOnAreaCapture(app, QPoint(100, 100), QPoint(500, 400));
    ASSERT_FALSE(session.isEmpty());
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune capture: delivery complete"))) << app.logText();
    ASSERT_EQ(QDir(folder).entryList(QDir::Files).size(), 1) << app.logText();

    // From here the test itself must not look into the folder. What the kernel keeps of it
    // expires meanwhile.
    ASSERT_TRUE(mount.stop());
    app.drain(2000);
    ASSERT_TRUE(xdotool({"windowactivate", "--sync", window}));
    app.drain(300);
    QElapsedTimer shown;
    shown.start();
    bool appeared = false;
    if (test.view == View::settings) {
        // Shown at once, the folder by its stored name.
        ASSERT_TRUE(xdotool({"key", "--clearmodifiers", "ctrl+comma"}));
        appeared = app.waitForLine(QStringLiteral("Kestrune settings: window opened"), 1, 5000)
            && !KestruneTest::visibleWindow(QStringLiteral("^General$")).isEmpty();
    } else {
        ASSERT_TRUE(clickExport(window));
    }
    const qint64 toShow = shown.elapsed();
    // While the folder is asked, a capture chord is answered.
    const bool answeredMeanwhile = answersAChord(2);
    if (test.view == View::exportPanel) {
        // Once the folders' limit is up, the editor says that the folder did not answer, naming it,
        // in a sheet on its window.
        appeared = app.waitForLine(QStringLiteral("Kestrune editor: export panel not opened: the folder ") + folder
                                       + QStringLiteral(" did not answer within 10 s"),
                                   1, KestruneTest::deadline(20000))
            && app.waitForLine(QStringLiteral("Kestrune editor: failure sheet shown, Export could not open"));
        EXPECT_TRUE(KestruneTest::visibleWindow(QStringLiteral("^Export$")).isEmpty()) << app.logText();
    }
    std::fprintf(stderr, "the view was there %lld ms after it was asked for\n",
                 static_cast<long long>(test.view == View::settings ? toShow : shown.elapsed()));
    EXPECT_TRUE(answeredMeanwhile) << app.logText();
    EXPECT_TRUE(appeared) << app.logText();
    EXPECT_TRUE(answersAChord(3)) << app.logText();

    const std::optional<qint64> took = endBySigterm(app);
    mount.resume();
    ASSERT_TRUE(took) << "kestrune still runs 20 s after SIGTERM: " << app.logText();
    EXPECT_LE(*took, KestruneTest::deadline(5000)) << app.logText();
    EXPECT_EQ(app.process().exitStatus(), QProcess::NormalExit);
}

// Browsing inside Qt's file dialog into a folder that does not answer leaves a thread of Qt's own
// in the kernel, where no quit can reach it, and the interface or the teardown that joins that
// thread waits with it: SIGTERM still ends kestrune within seconds, and the instance lock goes with
// it, so a new start runs at once.
TEST(KestruneHeldInterfaceTest, SigtermEndsKestruneWhileItsInterfaceIsHeldInsideAFolderThatDoesNotAnswer)
{
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    const QString silent = scratch.filePath(QStringLiteral("Silent"));
    KestruneTest::StoppableFileSystem mount(scratch.filePath(QStringLiteral("served")), silent);
    KESTRUNE_SKIP_WITHOUT_FUSE(mount);
    ASSERT_TRUE(mount.failure().isEmpty()) << mount.failure().toStdString();
    ASSERT_TRUE(QDir().mkpath(silent + QStringLiteral("/Inside")));
    KestruneTest::TestWindow subject({.geometry = QRect(100, 100, 400, 300), .rgb = 0x3070b0});
    ASSERT_NE(subject.id(), 0u);
    KestruneTest::KestruneProcess app;
    ASSERT_TRUE(app.start()) << app.logText();
    const auto [session, window] = KestruneTest::openEditorOnAreaCapture(app, QPoint(100, 100), QPoint(500, 400));
    ASSERT_FALSE(session.isEmpty());
    ASSERT_TRUE(xdotool({"windowactivate", "--sync", window}));
    app.drain(300);
    ASSERT_TRUE(clickExport(window));
    const QString panel = KestruneTest::visibleWindow(QStringLiteral("^Export$"));
    ASSERT_FALSE(panel.isEmpty()) << app.logText();
    ASSERT_TRUE(xdotool({"windowactivate", "--sync", panel}));
    app.drain(500);

    // The folder stops answering, and the dialog is sent into it.
    ASSERT_TRUE(mount.stop());
    app.drain(2000);
    ASSERT_TRUE(xdotool({"key", "ctrl+a"}));
    ASSERT_TRUE(xdotool({"type", "--delay", "15", silent + QStringLiteral("/Inside/")}));
    ASSERT_TRUE(xdotool({"key", "Return"}));
    app.drain(1000);

    const std::optional<qint64> took = endBySigterm(app);
    const bool ended = took.has_value();
    const bool normalExit = ended && app.process().exitStatus() == QProcess::NormalExit;
    // A new start runs while the folder still does not answer: the lock and the display are free.
    const bool startedAgain = ended && app.start()
        && app.waitForLine(QStringLiteral("Kestrune updates: automatic checks off"), 2);
    mount.resume();
    app.drain(0);
    ASSERT_TRUE(ended) << "kestrune still runs 20 s after SIGTERM: " << app.logText();
    EXPECT_LE(*took, KestruneTest::deadline(5000)) << app.logText();
    EXPECT_TRUE(normalExit);
    EXPECT_TRUE(app.log().contains(QStringLiteral(" within 3 s; ending without it"))
                || app.log().contains(QStringLiteral("for 3 s since the request to end; ending without it")))
        << app.logText();
    EXPECT_TRUE(startedAgain) << app.logText();
}

INSTANTIATE_TEST_SUITE_P(SettingsOrExport, KestruneSilentFolderViewsTest,
                         testing::Values(Case{View::settings, false}, Case{View::settings, true},
                                         Case{View::exportPanel, false}, Case{View::exportPanel, true}),
                         caseName);

} // namespace
