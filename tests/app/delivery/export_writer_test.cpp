/*
 * Exercises how exports to disk are ordered and counted, from a single write up to closing
 * admission for good. A test takes a ticket for a destination, hands it to the writer with bytes
 * and a function that words failures, then waits on the returned future while this thread's events
 * keep running. A ticket ends by a write or by finish(), and the writer is one shared instance, so
 * a ticket left open would carry over into later tests. The last two tests use the keyed queue and
 * the admission count directly, without files.
 */
#include "app/delivery/ExportAdmission.h"
#include "app/delivery/ExportWriter.h"
#include "platform/log/SystemLog.h"

#include <gtest/gtest.h>

#include <cerrno>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

using namespace Kestrune;
using Outcome = ExportWriter::Outcome;
using Case = Outcome::Case;

namespace {

// Pumps events while it waits, so work queued to this thread can run; blocking here could hold up
// the very result awaited. After ten seconds it records a test failure and returns a failed
// outcome, because result() on an unfinished future would block.
Outcome await(QFuture<Outcome> future)
{
    QElapsedTimer timer;
    timer.start();
    while (!future.isFinished() && timer.elapsed() < 10000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    EXPECT_TRUE(future.isFinished());
    return future.isFinished() ? future.result() : Outcome{Case::failed, "timed out"};
}

QByteArray contents(const QString& path)
{
    QFile file(path);
    // The marker keeps a file that cannot be opened apart from one that is empty.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

QString describe(const ExportWriter::WriteError& error)
{
    return "Could not export: " + error.text + " (" + QString::number(error.errorNumber) + ")";
}

class ExportWriterTest : public testing::Test {
protected:
    QTemporaryDir folder;
    ExportWriter& writer = ExportWriter::shared();
    KestrunePlatform::SystemLog::Capture log;

    QString file(const QString& name) const { return folder.filePath(name); }

    // Runs after each test of this fixture, so a leaked ticket is reported by the test that leaked
    // it.
    void TearDown() override { EXPECT_EQ(writer.openTicketCount(), 0); }
};

} // namespace

TEST_F(ExportWriterTest, ATicketTakenBeforeTheFirstWriteSupersedesIt)
{
    const ExportDestination destination(file("shot.png"));
    const auto first = writer.ticket(destination);
    const auto second = writer.ticket(destination);
    // Only the step between the numbers is checked, since the shared writer may have issued
    // tickets in earlier tests.
    EXPECT_EQ(second.number, first.number + 1);
    auto firstWrite = writer.write("first", first, describe);
    auto secondWrite = writer.write("second", second, describe);
    EXPECT_EQ(await(firstWrite), (Outcome{Case::superseded, {}}));
    EXPECT_EQ(await(secondWrite), (Outcome{Case::written, {}}));
    EXPECT_EQ(contents(destination.path), "second");
    EXPECT_TRUE(log.contains("Kestrune export: " + destination.path + " superseded before writing, discarded"));
    EXPECT_FALSE(writer.owes(destination));
}

TEST_F(ExportWriterTest, ATicketTakenWhileTheFirstIsOnDiskWritesAfterIt)
{
    const ExportDestination destination(file("shot.png"));
    auto firstWrite = writer.write("first", writer.ticket(destination), describe);
    // The ticket is an argument, so it is taken after the first write was handed over; that order
    // is what lets both writes count, unlike two tickets taken up front.
    auto secondWrite = writer.write("second", writer.ticket(destination), describe);
    EXPECT_EQ(await(secondWrite).result, Case::written);
    EXPECT_EQ(await(firstWrite).result, Case::written);
    EXPECT_EQ(contents(destination.path), "second");
    const QString wrote = "Kestrune export: wrote " + destination.path;
    EXPECT_EQ(log.lines().count(wrote), 2);
}

TEST_F(ExportWriterTest, DifferentDestinationsWriteSideBySideAndFailuresUseTheCallersWords)
{
    const ExportDestination one(file("one.png"));
    const ExportDestination two(file("two.png"));
    const ExportDestination nowhere(file("missing/three.png"));
    auto writeOne = writer.write("1", writer.ticket(one), describe);
    auto writeTwo = writer.write("2", writer.ticket(two), describe);
    auto writeNowhere = writer.write("3", writer.ticket(nowhere), describe);
    EXPECT_EQ(await(writeOne).result, Case::written);
    EXPECT_EQ(await(writeTwo).result, Case::written);
    const Outcome failed = await(writeNowhere);
    EXPECT_EQ(failed.result, Case::failed);
    EXPECT_TRUE(failed.message.startsWith("Could not export: ")) << failed.message.toStdString();
    // The system's reason travels with the text: the folder is not there.
    EXPECT_TRUE(failed.message.endsWith(" (" + QString::number(ENOENT) + ")")) << failed.message.toStdString();
    EXPECT_EQ(contents(two.path), "2");
}

TEST_F(ExportWriterTest, FinishingWithoutBytesLeavesANewerTicketOwed)
{
    const ExportDestination destination(file("shot.png"));
    const auto older = writer.ticket(destination);
    const auto newer = writer.ticket(destination);
    writer.finish(older); // its encoding failed
    EXPECT_TRUE(writer.owes(destination));
    EXPECT_EQ(writer.openTicketCount(), 1);
    writer.finish(newer);
    EXPECT_FALSE(writer.owes(destination));
    EXPECT_EQ(ExportWriter::pendingExports(), 0);
}

TEST_F(ExportWriterTest, KeysNameTheFolderOnDiskAndFoldCaseOnlyWhereTheFileSystemDoes)
{
    ASSERT_TRUE(QDir(folder.path()).mkdir("real"));
    ASSERT_TRUE(QFile::link(folder.filePath("real"), folder.filePath("link")));
    EXPECT_EQ(ExportDestination(file("real/a.png")), ExportDestination(file("link/a.png")));
    EXPECT_TRUE(ExportDestination(file("real/a.png")).key.contains(':'));

    // When the volume gives no answer, the test expects folded names, so Shot.png and shot.png
    // must then share a key.
    const bool caseSensitive = ExportDestination::volumeSupportsCaseSensitiveNames(folder.path()).value_or(false);
    EXPECT_EQ(ExportDestination(file("real/Shot.png")) == ExportDestination(file("real/shot.png")), !caseSensitive);

    // A folder that cannot be reached: its cleaned path, and the name folded.
    const ExportDestination gone("/nonexistent-kestrune/x/../y/Shot.PNG");
    // The x/.. step drops out and Shot.PNG becomes shot.png, although nothing on disk could be
    // asked.
    EXPECT_EQ(gone.key, "/nonexistent-kestrune/y/shot.png");
}

TEST(SerialByKeyTest, WaitersTakeTheKeyInTheOrderTheyAsked)
{
    SerialByKey<QString> commits;
    QStringList order;
    commits.acquire("k", [&] { order << "holder"; });
    for (const QString name : {"a", "b", "c"}) {
        // The name is captured by value because the callback runs from a later release(), when the
        // loop variable is gone.
        commits.acquire("k", [&order, name] { order << name; });
    }
    commits.acquire("other", [&] { order << "other"; });
    EXPECT_EQ(order, QStringList({"holder", "other"}));
    for (int i = 0; i < 3; ++i) {
        // Releasing runs the next waiter before it returns and passes the key straight on, so the
        // key stays busy through three releases; only the fourth, with no one waiting, frees it.
        commits.release("k");
        EXPECT_TRUE(commits.isBusy("k"));
    }
    EXPECT_EQ(order, QStringList({"holder", "other", "a", "b", "c"}));
    commits.release("k");
    EXPECT_FALSE(commits.isBusy("k"));
}

TEST(ExportAdmissionTest, ClosingRefusesEveryLaterAdmission)
{
    EXPECT_EQ(ExportAdmission::count(), 0);
    // Retiring with nothing admitted must leave the count at zero, not take it to -1.
    ExportAdmission::retire();
    EXPECT_EQ(ExportAdmission::count(), 0);
    ASSERT_TRUE(ExportAdmission::admit());
    ASSERT_TRUE(ExportAdmission::admit());
    EXPECT_EQ(ExportWriter::pendingExports(), 2);
    // Closing reports the two exports still under way, which may retire afterwards; reaching zero
    // does not reopen admission, so a test needing admit() to succeed cannot follow in this
    // process.
    EXPECT_EQ(ExportAdmission::close(), 2);
    EXPECT_FALSE(ExportAdmission::admit());
    ExportAdmission::retire();
    ExportAdmission::retire();
    EXPECT_EQ(ExportWriter::pendingExports(), 0);
    EXPECT_FALSE(ExportAdmission::admit());
}
