/*
 * Checks moves on real files in temporary folders: a plain move, a move to a numbered spare name,
 * and a trip to the trash and back. Each test writes short distinct contents, moves the file, then
 * reads both ends, so a lost or overwritten file shows up as wrong text.
 */
#include "platform/files/FileMoves.h"

#include "tests/kit/media/MovieFixtures.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace KestrunePlatform;

namespace {

// Returns void because ASSERT_TRUE needs it; a failed open leaves this helper, not the calling
// test. The file is flushed and closed on return, before it is moved.
void writeFile(const QString& path, const QByteArray& contents)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(contents);
}

// A file that can't be opened reads as empty, just like an empty one, so the tests write non-empty
// contents.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

TEST(FileMoves, renameNeverReplacesAnExistingFile)
{
    QTemporaryDir folder;
    const QString from = folder.filePath("from");
    const QString to = folder.filePath("to");
    writeFile(from, "new");
    writeFile(to, "old");
    const auto refused = FileMoves::moveWithoutReplacing(from, to);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "File exists");
    EXPECT_EQ(readFile(from), "new");
    EXPECT_EQ(readFile(to), "old");

    // With the target gone the same move succeeds, so only the existing file stood in its way.
    ASSERT_TRUE(QFile::remove(to));
    ASSERT_TRUE(FileMoves::moveWithoutReplacing(from, to));
    EXPECT_FALSE(QFile::exists(from));
    EXPECT_EQ(readFile(to), "new");
}

TEST(FileMoves, movingAsideTakesTheFirstFreeNameAndReplacesNothing)
{
    QTemporaryDir folder;
    const QString base = folder.filePath("kept");
    writeFile(base, "first");
    QDir().mkpath(base + "-2"); // a folder in the way is passed over too
    writeFile(folder.filePath("file"), "third");
    const auto moved = FileMoves::moveAside(folder.filePath("file"), base);
    ASSERT_TRUE(moved) << moved.error().toStdString();
    // The file holds "kept" and the folder "kept-2", so the first free name is "kept-3".
    EXPECT_EQ(*moved, base + "-3");
    EXPECT_EQ(readFile(base), "first");
    EXPECT_TRUE(QFileInfo(base + "-2").isDir());
    EXPECT_EQ(readFile(base + "-3"), "third");

    const auto missing = FileMoves::moveAside(folder.filePath("gone"), base);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory");
}

TEST(FileMoves, trashesIntoTheDataFolderEvenBeforeItExistsAndPutsBack)
{
    KestruneKit::MovieFixtures::PrivateHome home;
    QTemporaryDir folder;
    const QString path = folder.filePath("movie.mov");
    writeFile(path, "movie");

    const auto trashed = FileMoves::moveToTrash(path);
    ASSERT_TRUE(trashed) << trashed.error().toStdString();
    EXPECT_EQ(*trashed, home.trash() + "/files/movie.mov");
    EXPECT_EQ(readFile(*trashed), "movie");
    EXPECT_TRUE(QFile::exists(home.trash() + "/info/movie.mov.trashinfo"));
    EXPECT_FALSE(QFile::exists(path));

    ASSERT_TRUE(FileMoves::putBackFromTrash(*trashed, path));
    EXPECT_EQ(readFile(path), "movie");
    // Putting back must also remove the info record, or the trash would list a file it no longer
    // holds.
    EXPECT_FALSE(QFile::exists(home.trash() + "/info/movie.mov.trashinfo"));
}

} // namespace
