// The start-up sweep of the temporaries a killed capture, probe, trim or recording leaves beside
// its destination.
#include "app/delivery/LeftoverTemporaries.h"
#include "app/delivery/CaptureDelivery.h"
#include "kit/media/VideoFileWriter.h"
#include "platform/files/Descriptor.h"
#include "platform/log/SystemLog.h"
#include "tests/kit/media/MediaFixtures.h"
#include "tests/kit/media/MovieFixtures.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

#include <memory>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Kestrune;

namespace {

const QString uuid = QStringLiteral("0F8FAD5B-D9CB-469F-A165-70867728950E");

void make(const QDir& dir, const QString& name, qint64 ageSeconds, const QByteArray& bytes = "pixels")
{
    QFile file(dir.filePath(name));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << name.toStdString();
    file.write(bytes);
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
    EXPECT_EQ(LeftoverTemporaries::sweep({folder.path(), folder.path(), QString(), dir.filePath(QStringLiteral("gone"))}).removed, 4);

    QStringList left = dir.entryList(QDir::Files | QDir::Dirs | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    QStringList expected = kept;
    expected << QStringLiteral(".kestrune-1F8FAD5B-D9CB-469F-A165-70867728950E.tmp") << linkName
             << QStringLiteral(".kestrune-probe-4F8FAD5B-D9CB-469F-A165-70867728950E");
    left.sort();
    expected.sort();
    EXPECT_EQ(left, expected);
    EXPECT_TRUE(QFile::exists(other.filePath(target)));
    EXPECT_EQ(LeftoverTemporaries::sweep({folder.path()}).removed, 0);
}

// Told that no other instance has run since a moment, the sweep takes the temporaries made before
// it that hold nothing whatever their age; one with data, one made after it, and one that is not
// ours keep to the hour.
TEST(LeftoverTemporariesTest, TemporariesThatHoldNothingMadeBeforeTheMomentGoAtOnce)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    struct Case {
        const char* name;
        QByteArray bytes;
        qint64 secondsFromMoment; // when it was made, from the moment told
        bool removed;
    };
    const Case cases[] = {
        {".kestrune-0A1B2C3D-0000-4000-8000-00000000000A.tmp", "", -5, true},
        {".kestrune-probe-0A1B2C3D-0000-4000-8000-00000000000B", QByteArray(1, '\0'), -5, true},
        {".kestrune-probe-0A1B2C3D-0000-4000-8000-00000000000C", "", -5, true},
        {".kestrune-trim-0A1B2C3D-0000-4000-8000-00000000000D.mov", "", -5, true},
        {".kestrune-0A1B2C3D-0000-4000-8000-00000000000E.tmp", "pixels", -5, false},
        {".kestrune-probe-0A1B2C3D-0000-4000-8000-00000000000F", "pixels", -5, false},
        {".kestrune-0A1B2C3D-0000-4000-8000-000000000010.tmp", "", 5, false},
        {".kestrune-probe-0A1B2C3D-0000-4000-8000-000000000011", QByteArray(1, '\0'), 5, false},
        {"kestrune-0A1B2C3D-0000-4000-8000-000000000012.tmp", "", -5, false},
    };
    // A minute ago: every file is made well under the hour before the sweep.
    const qint64 moment = QDateTime::currentSecsSinceEpoch() - 60;
    for (const Case& c : cases) {
        make(QDir(folder.path()), QString::fromLatin1(c.name), 60 - c.secondsFromMoment, c.bytes);
    }
    // Not told: all of them are under an hour old and stay.
    EXPECT_EQ(LeftoverTemporaries::sweep({folder.path()}).removed, 0);
    const auto outcome = LeftoverTemporaries::sweep({folder.path()}, KestruneKit::CaptureName::defaultTemplate, 3600,
                                                    timespec{moment, 0});
    EXPECT_EQ(outcome.removed, int(std::ranges::count_if(cases, [](const Case& c) { return c.removed; })));
    for (const Case& c : cases) {
        EXPECT_EQ(QFile::exists(folder.filePath(QString::fromLatin1(c.name))), !c.removed) << c.name;
    }
}

namespace {

using KestruneKit::MovieFixtures::pictureHashes;

const QString recordingTemporary = QStringLiteral(".kestrune-recording-%1.mov").arg(uuid);
// 2026-03-04 05:06:07 here: the time a left-over movie is named for.
const QDateTime filmedAt(QDate(2026, 3, 4), QTime(5, 6, 7));

// A 160x120 movie of 60 pictures a second with a key picture every second, and a sound track.
QByteArray encodedMovie(const QString& seconds, const QStringList& layout)
{
    QTemporaryDir scratch;
    const QString path = scratch.filePath(QStringLiteral("movie.mov"));
    KestruneKit::MovieFixtures::runTool(
        QStringLiteral("ffmpeg"),
        QStringList{"-v", "error", "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=60", "-f", "lavfi", "-i",
                    "sine=frequency=440:sample_rate=48000", "-map", "0", "-map", "1", "-t", seconds, "-c:v", "libx264",
                    "-g", "60", "-pix_fmt", "yuv420p", "-c:a", "aac"}
            + layout + QStringList{path});
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A movie laid out as the recorder writes one: a fragment every second; three seconds.
const QByteArray& fragmentedMovie()
{
    static const QByteArray bytes =
        encodedMovie(QStringLiteral("3"), {QStringLiteral("-movflags"), QStringLiteral("+frag_keyframe+delay_moov+default_base_moof")});
    return bytes;
}

struct Box {
    QByteArray type;
    qint64 end = 0;
};

// The top-level boxes of a movie, in order, with where each ends.
QList<Box> boxesOf(const QByteArray& movie)
{
    QList<Box> boxes;
    for (qint64 at = 0; at + 8 <= movie.size();) {
        const qint64 length = qFromBigEndian<quint32>(movie.constData() + at);
        if (length < 8) {
            break;
        }
        at += length;
        boxes.append({movie.mid(at - length + 4, 4), at});
    }
    return boxes;
}

void writeFile(const QString& path, const QByteArray& bytes, const QDateTime& modified)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    ASSERT_EQ(file.write(bytes), bytes.size());
    file.close();
    const timespec when{modified.toSecsSinceEpoch(), 0};
    const timespec times[2] = {when, when};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
}

QByteArray contents(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QStringList entries(const QString& folder)
{
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// ffmpeg's complaints while decoding every picture and sound of a movie; empty when it is clean.
QString decodeErrors(const QString& path)
{
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"), {"-v", "error", "-i", path, "-f", "null", "-"});
    if (!ffmpeg.waitForFinished(60000)) {
        return QStringLiteral("ffmpeg did not finish");
    }
    return QString::fromLocal8Bit(ffmpeg.readAllStandardError()) + (ffmpeg.exitCode() == 0 ? QString() : QStringLiteral("failed"));
}

} // namespace

TEST(LeftoverTemporariesTest, AKilledRecordingIsPublishedFromItsWholeFragmentsOrElseRemoved)
{
    const QByteArray& movie = fragmentedMovie();
    const QList<Box> boxes = boxesOf(movie);
    QList<QByteArray> layout;
    for (const Box& box : boxes) {
        layout << box.type;
    }
    ASSERT_EQ(layout, (QList<QByteArray>{"ftyp", "moov", "moof", "mdat", "moof", "mdat", "moof", "mdat", "mfra"}));
    auto startOf = [&](int box) { return box == 0 ? 0 : boxes.at(box - 1).end; };

    struct Cut {
        const char* where;
        int box; // cut this far into the box
        qint64 into;
        int pictures; // in the published movie; none: removed
        int wholeBoxes; // the published movie is the original up to the end of this many boxes
    };
    const Cut cuts[] = {
        {"inside the movie box", 1, 100, 0, 0},
        {"before the first fragment", 2, 0, 0, 0},
        {"inside the first fragment's table", 2, 100, 0, 0},
        {"inside the first fragment's data", 3, 1000, 0, 0},
        {"after the first fragment", 4, 0, 60, 4},
        {"inside the second fragment's table", 4, 100, 60, 4},
        {"inside the second fragment's data header", 5, 4, 60, 4},
        {"inside the last fragment's data", 7, 1000, 120, 6},
        {"after the finish", 9, 0, 180, 9},
    };
    for (const Cut& cut : cuts) {
        SCOPED_TRACE(cut.where);
        QTemporaryDir folder;
        ASSERT_TRUE(folder.isValid());
        writeFile(folder.filePath(recordingTemporary), movie.left(startOf(cut.box) + cut.into), filmedAt);

        const auto outcome =
            LeftoverTemporaries::sweep({folder.path()}, QStringLiteral("Kestrune {kind} {date} {time} {width}x{height}"));

        if (cut.pictures == 0) {
            EXPECT_EQ(outcome.removed, 1);
            EXPECT_TRUE(outcome.recovered.isEmpty());
            EXPECT_TRUE(entries(folder.path()).isEmpty()) << entries(folder.path()).join(", ").toStdString();
            // The same file just left by a kill in the first second: nobody marks it, so it goes
            // at once; one its writer marks stays, however new.
            writeFile(folder.filePath(recordingTemporary), movie.left(startOf(cut.box) + cut.into),
                      QDateTime::currentDateTime());
            {
                const KestrunePlatform::Descriptor writer(
                    ::open(QFile::encodeName(folder.filePath(recordingTemporary)).constData(), O_RDONLY | O_CLOEXEC));
                ASSERT_EQ(::flock(writer.get(), LOCK_SH | LOCK_NB), 0);
                EXPECT_EQ(LeftoverTemporaries::sweep({folder.path()}).removed, 0);
                EXPECT_EQ(entries(folder.path()), QStringList{recordingTemporary});
            }
            EXPECT_EQ(LeftoverTemporaries::sweep({folder.path()}).removed, 1);
            EXPECT_TRUE(entries(folder.path()).isEmpty()) << entries(folder.path()).join(", ").toStdString();
            continue;
        }
        const QString published = QStringLiteral("Kestrune Recording 2026-03-04 05.06.07 160x120 recovered.mov");
        EXPECT_EQ(outcome.removed, 0);
        EXPECT_EQ(outcome.recovered, QStringList{folder.filePath(published)});
        ASSERT_EQ(entries(folder.path()), QStringList{published});
        EXPECT_TRUE(contents(folder.filePath(published)) == movie.left(boxes.at(cut.wholeBoxes - 1).end));
        EXPECT_EQ(decodeErrors(folder.filePath(published)), QString());
        EXPECT_EQ(pictureHashes(folder.filePath(published)).size(), cut.pictures);
    }
}

TEST(LeftoverTemporariesTest, ARecoveredRecordingNeverReplacesAFile)
{
    const QString name = QStringLiteral("Kestrune Recording 2026-03-04 05.06.07 recovered");
    struct Case {
        QStringList taken;
        QString published;
    };
    const Case cases[] = {
        {{}, name + ".mov"},
        {{name + ".mov"}, name + " 2.mov"},
        {{name + ".mov", name + " 2.mov"}, name + " 3.mov"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.published.toStdString());
        QTemporaryDir folder;
        ASSERT_TRUE(folder.isValid());
        writeFile(folder.filePath(recordingTemporary), fragmentedMovie(), filmedAt);
        for (const QString& taken : c.taken) {
            writeFile(folder.filePath(taken), "the user's own " + taken.toUtf8(), filmedAt);
        }

        const auto outcome = LeftoverTemporaries::sweep({folder.path()});

        EXPECT_EQ(outcome.recovered, QStringList{folder.filePath(c.published)});
        QStringList expected = c.taken;
        expected << c.published;
        expected.sort();
        EXPECT_EQ(entries(folder.path()), expected);
        for (const QString& taken : c.taken) {
            EXPECT_EQ(contents(folder.filePath(taken)), "the user's own " + taken.toUtf8());
        }
        EXPECT_TRUE(contents(folder.filePath(c.published)) == fragmentedMovie());
    }
}

TEST(LeftoverTemporariesTest, AMovieIsLeftAloneWhileItsWriterExistsAndRecoveredOnceItIsGone)
{
    using KestruneKit::MediaFixtures::picture;
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString path = folder.filePath(recordingTemporary);
    auto made = KestruneKit::VideoFileWriter::create(path, 64, 48, 60, KestruneKit::RecordingColorSpace::sRGB, {});
    ASSERT_TRUE(made.has_value());
    std::unique_ptr<KestruneKit::VideoFileWriter> writer = std::move(*made);
    ASSERT_TRUE(writer->appendVideo(picture(64, 48, 0), KestrunePlatform::MediaTime::make(0, 60)));
    ASSERT_TRUE(QFile::exists(path));

    // Just begun, so no whole fragment yet: still not removed.
    auto outcome = LeftoverTemporaries::sweep({folder.path()});
    EXPECT_EQ(outcome.removed, 0);
    EXPECT_TRUE(outcome.recovered.isEmpty());
    EXPECT_EQ(entries(folder.path()), QStringList{recordingTemporary});

    for (int frame = 1; frame < 150; ++frame) {
        writer->appendVideo(picture(64, 48, frame), KestrunePlatform::MediaTime::make(frame, 60));
    }
    ASSERT_TRUE(writer->finish().has_value());
    // Finished but not yet published: its recording still owns it.
    outcome = LeftoverTemporaries::sweep({folder.path()});
    EXPECT_EQ(outcome.removed, 0);
    EXPECT_TRUE(outcome.recovered.isEmpty());
    ASSERT_EQ(entries(folder.path()), QStringList{recordingTemporary});

    const QByteArray finished = contents(path);
    const QString modified = QFileInfo(path).lastModified().toString(QStringLiteral("yyyy-MM-dd HH.mm.ss"));
    writer.reset();
    outcome = LeftoverTemporaries::sweep({folder.path()});
    const QString published = QStringLiteral("Kestrune Recording %1 recovered.mov").arg(modified);
    EXPECT_EQ(outcome.recovered, QStringList{folder.filePath(published)});
    EXPECT_EQ(entries(folder.path()), QStringList{published});
    EXPECT_TRUE(contents(folder.filePath(published)) == finished);
}

TEST(LeftoverTemporariesTest, ARecordingsMovieThatAnotherProcessHoldsOrALinkIsLeftAlone)
{
    QTemporaryDir folder;
    QTemporaryDir elsewhere;
    ASSERT_TRUE(folder.isValid() && elsewhere.isValid());
    const QString held = folder.filePath(recordingTemporary);
    writeFile(held, fragmentedMovie(), filmedAt);
    // Held the way the movie writer of a running recording holds it: any open file of its own
    // with a lock on it, as in another process.
    const KestrunePlatform::Descriptor holder(::open(QFile::encodeName(held).constData(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(holder);
    ASSERT_EQ(::flock(holder.get(), LOCK_SH | LOCK_NB), 0);
    // A link named as a recording's movie, to a movie elsewhere that no one holds.
    writeFile(elsewhere.filePath(QStringLiteral("movie.mov")), fragmentedMovie(), filmedAt);
    const QString linkName = QStringLiteral(".kestrune-recording-%1.mov").arg(QStringLiteral("5F8FAD5B-D9CB-469F-A165-70867728950E"));
    ASSERT_TRUE(QFile::link(elsewhere.filePath(QStringLiteral("movie.mov")), folder.filePath(linkName)));

    const auto outcome = LeftoverTemporaries::sweep({folder.path()});

    EXPECT_EQ(outcome.removed, 0);
    EXPECT_TRUE(outcome.recovered.isEmpty());
    QStringList expected{recordingTemporary, linkName};
    expected.sort();
    EXPECT_EQ(entries(folder.path()), expected);
    EXPECT_TRUE(contents(held) == fragmentedMovie());
    EXPECT_EQ(entries(elsewhere.path()), QStringList{QStringLiteral("movie.mov")});
}

namespace {

const QString mixTemporary = QStringLiteral(".kestrune-mix-%1.mov").arg(uuid);
const QString gifTemporary = QStringLiteral(".kestrune-recording-%1.gif").arg(uuid);

// A whole movie as the sound mix writes one: not fragmented, its movie box after its data.
const QByteArray& wholeMovie()
{
    static const QByteArray bytes = encodedMovie(QStringLiteral("2"), {});
    return bytes;
}

} // namespace

// What a kill at each step after filming leaves, and what the next start makes of it: one
// visible movie, and no hidden file.
TEST(LeftoverTemporariesTest, AKillAtAnyStepLeavesOneVisibleMovieAndNoHiddenFile)
{
    ASSERT_FALSE(wholeMovie().isEmpty());
    ASSERT_EQ(boxesOf(wholeMovie()).last().type, QByteArray("moov"));
    const QString visible = QStringLiteral("Kestrune Recording 2026-03-04 05.06.07.mov");
    const QString recovered = QStringLiteral("Kestrune Recording 2026-03-04 05.06.07 160x120 recovered.mov");
    struct File {
        QString name;
        QByteArray bytes;
        QString linkedAs; // also filed under this name, as publishing does before it removes the hidden one
    };
    struct Case {
        const char* step;
        QList<File> files;
        QString published;     // the one visible movie afterwards
        QByteArray publishedBytes;
    };
    const QByteArray partialMix = wholeMovie().left(wholeMovie().size() / 2);
    const Case cases[] = {
        {"mixing the sound", {{recordingTemporary, fragmentedMovie(), {}}, {mixTemporary, partialMix, {}}}, recovered,
         fragmentedMovie()},
        {"mixed, not yet filed", {{recordingTemporary, fragmentedMovie(), {}}, {mixTemporary, wholeMovie(), {}}},
         recovered, fragmentedMovie()},
        {"converting to a GIF", {{recordingTemporary, fragmentedMovie(), {}}, {gifTemporary, "GIF89a\x10\x00", {}}},
         recovered, fragmentedMovie()},
        {"mixed, the recording removed, not yet filed", {{mixTemporary, wholeMovie(), {}}}, recovered, wholeMovie()},
        {"publishing the movie, linked", {{recordingTemporary, fragmentedMovie(), visible}}, visible, fragmentedMovie()},
        {"publishing the mixed movie, linked",
         {{recordingTemporary, fragmentedMovie(), {}}, {mixTemporary, wholeMovie(), visible}}, visible, wholeMovie()},
        {"publishing the mixed movie, linked, the recording removed", {{mixTemporary, wholeMovie(), visible}}, visible,
         wholeMovie()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        QTemporaryDir folder;
        ASSERT_TRUE(folder.isValid());
        for (const File& file : c.files) {
            writeFile(folder.filePath(file.name), file.bytes, filmedAt);
            if (!file.linkedAs.isEmpty()) {
                ASSERT_EQ(::link(QFile::encodeName(folder.filePath(file.name)).constData(),
                                 QFile::encodeName(folder.filePath(file.linkedAs)).constData()),
                          0);
            }
        }

        const auto outcome =
            LeftoverTemporaries::sweep({folder.path()}, QStringLiteral("Kestrune {kind} {date} {time} {width}x{height}"));

        ASSERT_EQ(entries(folder.path()), QStringList{c.published});
        EXPECT_TRUE(contents(folder.filePath(c.published)) == c.publishedBytes);
        EXPECT_EQ(decodeErrors(folder.filePath(c.published)), QString());
        EXPECT_EQ(outcome.recovered, c.published == recovered ? QStringList{folder.filePath(recovered)} : QStringList{});
    }
}

// A kill while a movie refused by the chosen folder is on its way to the Desktop, or just after
// it arrived there: the next start makes one visible movie of the recording, never two.
TEST(LeftoverTemporariesTest, ARecordingLeftInTwoFoldersComesBackAsOneMovie)
{
    const QByteArray& movie = fragmentedMovie();
    const QList<Box> boxes = boxesOf(movie);
    const QString recovered = QStringLiteral("Kestrune Recording 2026-03-04 05.06.07 160x120 recovered.mov");
    struct Case {
        const char* step;
        QByteArray inFolder;
        QByteArray onDesktop;
        bool recoveredOnDesktop;
    };
    const Case cases[] = {
        {"copied whole, the original not yet removed", movie, movie, false},
        {"the Desktop's copy holding less", movie, movie.left(boxes.at(4).end + 100), false},
        {"the original holding less", movie.left(boxes.at(4).end + 100), movie, true},
        {"an empty copy", movie, QByteArray(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        QTemporaryDir folder;
        QTemporaryDir desktop;
        ASSERT_TRUE(folder.isValid() && desktop.isValid());
        writeFile(folder.filePath(recordingTemporary), c.inFolder, filmedAt);
        writeFile(desktop.filePath(recordingTemporary), c.onDesktop, filmedAt);

        const auto outcome = LeftoverTemporaries::sweep({folder.path(), desktop.path()},
                                                        QStringLiteral("Kestrune {kind} {date} {time} {width}x{height}"));

        const QString kept = (c.recoveredOnDesktop ? desktop : folder).filePath(recovered);
        EXPECT_EQ(outcome.recovered, QStringList{kept});
        EXPECT_EQ(entries(c.recoveredOnDesktop ? desktop.path() : folder.path()), QStringList{recovered});
        EXPECT_TRUE(entries(c.recoveredOnDesktop ? folder.path() : desktop.path()).isEmpty());
        EXPECT_TRUE(contents(kept) == movie);
    }
}

// A movie filed from a copy while its original stayed in a read-only folder: once that folder
// can be written again, the next start removes the original instead of recovering it beside the
// filed movie, and then the mark; while the original cannot be removed, the mark stays.
TEST(LeftoverTemporariesTest, AnOriginalLeftBehindByAFiledCopyGoesAndNeverComesBackAsASecondMovie)
{
    QTemporaryDir readOnly;
    QTemporaryDir videos;
    ASSERT_TRUE(readOnly.isValid() && videos.isValid());
    const QString original = readOnly.filePath(recordingTemporary);
    writeFile(original, fragmentedMovie(), filmedAt);
    const QString mark = LeftoverTemporaries::filedMark(videos.filePath(recordingTemporary));
    EXPECT_EQ(mark, videos.filePath(QStringLiteral(".kestrune-filed-") + uuid));
    writeFile(mark, QByteArray(), filmedAt);
    writeFile(videos.filePath(QStringLiteral("Kestrune Recording.mov")), fragmentedMovie(), filmedAt);
    EXPECT_TRUE(LeftoverTemporaries::filedMark(videos.filePath(QStringLiteral("Kestrune Recording.mov"))).isEmpty());

    // The original's folder still refuses: nothing recovered, the mark kept for the next start.
    ASSERT_EQ(::chmod(QFile::encodeName(readOnly.path()).constData(), 0500), 0);
    const bool refuses = ::access(QFile::encodeName(readOnly.path()).constData(), W_OK) != 0;
    auto outcome = LeftoverTemporaries::sweep({readOnly.path(), videos.path()});
    EXPECT_TRUE(outcome.recovered.isEmpty());
    if (refuses) {
        EXPECT_TRUE(QFile::exists(original));
        EXPECT_TRUE(QFile::exists(mark));
    }
    ASSERT_EQ(::chmod(QFile::encodeName(readOnly.path()).constData(), 0700), 0);

    outcome = LeftoverTemporaries::sweep({readOnly.path(), videos.path()});
    EXPECT_TRUE(outcome.recovered.isEmpty());
    EXPECT_TRUE(entries(readOnly.path()).isEmpty()) << entries(readOnly.path()).join(", ").toStdString();
    EXPECT_EQ(entries(videos.path()), QStringList{QStringLiteral("Kestrune Recording.mov")});
}

TEST(LeftoverTemporariesTest, TheFilesOfARecordingThatAProcessHoldsAreLeftAloneInEveryFolderUntilItLetsGo)
{
    QTemporaryDir folder;
    QTemporaryDir desktop;
    ASSERT_TRUE(folder.isValid() && desktop.isValid());
    // The recording films into the chosen folder; its mixed movie, refused there, was being moved
    // to the Desktop.
    writeFile(folder.filePath(recordingTemporary), fragmentedMovie(), filmedAt);
    writeFile(folder.filePath(mixTemporary), wholeMovie(), filmedAt);
    writeFile(desktop.filePath(mixTemporary), wholeMovie(), filmedAt);
    writeFile(folder.filePath(gifTemporary), "GIF89a", filmedAt);
    auto holder = std::make_unique<KestrunePlatform::Descriptor>(
        ::open(QFile::encodeName(folder.filePath(recordingTemporary)).constData(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(holder->get(), LOCK_SH | LOCK_NB), 0);
    // A whole mixed movie of another recording, the only copy, being filed: held itself.
    const QString filing = QStringLiteral(".kestrune-mix-%1.mov").arg(QStringLiteral("6F8FAD5B-D9CB-469F-A165-70867728950E"));
    writeFile(desktop.filePath(filing), wholeMovie(), filmedAt);
    const KestrunePlatform::Descriptor filingHolder(
        ::open(QFile::encodeName(desktop.filePath(filing)).constData(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(filingHolder.get(), LOCK_SH | LOCK_NB), 0);

    const auto outcome = LeftoverTemporaries::sweep({folder.path(), desktop.path()});

    EXPECT_EQ(outcome.removed, 0);
    EXPECT_TRUE(outcome.recovered.isEmpty());
    QStringList inFolder{recordingTemporary, mixTemporary, gifTemporary};
    inFolder.sort();
    EXPECT_EQ(entries(folder.path()), inFolder);
    QStringList onDesktop{mixTemporary, filing};
    onDesktop.sort();
    EXPECT_EQ(entries(desktop.path()), onDesktop);

    // Its process gone, the recording comes back and everything made from it goes, in both folders.
    holder.reset();
    const auto later = LeftoverTemporaries::sweep({folder.path(), desktop.path()});
    EXPECT_EQ(later.removed, 3);
    ASSERT_EQ(later.recovered.size(), 1);
    EXPECT_EQ(entries(folder.path()), QStringList{QFileInfo(later.recovered.at(0)).fileName()});
    EXPECT_EQ(entries(desktop.path()), QStringList{filing});
}

TEST(LeftoverTemporariesTest, ARecoveryThatCannotPublishIsLoggedByNameAndKeepsTheMovie)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString movie = folder.filePath(recordingTemporary);
    writeFile(movie, fragmentedMovie().left(fragmentedMovie().size() - 100), filmedAt);
    auto calls = CaptureDelivery::FileCalls::system();
    calls.link = [](const char*, const char*) {
        errno = EIO;
        return -1;
    };
    CaptureDelivery::setFileCalls(calls);
    KestrunePlatform::SystemLog::Capture log;

    const auto outcome = LeftoverTemporaries::sweep({folder.path()});
    CaptureDelivery::setFileCalls(std::nullopt);

    EXPECT_TRUE(outcome.recovered.isEmpty());
    EXPECT_EQ(outcome.removed, 0);
    EXPECT_EQ(entries(folder.path()), QStringList{recordingTemporary});
    EXPECT_TRUE(log.contains(QStringLiteral("Kestrune recording: could not recover %1: it could not be published "
                                            "(Input/output error); it stays")
                                 .arg(movie)))
        << log.lines().join('\n').toStdString();
    // Kept whole up to its last whole second, so a later start publishes it.
    EXPECT_FALSE(contents(movie).isEmpty());
    EXPECT_EQ(LeftoverTemporaries::sweep({folder.path()}).recovered.size(), 1);
}
