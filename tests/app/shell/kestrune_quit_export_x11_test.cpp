// The real kestrune asked to quit by SIGTERM while the editor's export is being written into a
// folder whose file system has stopped answering: the quit ends within seconds, and the picture is
// kept elsewhere, whole and under its name, with a line saying where. The test runs kestrune with
// a hold on its export writes (kestrune_holds) so that the folder stops answering after the
// export's dialog has closed and before its file is written, as a network folder that drops out
// would.
#include "tests/app/editor/EditorOnAreaCapture.h"
#include "tests/support/StoppableFileSystem.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

using KestruneTest::clickAt;
using KestruneTest::windowGeometry;
using KestruneTest::xdotool;

namespace {

constexpr std::uint32_t captured = 0x3070b0;

} // namespace

TEST(KestruneQuitExportTest, AnExportIntoAFolderThatStopsAnsweringIsKeptElsewhereAndTheQuitEndsWithinSeconds)
{
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    const QString folder = scratch.filePath(QStringLiteral("Shared"));
    KestruneTest::StoppableFileSystem mount(scratch.filePath(QStringLiteral("source")), folder);
    KESTRUNE_SKIP_WITHOUT_FUSE(mount);
    ASSERT_TRUE(mount.failure().isEmpty()) << mount.failure().toStdString();
    const QString hold = scratch.filePath(QStringLiteral("hold"));
    {
        QFile holdFile(hold);
        ASSERT_TRUE(holdFile.open(QIODevice::WriteOnly));
    }

    KestruneTest::TestWindow subject({.geometry = QRect(100, 100, 400, 300), .rgb = captured});
    ASSERT_NE(subject.id(), 0u);
    KestruneTest::KestruneProcess app;
    app.setExecutable(QStringLiteral(KESTRUNE_HOLDS));
    app.setEnvironment(QStringLiteral("KESTRUNE_TEST_HOLD_EXPORT_WRITES"), hold);
    ASSERT_TRUE(app.start()) << app.logText();
    const auto [session, window] = KestruneTest::openEditorOnAreaCapture(app, QPoint(100, 100), QPoint(500, 400));
    ASSERT_FALSE(session.isEmpty());
    ASSERT_TRUE(xdotool({"windowactivate", "--sync", window}));
    app.drain(300);

    // Export, typed into the folder while it still answers.
    const QRect client = windowGeometry(window);
    ASSERT_GT(client.width(), 0);
    const auto toolbar = KestruneTest::toolbarLaidOut(client.width());
    ASSERT_TRUE(clickAt(client.topLeft() + toolbar->exportButton()->geometry().center()));
    ASSERT_FALSE(KestruneTest::visibleWindow(QStringLiteral("^Export$")).isEmpty()) << app.logText();
    app.drain(500);
    const QString exported = QDir(folder).filePath(QStringLiteral("Exported.png"));
    ASSERT_TRUE(xdotool({"key", "ctrl+a"}));
    ASSERT_TRUE(xdotool({"type", "--delay", "15", exported}));
    ASSERT_TRUE(xdotool({"key", "Return"}));
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Kestrune export: write held by the test hold file"))) << app.logText();

    // The folder stops answering, the write goes into it, and the quit comes at once.
    ASSERT_TRUE(mount.stop());
    ASSERT_TRUE(QFile::remove(hold));
    app.drain(100);
    QElapsedTimer quitting;
    quitting.start();
    app.process().terminate();
    const bool ended = app.process().waitForFinished(KestruneTest::deadline(30000));
    const qint64 took = quitting.elapsed();
    app.drain(0);
    ASSERT_TRUE(ended) << "still running " << took << " ms after SIGTERM\n" << app.logText();
    EXPECT_LT(took, KestruneTest::deadline(5000)) << app.logText();
    EXPECT_EQ(app.process().exitCode(), 0) << app.logText();

    // The picture is in the Pictures folder under the export's name, whole, and the log says so.
    const QFileInfoList kept = QDir(app.home() + QStringLiteral("/Pictures")).entryInfoList(QDir::Files | QDir::Hidden);
    ASSERT_EQ(kept.size(), 1) << app.logText();
    EXPECT_EQ(kept[0].fileName(), QStringLiteral("Exported.png"));
    QImage picture(kept[0].absoluteFilePath(), "PNG");
    ASSERT_FALSE(picture.isNull());
    picture = picture.convertToFormat(QImage::Format_RGB32);
    EXPECT_EQ(picture.size(), QSize(400, 300));
    EXPECT_EQ(KestruneTest::countNear(picture, picture.rect(), captured, 2), qint64(400) * 300);
    EXPECT_TRUE(app.lines().contains(
        QStringLiteral("Kestrune: quitting without waiting for the export being saved in %1: the folder has not "
                       "answered for 2s; the export was saved to %2 instead")
            .arg(folder, kept[0].absoluteFilePath())))
        << app.logText();
}
