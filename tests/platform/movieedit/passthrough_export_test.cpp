/*
 * Checks reading a movie's duration and tracks, and exporting a stretch of it by copying its
 * stored packets. The tests share one fixture movie of 3 s at 60 pictures a second, and compare
 * packet hashes, which would change if a picture were encoded again.
 */
#include "platform/movieedit/MovieAsset.h"
#include "platform/movieedit/PassthroughExport.h"

#include "tests/kit/media/MovieFixtures.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace KestrunePlatform;
using namespace KestruneKit::MovieFixtures;

namespace {

// A start and a duration, so 1 s up to 2 s: frames 60 to 119.
const MediaTimeRange secondTwo{MediaTime::make(1, 1), MediaTime::make(1, 1)};

QString plainMovie()
{
    return cachedMovie("export-plain.mov", {});
}

TEST(MovieAsset, readsDurationFrameTimesAndTracks)
{
    const auto asset = MovieAsset::load(plainMovie());
    ASSERT_TRUE(asset) << asset.error().toStdString();
    EXPECT_EQ(asset->duration, MediaTime::make(3, 1));
    ASSERT_EQ(asset->videoTracks.size(), 1u);
    EXPECT_EQ(asset->videoTracks[0].minFrameDuration, MediaTime::make(1, 60));
    EXPECT_DOUBLE_EQ(asset->videoTracks[0].nominalFrameRate, 60);
    EXPECT_EQ(asset->soundTracks.size(), 1u);

    QTemporaryDir folder;
    EXPECT_FALSE(MovieAsset::load(folder.filePath("missing.mov")));
}

TEST(PassthroughExport, neverReplacesTheOutputAndSaysWhyItFailed)
{
    QTemporaryDir folder;
    const QString output = folder.filePath("taken.mov");
    {
        // The block closes the file, which flushes the text to disk before the export meets it.
        QFile taken(output);
        ASSERT_TRUE(taken.open(QIODevice::WriteOnly));
        taken.write("keep me");
    }
    const auto refused = PassthroughExport::run(plainMovie(), secondTwo, output);
    EXPECT_EQ(refused.status, PassthroughExport::Status::failed);
    EXPECT_EQ(refused.error, "File exists");
    // An unchanged hash shows that the refusal came before the file was touched.
    EXPECT_EQ(fileHash(output), QCryptographicHash::hash("keep me", QCryptographicHash::Sha256));

    const auto missingFolder = PassthroughExport::run(plainMovie(), secondTwo, folder.filePath("gone/out.mov"));
    EXPECT_EQ(missingFolder.status, PassthroughExport::Status::failed);
    EXPECT_EQ(missingFolder.error, "No such file or directory");
}

TEST(PassthroughExport, copiesPacketsWithoutDecodingAndStopsWhenCancelled)
{
    QTemporaryDir folder;
    const QString output = folder.filePath("copy.mov");
    ASSERT_EQ(PassthroughExport::run(plainMovie(), secondTwo, output).status, PassthroughExport::Status::completed);
    // Every stored picture from the key frame before 1 s (frame 45) through frame 119, unchanged.
    EXPECT_EQ(picturePacketHashes(output), picturePacketHashes(plainMovie()).mid(45, 75));

    std::stop_source stop;
    // Requested before the export starts, so the outcome does not depend on timing.
    stop.request_stop();
    const auto cancelled = PassthroughExport::run(plainMovie(), secondTwo, folder.filePath("cancelled.mov"), stop.get_token());
    EXPECT_EQ(cancelled.status, PassthroughExport::Status::cancelled);
}

} // namespace
