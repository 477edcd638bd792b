// The private folders: made 0700 under the runtime folder, and refused when a level is a link,
// open to others or not a folder.
#include "kit/core/PrivateFolder.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sys/stat.h>

using namespace KestruneKit;

namespace {

// Points XDG_RUNTIME_DIR at a temporary folder for each test, so the user's real runtime folder is
// not touched. The variable belongs to the whole process, which is why TearDown puts the saved
// value back.
class PrivateFolderTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_base.isValid());
        m_saved = qgetenv("XDG_RUNTIME_DIR");
        qputenv("XDG_RUNTIME_DIR", m_base.path().toUtf8());
    }
    void TearDown() override { qputenv("XDG_RUNTIME_DIR", m_saved); }

    QString root() const { return m_base.path() + "/kestrune"; }

    QTemporaryDir m_base;
    QByteArray m_saved;
};

mode_t modeOf(const QString& path)
{
    struct stat info {};
    ::lstat(QFile::encodeName(path).constData(), &info);
    // lstat reports on a link itself, not its target. If it fails, the zeroed struct gives mode 0,
    // which cannot pass for 0700.
    return info.st_mode & 0777;
}

} // namespace

TEST_F(PrivateFolderTest, MakesEachLevelOnlyForThisUser)
{
    const auto folder = PrivateFolder::runtime("Sounds");
    ASSERT_TRUE(folder) << folder.error().toStdString();
    EXPECT_EQ(*folder, root() + "/Sounds");
    EXPECT_EQ(modeOf(root()), 0700u);
    EXPECT_EQ(modeOf(*folder), 0700u);
    EXPECT_TRUE(PrivateFolder::runtime("Sounds")) << "an existing private folder is taken as it is";
}

// The cases share one root and run in order, each undoing the last, so that only one thing is
// wrong at a time.
TEST_F(PrivateFolderTest, RefusesALinkAFileOrAFolderOpenToOthers)
{
    QTemporaryDir elsewhere;
    ASSERT_TRUE(QFile::link(elsewhere.path(), root()));
    EXPECT_FALSE(PrivateFolder::runtime("Sounds"));
    // This removes the link, not the folder it leads to.
    QFile::remove(root());

    QDir().mkdir(root());
    ::chmod(QFile::encodeName(root()).constData(), 0755);
    const auto open = PrivateFolder::runtime("Sounds");
    ASSERT_FALSE(open);
    EXPECT_TRUE(open.error().contains("open to other users"));

    ::chmod(QFile::encodeName(root()).constData(), 0700);
    // With the root private again, the plain file in the folder's place is the only ground for
    // refusal.
    QFile file(root() + "/Sounds");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    EXPECT_FALSE(PrivateFolder::runtime("Sounds"));
}
