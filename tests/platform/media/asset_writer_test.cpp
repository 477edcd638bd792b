/*
 * Drives the movie writer through its whole life, from create, adding inputs and startWriting to
 * the session, the appends and finishWriting, on real files that ffmpeg then decodes. Much of it
 * concerns the file itself: an existing one is not replaced, one being written is marked by a
 * flock, and one whose name is gone can be written out again. The rest covers odd sizes, integer
 * sound and a full disk. setFileCreatedHook lets a test step in between the creating of the file
 * and its locking, and is cleared once startWriting returns.
 */
#include "platform/media/AssetWriter.h"
#include "tests/support/SmallFileSystem.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>
#include <QTemporaryDir>

#include <QRandomGenerator>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <future>
#include <thread>

namespace KestrunePlatform {
namespace {

// Returns what ffmpeg writes to its standard output, so callers name "-" as the output file. A
// non-zero exit gives an empty array, which the size checks of the callers turn into a failure.
QByteArray run(const QStringList& arguments)
{
    QProcess process;
    process.start(QStringLiteral("ffmpeg"), QStringList{QStringLiteral("-v"), QStringLiteral("error")} + arguments);
    process.waitForFinished(60000);
    return process.exitCode() == 0 ? process.readAllStandardOutput() : QByteArray();
}

AudioStreamDescription int16Mono()
{
    AudioStreamDescription format;
    format.sampleRate = 48000;
    format.formatID = AudioStreamDescription::linearPCM;
    format.formatFlags = AudioStreamDescription::flagIsSignedInteger | AudioStreamDescription::flagIsPacked;
    // The sizes must agree: 16 bits in one channel make 2 bytes a frame, and with one frame a
    // packet the packet is just as large.
    format.bytesPerPacket = format.bytesPerFrame = 2;
    format.framesPerPacket = 1;
    format.channelsPerFrame = 1;
    format.bitsPerChannel = 16;
    return format;
}

TEST(AssetWriterTest, NeverReplacesAnExistingFile)
{
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("taken.mov"));
    QFile taken(path);
    ASSERT_TRUE(taken.open(QIODevice::WriteOnly));
    taken.write("keep me");
    taken.close();
    // create already refuses a taken name and a folder that does not exist, before an input is
    // added.
    EXPECT_FALSE(AssetWriter::create(path).has_value());
    EXPECT_FALSE(AssetWriter::create(folder.filePath(QStringLiteral("none/x.mov"))).has_value());

    // A file that appears between creating the writer and writing is left alone too.
    const QString later = folder.filePath(QStringLiteral("later.mov"));
    auto writer = AssetWriter::create(later);
    ASSERT_TRUE(writer.has_value());
    auto input = (*writer)->makeVideoInput({16, 16, 1000000, 30});
    ASSERT_TRUE((*writer)->add(input));
    // create accepted the name while it was free, so the refusal has to come from startWriting
    // when it makes the file.
    QFile::copy(path, later);
    EXPECT_FALSE((*writer)->startWriting());
    EXPECT_EQ((*writer)->status(), AssetWriter::Status::failed);
    // The failed status would not show that the file had been truncated on the way, so its bytes
    // are read back.
    QFile kept(later);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), QByteArray("keep me"));
}

TEST(AssetWriterTest, EncodesOddSizesAndIntegerSound)
{
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("odd.mov"));
    auto writer = std::move(*AssetWriter::create(path));
    writer->setMovieFragmentInterval(MediaTime::make(1, 1));
    auto video = writer->makeVideoInput({33, 17, 1000000, 30});
    auto audio = writer->makeAudioInput({AudioStreamDescription::mpeg4AAC, 48000, 1, 96000});
    ASSERT_TRUE(writer->add(video));
    ASSERT_TRUE(writer->add(audio));
    ASSERT_TRUE(writer->startWriting());
    writer->startSession(MediaTime::make(0, 30));
    PixelBuffer grey = PixelBuffer::make(33, 17);
    grey.data.fill('\x80');
    // A constant of half the full scale in 16-bit integers.
    AudioSampleBuffer sound;
    sound.format = int16Mono();
    // 1600 frames at 48 kHz last 1/30 s, exactly one picture, so each turn of the loop below adds
    // the same length of both.
    sound.frameCount = 1600;
    QByteArray samples(1600 * 2, '\0');
    for (int i = 0; i < 1600; ++i) {
        // The sign changes every 24 samples, so a period is 48 and 48000 / 48 gives 1000 Hz. 16384
        // of 32768 is 0.5, and the RMS of a square wave equals its amplitude, hence the 0.5
        // expected at the end.
        const qint16 value = (i / 24) % 2 ? 16384 : -16384; // a 1 kHz square wave
        std::memcpy(samples.data() + i * 2, &value, 2);
    }
    sound.buffers = {samples};
    for (int i = 0; i < 30; ++i) {
        // Waits for room in both inputs before feeding either, so the picture and the sound of one
        // turn go in together.
        while (!video->isReadyForMoreMediaData() || !audio->isReadyForMoreMediaData()) {
            QThread::usleep(200);
        }
        ASSERT_TRUE(video->append(grey, MediaTime::make(i, 30)));
        // i * 1600 / 48000 equals i / 30: the last turn starts at 46400 / 48000, the same instant
        // as picture 29, so the two tracks stay in step.
        sound.presentationTime = MediaTime::make(i * 1600, 48000);
        ASSERT_TRUE(audio->append(sound));
    }
    // 29/30 is the time of the last picture taken, so an equal time is refused as well as an
    // earlier one. The refusal does not fail the writer, which still completes.
    EXPECT_FALSE(video->append(grey, MediaTime::make(29, 30))); // times must increase
    writer->endSession(MediaTime::make(1, 1));
    writer->finishWriting();
    ASSERT_EQ(writer->status(), AssetWriter::Status::completed) << writer->errorDescription().toStdString();

    // The picture decodes at the next even size with its edge repeated.
    const QByteArray rgb = run({QStringLiteral("-i"), path, QStringLiteral("-frames:v"), QStringLiteral("1"),
                                QStringLiteral("-f"), QStringLiteral("rawvideo"), QStringLiteral("-pix_fmt"),
                                QStringLiteral("gray"), QStringLiteral("-")});
    // 33 x 17 becomes 34 x 18, and gray takes one byte a pixel: 612 bytes.
    ASSERT_EQ(rgb.size(), 34 * 18);
    const QByteArray pcm = run({QStringLiteral("-i"), path, QStringLiteral("-f"), QStringLiteral("f32le"),
                                QStringLiteral("-ac"), QStringLiteral("1"), QStringLiteral("-")});
    // A whole second, give or take the encoder's priming and last frame, which the raw decode keeps.
    ASSERT_GE(pcm.size(), 48000 * 4);
    // A mono float sample is 4 bytes, so one second is 192000 bytes; the bound allows 2048 samples
    // more, two AAC frames of 1024.
    ASSERT_LE(pcm.size(), (48000 + 2048) * 4);
    double sum = 0;
    // Leaves out 0.1 s at either end of the second, where the encoder's start and finish disturb
    // the wave. 43200 - 4800 leaves the 38400 samples that the sum is divided by.
    for (qsizetype i = 4800; i < 43200; ++i) {
        float value;
        std::memcpy(&value, pcm.constData() + i * 4, 4);
        sum += static_cast<double>(value) * value;
    }
    EXPECT_NEAR(std::sqrt(sum / 38400), 0.5, 0.05);
}

// A picture of noise, which the encoder cannot make small.
PixelBuffer noise(int width, int height)
{
    PixelBuffer picture = PixelBuffer::make(width, height);
    // fillRange counts 32-bit words and not bytes, hence the division; passing the byte size would
    // write far past the end.
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(picture.data.data()),
                                          picture.data.size() / qsizetype(sizeof(quint32)));
    return picture;
}

// Lets the writer and its input go on a thread of its own; whether that ended within `limit`. A writer that
// does not is left to the process's end, so the test reports instead of hanging.
bool letGoWithin(std::unique_ptr<AssetWriter> writer, std::shared_ptr<AssetWriter::Input> input,
                 std::chrono::seconds limit)
{
    // Shared with the thread because this function may return at its limit while the thread still
    // runs; a promise on this stack would be gone when set_value is called.
    auto done = std::make_shared<std::promise<void>>();
    // A future taken from a promise does not block when it is destroyed, unlike one from
    // std::async, so giving up at the limit really returns.
    auto ended = done->get_future();
    // The thread owns the writer and the input, so set_value is reached only after both resets
    // have returned. The lambda is mutable because it resets its own captures.
    std::thread([writer = std::move(writer), input = std::move(input), done]() mutable {
        input.reset();
        writer.reset();
        done->set_value();
    }).detach();
    return ended.wait_for(limit) == std::future_status::ready;
}

TEST(AssetWriterTest, AWriterThatRunsOutOfSpaceFailsAndLetsItsEncoderGo)
{
    QTemporaryDir scratch;
    const KestruneTest::SmallFileSystem small(scratch.filePath(QStringLiteral("small")), "512k");
    if (!small.mounted()) {
        // Only a machine that forbids mounting skips the test. Another cause fails it, so a broken
        // set-up does not pass for a skip.
        ASSERT_TRUE(small.refusedByTheMachine()) << "the small file system could not be mounted: " << small.error().toStdString();
        GTEST_SKIP() << "mounting a small tmpfs needs root or CAP_SYS_ADMIN, refused here: " << small.error().toStdString();
    }
    auto writer = std::move(*AssetWriter::create(scratch.filePath(QStringLiteral("small/full.mov"))));
    writer->setMovieFragmentInterval(MediaTime::make(1, 1));
    auto video = writer->makeVideoInput({320, 240, 1000000, 30});
    ASSERT_TRUE(writer->add(video));
    ASSERT_TRUE(writer->startWriting());
    writer->startSession(MediaTime::make(0, 30));
    // 3000 only bounds the loop; the disk is expected to fill well before, and the changed status
    // then ends it.
    for (int frame = 0; frame < 3000 && writer->status() == AssetWriter::Status::writing; ++frame) {
        // The status belongs in this wait too: the input of a failed writer does not become ready,
        // so waiting for readiness alone would hang here.
        while (!video->isReadyForMoreMediaData() && writer->status() == AssetWriter::Status::writing) {
            QThread::usleep(200);
        }
        // The result is not looked at, since the disk may fill at whichever frame; the status
        // after the loop decides.
        video->append(noise(320, 240), MediaTime::make(frame, 30));
    }
    ASSERT_EQ(writer->status(), AssetWriter::Status::failed);
    // The system's own text for ENOSPC has to come through, so that a caller can tell a full disk
    // from other failures.
    EXPECT_TRUE(writer->errorDescription().contains(QStringLiteral("No space left on device")))
        << writer->errorDescription().toStdString();
    EXPECT_FALSE(video->isReadyForMoreMediaData());
    // Whoever holds the failed writer (the recording's tear-down) lets it go at once.
    EXPECT_TRUE(letGoWithin(std::move(writer), std::move(video), std::chrono::seconds(10)))
        << "the encoder of a failed writer never ended";
}

TEST(AssetWriterTest, AMovieThatASweepLooksAtWhenItIsCreatedIsWrittenOnceTheSweepLetsGo)
{
    QTemporaryDir folder;
    // held is how long the foreign lock lasts, and written is whether startWriting must succeed in
    // spite of it.
    struct Case {
        const char* name;
        std::chrono::milliseconds held;
        bool written;
    };
    // The first lock must end within the writer's wait. The second outlasts movieLockWait by 3 s,
    // so a writer that waited without a bound would start after all and fail the case.
    const Case cases[] = {
        {"a sweep's look", std::chrono::milliseconds(300), true},
        {"held past the wait", AssetWriter::movieLockWait + std::chrono::milliseconds(3000), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = folder.filePath(QString::fromLatin1(c.name) + QStringLiteral(".mov"));
        std::thread release;
        // Held exclusively the moment it exists, as another instance's start-up sweep holds a
        // movie while it reads it.
        AssetWriter::setFileCreatedHook([&](const QString& created) {
            // A flock belongs to the open file description, so this second open competes with the
            // writer's own although both are in one process. That lets the hook stand in for
            // another program.
            const int fd = ::open(QFile::encodeName(created).constData(), O_RDONLY | O_CLOEXEC);
            // With LOCK_NB this succeeds only if the writer has not locked the file yet, which
            // also proves when the hook is called.
            ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
            // The hook runs inside startWriting, so sleeping here would stall the writer itself.
            // The thread sleeps instead, and closing the descriptor drops the lock.
            release = std::thread([fd, held = c.held] {
                std::this_thread::sleep_for(held);
                ::close(fd);
            });
        });
        auto writer = std::move(*AssetWriter::create(path));
        auto video = writer->makeVideoInput({64, 48, 1000000, 30});
        ASSERT_TRUE(writer->add(video));
        const auto before = std::chrono::steady_clock::now();
        const bool started = writer->startWriting();
        const auto waited = std::chrono::steady_clock::now() - before;
        // The hook is set on the class and refers to locals of this turn, so it has to go before
        // they do.
        AssetWriter::setFileCreatedHook({});
        EXPECT_EQ(started, c.written) << writer->errorDescription().toStdString();
        // Never longer than the sweep held it, nor than the writer's own bound.
        EXPECT_LT(waited, std::min<std::chrono::milliseconds>(c.held, AssetWriter::movieLockWait) + std::chrono::seconds(2));
        if (started) {
            writer->startSession(MediaTime::make(0, 30));
            PixelBuffer grey = PixelBuffer::make(64, 48);
            grey.data.fill('\x80');
            ASSERT_TRUE(video->append(grey, MediaTime::make(0, 30)));
            writer->endSession(MediaTime::make(1, 30));
            writer->finishWriting();
            EXPECT_EQ(writer->status(), AssetWriter::Status::completed) << writer->errorDescription().toStdString();
            // Marked in use by the writer, so another sweep leaves it alone.
            const int other = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
            // finishWriting has already returned, so the mark lasts beyond the writing, here while
            // the writer is still alive.
            EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
            ::close(other);
        }
        // In the second case the thread still sleeps after the writer has given up. It must be
        // joined all the same, as destroying a joinable thread ends the program.
        release.join();
    }
}

// A start-up sweep removes an empty movie that nobody marks in use: one that does so in the
// instant between the writer's creating its movie and marking it must not leave the writer
// writing into a file without a name.
TEST(AssetWriterTest, AMovieASweepRemovesBeforeItIsMarkedIsMadeAgainAndWrittenUnderItsName)
{
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral(".kestrune-recording-taken.mov"));
    int removals = 0;
    AssetWriter::setFileCreatedHook([&](const QString& created) {
        // Only the first file is swept away. The hook is called again for the file made in its
        // place, and returning here lets the writer keep that one.
        if (removals == 1) {
            return;
        }
        // As a sweep does: takes the file for itself, checks it, removes it, lets go.
        const int fd = ::open(QFile::encodeName(created).constData(), O_RDONLY | O_CLOEXEC);
        ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
        // The name goes while the lock is held, so a writer that gets the lock afterwards has
        // locked a file without a name. Getting the lock is not enough; it has to check that the
        // path still leads to its file.
        ASSERT_EQ(::unlink(QFile::encodeName(created).constData()), 0);
        ::close(fd);
        ++removals;
    });
    auto writer = std::move(*AssetWriter::create(path));
    auto video = writer->makeVideoInput({64, 48, 1000000, 30});
    ASSERT_TRUE(writer->add(video));
    const bool started = writer->startWriting();
    AssetWriter::setFileCreatedHook({});
    ASSERT_TRUE(started) << writer->errorDescription().toStdString();
    EXPECT_EQ(removals, 1);
    writer->startSession(MediaTime::make(0, 30));
    PixelBuffer grey = PixelBuffer::make(64, 48);
    grey.data.fill('\x80');
    for (int frame = 0; frame < 45; ++frame) {
        while (!video->isReadyForMoreMediaData() && writer->status() == AssetWriter::Status::writing) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(video->append(grey, MediaTime::make(frame, 30)));
    }
    // 45 pictures at 30 a second end at 1.5 s, one picture's length after the last one starts at
    // 44/30.
    writer->endSession(MediaTime::make(45, 30));
    writer->finishWriting();
    ASSERT_EQ(writer->status(), AssetWriter::Status::completed) << writer->errorDescription().toStdString();
    // Writing into the removed file could complete just as well, so the status proves little; the
    // name and the size at the path show which file was written.
    EXPECT_TRUE(writer->fileIsInPlace());
    EXPECT_GT(QFileInfo(path).size(), 1000);
    // Marked in use by the writer, so another sweep leaves it alone.
    const int other = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
    ::close(other);
}

TEST(AssetWriterTest, AMovieWhoseFolderWentWhileItWasWrittenIsWrittenOutAgainFromTheOpenFile)
{
    QTemporaryDir scratch;
    const QString folder = scratch.filePath(QStringLiteral("Desktop"));
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString path = QDir(folder).filePath(QStringLiteral(".movie.mov"));
    auto writer = std::move(*AssetWriter::create(path));
    writer->setMovieFragmentInterval(MediaTime::make(1, 1));
    auto video = writer->makeVideoInput({64, 48, 1000000, 30});
    ASSERT_TRUE(writer->add(video));
    ASSERT_TRUE(writer->startWriting());
    writer->startSession(MediaTime::make(0, 30));
    PixelBuffer grey = PixelBuffer::make(64, 48);
    grey.data.fill('\x80');
    for (int frame = 0; frame < 60; ++frame) {
        while (!video->isReadyForMoreMediaData()) {
            QThread::usleep(200);
        }
        ASSERT_TRUE(video->append(grey, MediaTime::make(frame, 30)));
        if (frame == 20) {
            EXPECT_TRUE(writer->fileIsInPlace());
            // Linux keeps the data of a removed file while a descriptor is open, so the remaining
            // 39 of the 60 pictures must still be accepted.
            ASSERT_TRUE(QDir(folder).removeRecursively());
        }
    }
    writer->endSession(MediaTime::make(2, 1));
    writer->finishWriting();
    ASSERT_EQ(writer->status(), AssetWriter::Status::completed) << writer->errorDescription().toStdString();
    // Losing the name is not a failure: the status is completed, and only fileIsInPlace tells a
    // caller that the movie has to be written out.
    EXPECT_FALSE(writer->fileIsInPlace());

    // Nothing here makes the folder again, so writeOut has to do that as well as copy the movie.
    ASSERT_TRUE(writer->writeOut(path).has_value());
    EXPECT_TRUE(writer->fileIsInPlace());
    // What holds the new file open reaches no program this process starts.
    const QString written = QFileInfo(path).canonicalFilePath();
    int holding = 0;
    // Each entry is a link named by its descriptor number and leading to the resolved path of the
    // open file. That is why the canonical path is compared and the name serves as the number for
    // fcntl.
    for (const QFileInfo& entry : QDir(QStringLiteral("/proc/self/fd")).entryInfoList(QDir::System | QDir::Files)) {
        if (entry.symLinkTarget() == written) {
            ++holding;
            EXPECT_TRUE(::fcntl(entry.fileName().toInt(), F_GETFD) & FD_CLOEXEC) << "descriptor " << entry.fileName().toStdString();
        }
    }
    // Without this the loop could match no descriptor and pass without having checked one.
    EXPECT_GT(holding, 0);
    const QByteArray frames = run({QStringLiteral("-i"), path, QStringLiteral("-f"), QStringLiteral("rawvideo"),
                                   QStringLiteral("-pix_fmt"), QStringLiteral("gray"), QStringLiteral("-")});
    // 60 pictures of 64 x 48 at one byte a pixel, 184320 bytes: those from before the folder went
    // and those from after it.
    EXPECT_EQ(frames.size(), 60 * 64 * 48);
    // The new file is marked in use as the old one was, and a second write-out never replaces it.
    const int other = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
    ::close(other);
    EXPECT_FALSE(writer->writeOut(path).has_value());
    // Decoding to the same size again shows that the refused call did not cut the file short.
    EXPECT_EQ(run({QStringLiteral("-i"), path, QStringLiteral("-f"), QStringLiteral("rawvideo"), QStringLiteral("-pix_fmt"),
                   QStringLiteral("gray"), QStringLiteral("-")})
                  .size(),
              frames.size());
}

} // namespace
} // namespace KestrunePlatform
