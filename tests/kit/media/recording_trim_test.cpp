/*
 * Checks trimming at three levels: the arithmetic that turns a requested range into whole frames,
 * real trims of generated movies, and trims in which one file step is made to fail or is
 * cancelled. A trim exports the kept range to a temporary file, moves the original to the Trash
 * and then gives the new file the original's name. The tests follow that order and check what is
 * left on disk after each outcome: picture hashes for the kept frames, file hashes for an
 * untouched original, and the contents of the Trash and the folder.
 */
#include "kit/media/RecordingTrim.h"

#include "MovieFixtures.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

using KestruneKit::RecordingTrim;
using KestrunePlatform::MovieAsset;
using KestrunePlatform::MediaTime;
using KestrunePlatform::PassthroughExport::Result;
using KestrunePlatform::PassthroughExport::Status;
using namespace KestruneKit::MovieFixtures;

namespace {

using Failure = RecordingTrim::Failure;
using Range = RecordingTrim::TimeRange;

// Rounds to the nearest microsecond, so a double that is slightly off, such as 1.01, still becomes
// exactly 1,010,000 / 1,000,000.
MediaTime seconds(double value)
{
    return MediaTime::make(qint64(std::llround(value * 1000000)), 1000000);
}

Range range(double start, double end)
{
    return {seconds(start), seconds(end - start)};
}

const MediaTime sixtieth = MediaTime::make(1, 60);

// ---------------------------------------------------------------------------------------------
// The kept range

struct KeptCase {
    // Becomes the suffix of the test's name, so it must be unique and made of letters, digits or
    // underscores.
    const char* name;
    double start;
    double end;
    // Without a frame duration the boundaries are clamped but not snapped.
    std::optional<MediaTime> frame;
    double duration;
    // No value means that nothing of the movie is kept.
    std::optional<std::pair<MediaTime, MediaTime>> expected; // start, end
};

class KeptRangeTest : public testing::TestWithParam<KeptCase> {};

TEST_P(KeptRangeTest, clampsAndSnapsOutwardToWholeFrames)
{
    const KeptCase& c = GetParam();
    const auto kept = RecordingTrim::keptRange(range(c.start, c.end), c.frame, seconds(c.duration));
    // Must stop the test on a mismatch, since the expected pair is read below whenever a range
    // came back.
    ASSERT_EQ(kept.has_value(), c.expected.has_value());
    if (kept) {
        EXPECT_EQ(kept->start, c.expected->first) << kept->start.seconds();
        EXPECT_EQ(kept->end(), c.expected->second) << kept->end().seconds();
    }
}

// At 60 fps, 1.01 s is frame 60.6 and goes down to 60, while 2.01 s is 120.6 and goes up to 121. A
// boundary within a small tolerance of a frame stays on it: 0.99999 s is 59.9994 and gives 60, not
// 59. Snapping may not pass the end of the movie: 2.995 s would go up to frame 180, or 3 s, but a
// movie of 2.99 s ends the range at 2.99.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeptRangeTest,
    testing::Values(
        KeptCase{"toleranceKeepsBoundaries", 0.99999, 2.00001, sixtieth, 3, {{MediaTime::make(60, 60), MediaTime::make(120, 60)}}},
        KeptCase{"snapsOutward", 1.01, 2.01, sixtieth, 3, {{MediaTime::make(60, 60), MediaTime::make(121, 60)}}},
        KeptCase{"clampsBeforeZero", -1, 1, sixtieth, 3, {{MediaTime::make(0, 1), MediaTime::make(60, 60)}}},
        KeptCase{"clampsPastTheEnd", 2, 9, sixtieth, 3, {{MediaTime::make(120, 60), seconds(3)}}},
        KeptCase{"endSnapsNoFurtherThanTheMovie", 1, 2.995, sixtieth, 2.99, {{MediaTime::make(60, 60), seconds(2.99)}}},
        KeptCase{"withoutFramesNoSnapping", 1.01, 2.01, std::nullopt, 3, {{seconds(1.01), seconds(2.01)}}},
        KeptCase{"entirelyPastTheEnd", 4, 5, sixtieth, 3, std::nullopt},
        KeptCase{"zeroLength", 1, 1, sixtieth, 3, std::nullopt},
        KeptCase{"emptyMovie", 0, 1, sixtieth, 0, std::nullopt}),
    [](const testing::TestParamInfo<KeptCase>& param) { return param.param.name; });

// The start, the length and the movie's duration are made invalid in turn; any one of them is
// enough to keep nothing.
TEST(KeptRange, timesThatAreNotNumericKeepNothing)
{
    EXPECT_FALSE(RecordingTrim::keptRange({MediaTime::invalid(), seconds(1)}, sixtieth, seconds(3)));
    EXPECT_FALSE(RecordingTrim::keptRange({seconds(0), MediaTime::invalid()}, sixtieth, seconds(3)));
    EXPECT_FALSE(RecordingTrim::keptRange(range(0, 1), sixtieth, MediaTime::invalid()));
}

TEST(KeptRange, snappedTimesKeepTheFrameTimescale)
{
    // 256 / 15360 is one sixtieth of a second. Value and timescale are checked apart to show that
    // the result counts in the track's own units: frame 60 starts at 60 * 256 = 15360, which is 1
    // s.
    const MediaTime frame = MediaTime::make(256, 15360);
    const auto kept = RecordingTrim::keptRange(range(1.01, 2.01), frame, seconds(3));
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->start.timescale, 15360);
    EXPECT_EQ(kept->start.value, 60 * 256);
    EXPECT_EQ(kept->end().value, 121 * 256);
}

TEST(FrameDuration, prefersTheShortestSampleThenTheNominalRate)
{
    MovieAsset::VideoTrack track;
    EXPECT_FALSE(RecordingTrim::frameDuration(track));
    track.nominalFrameRate = 30;
    // The nominal rate is turned into a duration on a 600,000 timescale: 600,000 / 30 = 20,000.
    EXPECT_EQ(RecordingTrim::frameDuration(track), MediaTime::make(20000, 600000));
    track.minFrameDuration = MediaTime::make(256, 15360);
    EXPECT_EQ(RecordingTrim::frameDuration(track), MediaTime::make(256, 15360));
    // A shortest sample of zero length cannot be a frame duration, so it counts as absent and the
    // nominal rate is used again.
    track.minFrameDuration = MediaTime::make(0, 15360);
    EXPECT_EQ(RecordingTrim::frameDuration(track), MediaTime::make(20000, 600000));
}

TEST(TrimFailure, descriptionsAreLowerCaseSentencesAroundTheDetail)
{
    EXPECT_EQ(Failure::notAMovie("the file has no picture").description(),
              "the movie could not be read (the file has no picture), and it is unchanged");
    EXPECT_EQ(Failure::exportFailed("disk full").description(),
              "the trimmed movie could not be written (disk full), and the recording is unchanged");
    EXPECT_EQ(Failure::couldNotTrashOriginal("no Trash").description(),
              "the original could not be moved to the Trash (no Trash), so nothing was replaced and the "
              "original is untouched");
    // This kind passes its text through whole, unlike the ones above that wrap a detail, so the
    // caller must supply the complete sentence.
    EXPECT_EQ(Failure::couldNotReplace("whole text").description(), "whole text");
    EXPECT_EQ(Failure::emptyRange().description(), "the range keeps nothing of the movie");
}

// ---------------------------------------------------------------------------------------------
// Trimming real movies

class RecordingTrimTest : public testing::Test {
protected:
    // The prepared movies: 3 s at 60 fps with a key frame every 45 frames and a stereo tone.
    static QString source(const QString& name)
    {
        MovieRecipe recipe;
        if (name == "reordered.mov") {
            // B-frames are stored in a different order from the one they are shown in, so a cut
            // that went by storage order would keep the wrong pictures.
            recipe.bFrames = 3;
        } else if (name == "sound-only.mov") {
            recipe.picture = false;
        }
        return cachedMovie("trim-" + name, recipe);
    }

    // A copy of a prepared movie in this test's folder.
    QString movie(const QString& name = "plain.mov")
    {
        // The copy has the same name whatever the source, and QFile::copy does not overwrite. A
        // test that calls this twice must first remove the earlier file; the injected tests also
        // rely on the name to find the movie in the Trash.
        const QString path = m_folder.filePath("Recording.mov");
        EXPECT_TRUE(QFile::copy(source(name), path));
        return path;
    }

    QStringList trashedFiles() const { return QDir(m_home.trash() + "/files").entryList(QDir::Files); }

    PrivateHome m_home;
    QTemporaryDir m_folder;
};

TEST_F(RecordingTrimTest, keepsExactlyTheSnappedFramesAndTrashesTheOriginal)
{
    for (const QString name : {"plain.mov", "reordered.mov"}) {
        SCOPED_TRACE(name.toStdString());
        // The cut starts at frame 60, between the key frames 45 and 90, so the test covers a start
        // that cannot be decoded on its own.
        const QString path = movie(name);
        const auto trimmed = RecordingTrim::trim(path, range(1.01, 2.01));
        ASSERT_TRUE(trimmed) << trimmed.error().description().toStdString();
        EXPECT_EQ(*trimmed, path);

        // Frames 60 to 120 of the source, the snapped range 1.0 s to 2.0167 s, and nothing else.
        const QStringList expected = pictureHashes(source(name)).mid(60, 61);
        EXPECT_EQ(pictureHashes(path), expected);
        // 61 frames last 61 / 60 = 1.01667 s. The picture must match within 0.1 ms, the sound and
        // the container within 1 ms.
        const QJsonObject probed = probe(path);
        EXPECT_NEAR(streamsOfType(probed, "video").at(0).toObject()["duration"].toString().toDouble(), 61.0 / 60, 1e-4);
        EXPECT_NEAR(streamsOfType(probed, "audio").at(0).toObject()["duration"].toString().toDouble(), 61.0 / 60, 1e-3);
        EXPECT_NEAR(probed["format"]["duration"].toString().toDouble(), 61.0 / 60, 1e-3);

        // The original went to the Trash whole, with its record.
        ASSERT_EQ(trashedFiles().size(), 1);
        const QString trashed = m_home.trash() + "/files/" + trashedFiles().first();
        EXPECT_EQ(fileHash(trashed), fileHash(source(name)));
        EXPECT_TRUE(QFile::exists(m_home.trash() + "/info/" + trashedFiles().first() + ".trashinfo"));
        EXPECT_TRUE(hiddenLeftovers(m_folder.path()).isEmpty());

        // The next pass expects exactly one file in the Trash and needs the movie's name to be
        // free for its copy.
        QDir(m_home.trash()).removeRecursively();
        QFile::remove(path);
    }
}

TEST_F(RecordingTrimTest, keepingTheWholeMovieChangesNothing)
{
    const QString path = movie();
    // The range is clamped to 0 to 3 s, the whole movie. That counts as success with the same
    // path, and the file stays byte for byte as it was instead of being rewritten.
    const auto trimmed = RecordingTrim::trim(path, range(-0.5, 10));
    ASSERT_TRUE(trimmed);
    EXPECT_EQ(*trimmed, path);
    EXPECT_EQ(fileHash(path), fileHash(source("plain.mov")));
    EXPECT_TRUE(trashedFiles().isEmpty());
    EXPECT_TRUE(hiddenLeftovers(m_folder.path()).isEmpty());
}

TEST_F(RecordingTrimTest, refusesWhatIsNotAMovieAndRangesThatKeepNothing)
{
    const QString soundOnly = movie("sound-only.mov");
    EXPECT_EQ(RecordingTrim::trim(soundOnly, range(0, 1)).error(), Failure::notAMovie("the file has no picture"));

    const QString junk = m_folder.filePath("junk.mov");
    QFile file(junk);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(4096, 'x'));
    file.close();
    // Only the kind is compared here; the detail for an unreadable file is left open.
    EXPECT_EQ(RecordingTrim::trim(junk, range(0, 1)).error().kind(), Failure::Kind::notAMovie);

    // Frees the name Recording.mov, which the next copy needs.
    QFile::remove(soundOnly);
    const QString path = movie();
    // The first range begins after the 3 s movie ends and the second has no length; both are
    // refused before the file is changed.
    EXPECT_EQ(RecordingTrim::trim(path, range(4, 5)).error(), Failure::emptyRange());
    EXPECT_EQ(RecordingTrim::trim(path, range(1, 1)).error(), Failure::emptyRange());
    EXPECT_EQ(fileHash(path), fileHash(source("plain.mov")));
    EXPECT_TRUE(trashedFiles().isEmpty());
}

// ---------------------------------------------------------------------------------------------
// Failures and cancellation, injected into the steps that touch files

struct InjectedCase {
    const char* name;
    // Which step fails, and how.
    bool exportFails = false;
    bool trashFails = false;
    bool publishFails = false;
    // Has an effect only together with publishFails, because the original is put back only after
    // the new file could not take its name.
    bool restoreFails = false;
    bool cancelDuringExport = false;
    // The export itself succeeds here, so the cancellation has to be noticed between the export
    // and the steps that follow.
    bool cancelAfterExport = false;
};

// The fixture already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class RecordingTrimInjectedTest : public RecordingTrimTest, public testing::WithParamInterface<InjectedCase> {};

TEST_P(RecordingTrimInjectedTest, leavesTheOriginalOrNamesBothFiles)
{
    const InjectedCase& c = GetParam();
    const QString path = movie();
    // The wrappers request the stop on this source while trim() holds its token, so a cancellation
    // arrives at a known step without a second thread.
    std::stop_source stop;
    RecordingTrim::Operations operations = RecordingTrim::Operations::system();
    // Each real operation is copied before its member is replaced; a wrapper that called through
    // the member would call itself.
    const auto realExport = operations.exportRange;
    QString temporary;
    operations.exportRange = [&](const QString& movie, Range kept, const QString& output, const std::stop_token& token) {
        // Remembers the path trim() chose, so that the checks below can look at the name and, when
        // the restore fails, at the file.
        temporary = output;
        if (c.exportFails) {
            // A partial file, as a writer that gives up halfway leaves it.
            QFile partial(output);
            // NewOnly fails if the file exists, so this also checks that the export is given an
            // unused name.
            EXPECT_TRUE(partial.open(QIODevice::NewOnly));
            partial.write("partial");
            return Result{Status::failed, "No space left on device"};
        }
        if (c.cancelDuringExport) {
            stop.request_stop();
        }
        const Result result = realExport(movie, kept, output, token);
        if (c.cancelAfterExport) {
            stop.request_stop();
        }
        return result;
    };
    const auto realTrash = operations.trashOriginal;
    operations.trashOriginal = [&](const QString& file) -> std::expected<QString, QString> {
        if (c.trashFails) {
            return std::unexpected(QString("the Trash is full"));
        }
        return realTrash(file);
    };
    const auto realMove = operations.moveWithoutReplacing;
    // Publishing and restoring are separate operations, which lets one case fail the first and
    // still put the original back with the second.
    operations.moveWithoutReplacing = [&](const QString& from, const QString& to) -> std::expected<void, QString> {
        if (c.publishFails) {
            return std::unexpected(QString("Input/output error"));
        }
        return realMove(from, to);
    };
    const auto realRestore = operations.restoreOriginal;
    operations.restoreOriginal = [&](const QString& from, const QString& to) -> std::expected<void, QString> {
        if (c.restoreFails) {
            return std::unexpected(QString("Input/output error"));
        }
        return realRestore(from, to);
    };

    const auto trimmed = RecordingTrim::trim(path, range(1, 2), stop.get_token(), operations);
    ASSERT_FALSE(trimmed);
    // An empty path would mean that the trim gave up before the export, and the case would not
    // have reached its step.
    ASSERT_FALSE(temporary.isEmpty());
    EXPECT_TRUE(QFileInfo(temporary).fileName().startsWith(".kestrune-trim-"));
    EXPECT_TRUE(temporary.endsWith(".mov"));

    // The one case in which the original does not return to its place. Neither file may be
    // deleted, since the Trash and the temporary file hold the only results, and the message must
    // name both paths.
    if (c.restoreFails) {
        const QString trashed = m_home.trash() + "/files/Recording.mov";
        EXPECT_EQ(trimmed.error(),
                  Failure::couldNotReplace("the trimmed movie could not take the original's name (Input/output error); "
                                           "the original is in the Trash at "
                                           + trashed + " and the trimmed movie is at " + temporary));
        // Both are kept where the message says.
        EXPECT_EQ(fileHash(trashed), fileHash(source("plain.mov")));
        // The range of 1 s to 2 s already lies on frame boundaries, so it keeps 60 frames with no
        // extra one from snapping.
        EXPECT_EQ(pictureHashes(temporary).size(), 60);
        EXPECT_FALSE(QFile::exists(path));
        return;
    }
    if (c.cancelDuringExport || c.cancelAfterExport) {
        EXPECT_EQ(trimmed.error(), Failure::cancelled());
    } else if (c.exportFails) {
        EXPECT_EQ(trimmed.error(), Failure::exportFailed("No space left on device"));
    } else if (c.trashFails) {
        EXPECT_EQ(trimmed.error(), Failure::couldNotTrashOriginal("the Trash is full"));
    } else {
        EXPECT_EQ(trimmed.error(),
                  Failure::couldNotReplace("the trimmed movie could not take the original's name (Input/output error); "
                                           "the original is back in its place"));
        // Put back from the Trash without a stale record.
        EXPECT_TRUE(QDir(m_home.trash() + "/info").entryList(QDir::Files).isEmpty());
    }
    // Every other case ends alike: the original is intact under its own name, the Trash is empty
    // and the temporary file is gone, even the partial one.
    EXPECT_EQ(fileHash(path), fileHash(source("plain.mov")));
    EXPECT_TRUE(trashedFiles().isEmpty());
    EXPECT_TRUE(hiddenLeftovers(m_folder.path()).isEmpty());
}

// Flags that are not named stay false, so each case shows just what it injects. Designated
// initialisers must follow the order of the members in the struct.
INSTANTIATE_TEST_SUITE_P(
    Steps, RecordingTrimInjectedTest,
    testing::Values(InjectedCase{.name = "exportFails", .exportFails = true},
                    InjectedCase{.name = "trashRefused", .trashFails = true},
                    InjectedCase{.name = "publishFailsOriginalRestored", .publishFails = true},
                    InjectedCase{.name = "publishAndRestoreFail", .publishFails = true, .restoreFails = true},
                    InjectedCase{.name = "cancelledDuringExport", .cancelDuringExport = true},
                    InjectedCase{.name = "cancelledJustAfterExport", .cancelAfterExport = true}),
    [](const testing::TestParamInfo<InjectedCase>& param) { return param.param.name; });

} // namespace
