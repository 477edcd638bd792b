// Whole deliveries on the fixture's display: the file in the capture folder, the image on the X
// clipboard (read back by xclip), the history record, the shutter sound and the alerts.
#include "app/capture/CaptureHistory.h"
#include "app/delivery/CaptureDelivery.h"
#include "app/delivery/WritesInFlight.h"
#include "app/common/Preferences.h"
#include "kit/image/CaptureName.h"
#include "tests/app/delivery/DeliveryFixture.h"

#include "tests/support/Fifo.h"
#include "tests/support/StoppableFileSystem.h"

#include <gtest/gtest.h>

#include <QEventLoop>
#include <QFile>
#include <QPainter>
#include <QProcess>
#include <QPromise>
#include <QRegularExpression>
#include <QTimer>

#include <algorithm>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Kestrune;
using KestruneKit::ExportEncoder::Container;
using KestruneKit::ScrollingCaptureLabel;

namespace {

// Runs a program to its end while our event loop keeps serving the clipboard it asks us for.
QByteArray run(const QString& program, const QStringList& arguments)
{
    QProcess process;
    QEventLoop loop;
    QObject::connect(&process, &QProcess::finished, &loop, &QEventLoop::quit);
    // Limits the wait to ten seconds, after which the output read so far is returned. The loop is
    // the timer's context, so a timer still pending when this function returns is dropped with it.
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    process.start(program, arguments);
    if (!process.waitForStarted(5000)) {
        return {};
    }
    // A short program may end during waitForStarted. Its finished signal has then already passed
    // with no loop to stop, and entering the loop would wait for the full timeout.
    if (process.state() != QProcess::NotRunning) {
        loop.exec();
    }
    return process.readAllStandardOutput();
}

// The image is opaque and has areas of different colours in unlike places, so a shifted, flipped
// or recoloured copy would not compare equal. For 800x600 the red area is 266x300 at the top left
// and the blue one 200x150 at (400, 300).
QImage generated(int width, int height)
{
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    image.fill(QColor(240, 240, 240));
    QPainter painter(&image);
    painter.fillRect(0, 0, width / 3, height / 2, QColor(200, 30, 30));
    painter.fillRect(width / 2, height / 2, width / 4, height / 4, QColor(20, 40, 220));
    return image;
}

// A path that cannot be read gives 0, from the zeroed struct, and so fails a comparison with 0644.
mode_t modeOf(const QString& path)
{
    struct stat info {};
    ::stat(QFile::encodeName(path).constData(), &info);
    return info.st_mode & 0777;
}

class CaptureDeliveryX11Test : public KestruneTest::DeliveryFixture {
protected:
    // Delivers a still capture taken from "Editor" at a scale of 1.0 and waits for the future, so
    // a test can look at files, clipboard and alerts as soon as this returns.
    CaptureDelivery::DeliveryResult deliver(const QImage& image,
                                            ScrollingCaptureLabel label = ScrollingCaptureLabel::verifiedComplete())
    {
        return KestruneTest::await(CaptureDelivery::deliver(image, CaptureKind::still, label, QStringLiteral("Editor"), 1.0));
    }

    // Keeps the names that contain ".kestrune-". An empty list means that no temporary was left in
    // the folder.
    QStringList temporaries(const QString& folder) const { return files(folder).filter(QStringLiteral(".kestrune-")); }
};

} // namespace

// Follows one successful delivery through each of its outcomes. The settings ask for a JPEG at 1x,
// but the clipboard is still expected to hold the full image as a PNG.
TEST_F(CaptureDeliveryX11Test, AJPEGAtOneXLandsWithTheClipboardTheHistoryAndOneShutter)
{
    Preferences::setCaptureContainer(Container::jpeg);
    Preferences::setString(Preferences::Key::captureScale, QStringLiteral("oneX"));
    const QImage image = generated(800, 600);

    const auto result = deliver(image);

    ASSERT_TRUE(result.landedOnDisk);
    EXPECT_EQ(result.clipboard, ClipboardHandover::write);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^Kestrune Capture \\d{4}-\\d{2}-\\d{2} .+\\.jpg$"))
                    .match(result.fileName)
                    .hasMatch())
        << result.fileName.toStdString();
    // The path is dereferenced from here on, so the test has to stop if there is none.
    ASSERT_TRUE(result.fileURL);
    EXPECT_EQ(*result.fileURL, desktop() + "/" + result.fileName);
    const QImage written(*result.fileURL, "JPEG");
    // The file is compared by size alone because JPEG does not keep exact pixels. At a scale of
    // 1.0 the reduction to 1x leaves 800x600 as it is.
    EXPECT_EQ(written.size(), QSize(800, 600));
    EXPECT_EQ(result.writtenPixelSize, std::optional(QSizeF(800, 600)));

    // xclip is another process and asks this one for the data, as the owner of the X selection.
    // The helper's event loop has to run meanwhile, or the request would go unanswered.
    const QImage copied = QImage::fromData(run("xclip", {"-selection", "clipboard", "-t", "image/png", "-o"}), "PNG");
    // Both sides are brought to one pixel format first, because a decoded PNG may come back in a
    // different format from the one that was painted.
    EXPECT_EQ(copied.convertToFormat(QImage::Format_ARGB32), image.convertToFormat(QImage::Format_ARGB32))
        << "the clipboard holds the full image";

    const auto records = historyStore().load();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].fileURL.toLocalFile(), *result.fileURL);
    EXPECT_EQ(records[0].pixelWidth, 800);

    EXPECT_EQ(sound->played, 1);
    EXPECT_TRUE(sound->registeredPath.startsWith(home() + "/runtime/kestrune/"));
    EXPECT_TRUE(log.contains("Kestrune capture: shutter sound played"));
    // The sound ends some time after the delivery has finished, so its log line is waited for and
    // not expected at once.
    EXPECT_TRUE(KestruneTest::waitFor([&] { return log.contains("Kestrune capture: shutter sound completed"); }));
    EXPECT_TRUE(temporaries(desktop()).isEmpty());
    EXPECT_TRUE(alerts.shown.empty());
    EXPECT_EQ(releases, 0);
}

TEST_F(CaptureDeliveryX11Test, ThreeDeliveriesWithOneNameAreNumbered)
{
    // A template without date or time gives each delivery the same base name, which forces the
    // numbering.
    Preferences::setString(Preferences::Key::captureNameTemplate, QStringLiteral("N"));
    for (const QString expected : {"N.png", "N 2.png", "N 3.png"}) {
        const auto result = deliver(generated(40, 30));
        EXPECT_EQ(result.fileName, expected);
        EXPECT_EQ(modeOf(desktop() + "/" + expected), 0644u);
    }
    EXPECT_EQ(files(desktop()), QStringList({"N 2.png", "N 3.png", "N.png"}));
    EXPECT_EQ(sound->registered, 1) << "the sound is registered once per run";
    EXPECT_EQ(sound->played, 3);
}

TEST_F(CaptureDeliveryX11Test, AChosenFolderThatTakesTheFileLeavesTheHomeWithoutADesktopFolder)
{
    const QString shots = home() + "/Shots";
    QDir().mkpath(shots);
    Preferences::setCaptureDirectory(shots);
    // Checked before the delivery, so that the same check afterwards shows that the delivery did
    // not create the folder.
    ASSERT_FALSE(QFileInfo::exists(desktop()));
    const auto result = deliver(generated(40, 30));
    ASSERT_TRUE(result.landedOnDisk);
    EXPECT_EQ(QFileInfo(*result.fileURL).absolutePath(), shots);
    EXPECT_FALSE(QFileInfo::exists(desktop())) << "the Desktop is made only when a capture goes there";
}

TEST_F(CaptureDeliveryX11Test, ARefusedFolderFallsBackToTheDesktopAndSaysSo)
{
    const QString shots = home() + "/Shots";
    QDir().mkpath(shots);
    Preferences::setCaptureDirectory(shots);
    Preferences::setString(Preferences::Key::captureNameTemplate, QStringLiteral("N"));
    auto calls = CaptureDelivery::FileCalls::system();
    // The trailing slash limits the refusal to paths inside the chosen folder. Opens on the
    // Desktop go to the real call, so the fallback can succeed.
    const QByteArray refused = QFile::encodeName(shots + "/");
    calls.open = [refused](const char* path, int flags, mode_t mode) {
        if (QByteArray(path).startsWith(refused)) {
            errno = EACCES;
            return -1;
        }
        return ::open(path, flags, mode);
    };
    CaptureDelivery::setFileCalls(calls);

    const auto result = deliver(generated(40, 30));

    ASSERT_TRUE(result.landedOnDisk);
    EXPECT_EQ(result.fileURL, std::optional(desktop() + "/N.png"));
    EXPECT_TRUE(files(shots).isEmpty());
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.shown[0].title, "Capture delivery failed");
    EXPECT_EQ(alerts.shown[0].detail,
              "The image could not be saved to your Shots folder: " + QString::fromLocal8Bit(strerror(EACCES))
                  + " It was saved to your Desktop instead, at " + desktop()
                  + "/N.png. The image was copied to the clipboard. Choose another folder in Settings.");
    // The file that landed on the Desktop is recorded in the history even though the chosen folder
    // refused it.
    EXPECT_EQ(historyStore().load().size(), 1u);
    EXPECT_EQ(sound->played, 0) << "no shutter after an alert";
    EXPECT_EQ(releases, 1) << "the alert released the gate it held";
    EXPECT_FALSE(CaptureGate::isBusy());
}

// A folder no process of this user may write to: read-only by its mode, and for root (whom modes
// do not stop) immutable as well.
class UnwritableFolder {
public:
    explicit UnwritableFolder(QString path)
        : m_path(std::move(path))
    {
        QDir().mkpath(m_path);
        // Reading and entering stay allowed, so a test can still list the folder and see that
        // nothing was written there.
        QFile::setPermissions(m_path, QFile::ReadOwner | QFile::ExeOwner);
        if (::geteuid() == 0) {
            // The flag is recorded only if chattr succeeded, so the destructor undoes no more than
            // was done. chattr can fail, for example on a file system without this attribute.
            m_immutable = QProcess::execute("chattr", {"+i", m_path}) == 0;
        }
    }
    ~UnwritableFolder()
    {
        // The immutable flag has to go first, because an immutable folder refuses a change of its
        // mode. Once write permission is back, the folder and its contents can be deleted again.
        if (m_immutable) {
            QProcess::execute("chattr", {"-i", m_path});
        }
        QFile::setPermissions(m_path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    // Asks the kernel instead of reading the mode, because for root the mode alone would not tell.
    // An immutable folder is refused here as well.
    bool unwritable() const { return ::access(QFile::encodeName(m_path).constData(), W_OK) != 0; }

private:
    QString m_path;
    bool m_immutable = false;
};

TEST_F(CaptureDeliveryX11Test, AChosenFolderThatCannotBeWrittenIsToldNotSilentlyReplaced)
{
    const QString shots = home() + "/Shots";
    // The object lives to the end of the test, and its destructor restores the folder even when an
    // ASSERT leaves early.
    const UnwritableFolder folder(shots);
    // Where the folder could not be closed to this user the delivery would simply succeed there,
    // so the test stops before drawing any conclusion.
    ASSERT_TRUE(folder.unwritable());
    Preferences::setCaptureDirectory(shots);
    Preferences::setString(Preferences::Key::captureNameTemplate, QStringLiteral("N"));

    const auto result = deliver(generated(40, 30));

    ASSERT_TRUE(result.landedOnDisk);
    EXPECT_EQ(result.fileURL, std::optional(desktop() + "/N.png"));
    EXPECT_TRUE(files(shots).isEmpty());
    ASSERT_EQ(alerts.shown.size(), 1u) << "the user chose that folder and is told it refused the capture";
    EXPECT_EQ(alerts.shown[0].title, "Capture delivery failed");
    EXPECT_TRUE(alerts.shown[0].detail.startsWith("The image could not be saved to your Shots folder: "))
        << alerts.shown[0].detail.toStdString();
    EXPECT_FALSE(log.contains("Kestrune capture: delivery complete, no alert needed"));
}

// No folder is chosen, so the Desktop is the first target, and each open fails with EROFS. With no
// file there is nothing for the history to record, but the clipboard does not depend on the disk.
TEST_F(CaptureDeliveryX11Test, TheDesktopRefusingToo)
{
    auto calls = CaptureDelivery::FileCalls::system();
    calls.open = [](const char*, int, mode_t) {
        errno = EROFS;
        return -1;
    };
    CaptureDelivery::setFileCalls(calls);
    const auto result = deliver(generated(40, 30));
    EXPECT_FALSE(result.landedOnDisk);
    EXPECT_FALSE(result.fileURL);
    EXPECT_EQ(result.clipboard, ClipboardHandover::write) << "the clipboard hand-over still takes place";
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_TRUE(alerts.shown[0].detail.startsWith("The image could not be saved to your Desktop: "));
    EXPECT_TRUE(historyStore().load().empty());
}

TEST_F(CaptureDeliveryX11Test, TheImageIsEncodedWhileTheApplicationIsLookedUpAndTheNameNamesTheFile)
{
    Preferences::setString(Preferences::Key::captureNameTemplate, QStringLiteral("{app} N"));
    struct Case {
        std::optional<QString> found; // none: the look-up ends without an answer
        QString fileName;
    };
    for (const Case& c : {Case{QStringLiteral("Mail"), QStringLiteral("Mail N.png")},
                          Case{std::nullopt, KestruneKit::CaptureName::fallbackAppName + QStringLiteral(" N.png")}}) {
        QPromise<std::optional<QString>> lookUp;
        // The promise is started but not finished, so its future stays pending and the delivery
        // has to wait for the application's name.
        lookUp.start();
        auto future = CaptureDelivery::deliver(generated(400, 300), CaptureKind::still,
                                               ScrollingCaptureLabel::verifiedComplete(), lookUp.future(), 1.0);
        // The encoding goes ahead; the file, which carries the name, waits for it.
        ASSERT_TRUE(KestruneTest::waitFor([&] {
            return !log.lines().filter(QStringLiteral("Kestrune capture: file encoded as PNG 400x300")).isEmpty();
        }));
        // The encoding is already logged here. A delivery still pending with no file written
        // therefore shows that just the naming waits for the look-up.
        EXPECT_FALSE(future.isFinished());
        EXPECT_TRUE(log.lines().filter(QStringLiteral("Kestrune capture: file written")).isEmpty());
        if (c.found) {
            lookUp.addResult(c.found);
        }
        // Finishing without a result is the case in which no name was found, and the fallback name
        // then takes the place of {app}. A result has to be added before this call to count.
        lookUp.finish();
        const auto result = KestruneTest::await(future);
        EXPECT_TRUE(result.landedOnDisk);
        EXPECT_EQ(result.fileName, c.fileName);
        EXPECT_TRUE(QFileInfo::exists(desktop() + "/" + c.fileName));
        // Both rounds encode a PNG of 400x300. Without clearing, the line from the first round
        // would end the second round's wait before its encoding was done.
        log.clear();
    }
}

TEST_F(CaptureDeliveryX11Test, ANewerCopySilencesTheShutterWithoutAnAlert)
{
    auto future = CaptureDelivery::deliver(generated(40, 30), CaptureKind::still, ScrollingCaptureLabel::verifiedComplete(),
                                           std::nullopt, 1.0);
    // This has to come between the start of the delivery and the wait for it. The delivery's own
    // ticket is then no longer the latest, and it leaves the clipboard to the newer copy.
    ClipboardHandoverTicket::begin(); // the user copies something else meanwhile
    const auto result = KestruneTest::await(future);
    EXPECT_EQ(result.clipboard, ClipboardHandover::supersededByLaterCopy);
    EXPECT_TRUE(log.contains("Kestrune capture: clipboard supersededByLaterCopy"));
    EXPECT_TRUE(log.contains("Kestrune capture: delivery complete, clipboard not written (supersededByLaterCopy), no sound"));
    EXPECT_TRUE(alerts.shown.empty());
    EXPECT_EQ(sound->played, 0);
}

TEST_F(CaptureDeliveryX11Test, AnImageThatCannotBeEncodedLeavesNothingBehind)
{
    // A null image has no pixels, so neither the file nor the clipboard can get a PNG. The failure
    // is told in one alert and not in one for each target, and a file name is still returned.
    const auto result = deliver(QImage());
    EXPECT_FALSE(result.landedOnDisk);
    EXPECT_EQ(result.clipboard, ClipboardHandover::encodeFailed);
    EXPECT_TRUE(result.fileName.endsWith(".png"));
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.shown[0].detail, "The capture could not be encoded as a PNG image. Nothing was saved or copied to "
                                      "the clipboard. Try again.");
    EXPECT_TRUE(files(desktop()).isEmpty());
    EXPECT_TRUE(historyStore().load().empty());
}

TEST_F(CaptureDeliveryX11Test, APartialScrollingCaptureIsNamedAndToldSo)
{
    Preferences::setCaptureContainer(Container::jpeg); // a scrolling capture is a PNG whatever the settings
    const auto result = KestruneTest::await(CaptureDelivery::deliver(
        generated(40, 90), CaptureKind::scrolling,
        ScrollingCaptureLabel::partial(KestruneKit::ScrollingCapturePartialCause::captureLimit), std::nullopt, 1.0));
    EXPECT_TRUE(result.fileName.startsWith("Kestrune Scrolling Capture "));
    // The suffix for a partial capture stands before the extension, and the extension is that of a
    // PNG although the settings ask for JPEG.
    EXPECT_TRUE(result.fileName.endsWith(" (partial).png"));
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.shown[0].title, "Capture saved as partial");
    EXPECT_EQ(alerts.shown[0].detail, "The window kept scrolling past the capture limit, so the image stops early. The "
                                      "partial capture is on your Desktop. The image was copied to the clipboard.");
    EXPECT_EQ(historyStore().load().at(0).kind, KestruneKit::CaptureRecordKind::scrolling);
}

TEST_F(CaptureDeliveryX11Test, AFifoInPlaceOfTheShutterSoundIsReplacedWithoutWaiting)
{
    const QString folder = home() + "/runtime/kestrune/Sounds";
    ASSERT_TRUE(QDir().mkpath(folder));
    // Both folder levels are limited to their owner explicitly, because mkpath creates them with
    // whatever mode the process's umask leaves.
    ASSERT_TRUE(QFile::setPermissions(home() + "/runtime/kestrune", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    ASSERT_TRUE(QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    const QString soundPath = folder + "/shutter.wav";
    // Opening a FIFO for reading normally blocks until someone opens it for writing. Placed where
    // the sound file belongs, it would hang a delivery that opened it in the ordinary way.
    ASSERT_TRUE(KestruneTest::makeFifo(soundPath));
    CaptureDelivery::DeliveryResult result;
    EXPECT_TRUE(KestruneTest::returnsWithoutAWriter(soundPath, [&] { result = deliver(generated(40, 30)); }));
    EXPECT_TRUE(result.landedOnDisk);
    EXPECT_EQ(sound->played, 1) << log.lines().join('\n').toStdString();
    // isFile is false for a FIFO, so this holds only if a regular file now stands at the path.
    EXPECT_TRUE(QFileInfo(soundPath).isFile()) << "the bundled sound took the FIFO's place";
}

TEST_F(CaptureDeliveryX11Test, ASoundThatCannotBeCopiedOutIsNotCalledMissing)
{
    // The private folder cannot be made: its place is taken by a file open to everyone.
    const QString blocked = home() + "/runtime/kestrune";
    QFile file(blocked);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    const auto result = deliver(generated(40, 30));
    EXPECT_TRUE(result.landedOnDisk) << "the capture lands all the same";
    EXPECT_EQ(sound->played, 0);
    // A sound missing from the bundle and a sound whose folder cannot be made are separate causes
    // with separate log lines. The wrong one would send a reader of the log looking in the wrong
    // place.
    EXPECT_FALSE(log.contains("Kestrune capture: shutter sound asset missing from bundle"));
    EXPECT_TRUE(log.contains("Kestrune capture: shutter sound unavailable, its folder is unavailable: " + blocked
                             + " is not a folder"))
        << log.lines().join('\n').toStdString();
}

TEST_F(CaptureDeliveryX11Test, ASoundThatCannotPlaySaysWhyOnceAndLaterCapturesStaySilent)
{
    // Without a sound server a later attempt is not expected to do better, so one refusal ends the
    // attempts for this run. The count of 1 is that refused attempt.
    sound->refusePlayWith = KestrunePlatform::SoundPlayer::noSoundServer;
    for (int capture = 0; capture < 3; ++capture) {
        EXPECT_TRUE(deliver(generated(40, 30)).landedOnDisk);
    }
    EXPECT_EQ(sound->played, 1) << "the sound is tried once per run";
    // The whole filtered list is compared, so a second line about the sound from the later
    // captures would fail the test.
    EXPECT_EQ(log.lines().filter(QStringLiteral("shutter sound")),
              QStringList{QStringLiteral("Kestrune capture: shutter sound could not play (no sound server answered)")});
    EXPECT_TRUE(alerts.shown.empty());
}

TEST_F(CaptureDeliveryX11Test, ASoundDroppedWhileTheServerIsStuckLeavesLaterCapturesTheirSound)
{
    // A busy service is treated as a passing state, unlike an absent server: this capture goes
    // without its sound and the next one tries again.
    sound->refusePlayWith = KestrunePlatform::SoundPlayer::soundServiceBusy;
    EXPECT_TRUE(deliver(generated(40, 30)).landedOnDisk);
    sound->refusePlayWith = 0;
    EXPECT_TRUE(deliver(generated(40, 30)).landedOnDisk);
    EXPECT_EQ(sound->played, 2) << "the server may answer again: the sound is tried at the next capture";
    // Just the first two lines are compared, because the line about the sound's completion may or
    // may not have arrived by now.
    EXPECT_EQ(log.lines().filter(QStringLiteral("shutter sound")).mid(0, 2),
              (QStringList{QStringLiteral("Kestrune capture: shutter sound skipped (%1)")
                               .arg(sound->describe(KestrunePlatform::SoundPlayer::soundServiceBusy)),
                           QStringLiteral("Kestrune capture: shutter sound played")}));
    EXPECT_TRUE(alerts.shown.empty());
}

TEST_F(CaptureDeliveryX11Test, AMissingSoundIsLoggedOnceAndTheDeliveryCompletesSilently)
{
    // Registration fails before anything can be played, so the count of plays stays at 0. Two
    // deliveries with one log line show that the failure is not reported for each capture.
    sound->refuseRegistrationWith = -3;
    deliver(generated(40, 30));
    deliver(generated(40, 30));
    EXPECT_EQ(log.lines().count("Kestrune capture: shutter sound registration failed (status -3)"), 1);
    EXPECT_EQ(sound->played, 0);
}

TEST_F(CaptureDeliveryX11Test, ACaptureTheQuitFilesElsewhereIsWholeThereAndItsLateOriginalLeavesNoSecondCopy)
{
    // A capture folder served by a stopped FUSE server: the quit files the capture in the first
    // folder that answers (Pictures; when Pictures does not answer either, the data folder), and
    // when the capture folder answers again its late copy goes.
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    struct Case {
        const char* name;
        bool picturesAnswer;
        QString keptIn;
    };
    const std::vector<Case> cases{
        {"Pictures answers", true, home() + "/Pictures"},
        {"Pictures does not answer", false, home() + "/.local/share/Kestrune"},
    };
    const QImage image = generated(40, 30);
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The round number goes into the mount folders and the file name, so the second round
        // cannot meet a file or a mount from the first.
        ++round;
        const QString captures = scratch.filePath(QStringLiteral("Captures%1").arg(round));
        KestruneTest::StoppableFileSystem captureMount(scratch.filePath(QStringLiteral("source%1").arg(round)), captures);
        KESTRUNE_SKIP_WITHOUT_FUSE(captureMount);
        ASSERT_TRUE(captureMount.failure().isEmpty()) << captureMount.failure().toStdString();
        // Declared outside the block below so that the mount lasts for the whole round. It stays
        // empty when Pictures is meant to answer.
        std::optional<KestruneTest::StoppableFileSystem> picturesMount;
        if (!c.picturesAnswer) {
            const QString pictures = scratch.filePath(QStringLiteral("Pictures"));
            picturesMount.emplace(scratch.filePath(QStringLiteral("picturesSource")), pictures);
            ASSERT_TRUE(picturesMount->failure().isEmpty()) << picturesMount->failure().toStdString();
            QDir().mkpath(home() + "/.config");
            // This file is where the XDG user folders are configured, and the entry moves Pictures
            // onto the second mount. It has to be in place before the capture is filed elsewhere.
            QFile dirs(home() + "/.config/user-dirs.dirs");
            ASSERT_TRUE(dirs.open(QIODevice::WriteOnly));
            dirs.write("XDG_PICTURES_DIR=\"" + QFile::encodeName(pictures) + "\"\n");
            dirs.close();
            ASSERT_TRUE(picturesMount->stop());
        }
        Preferences::setCaptureDirectory(captures);
        const QString name = QStringLiteral("Shot%1").arg(round);
        Preferences::setString(Preferences::Key::captureNameTemplate, name);
        // Stopped last, right before the delivery, so that the write meets a folder that is
        // mounted but gives no answer.
        ASSERT_TRUE(captureMount.stop());

        // The delivery returns although its write is still waiting on the folder. It reports that
        // nothing has landed, and the write goes on in the list of writes in flight.
        const auto handedOver = deliver(image);
        EXPECT_FALSE(handedOver.landedOnDisk);
        std::optional<quint64> id;
        for (const WritesInFlight::Entry& entry : WritesInFlight::current()) {
            // Picks out the write by its folder, and only if it can be filed elsewhere. The id is
            // kept because the entry itself is a copy or a passing view of a list that changes.
            if (entry.folder == captures && entry.keepable) {
                id = entry.id;
            }
        }
        ASSERT_TRUE(id.has_value()) << "the write into the silent folder offers no keeper";
        // Returns a future if the write could be claimed. The second request for the same id gets
        // nothing, which prevents two replacement copies of one capture.
        auto keeping = WritesInFlight::keepElsewhere(*id);
        ASSERT_TRUE(keeping.has_value());
        EXPECT_FALSE(WritesInFlight::keepElsewhere(*id).has_value()) << "a write is filed elsewhere once";
        const WritesInFlight::Kept kept = KestruneTest::await(*keeping);
        const QString expected = c.keptIn + "/" + name + ".png";
        ASSERT_EQ(kept.path, std::optional(expected)) << kept.failure.toStdString();
        EXPECT_TRUE(kept.elsewhere);
        // PNG is lossless, so equal pixels show that the copy filed elsewhere is complete and not
        // cut short.
        EXPECT_EQ(QImage(expected, "PNG").convertToFormat(QImage::Format_ARGB32), image.convertToFormat(QImage::Format_ARGB32));
        EXPECT_EQ(files(c.keptIn).filter(QStringLiteral(".kestrune-")), QStringList());

        // The capture folder answers again: the write waiting on it lands, and goes again.
        captureMount.resume();
        EXPECT_TRUE(KestruneTest::waitFor([&] {
            return log.contains(QStringLiteral("Kestrune capture: file written late at %1/%2.png and removed: the capture "
                                               "was saved at %3 meanwhile")
                                    .arg(captures, name, expected));
        })) << log.lines().join(u'\n').toStdString();
        // The entry leaves the list once the late write has been dealt with. The folder is listed
        // only after this wait, because before it a hidden name could still be there.
        EXPECT_TRUE(KestruneTest::waitFor([&] {
            const auto writes = WritesInFlight::current();
            return std::none_of(writes.begin(), writes.end(), [&](const auto& entry) { return entry.id == *id; });
        }));
        EXPECT_EQ(files(captures), QStringList()) << "a second copy, or its hidden name, was left";
        EXPECT_TRUE(QFileInfo::exists(expected));
        int recorded = 0;
        for (const auto& record : historyStore().load()) {
            // Counts records by path over the whole history, so neither a missing record nor a
            // second one from the late write would pass.
            recorded += record.fileURL.toLocalFile() == expected ? 1 : 0;
        }
        EXPECT_EQ(recorded, 1) << "the copy filed elsewhere is in the history once";
        if (picturesMount) {
            // Lets Pictures answer again before its mount object is destroyed at the end of the
            // round.
            picturesMount->resume();
        }
        // Puts Pictures back to its default place. In the round that wrote no such file the call
        // returns false and changes nothing.
        QFile::remove(home() + "/.config/user-dirs.dirs");
    }
}
