// The start-up sweep of the temporaries a killed capture, probe or trim leaves beside its destination.
#include "app/delivery/LeftoverTemporaries.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

using namespace Kestrune;

namespace {

const QString uuid = QStringLiteral("0F8FAD5B-D9CB-469F-A165-70867728950E");

void make(const QDir& dir, const QString& name, qint64 ageSeconds)
{
    QFile file(dir.filePath(name));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << name.toStdString();
    file.write("pixels");
    file.close();
    const timespec when{QDateTime::currentSecsSinceEpoch() - ageSeconds, 0};
    const timespec times[2] = {when, when};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(file.fileName()).constData(), times, 0), 0);
}

} // namespace

TEST(LeftoverTemporariesTest, RemovesOnlyOurOwnOldTemporariesNeverFollowingLinks)
{
    QTemporaryDir folder;
    QTemporaryDir elsewhere;
    ASSERT_TRUE(folder.isValid() && elsewhere.isValid());
    const QDir dir(folder.path());
    const qint64 old = 2 * 3600;

    make(dir, QStringLiteral(".kestrune-%1.tmp").arg(uuid), old);
    make(dir, QStringLiteral(".kestrune-probe-%1").arg(uuid), old);
    make(dir, QStringLiteral(".kestrune-trim-%1.mov").arg(uuid), old);
    make(dir, QStringLiteral(".kestrune-%1.tmp").arg(uuid.toLower()), old);
    // Being written right now, perhaps by an instance on another display.
    make(dir, QStringLiteral(".kestrune-%1.tmp").arg(QStringLiteral("1F8FAD5B-D9CB-469F-A165-70867728950E")), 60);
    // Not exactly our patterns.
    const QStringList kept{QStringLiteral(".kestrune-notauuid.tmp"), QStringLiteral("kestrune-%1.tmp").arg(uuid),
                           QStringLiteral(".kestrune-%1.tmp.png").arg(uuid), QStringLiteral("Screenshot.png"),
                           QStringLiteral(".kestrune-probe-%1.tmp").arg(uuid)};
    for (const QString& name : kept) {
        make(dir, name, old);
    }
    // A link named as ours, to an old file of the same pattern elsewhere: neither is removed.
    const QDir other(elsewhere.path());
    const QString target = QStringLiteral(".kestrune-%1.tmp").arg(QStringLiteral("2F8FAD5B-D9CB-469F-A165-70867728950E"));
    make(other, target, old);
    const QString linkName = QStringLiteral(".kestrune-%1.tmp").arg(QStringLiteral("3F8FAD5B-D9CB-469F-A165-70867728950E"));
    ASSERT_TRUE(QFile::link(other.filePath(target), dir.filePath(linkName)));
    // A folder named as ours.
    ASSERT_TRUE(dir.mkdir(QStringLiteral(".kestrune-probe-%1").arg(QStringLiteral("4F8FAD5B-D9CB-469F-A165-70867728950E"))));

    // The same folder twice (the capture folder is the Desktop) counts once.
    EXPECT_EQ(LeftoverTemporaries::sweep({folder.path(), folder.path(), QString(), dir.filePath(QStringLiteral("gone"))}), 4);

    QStringList left = dir.entryList(QDir::Files | QDir::Dirs | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    QStringList expected = kept;
    expected << QStringLiteral(".kestrune-1F8FAD5B-D9CB-469F-A165-70867728950E.tmp") << linkName
             << QStringLiteral(".kestrune-probe-4F8FAD5B-D9CB-469F-A165-70867728950E");
    left.sort();
    expected.sort();
    EXPECT_EQ(left, expected);
    EXPECT_TRUE(QFile::exists(other.filePath(target)));
    EXPECT_EQ(LeftoverTemporaries::sweep({folder.path()}), 0);
}
