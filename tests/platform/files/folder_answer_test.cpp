// Whether a folder's file system answers, asked without ever waiting on it.
#include "platform/files/FolderAnswer.h"
#include "tests/support/StoppableFileSystem.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>

using KestrunePlatform::FolderAnswer;
using namespace std::chrono_literals;

namespace {

// Polls as a quit's wait does, for `span`; whether the folder was found silent, and how long the
// slowest poll took.
std::pair<bool, qint64> pollFor(FolderAnswer& answer, std::chrono::milliseconds limit, std::chrono::milliseconds span)
{
    QElapsedTimer total;
    total.start();
    qint64 slowest = 0;
    while (total.elapsed() < span.count()) {
        QElapsedTimer one;
        one.start();
        const bool silent = answer.silentFor(limit);
        slowest = std::max(slowest, one.elapsed());
        if (silent) {
            return {true, slowest};
        }
        QThread::msleep(25);
    }
    return {false, slowest};
}

// A folder served by a FUSE file system the test can stop.
class FolderAnswerTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(scratch.isValid());
        KESTRUNE_SKIP_WITHOUT_FUSE(served);
        ASSERT_TRUE(served.failure().isEmpty()) << served.failure().toStdString();
    }

    QTemporaryDir scratch;
    KestruneTest::StoppableFileSystem served{scratch.filePath(QStringLiteral("source")),
                                             scratch.filePath(QStringLiteral("served"))};
};

} // namespace

TEST_F(FolderAnswerTest, AFolderWhoseFileSystemStopsAnsweringIsSilentAfterTheLimitAndAskingNeverWaits)
{
    FolderAnswer answer(scratch.filePath(QStringLiteral("served")));
    EXPECT_FALSE(pollFor(answer, 300ms, 1000ms).first);

    ASSERT_TRUE(served.stop());
    QElapsedTimer stopped;
    stopped.start();
    const auto [silentWhenStopped, slowestStopped] = pollFor(answer, 300ms, 3000ms);
    EXPECT_TRUE(silentWhenStopped);
    EXPECT_GE(stopped.elapsed(), 300);
    EXPECT_LT(slowestStopped, 1000) << "a poll waited on the file system";

    // Once it answers again, so does the folder.
    served.resume();
    bool answersAgain = false;
    for (int poll = 0; poll < 200 && !answersAgain; ++poll) {
        answersAgain = !answer.silentFor(300ms);
        QThread::msleep(10);
    }
    EXPECT_TRUE(answersAgain);
}

TEST_F(FolderAnswerTest, AskedOnceTheAnswerIsWaitedForNoLongerThanTheBound)
{
    EXPECT_TRUE(FolderAnswer::answersWithin(scratch.filePath(QStringLiteral("served")), 2000ms));
    // A folder not made yet answers through its parent's file system.
    EXPECT_TRUE(FolderAnswer::answersWithin(scratch.filePath(QStringLiteral("served/Pictures")), 2000ms));

    ASSERT_TRUE(served.stop());
    QElapsedTimer asked;
    asked.start();
    EXPECT_FALSE(FolderAnswer::answersWithin(scratch.filePath(QStringLiteral("served")), 300ms));
    EXPECT_GE(asked.elapsed(), 290);
    EXPECT_LT(asked.elapsed(), 1500) << "the question waited on the file system past its bound";
    served.resume();
}
