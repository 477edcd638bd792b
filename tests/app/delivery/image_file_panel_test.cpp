// The panel images from outside are chosen in: a path typed into it is never looked up on the
// interface thread, so a path on a mount whose server has stopped cannot freeze the interface.
#include "app/delivery/ImageFileDecoder.h"
#include "app/delivery/ImageFilePanel.h"
#include "tests/support/Deadlines.h"
#include "tests/support/StoppableFileSystem.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QImageWriter>
#include <QListView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

using namespace Kestrune;

namespace {

void settle(int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        QApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(2);
    }
}

void typeInto(QWidget* field, const QString& text)
{
    for (const QChar character : text) {
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(character));
        QApplication::sendEvent(field, &press);
        QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(character));
        QApplication::sendEvent(field, &release);
        QApplication::processEvents();
    }
}

} // namespace

TEST(ImageFilePanelTest, APathTypedOnAStalledMountLeavesTheInterfaceAnsweringAndIsTheChoice)
{
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    ImageFilePanel panel(nullptr, QStringLiteral("Open"), QStringLiteral("Open"));
    // Declared after the panel, so it lets its server go on (and unmounts) before the panel goes.
    KestruneTest::StoppableFileSystem served(scratch.filePath(QStringLiteral("source")),
                                             scratch.filePath(QStringLiteral("elsewhere/mount")));
    KESTRUNE_SKIP_WITHOUT_FUSE(served);
    ASSERT_TRUE(served.failure().isEmpty()) << served.failure().toStdString();
    ASSERT_TRUE(QDir().mkpath(scratch.filePath(QStringLiteral("source/inner"))));
    ASSERT_TRUE(QImage(QSize(4, 4), QImage::Format_RGB32).save(scratch.filePath(QStringLiteral("source/inner/photo.png"))));
    ASSERT_TRUE(QDir().mkpath(scratch.filePath(QStringLiteral("shown"))));
    panel.setDirectory(scratch.filePath(QStringLiteral("shown")));
    panel.show();
    settle(200);
    ASSERT_TRUE(served.stop());

    // Should typing hold the interface thread, a watchdog lets the server go on after a while, so
    // the test fails instead of hanging.
    std::mutex lock;
    std::condition_variable typed;
    bool done = false;
    std::atomic<bool> rescued{false};
    std::thread watchdog([&] {
        std::unique_lock guard(lock);
        if (!typed.wait_for(guard, std::chrono::milliseconds(KestruneTest::deadline(5000)), [&] { return done; })) {
            rescued = true;
            served.resume();
        }
    });
    const QString path = scratch.filePath(QStringLiteral("elsewhere/mount/inner/photo.png"));
    QElapsedTimer timer;
    timer.start();
    ASSERT_NE(panel.focusWidget(), nullptr);
    typeInto(panel.focusWidget(), path);
    settle(100);
    const qint64 typing = timer.elapsed();
    {
        const std::lock_guard guard(lock);
        done = true;
    }
    typed.notify_all();
    watchdog.join();
    EXPECT_FALSE(rescued) << "typing the path froze the interface thread until the mount answered again";
    EXPECT_LT(typing, 3000);

    // Chosen with Return: the short question about its kind goes unanswered, and the typed path is
    // the choice, taken within that short while.
    if (!rescued) {
        timer.restart();
        QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
        QApplication::sendEvent(panel.focusWidget(), &enter);
        EXPECT_LT(timer.elapsed(), ImageFilePanel::folderQuestionMs + 1000);
        EXPECT_EQ(panel.result(), QDialog::Accepted);
        EXPECT_EQ(panel.chosenFile(), path);
    }
}

// Typing a folder's path and Return enters it; a file's name then is the choice.
TEST(ImageFilePanelTest, ATypedFolderIsEnteredAndATypedNameInItChosen)
{
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    ASSERT_TRUE(QDir().mkpath(scratch.filePath(QStringLiteral("inner"))));
    ImageFilePanel panel(nullptr, QStringLiteral("Open"), QStringLiteral("Open"));
    panel.setDirectory(scratch.path());
    panel.show();
    settle(100);
    typeInto(panel.focusWidget(), scratch.filePath(QStringLiteral("inner")));
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(panel.focusWidget(), &enter);
    EXPECT_NE(panel.result(), QDialog::Accepted);
    EXPECT_EQ(panel.directory().absolutePath(), QDir(scratch.filePath(QStringLiteral("inner"))).absolutePath());
    EXPECT_TRUE(panel.pathField()->text().isEmpty());
    typeInto(panel.pathField(), QStringLiteral("photo.png"));
    QApplication::sendEvent(panel.pathField(), &enter);
    EXPECT_EQ(panel.result(), QDialog::Accepted);
    EXPECT_EQ(panel.chosenFile(), scratch.filePath(QStringLiteral("inner/photo.png")));
}

// The panel's list shows every file the decoder opens, whatever kind it is and however its name
// is written, and leaves out what it cannot open.
TEST(ImageFilePanelTest, ItsListShowsEveryFileTheDecoderOpens)
{
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    QImage picture(QSize(8, 8), QImage::Format_RGB32);
    picture.fill(Qt::darkCyan);
    QStringList names;
    for (const QByteArray& format : QImageWriter::supportedImageFormats()) {
        const QString name = QStringLiteral("sample.") + QString::fromLatin1(format);
        if (QImageWriter(scratch.filePath(name), format).write(picture)) {
            names << name;
        }
    }
    ASSERT_TRUE(picture.save(scratch.filePath(QStringLiteral("CAMERA.JPG")), "jpeg"));
    names << QStringLiteral("CAMERA.JPG");
    const QString source = qEnvironmentVariable("KESTRUNE_SOURCE_DIR") + QStringLiteral("/tests/app/delivery/images/");
    ASSERT_TRUE(QFile::copy(source + QStringLiteral("grid-64x48.heic"), scratch.filePath(QStringLiteral("grid.heic"))));
    names << QStringLiteral("grid.heic");
    QFile notes(scratch.filePath(QStringLiteral("notes.txt")));
    ASSERT_TRUE(notes.open(QIODevice::WriteOnly));
    notes.write("not a picture\n");
    notes.close();
    names << QStringLiteral("notes.txt");

    std::set<QString> opened;
    for (const QString& name : std::as_const(names)) {
        if (ImageFileDecoder::decode(scratch.filePath(name))) {
            opened.insert(name);
        }
    }
    ASSERT_TRUE(opened.contains(QStringLiteral("sample.webp")));
    ASSERT_TRUE(opened.contains(QStringLiteral("grid.heic")));
    ASSERT_FALSE(opened.contains(QStringLiteral("notes.txt")));

    ImageFilePanel panel(nullptr, QStringLiteral("Open"), QStringLiteral("Open"));
    panel.setDirectory(scratch.path());
    panel.show();
    auto* list = panel.findChild<QListView*>(QStringLiteral("listView"));
    ASSERT_NE(list, nullptr);
    const auto shown = [list] {
        std::set<QString> listed;
        for (int row = 0; row < list->model()->rowCount(list->rootIndex()); ++row) {
            listed.insert(list->model()->index(row, 0, list->rootIndex()).data().toString());
        }
        return listed;
    };
    QElapsedTimer timer;
    timer.start();
    while (!std::ranges::includes(shown(), opened) && timer.elapsed() < KestruneTest::deadline(5000)) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    EXPECT_EQ(shown(), opened);
}
