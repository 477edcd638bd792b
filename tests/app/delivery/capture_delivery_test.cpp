// Writing and publishing capture files, the encoding fallbacks and the texts of the delivery.
// Errors a root-run test cannot provoke with permissions are injected through the file calls.
#include "app/delivery/CaptureDelivery.h"
#include "tests/app/delivery/DeliveryFixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <QFile>
#include <QImageReader>
#include <QPainter>

#include <sys/stat.h>

using namespace Kestrune;
using KestruneKit::ExportEncoder::Container;
using KestruneKit::ScrollingCaptureLabel;
using KestruneKit::ScrollingCapturePartialCause;

namespace {

// Checks how capture bytes reach a folder under a free name, how an image is encoded for its file,
// and how notices are worded. The file tests work in a Captures folder below the fixture's home.
// To provoke an error they copy the system's table of file calls, replace one or two entries and
// install the table before the call under test. They then judge the returned URL and error, the
// folder's listing and the captured log. The encoding tests pass painted images to the encoder and
// compare bytes, sizes and fallback flags, while the text tests compare plain strings.
QByteArray bytesOf(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Keeps the nine permission bits, so a regular file's 0100644 becomes 0644. If stat fails, the
// zeroed struct gives 0, which cannot pass for the expected 0644.
mode_t modeOf(const QString& path)
{
    struct stat info {};
    ::stat(QFile::encodeName(path).constData(), &info);
    return info.st_mode & 0777;
}

QImage picture(int width, int height)
{
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    image.fill(QColor(30, 120, 200));
    // The painter is a temporary that ends with this statement, so nothing is still painting on
    // the image when it is returned. For 80x60 the yellow part covers the top left 40x30.
    QPainter(&image).fillRect(0, 0, width / 2, height / 2, Qt::yellow);
    return image;
}

// Gives each file test its own capture folder below home(), and a helper that turns every hard
// link into a chosen error.
class CaptureDeliveryFilesTest : public KestruneTest::DeliveryFixture {
protected:
    QString folder() const { return home() + "/Captures"; }
    void SetUp() override
    {
        DeliveryFixture::SetUp();
        QDir().mkpath(folder());
    }

    // Refuses every hard link with `error`.
    void refuseLinks(int error)
    {
        // Starting from the system table keeps the other calls real and drops overrides a test
        // made in an earlier table. The lambda takes the error by value because it runs after this
        // method has returned, and it reports failure as link(2) does, with -1 and errno.
        auto calls = CaptureDelivery::FileCalls::system();
        calls.link = [error](const char*, const char*) {
            errno = error;
            return -1;
        };
        CaptureDelivery::setFileCalls(calls);
    }
};

} // namespace

// The three payloads differ, so reading each file back shows that a later write did not land on an
// earlier file. The first keeps the bare name and numbering starts at 2.
TEST_F(CaptureDeliveryFilesTest, EqualNamesGetTheNextFreeNumberAndNoTemporaryIsLeft)
{
    const QByteArray data[] = {"first", "second", "third"};
    const QString expected[] = {"N.png", "N 2.png", "N 3.png"};
    for (int i = 0; i < 3; ++i) {
        const auto [url, error] = CaptureDelivery::writeAndPublish(data[i], folder(), "N", "png");
        ASSERT_FALSE(error) << error->description.toStdString();
        EXPECT_EQ(url, folder() + "/" + expected[i]);
        EXPECT_EQ(bytesOf(url), data[i]);
        EXPECT_EQ(modeOf(url), 0644u);
    }
    // The listing includes hidden names, so a leftover temporary would appear here. "N 2.png"
    // sorts before "N.png" because a space comes before a dot.
    EXPECT_EQ(files(folder()), QStringList({"N 2.png", "N 3.png", "N.png"}));
}

TEST_F(CaptureDeliveryFilesTest, RefusedLinksEndInAnExclusiveCreateWithItsLogLine)
{
    for (const int refusal : {EPERM, ENOTSUP, EOPNOTSUPP}) {
        // Each round starts from an empty folder. Otherwise the "N 2.png" of the round before
        // would push this round's file to "N 3.png".
        QDir(folder()).removeRecursively();
        QDir().mkpath(folder());
        // The call returns an optional error, so false means the file was written. It occupies the
        // bare name and makes the fallback look for a free number too.
        ASSERT_FALSE(CaptureDelivery::writeExclusively("already there", folder() + "/N.png"));
        refuseLinks(refusal);
        // Without this, the log line of an earlier round could satisfy the check below, since
        // ENOTSUP and EOPNOTSUPP are the same number on Linux.
        log.clear();

        const auto [url, error] = CaptureDelivery::writeAndPublish("capture", folder(), "N", "png");
        ASSERT_FALSE(error);
        EXPECT_EQ(url, folder() + "/N 2.png");
        EXPECT_EQ(bytesOf(url), "capture");
        EXPECT_EQ(bytesOf(folder() + "/N.png"), "already there");
        EXPECT_TRUE(log.contains(QStringLiteral("Kestrune capture: link refused (%1) in %2, publishing by exclusive create")
                                     .arg(refusal)
                                     .arg(folder())));
        EXPECT_EQ(files(folder()), QStringList({"N 2.png", "N.png"})) << "no .kestrune- temporary remains";
    }
}

// EIO is not one of the refusals that lead to the exclusive create by themselves. The link limit
// the folder reports decides whether it is an error or a reason to fall back.
TEST_F(CaptureDeliveryFilesTest, AnUnexpectedLinkErrorFailsUnlessTheFolderAllowsOneLinkPerFile)
{
    auto calls = CaptureDelivery::FileCalls::system();
    calls.link = [](const char*, const char*) {
        errno = EIO;
        return -1;
    };
    // With a limit of 32000 links the folder claims to support hard links, so EIO is reported to
    // the caller and nothing stays in the folder.
    calls.linkMax = [](const char*) { return 32000L; };
    CaptureDelivery::setFileCalls(calls);
    auto [url, error] = CaptureDelivery::writeAndPublish("capture", folder(), "N", "png");
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, CaptureDelivery::posixError(EIO));
    EXPECT_TRUE(files(folder()).isEmpty());

    // The link call still fails with EIO and only the limit changes. The success that follows
    // therefore comes from the limit of 1, which says that a file can have no second name.
    calls.linkMax = [](const char*) { return 1L; };
    CaptureDelivery::setFileCalls(calls);
    std::tie(url, error) = CaptureDelivery::writeAndPublish("capture", folder(), "N", "png");
    EXPECT_FALSE(error);
    EXPECT_EQ(files(folder()), QStringList({"N.png"}));
}

TEST_F(CaptureDeliveryFilesTest, ALinkThatLandsAnotherFileIsReadBackAndAReadErrorKeepsItsCause)
{
    // A file system whose "link" lands a copy: another file, so its bytes are compared.
    auto calls = CaptureDelivery::FileCalls::system();
    // The existence check comes first because a taken name has to answer EEXIST as a real link
    // does. QFile::copy would merely return false for it.
    calls.link = [](const char* from, const char* to) {
        if (QFile::exists(QFile::decodeName(to))) {
            errno = EEXIST;
            return -1;
        }
        return QFile::copy(QFile::decodeName(from), QFile::decodeName(to)) ? 0 : -1;
    };
    CaptureDelivery::setFileCalls(calls);
    const auto [url, error] = CaptureDelivery::writeAndPublish("capture", folder(), "N", "png");
    ASSERT_FALSE(error) << error->description.toStdString();
    EXPECT_EQ(url, folder() + "/N.png");
    EXPECT_EQ(bytesOf(url), "capture");
    EXPECT_EQ(files(folder()), QStringList({"N.png"})) << "the temporary is gone";

    // Reading the copy back fails: the failure names its own cause.
    calls.open = [](const char* path, int flags, mode_t mode) {
        // O_ACCMODE strips flags such as O_CLOEXEC, and the comparison is needed because O_RDONLY
        // is 0 and cannot be tested as a bit. Opens for writing pass through, so the temporary is
        // still written and just the read back fails.
        if ((flags & O_ACCMODE) == O_RDONLY) {
            errno = EACCES;
            return -1;
        }
        return ::open(path, flags, mode);
    };
    CaptureDelivery::setFileCalls(calls);
    const auto [secondURL, readError] = CaptureDelivery::writeAndPublish("another", folder(), "M", "png");
    ASSERT_TRUE(readError);
    EXPECT_EQ(readError->code, EACCES);
    EXPECT_EQ(readError->description, QString::fromLocal8Bit(strerror(EACCES)));
    // The URL comes back together with the error and names the place the copy was meant for.
    EXPECT_EQ(secondURL, folder() + "/M.png");
}

// The bytes are written normally and the flush then reports a full disk, so the error appears
// after the file already exists. The empty listing shows it was removed, while the URL still names
// the intended target.
TEST_F(CaptureDeliveryFilesTest, AFailedWriteOrFlushRemovesTheFileAndReportsItsError)
{
    auto calls = CaptureDelivery::FileCalls::system();
    calls.fsync = [](int) {
        errno = ENOSPC;
        return -1;
    };
    CaptureDelivery::setFileCalls(calls);
    const auto [url, error] = CaptureDelivery::writeAndPublish("capture", folder(), "N", "png");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, ENOSPC);
    EXPECT_EQ(error->description, QString::fromLocal8Bit(strerror(ENOSPC)));
    EXPECT_EQ(url, folder() + "/N.png");
    EXPECT_TRUE(files(folder()).isEmpty());
}

TEST_F(CaptureDeliveryFilesTest, InterruptedLinksAreTriedAgain)
{
    int interruptions = 3;
    auto calls = CaptureDelivery::FileCalls::system();
    calls.link = [&interruptions](const char* from, const char* to) {
        // The first three calls are interrupted and the fourth makes a real link. The result is
        // "N.png" and not a numbered name, so an interruption does not count as a taken name.
        if (interruptions-- > 0) {
            errno = EINTR;
            return -1;
        }
        return ::link(from, to);
    };
    CaptureDelivery::setFileCalls(calls);
    const auto [url, error] = CaptureDelivery::writeAndPublish("capture", folder(), "N", "png");
    EXPECT_FALSE(error);
    EXPECT_EQ(files(folder()), QStringList({"N.png"}));
}

// Publishing moves a finished temporary to the next free name, first by a hard link and then, once
// links are refused, by a rename that does not overwrite.
TEST_F(CaptureDeliveryFilesTest, PublishingATemporaryNeverReplacesAndFallsBackToAnExclusiveRename)
{
    ASSERT_FALSE(CaptureDelivery::writeExclusively("old", folder() + "/Movie.mov"));
    const QString temporary = folder() + "/.kestrune-movie.tmp";
    ASSERT_FALSE(CaptureDelivery::writeExclusively("new", temporary));
    auto [url, error] = CaptureDelivery::publish(temporary, "Movie", "mov", folder());
    EXPECT_FALSE(error);
    EXPECT_EQ(url, folder() + "/Movie 2.mov");
    EXPECT_EQ(files(folder()), QStringList({"Movie 2.mov", "Movie.mov"}));

    // An exclusive create at the same hidden path succeeds because the first publish removed that
    // name. With "Movie.mov" and "Movie 2.mov" both taken, the next free number is 3.
    ASSERT_FALSE(CaptureDelivery::writeExclusively("newer", temporary));
    refuseLinks(EPERM);
    std::tie(url, error) = CaptureDelivery::publish(temporary, "Movie", "mov", folder());
    EXPECT_FALSE(error);
    EXPECT_EQ(url, folder() + "/Movie 3.mov");
    EXPECT_EQ(bytesOf(url), "newer");
    EXPECT_EQ(bytesOf(folder() + "/Movie.mov"), "old");
    EXPECT_TRUE(log.contains(QStringLiteral("Kestrune capture: link refused (%1) in %2, publishing by exclusive rename")
                                 .arg(EPERM)
                                 .arg(folder())));
}

// The temporary belongs to the caller here. Unlike writeAndPublish, which clears up what it wrote
// itself, a failed publish has to leave the file in place, since it may hold the sole copy of the
// recording.
TEST_F(CaptureDeliveryFilesTest, AFailedPublishLeavesTheCallersTemporary)
{
    const QString temporary = folder() + "/.kestrune-movie.tmp";
    ASSERT_FALSE(CaptureDelivery::writeExclusively("new", temporary));
    refuseLinks(EIO);
    const auto [url, error] = CaptureDelivery::publish(temporary, "Movie", "mov", folder());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, EIO);
    EXPECT_EQ(files(folder()), QStringList({".kestrune-movie.tmp"}));
}

TEST_F(CaptureDeliveryFilesTest, TheStepBeforeTheHiddenNameGoesRunsOnceFiledAndNeverOnAFailure)
{
    const QString temporary = folder() + "/.kestrune-movie.tmp";
    ASSERT_FALSE(CaptureDelivery::writeExclusively("new", temporary));
    QStringList seen;
    // Records the folder as the step sees it, joined into one string per call. The number of
    // strings thus tells how often the step ran, and each string tells which names existed at that
    // moment.
    const auto look = [&] { seen << files(folder()).join(QLatin1Char('|')); };
    auto [url, error] = CaptureDelivery::publish(temporary, "Movie", "mov", folder(), look);
    EXPECT_FALSE(error);
    EXPECT_EQ(seen, QStringList({".kestrune-movie.tmp|Movie.mov"})) << "filed, and still under its hidden name";
    EXPECT_EQ(files(folder()), QStringList({"Movie.mov"}));

    // Clearing the list before each publish lets the next check judge that call alone.
    seen.clear();
    ASSERT_FALSE(CaptureDelivery::writeExclusively("newer", temporary));
    refuseLinks(EPERM);
    std::tie(url, error) = CaptureDelivery::publish(temporary, "Movie", "mov", folder(), look);
    EXPECT_FALSE(error);
    EXPECT_EQ(seen, QStringList({"Movie 2.mov|Movie.mov"})) << "a rename has no moment under both names";

    seen.clear();
    ASSERT_FALSE(CaptureDelivery::writeExclusively("newest", temporary));
    // EIO leads to no fallback, so nothing is filed and the step must not run. Running it would
    // tell the caller that the movie has its final name when it has none.
    refuseLinks(EIO);
    std::tie(url, error) = CaptureDelivery::publish(temporary, "Movie", "mov", folder(), look);
    ASSERT_TRUE(error);
    EXPECT_TRUE(seen.isEmpty());
}

// An empty result means that the folder can be written. The listing afterwards shows that whatever
// the probe created is gone, and a refused open comes back as the matching POSIX error.
TEST_F(CaptureDeliveryFilesTest, ProbingLeavesNothingAndReportsTheCreateError)
{
    EXPECT_FALSE(CaptureDelivery::probeWritable(folder()));
    EXPECT_TRUE(files(folder()).isEmpty());

    auto calls = CaptureDelivery::FileCalls::system();
    calls.open = [](const char*, int, mode_t) {
        errno = EROFS;
        return -1;
    };
    CaptureDelivery::setFileCalls(calls);
    EXPECT_EQ(CaptureDelivery::probeWritable(folder()), CaptureDelivery::posixError(EROFS));
}

TEST_F(CaptureDeliveryFilesTest, ATemporaryThatCannotBeRemovedIsLoggedAfterOneRetry)
{
    int attempts = 0;
    auto calls = CaptureDelivery::FileCalls::system();
    // Every attempt fails, whether or not the file exists, so the count is the number of tries:
    // the first and one retry. The log line carries the bare file name without its folder.
    calls.unlink = [&attempts](const char*) {
        ++attempts;
        errno = EBUSY;
        return -1;
    };
    CaptureDelivery::setFileCalls(calls);
    CaptureDelivery::removeTemporary(folder() + "/.kestrune-X.tmp");
    EXPECT_EQ(attempts, 2);
    EXPECT_TRUE(log.contains("Kestrune capture: failed to remove temp .kestrune-X.tmp after retry: "
                             + QString::fromLocal8Bit(strerror(EBUSY))));
}

// --- encoding ------------------------------------------------------------------------------------

TEST(CaptureDeliveryEncodingTest, PNGAtScreenResolutionIsTheFullPNGItself)
{
    const QImage image = picture(80, 60);
    const QByteArray png = KestruneKit::ExportEncoder::encode(image, Container::png).value();
    // The scale of 2.0 has no effect at screen resolution. The width stays 80 and the bytes are
    // those passed in.
    const auto file = CaptureDelivery::encodeFile(image, Container::png, KestruneKit::CaptureOutput::Scale::screen, 2.0, png);
    EXPECT_EQ(file.data, png);
    EXPECT_EQ(file.pixelWidth, 80);
    EXPECT_FALSE(file.fellBackFrom);
    EXPECT_FALSE(file.fellBackToScreenResolution);
}

// A file in another format, or reduced to 1x, is encoded without the full PNG the clipboard takes:
// its write never waits for that encoding. PNG at screen resolution is that PNG, made once.
TEST(CaptureDeliveryEncodingTest, TheFileAsksForTheFullPNGOnlyWhenItIsThatPNG)
{
    const QImage image = picture(80, 60);
    struct Case {
        Container container;
        KestruneKit::CaptureOutput::Scale scale;
        int asked;
    };
    for (const Case c : {Case{Container::png, KestruneKit::CaptureOutput::Scale::screen, 1},
                         Case{Container::jpeg, KestruneKit::CaptureOutput::Scale::screen, 0},
                         Case{Container::heic, KestruneKit::CaptureOutput::Scale::screen, 0},
                         Case{Container::png, KestruneKit::CaptureOutput::Scale::oneX, 0},
                         Case{Container::jpeg, KestruneKit::CaptureOutput::Scale::oneX, 0}}) {
        SCOPED_TRACE(KestruneKit::rawValue(c.container).toStdString());
        int asked = 0;
        // The full PNG is passed as a function instead of as bytes, and the counter shows whether
        // the encoder called it. A count of 0 with data in the result means the file was encoded
        // from the image directly.
        const auto file = CaptureDelivery::encodeFile(image, c.container, c.scale, 2.0, [&] {
            ++asked;
            return KestruneKit::ExportEncoder::encode(image, Container::png).value();
        });
        EXPECT_EQ(asked, c.asked);
        EXPECT_EQ(file.container, c.container);
        EXPECT_FALSE(file.data.isEmpty());
    }
}

// At 1x both sides are divided by the pixels per point: 80x60 at 2.0 becomes 40x30.
TEST(CaptureDeliveryEncodingTest, OneXReducesByThePixelsPerPointOrFallsBackToScreenResolution)
{
    const QImage image = picture(80, 60);
    const QByteArray png = KestruneKit::ExportEncoder::encode(image, Container::png).value();

    const auto reduced = CaptureDelivery::encodeFile(image, Container::jpeg, KestruneKit::CaptureOutput::Scale::oneX, 2.0, png);
    EXPECT_EQ(reduced.container, Container::jpeg);
    EXPECT_EQ(QImage::fromData(reduced.data, "JPEG").size(), QSize(40, 30));
    EXPECT_FALSE(reduced.fellBackToScreenResolution);

    KestrunePlatform::SystemLog::Capture log;
    // Without a scale there is nothing to divide by. The full PNG is used unchanged and the flag
    // records that the request for 1x was not met.
    const auto unknown = CaptureDelivery::encodeFile(image, Container::png, KestruneKit::CaptureOutput::Scale::oneX, std::nullopt, png);
    EXPECT_EQ(unknown.data, png);
    EXPECT_TRUE(unknown.fellBackToScreenResolution);
    EXPECT_TRUE(log.contains("Kestrune capture: could not write at 1x (scale unknown), writing at screen resolution"));
}

TEST(CaptureDeliveryEncodingTest, AFormatThatCannotHoldTheImageFallsBackToPNG)
{
    // JPEG cannot hold an image wider than 65,535 pixels.
    const QImage wide = picture(70000, 2);
    // A height of 2 keeps the image small, about 560,000 bytes of pixels, although its width is
    // beyond the JPEG limit.
    const QByteArray png = KestruneKit::ExportEncoder::encode(wide, Container::png).value();
    KestrunePlatform::SystemLog::Capture log;
    const auto file = CaptureDelivery::encodeFile(wide, Container::jpeg, KestruneKit::CaptureOutput::Scale::screen, 1.0, png);
    EXPECT_EQ(file.container, Container::png);
    EXPECT_EQ(file.data, png);
    EXPECT_EQ(file.fellBackFrom, std::optional(Container::jpeg));
    EXPECT_FALSE(file.fellBackToScreenResolution);
    EXPECT_TRUE(log.contains("Kestrune capture: JPEG encoding failed for 70000x2, writing a PNG"));

    // At 1x the reduced image is written as a PNG of its own.
    const auto reduced = CaptureDelivery::encodeFile(picture(140000, 4), Container::jpeg, KestruneKit::CaptureOutput::Scale::oneX, 2.0,
                                                     KestruneKit::ExportEncoder::encode(picture(140000, 4), Container::png).value());
    EXPECT_EQ(reduced.container, Container::png);
    // 140000 halved is 70000, still too wide for JPEG. The reduction itself succeeded, so the
    // format is reported as a fallback and the resolution is not.
    EXPECT_EQ(reduced.pixelWidth, 70000);
    EXPECT_EQ(reduced.fellBackFrom, std::optional(Container::jpeg));
    EXPECT_FALSE(reduced.fellBackToScreenResolution);
}

// 200 pixels over a width of 100 points give 2.0. A width of zero, an infinite one or none at all
// has no usable quotient and gives no value, which the encoder treats as an unknown scale.
TEST(CaptureDeliveryEncodingTest, PixelsPerPointComeFromAFiniteSourceWidth)
{
    const QImage image = picture(200, 100);
    EXPECT_EQ(CaptureDelivery::pixelsPerPoint(image, QRectF(0, 0, 100, 50), std::nullopt), std::optional(2.0));
    EXPECT_EQ(CaptureDelivery::pixelsPerPoint(image, QRectF(0, 0, 0, 50), std::nullopt), std::nullopt);
    EXPECT_EQ(CaptureDelivery::pixelsPerPoint(image, QRectF(0, 0, qInf(), 50), std::nullopt), std::nullopt);
    EXPECT_EQ(CaptureDelivery::pixelsPerPoint(image, std::nullopt, std::nullopt), std::nullopt);
}

// --- texts ---------------------------------------------------------------------------------------

TEST(CaptureDeliveryTextTest, NameSuffixesFollowTheLabel)
{
    // The suffix begins with its own space because it follows the name directly. Labels without a
    // known defect in the image add nothing.
    EXPECT_EQ(CaptureDelivery::nameSuffix(ScrollingCaptureLabel::partial(ScrollingCapturePartialCause::captureLimit)), " (partial)");
    EXPECT_EQ(CaptureDelivery::nameSuffix(ScrollingCaptureLabel::partial(ScrollingCapturePartialCause::scrollStopped)), " (partial)");
    EXPECT_EQ(CaptureDelivery::nameSuffix(ScrollingCaptureLabel::partial(ScrollingCapturePartialCause::seamUnverified)), " (unverified)");
    EXPECT_EQ(CaptureDelivery::nameSuffix(ScrollingCaptureLabel::verifiedComplete()), "");
    EXPECT_EQ(CaptureDelivery::nameSuffix(ScrollingCaptureLabel::bestEffort()), "");
}

TEST(CaptureDeliveryTextTest, TheFolderNoticeSaysWhereTheImageWent)
{
    const auto denied = CaptureDelivery::posixError(EACCES);
    const QString reason = QString::fromLocal8Bit(strerror(EACCES));
    // An error in the first argument means the image was saved nowhere, so the notice is the
    // reason alone.
    EXPECT_EQ(CaptureDelivery::folderRefusedNotice(denied, std::nullopt, "your Shots folder", std::nullopt),
              QStringList({"The image could not be saved to your Shots folder: " + reason}));
    // An error in the second argument means the chosen folder refused but the Desktop took the
    // file. A second sentence says so, with the path when it is known.
    EXPECT_EQ(CaptureDelivery::folderRefusedNotice(std::nullopt, denied, "your Shots folder", QString("/h/Desktop/N.png")),
              QStringList({"The image could not be saved to your Shots folder: " + reason,
                           "It was saved to your Desktop instead, at /h/Desktop/N.png."}));
    EXPECT_EQ(CaptureDelivery::folderRefusedNotice(std::nullopt, denied, "your Shots folder", std::nullopt).last(),
              "It was saved to your Desktop instead.");
    EXPECT_EQ(CaptureDelivery::folderRefusedNotice(std::nullopt, std::nullopt, "your Desktop", QString("/h/N.png")),
              QStringList({"The image was saved to /h/N.png."}));
    // With no error and no path there is nothing to tell, so the list is empty and not a list of
    // one empty string.
    EXPECT_TRUE(CaptureDelivery::folderRefusedNotice(std::nullopt, std::nullopt, "your Desktop", std::nullopt).isEmpty());
}

TEST(CaptureDeliveryTextTest, ThePartialLeadNamesTheFolder)
{
    EXPECT_EQ(CaptureDelivery::partialCaptureLead(ScrollingCapturePartialCause::captureLimit, "on your Desktop"),
              "The partial capture is on your Desktop.");
    // An unverified seam does not mean that the image stops early, so this lead leaves out the
    // word "partial".
    EXPECT_EQ(CaptureDelivery::partialCaptureLead(ScrollingCapturePartialCause::seamUnverified, "in your Shots folder"),
              "The capture is in your Shots folder.");
}
