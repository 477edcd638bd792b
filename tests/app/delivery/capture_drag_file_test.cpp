/*
 * Exercises the files that a capture drag hands out: ones that already exist, and ones encoded on
 * another thread into a folder made for that drag. Each fixture test redirects the runtime folder
 * first, so the real per-user folder stays untouched. Results arrive through callbacks on this
 * thread's event loop, which the tests pump while they wait. The remaining tests cover clean-up by
 * age, refusal of a linked folder, and the MIME data offered while the file is still being made.
 */
#include "app/delivery/CaptureDragFile.h"
#include "app/delivery/CaptureDragProvider.h"
#include "platform/log/SystemLog.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMimeData>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QUrl>

#include <fcntl.h>
#include <sys/stat.h>

using namespace Kestrune;

namespace {

// Points the per-user runtime folder at a fresh private folder of the test's own.
class CaptureDragFileTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_runtime.isValid());
        m_previous = qgetenv("XDG_RUNTIME_DIR");
        qputenv("XDG_RUNTIME_DIR", m_runtime.path().toUtf8());
    }
    void TearDown() override { qputenv("XDG_RUNTIME_DIR", m_previous); }

    QString dragFolder() const { return m_runtime.filePath("kestrune/Kestrune Drag"); }

    // Turns the callback into a return value by pumping this thread's events for up to ten
    // seconds. Failure and timeout both return nullopt; only the check on called tells them apart.
    // The callback writes to locals by reference, so it must not run after this returns.
    static std::optional<QString> awaitReady(const std::shared_ptr<CaptureDragFile>& file)
    {
        QObject context;
        bool called = false;
        std::optional<QString> result;
        file->whenReady(&context, [&](std::optional<QString> path) {
            called = true;
            result = path;
        });
        QElapsedTimer timer;
        timer.start();
        while (!called && timer.elapsed() < 10000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        EXPECT_TRUE(called);
        return result;
    }

    // Moves access and modification time into the past. Not following links means a link is aged
    // itself, while its target keeps its times.
    static void age(const QString& path, qint64 seconds)
    {
        const timespec when{QDateTime::currentSecsSinceEpoch() - seconds, 0};
        const timespec times[2]{when, when};
        ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW), 0);
    }

    // Reads the entry itself, not a link's target, and keeps only the permission bits. The struct
    // starts zeroed, so a failed lstat yields 0 and cannot pass for 0700.
    static mode_t mode(const QString& path)
    {
        struct stat status {};
        ::lstat(QFile::encodeName(path).constData(), &status);
        return status.st_mode & 0777;
    }

    QTemporaryDir m_runtime;
    QByteArray m_previous;
    KestrunePlatform::SystemLog::Capture m_log;
};

// The bytes are captured by value because the encoder runs on another thread and can outlast the
// caller's argument.
CaptureDragFile::Encoder bytes(const QByteArray& data)
{
    return [data] { return std::optional<QByteArray>(data); };
}

} // namespace

TEST_F(CaptureDragFileTest, AnExistingFileIsReadyAtOnceAndNeverDeleted)
{
    const QString path = m_runtime.filePath("Kestrune Capture.png");
    QFile written(path);
    ASSERT_TRUE(written.open(QIODevice::WriteOnly));
    written.close();
    const auto file = CaptureDragFile::existing(path);
    EXPECT_TRUE(file->isReady());
    EXPECT_EQ(file->name(), "Kestrune Capture.png");

    QObject context;
    std::optional<QString> heard;
    file->whenReady(&context, [&](std::optional<QString> ready) { heard = ready; });
    EXPECT_FALSE(heard.has_value()); // on the next turn, not during the call
    // Pumping here can also deliver the first callback, so context and heard have to outlive this
    // call.
    EXPECT_EQ(awaitReady(file), path);
    file->discard();
    EXPECT_TRUE(QFile::exists(path));
}

TEST_F(CaptureDragFileTest, EveryDragGetsItsOwnFolderInThePrivateDragFolder)
{
    const auto first = CaptureDragFile::produce("shot.png", bytes("png bytes"));
    const auto second = CaptureDragFile::produce("shot.png", bytes("png bytes"));
    EXPECT_EQ(awaitReady(first), first->destination());
    EXPECT_EQ(awaitReady(second), second->destination());
    EXPECT_TRUE(first->isReady());
    EXPECT_NE(QFileInfo(first->destination()).path(), QFileInfo(second->destination()).path());
    // The destination is the drag folder, then the drag's own folder, then shot.png, so taking
    // path() twice leads back to the drag folder.
    EXPECT_EQ(QFileInfo(QFileInfo(first->destination()).path()).path(), dragFolder());
    QFile file(first->destination());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), "png bytes");
    EXPECT_EQ(mode(dragFolder()), 0700u);
    EXPECT_EQ(mode(QFileInfo(first->destination()).path()), 0700u);

    // Discarding removes the drag's whole folder and clears path(), yet destination() goes on
    // naming the old place, which the next check relies on.
    first->discard();
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(first->destination()).path()));
    EXPECT_FALSE(first->path().has_value());
    EXPECT_TRUE(QFile::exists(second->destination()));
}

TEST_F(CaptureDragFileTest, DiscardingWhileEncodingLeavesNothingBehind)
{
    // Starts at zero, so the encoder blocks until release() and the discard surely comes first.
    // Shared ownership keeps the semaphore alive for the encoder's thread.
    auto encoding = std::make_shared<QSemaphore>();
    const auto file = CaptureDragFile::produce("late.png", [encoding] {
        encoding->acquire();
        return std::optional<QByteArray>("late");
    });
    file->discard();
    encoding->release();
    // The encoder did return bytes, so the empty result comes from the discard. A listener added
    // after discarding is still called.
    EXPECT_EQ(awaitReady(file), std::nullopt);
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(file->destination()).path()));
    EXPECT_FALSE(file->isReady());
}

TEST_F(CaptureDragFileTest, FailuresKeepTheBytesOrSayTheEncodingFailed)
{
    // The third argument replaces the writing step. Encoding succeeds and writing fails, so the
    // bytes remain available from encoded().
    const auto unwritten = CaptureDragFile::produce("refused.png", bytes("kept"),
                                                    [](const QByteArray&, const QString&) { return false; });
    EXPECT_EQ(awaitReady(unwritten), std::nullopt);
    EXPECT_EQ(unwritten->encoded(), QByteArray("kept"));

    const auto unencoded = CaptureDragFile::produce("broken.png", [] { return std::optional<QByteArray>(); });
    EXPECT_EQ(awaitReady(unencoded), std::nullopt);
    EXPECT_TRUE(m_log.contains("Kestrune editor: drag file encode failed"));
}

TEST_F(CaptureDragFileTest, TheSweepRemovesStaleEntriesAndNeverFollowsLinks)
{
    // This call has to create the folder in the fresh runtime directory, since QDir::mkdir below
    // makes no missing parents.
    ASSERT_TRUE(CaptureDragFile::dragFolder().has_value());
    QTemporaryDir outside;
    QFile precious(outside.filePath("precious.png"));
    ASSERT_TRUE(precious.open(QIODevice::WriteOnly));
    precious.close();

    QDir drag(dragFolder());
    ASSERT_TRUE(drag.mkdir("OLD"));
    ASSERT_TRUE(drag.mkdir("NEW"));
    ASSERT_TRUE(QFile::link(outside.filePath("precious.png"), drag.filePath("OLD/link.png")));
    ASSERT_TRUE(QFile::link(outside.path(), drag.filePath("LINKED")));
    // Ageing comes last because adding link.png renews OLD's modification time. The ages, 90000
    // and 82800 seconds, are meant to fall on either side of the limit.
    age(drag.filePath("OLD"), 25 * 3600);
    age(drag.filePath("NEW"), 23 * 3600);
    age(drag.filePath("LINKED"), 25 * 3600);

    CaptureDragFile::sweepStaleFolders(CaptureDragFile::staleAfterSeconds);
    EXPECT_FALSE(QFileInfo::exists(drag.filePath("OLD")));
    EXPECT_TRUE(QFileInfo::exists(drag.filePath("NEW")));
    EXPECT_FALSE(QFileInfo(drag.filePath("LINKED")).isSymLink());
    // Both links lead to this file, one directly and one through its folder, so a sweep that
    // followed either could delete it.
    EXPECT_TRUE(QFile::exists(outside.filePath("precious.png")));
    EXPECT_TRUE(QFileInfo(dragFolder()).isDir());
}

TEST_F(CaptureDragFileTest, ADragFolderThatIsALinkIsNotUsed)
{
    QTemporaryDir elsewhere;
    ASSERT_TRUE(QDir().mkpath(QFileInfo(dragFolder()).path()));
    // Gives the parent owner-only permissions, so that the link is what gets refused and not the
    // parent. The log line checked below confirms the reason.
    ASSERT_TRUE(QFile::setPermissions(QFileInfo(dragFolder()).path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    ASSERT_TRUE(QFile::link(elsewhere.path(), dragFolder()));
    EXPECT_FALSE(CaptureDragFile::dragFolder().has_value());
    const auto file = CaptureDragFile::produce("shot.png", bytes("x"));
    EXPECT_EQ(awaitReady(file), std::nullopt);
    EXPECT_TRUE(QDir(elsewhere.path()).isEmpty());
    EXPECT_TRUE(m_log.contains("Kestrune editor: private folder not used: " + dragFolder() + " is not a folder"))
        << m_log.lines().join(u'\n').toStdString();
}

TEST_F(CaptureDragFileTest, TheProviderOffersThePngAndTheFileUrlBeforeTheFileExists)
{
    const CaptureDragProvider bare(QByteArray("png"));
    std::unique_ptr<QMimeData> data(bare.makeMimeData());
    EXPECT_EQ(data->formats(), QStringList({"image/png"}));

    auto encoding = std::make_shared<QSemaphore>();
    // Holding the encoder back proves that the URL comes from the planned destination, not from a
    // finished file.
    const auto file = CaptureDragFile::produce("shot.png", [encoding] {
        encoding->acquire();
        return std::optional<QByteArray>("png");
    });
    const CaptureDragProvider provider(QByteArray("png"), file);
    data.reset(provider.makeMimeData());
    EXPECT_TRUE(data->hasFormat("text/uri-list"));
    EXPECT_EQ(data->urls(), QList<QUrl>({QUrl::fromLocalFile(file->destination())}));
    EXPECT_EQ(data->data("image/png"), "png");
    // Release has to precede the wait, or the wait would depend on an encoder that is still
    // blocked.
    encoding->release();
    file->waitForReady();
}
