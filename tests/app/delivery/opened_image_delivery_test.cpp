// Opening image files and clipboard images: sizes, orientation, vectors, refusals, the deadline,
// the choice among clipboard offers, and the clones of files named on the clipboard.
#include "app/capture/CaptureGate.h"
#include "app/capture/CaptureSessionStore.h"
#include "app/delivery/DecodingProcess.h"
#include "app/delivery/ImageFileDecoder.h"
#include "app/delivery/OpenedImageDelivery.h"
#include "tests/app/delivery/DeliveryFixture.h"
#include "tests/app/delivery/OnePagePdf.h"
#include "tests/app/delivery/OrientedJpeg.h"
#include "tests/app/delivery/WrittenFile.h"
#include "tests/support/Fifo.h"
#include "tests/support/PngHeader.h"
#include "tests/support/StoppableFileSystem.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <fcntl.h>
#include <functional>
#include <future>
#include <thread>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Kestrune;
namespace Opened = Kestrune::OpenedImageDelivery;
using KestruneTest::waitFor;
using KestruneTest::encode;

namespace {

QImage filled(QSize size, QColor color = Qt::darkCyan)
{
    QImage image(size, QImage::Format_RGBA8888);
    image.fill(color);
    return image;
}

QByteArray svgOf(int width, int height)
{
    return QStringLiteral(R"(<svg xmlns="http://www.w3.org/2000/svg" width="%1" height="%2">)"
                          R"(<rect width="%1" height="%2" fill="#0E6E7B"/></svg>)")
        .arg(width)
        .arg(height)
        .toUtf8();
}

QString reason(const Opened::ReadResult& result)
{
    return result ? QString() : result.error().reason;
}

const QString copyAnImage = QStringLiteral("Copy an image, then try again.");
const QString undecodable = QStringLiteral(
    "The clipboard holds an image Kestrune could not decode. Copy it again, or save it to a file and open that.");

} // namespace

TEST(OpenedImageSizeTest, RefusesImagesWhosePixelsExceedTheLimitNamingTheirSize)
{
    struct Case {
        qint64 width, height;
        int depth;
        bool refused;
    };
    const Case cases[] = {
        {40000, 10000, 8, false}, {40000, 10001, 8, true},  {20000, 10000, 16, false},
        {20001, 10000, 16, true}, {10000, 10000, 32, false}, {10000, 10001, 32, true}, {1, 1, 0, false},
        // A product that does not fit 64 bits is refused, not wrapped round.
        {4'000'000'000'000, 4'000'000'000'000, 8, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ImageFileDecoder::sizeRefusal(c.width, c.height, c.depth).has_value(), c.refused)
            << c.width << "x" << c.height << "@" << c.depth;
    }
    EXPECT_EQ(ImageFileDecoder::sizeRefusal(40000, 10001, 8),
              QStringLiteral("That image is too large for Kestrune to open (40000 by 10001). Scale it down and try again."));

    // The header alone decides, before any pixel is decoded.
    QTemporaryDir dir;
    EXPECT_EQ(reason(Opened::decode(KestruneTest::writtenFile(dir, "tall.png", KestruneTest::pngClaiming(40000, 10001)))),
              QStringLiteral("That image is too large for Kestrune to open (40000 by 10001). Scale it down and try again."));
    EXPECT_EQ(reason(Opened::decode(KestruneTest::pngClaiming(40000, 10001))),
              QStringLiteral("That image is too large for Kestrune to open (40000 by 10001). Scale it down and try again."));
}

TEST(OpenedImageOrientationTest, TurnsTheImageUprightByItsStoredOrientation)
{
    QTemporaryDir dir;
    struct Case {
        quint16 orientation;
        QSize size;
    };
    // 6 turns the picture a quarter: its sides swap. 1 is upright already; 9 is no orientation.
    const Case cases[] = {{6, QSize(20, 40)}, {8, QSize(20, 40)}, {3, QSize(40, 20)}, {1, QSize(40, 20)}, {9, QSize(40, 20)}};
    for (const Case& c : cases) {
        const QByteArray bytes = KestruneTest::jpegWithOrientation(QSize(40, 20), c.orientation);
        const auto fromFile = Opened::decode(KestruneTest::writtenFile(dir, QStringLiteral("o%1.jpg").arg(c.orientation), bytes));
        ASSERT_TRUE(fromFile) << c.orientation;
        EXPECT_EQ(fromFile->size(), c.size) << c.orientation;
        const auto fromBytes = Opened::decode(bytes);
        ASSERT_TRUE(fromBytes) << c.orientation;
        EXPECT_EQ(fromBytes->size(), c.size) << c.orientation;
    }
}

// Every pixel lands where the stored orientation puts it, in colour and in grey, across more rows
// than are turned at a time and on sides of no particular multiple. The picture as stored is the
// same file's with no orientation (the decoding is the same; only the placing differs), and the
// upright place of each pixel is worked out here from the orientation's definition.
TEST(OpenedImageOrientationTest, EachStoredOrientationPutsEveryPixelWhereItBelongs)
{
    QTemporaryDir dir;
    QImage picture(QSize(71, 45), QImage::Format_RGB32);
    for (int y = 0; y < picture.height(); ++y) {
        for (int x = 0; x < picture.width(); ++x) {
            picture.setPixel(x, y, qRgb(x * 3, y * 5, (x * y) % 256));
        }
    }
    for (const QImage& stored : {picture, picture.convertToFormat(QImage::Format_Grayscale8)}) {
        const bool grey = stored.format() == QImage::Format_Grayscale8;
        const auto asStored = Opened::decode(KestruneTest::jpegWithOrientation(stored, 1));
        ASSERT_TRUE(asStored) << grey;
        const int w = asStored->width();
        const int h = asStored->height();
        ASSERT_EQ(asStored->size(), picture.size());
        // Where the upright picture's pixel (x, y) is in the stored one.
        const std::function<QPoint(int, int)> storedAt[] = {
            [&](int x, int y) { return QPoint(x, y); },                 // 1: upright
            [&](int x, int y) { return QPoint(w - 1 - x, y); },         // 2: mirrored
            [&](int x, int y) { return QPoint(w - 1 - x, h - 1 - y); }, // 3: half a turn
            [&](int x, int y) { return QPoint(x, h - 1 - y); },         // 4: flipped
            [&](int x, int y) { return QPoint(y, x); },                 // 5: transposed
            [&](int x, int y) { return QPoint(y, h - 1 - x); },         // 6: a quarter clockwise
            [&](int x, int y) { return QPoint(w - 1 - y, h - 1 - x); }, // 7: transversed
            [&](int x, int y) { return QPoint(w - 1 - y, x); },         // 8: a quarter anticlockwise
        };
        for (quint16 orientation = 1; orientation <= 8; ++orientation) {
            const QByteArray bytes = KestruneTest::jpegWithOrientation(stored, orientation);
            const QString name = QStringLiteral("o%1-%2.jpg").arg(orientation).arg(grey);
            for (const auto& opened : {Opened::decode(KestruneTest::writtenFile(dir, name, bytes)), Opened::decode(bytes)}) {
                ASSERT_TRUE(opened) << orientation << " grey " << grey;
                const QSize upright = orientation >= 5 ? picture.size().transposed() : picture.size();
                ASSERT_EQ(opened->size(), upright) << orientation << " grey " << grey;
                int wrong = 0;
                for (int y = 0; y < upright.height(); ++y) {
                    for (int x = 0; x < upright.width(); ++x) {
                        const QPoint at = storedAt[orientation - 1](x, y);
                        wrong += opened->pixel(x, y) != asStored->pixel(at) ? 1 : 0;
                    }
                }
                EXPECT_EQ(wrong, 0) << "orientation " << orientation << " grey " << grey;
            }
        }
    }
}

TEST(OpenedImageFileTest, RefusesAFifoNamedLikeAnImageAtOnce)
{
    QTemporaryDir dir;
    const QString fifo = dir.filePath("x.png");
    ASSERT_TRUE(KestruneTest::makeFifo(fifo));
    Opened::ReadResult result = filled(QSize(1, 1));
    EXPECT_TRUE(KestruneTest::returnsWithoutAWriter(fifo, [&] { result = Opened::decode(fifo); }));
    EXPECT_EQ(reason(result),
              QStringLiteral("That file is not a regular file. Open a PNG, JPEG, TIFF, HEIC, GIF or BMP."));
    EXPECT_EQ(reason(Opened::decode(KestruneTest::writtenFile(dir, "cut.png", encode(filled(QSize(60, 60)), "PNG").left(70)))),
              QStringLiteral("That file is damaged or incomplete. Open a complete copy of the image."));
    EXPECT_EQ(reason(Opened::decode(QByteArray("plain words"))), QStringLiteral("The clipboard data is not an image."));
}

TEST(OpenedImageVectorTest, DrawsVectorsAtTwiceTheirSizeHalvingUntilTheyFit)
{
    EXPECT_EQ(Opened::vectorPixelSize(QSizeF(100, 50)), QSize(200, 100));
    EXPECT_EQ(Opened::vectorPixelSize(QSizeF(30000, 30000)), QSize(15000, 15000));
    EXPECT_EQ(Opened::vectorPixelSize(QSizeF(0.5, 10)), std::nullopt);
    EXPECT_EQ(Opened::vectorPixelSize(QSizeF(qInf(), 10)), std::nullopt);
    // Far beyond any integer: computed in double, it still settles on a size that fits.
    const auto huge = Opened::vectorPixelSize(QSizeF(1e300, 1e300));
    ASSERT_TRUE(huge);
    EXPECT_LE(double(huge->width()) * huge->height() * 4, 1.6e9);

    KestrunePlatform::SystemLog::Capture log;
    const auto fromSvg = Opened::fallbackImage(QStringLiteral("image/svg+xml"), svgOf(100, 50));
    ASSERT_TRUE(fromSvg);
    EXPECT_EQ(fromSvg->size(), QSize(200, 100));
    EXPECT_EQ(fromSvg->pixelColor(100, 50), QColor(0x0E, 0x6E, 0x7B));
    EXPECT_TRUE(log.contains(QStringLiteral("Kestrune open: rasterized vector clipboard at 200x100")));

    const auto fromPdf = Opened::fallbackImage(QStringLiteral("application/pdf"), KestruneTest::onePagePdf(QSizeF(100, 50)));
    ASSERT_TRUE(fromPdf);
    EXPECT_EQ(fromPdf->size(), QSize(200, 100));
    EXPECT_FALSE(Opened::fallbackImage(QStringLiteral("application/pdf"), "%PDF-1.4 broken"));
}

TEST(OpenedImageClipboardTest, ChoosesTheFirstOfferThatDecodesAndSaysWhyWhenNoneDoes)
{
    QTemporaryDir dir;
    const QByteArray png = encode(filled(QSize(7, 5)), "PNG");
    const QString file = KestruneTest::writtenFile(dir, "named.png", encode(filled(QSize(11, 13)), "PNG"));
    auto item = [](std::optional<QString> path, QMap<QString, QByteArray> data, QStringList advertised,
                   std::optional<Opened::CloneOutcome> clone = std::nullopt) {
        Opened::FetchedItem fetched;
        fetched.path = std::move(path);
        fetched.fetch = [data](const QString& type) -> std::optional<QByteArray> {
            return data.contains(type) ? std::optional(data.value(type)) : std::nullopt;
        };
        fetched.advertisedImageTypes = std::move(advertised);
        fetched.clone = fetched.path ? clone.value_or(Opened::CloneOutcome{}) : clone;
        return fetched;
    };
    const QString pngType = QStringLiteral("image/png");

    EXPECT_EQ(reason(Opened::decodeFetched({})), copyAnImage);
    EXPECT_EQ(reason(Opened::decodeFetched({item({}, {{QStringLiteral("text/plain"), "words"}}, {})})), copyAnImage);
    EXPECT_EQ(reason(Opened::decodeFetched({item({}, {{pngType, "not a png"}}, {pngType})})), undecodable);

    // The named file wins over the PNG bytes of the same item.
    const auto fromFile = Opened::decodeFetched({item(file, {{pngType, png}}, {pngType})});
    ASSERT_TRUE(fromFile);
    EXPECT_EQ(fromFile->size(), QSize(11, 13));
    // A refused file is not read; the bytes come next.
    const auto refused = Opened::decodeFetched(
        {item(file, {{pngType, png}}, {pngType}, Opened::CloneOutcome{Opened::CloneOutcome::Case::refused, {}})});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->size(), QSize(7, 5));
    // A refused file alone is an image that could not be read.
    EXPECT_EQ(reason(Opened::decodeFetched(
                  {item(file, {}, {}, Opened::CloneOutcome{Opened::CloneOutcome::Case::refused, {}})})),
              undecodable);

    EXPECT_EQ(Opened::imageTypes({QStringLiteral("TARGETS"), QStringLiteral("text/plain"), QStringLiteral("image/png"),
                                  QStringLiteral("application/pdf"), QStringLiteral("image/heic"),
                                  QStringLiteral("image/svg+xml")}),
              QStringList({QStringLiteral("image/png"), QStringLiteral("application/pdf"), QStringLiteral("image/heic"),
                           QStringLiteral("image/svg+xml")}));
}

TEST(OpenedImageClipboardTest, FetchesOneOfferAtATimeAndStopsAtTheFirstThatDecodes)
{
    const QString pngType = QStringLiteral("image/png");
    const QString tiffType = QStringLiteral("image/tiff");
    const QString jpegType = QStringLiteral("image/jpeg");
    const QString svgType = QStringLiteral("image/svg+xml");
    QMap<QString, QByteArray> offers{{pngType, "not a png"},
                                     {tiffType, encode(filled(QSize(6, 4)), "TIFF")},
                                     {jpegType, encode(filled(QSize(9, 9)), "JPEG")},
                                     {svgType, svgOf(5, 5)}};
    QStringList fetched;
    Opened::FetchedItem item;
    item.advertisedImageTypes = {svgType, jpegType, pngType, tiffType};
    item.fetch = [&](const QString& type) -> std::optional<QByteArray> {
        fetched << type;
        return offers.contains(type) ? std::optional(offers.value(type)) : std::nullopt;
    };

    // PNG first, TIFF next: the TIFF decodes, and nothing after it is asked for.
    const auto fromTiff = Opened::decodeFetched({item});
    ASSERT_TRUE(fromTiff);
    EXPECT_EQ(fromTiff->size(), QSize(6, 4));
    EXPECT_EQ(fetched, QStringList({pngType, tiffType}));

    // Without a TIFF, the advertised types follow in their own order: the SVG is drawn.
    offers.remove(tiffType);
    fetched.clear();
    const auto fromSvg = Opened::decodeFetched({item});
    ASSERT_TRUE(fromSvg);
    EXPECT_EQ(fromSvg->size(), QSize(10, 10));
    EXPECT_EQ(fetched, QStringList({pngType, tiffType, svgType}));

    // PNG data claiming 60000 × 60000: its size is the reason, as for a PNG file.
    offers = {{pngType, KestruneTest::pngClaiming(60000, 60000)}};
    item.advertisedImageTypes = {pngType};
    EXPECT_EQ(reason(Opened::decodeFetched({item})),
              QStringLiteral("That image is too large for Kestrune to open (60000 by 60000). Scale it down and try "
                             "again."));
}

TEST(OpenedImageVectorTest, ADrawingThatFailsAtOneScaleIsTriedAtHalfOfIt)
{
    std::vector<QSize> asked;
    const auto drawn = Opened::rasterizeVector(QSizeF(100, 50), [&](QSize pixels) {
        asked.push_back(pixels);
        return pixels.width() > 100 ? QImage() : filled(pixels);
    });
    ASSERT_TRUE(drawn);
    EXPECT_EQ(drawn->size(), QSize(100, 50));
    EXPECT_EQ(asked, (std::vector<QSize>{QSize(200, 100), QSize(100, 50)}));
    // Down to a side of one pixel (halves round away from zero), then nothing.
    asked.clear();
    EXPECT_FALSE(Opened::rasterizeVector(QSizeF(4, 2), [&](QSize pixels) {
        asked.push_back(pixels);
        return QImage();
    }));
    EXPECT_EQ(asked, (std::vector<QSize>{QSize(8, 4), QSize(4, 2), QSize(2, 1), QSize(1, 1)}));
}

TEST(OpenedImageVectorTest, OneRuleForVectorPicturesFromFilesAndFromTheClipboard)
{
    // An SVG file is drawn as the same picture on the clipboard is: at twice its size, halved
    // until it fits (it once opened at its own size, or was refused when that was too large).
    QTemporaryDir dir;
    for (const QSize points : {QSize(100, 50), QSize(7, 300)}) {
        const QByteArray svg = svgOf(points.width(), points.height());
        const auto fromFile = Opened::decode(KestruneTest::writtenFile(dir, "page.svg", svg));
        ASSERT_TRUE(fromFile) << reason(fromFile).toStdString();
        const auto fromClipboard = Opened::fallbackImage(QStringLiteral("image/svg+xml"), svg);
        ASSERT_TRUE(fromClipboard);
        EXPECT_EQ(fromFile->size(), points * 2);
        EXPECT_EQ(fromClipboard->size(), points * 2);
        EXPECT_EQ(fromFile->pixelColor(3, 3), QColor(0x0E, 0x6E, 0x7B));
    }
    EXPECT_EQ(Opened::vectorPixelSize(QSizeF(1e6, 1e6)), QSize(15625, 15625));
}

// An opened image is scanned like any other; an engine that finds nothing keeps that scan's own
// alert out of the alerts these tests read.
class OpenFileTest : public KestruneTest::DeliveryFixture {
protected:
    void SetUp() override
    {
        DeliveryFixture::SetUp();
        CaptureDelivery::IntelligenceScanQueue::shared().setEngine(std::make_shared<KestruneTest::NothingFound>());
    }
    void TearDown() override
    {
        CaptureDelivery::IntelligenceScanQueue::shared().setEngine(nullptr);
        DeliveryFixture::TearDown();
    }
};

TEST_F(OpenFileTest, OpensTheChosenImageAsAnOpenedSessionAndReleasesTheGate)
{
    QTemporaryDir dir;
    const QString photo = KestruneTest::writtenFile(dir, "photo.jpg", KestruneTest::jpegWithOrientation(QSize(40, 20), 6));
    std::vector<std::shared_ptr<CaptureSession>> opened;
    Opened::setEditorOpener([&](std::shared_ptr<CaptureSession> session) { opened.push_back(std::move(session)); });
    std::optional<QString> chosen;
    Opened::setFilePanel([&] { return chosen; });

    // Cancelled: logged, nothing shown, the gate free.
    ASSERT_TRUE(CaptureGate::claim());
    Opened::openFile();
    EXPECT_FALSE(CaptureGate::isBusy());
    EXPECT_FALSE(Opened::filePanelUp());
    EXPECT_TRUE(log.contains(QStringLiteral("Kestrune open: file panel cancelled")));
    EXPECT_TRUE(alerts.shown.empty());

    // Chosen: the gate is given back at once, so captures go on while the picture decodes, and
    // the open stays under way until its editor opens.
    chosen = photo;
    ASSERT_TRUE(CaptureGate::claim());
    Opened::openFile();
    EXPECT_TRUE(Opened::filePanelUp());
    EXPECT_FALSE(CaptureGate::isBusy());
    EXPECT_TRUE(log.contains(QStringLiteral("Kestrune open: file photo.jpg decoding")));
    ASSERT_TRUE(waitFor([&] { return !Opened::filePanelUp(); }));
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened.front()->kind(), CaptureKind::opened);
    EXPECT_EQ(opened.front()->image().size(), QSize(20, 40));
    EXPECT_TRUE(log.contains(QStringLiteral("Kestrune open: file photo.jpg 20x40")));
    EXPECT_TRUE(log.contains(
        QStringLiteral("Kestrune intelligence: session %1 registered (opened 20x40)").arg(opened.front()->id8())));
    EXPECT_TRUE(log.contains(QStringLiteral("Kestrune open: editor opened for file session ") + opened.front()->id8()));
    EXPECT_FALSE(Opened::filePanelUp());

    // Decoded while a capture holds the gate: the editor opens once the capture gives it back,
    // not over its overlay.
    ASSERT_TRUE(CaptureGate::claim());
    Opened::openFile();
    ASSERT_TRUE(CaptureGate::claim());
    ASSERT_TRUE(waitFor([&] { return log.lines().filter(QStringLiteral("Kestrune open: file photo.jpg 20x40")).size() == 2; }));
    EXPECT_EQ(opened.size(), 1u);
    EXPECT_TRUE(Opened::filePanelUp());
    CaptureGate::release();
    EXPECT_EQ(opened.size(), 2u);
    EXPECT_FALSE(Opened::filePanelUp());

    // Not an image: one alert under the title, the reason as its detail, and the gate free again.
    chosen = KestruneTest::writtenFile(dir, "notes.png", "just words");
    ASSERT_TRUE(CaptureGate::claim());
    Opened::openFile();
    ASSERT_TRUE(waitFor([&] { return !alerts.shown.empty() && !CaptureGate::isBusy(); }));
    const QString why = QStringLiteral("That file could not be read as an image. Open a PNG, JPEG, TIFF, HEIC, GIF or BMP.");
    EXPECT_EQ(alerts.shown.front(), (CaptureFailure{QStringLiteral("That file could not be opened"), why}));
    EXPECT_TRUE(log.contains(QStringLiteral("Kestrune open: file notes.png unreadable, ") + why));
    EXPECT_EQ(opened.size(), 2u);

    Opened::setFilePanel({});
    Opened::setEditorOpener({});
}

TEST_F(OpenFileTest, TheAlertSaysWhyEachHostileFileWasNotOpened)
{
    QTemporaryDir dir;
    const QString fifo = dir.filePath("x.png");
    ASSERT_TRUE(KestruneTest::makeFifo(fifo));
    const QString zero = dir.filePath("y.png");
    ASSERT_TRUE(QFile::link(QStringLiteral("/dev/zero"), zero));
    const QString corpus = qEnvironmentVariable("KESTRUNE_SOURCE_DIR") + QStringLiteral("/tests/fuzz/corpus/image_file_path/");
    const QString notRegular = QStringLiteral("That file is not a regular file. Open a PNG, JPEG, TIFF, HEIC, GIF or BMP.");
    const QString damaged = QStringLiteral("That file is damaged or incomplete. Open a complete copy of the image.");
    struct Case {
        QString path;
        QString reason;
    };
    const Case cases[] = {
        {fifo, notRegular},
        {zero, notRegular},
        {corpus + QStringLiteral("repro-png-cut-short.png"), damaged},
        {corpus + QStringLiteral("repro-jpeg-cut-short.jpg"), damaged},
        {corpus + QStringLiteral("repro-heic-claims-60000.heic"),
         QStringLiteral("That image is too large for Kestrune to open (60000 by 60000). Scale it down and try again.")},
        {corpus + QStringLiteral("repro-heic-grid-larger-than-header.heic"),
         QStringLiteral("That image is too large for Kestrune to open (14441 by 27759). Scale it down and try again.")},
    };
    std::optional<QString> chosen;
    Opened::setFilePanel([&] { return chosen; });
    int opened = 0;
    Opened::setEditorOpener([&](std::shared_ptr<CaptureSession>) { ++opened; });
    for (const Case& c : cases) {
        alerts.shown.clear();
        chosen = c.path;
        ASSERT_TRUE(CaptureGate::claim());
        Opened::openFile();
        ASSERT_TRUE(waitFor([&] { return !alerts.shown.empty() && !CaptureGate::isBusy(); })) << c.path.toStdString();
        EXPECT_EQ(alerts.shown.front(), (CaptureFailure{QStringLiteral("That file could not be opened"), c.reason}))
            << c.path.toStdString();
    }
    EXPECT_EQ(opened, 0);
    Opened::setFilePanel({});
    Opened::setEditorOpener({});
}

// Whether `call` returns within `limitMs`, run on a thread of its own that is left behind when it
// does not (so a call that waits for good fails the test instead of hanging it).
bool returnsWithin(std::function<void()> call, int limitMs)
{
    auto finished = std::make_shared<std::promise<void>>();
    std::future<void> done = finished->get_future();
    std::thread([call = std::move(call), finished] {
        call();
        finished->set_value();
    }).detach();
    return done.wait_for(std::chrono::milliseconds(limitMs)) == std::future_status::ready;
}

// A file on a mount whose server has stopped, as a hung network mount: the open itself never
// answers. The file panel's choice is refused as not read in time within the decoding deadline,
// the interface thread goes on answering meanwhile, the gate is free after, and the quit does
// not wait for the open that is still stuck.
TEST_F(OpenFileTest, AFileOnAStalledMountIsRefusedInTimeAndTheQuitDoesNotWaitForIt)
{
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    KestruneTest::StoppableFileSystem served(scratch.filePath(QStringLiteral("source")),
                                             scratch.filePath(QStringLiteral("mount")));
    KESTRUNE_SKIP_WITHOUT_FUSE(served);
    ASSERT_TRUE(served.failure().isEmpty()) << served.failure().toStdString();
    ASSERT_TRUE(filled(QSize(12, 8)).save(scratch.filePath(QStringLiteral("source/photo.png")), "PNG"));
    const QString onMount = scratch.filePath(QStringLiteral("mount/photo.png"));
    // The file can be opened while the server answers.
    {
        DecodingProcess process;
        ASSERT_TRUE(process.decode(onMount));
    }
    ASSERT_TRUE(served.stop());

    const int deadlineMs = KestruneTest::deadline(1500);
    DecodingProcess::setLimitsForTesting(std::chrono::milliseconds(deadlineMs), std::nullopt);
    int opened = 0;
    Opened::setEditorOpener([&](std::shared_ptr<CaptureSession>) { ++opened; });
    Opened::setFilePanel([&] { return std::optional<QString>(onMount); });
    // The interface thread's longest silence while the open waits.
    QElapsedTimer sinceTick;
    sinceTick.start();
    qint64 longestSilence = 0;
    QTimer ticks;
    QObject::connect(&ticks, &QTimer::timeout, [&] {
        longestSilence = std::max(longestSilence, sinceTick.restart());
    });
    ticks.start(20);
    QElapsedTimer waited;
    waited.start();
    ASSERT_TRUE(CaptureGate::claim());
    Opened::openFile();
    const bool answered = waitFor([&] { return !alerts.shown.empty() && !CaptureGate::isBusy(); }, deadlineMs + 3000);
    const qint64 answeredAfter = waited.elapsed();
    ticks.stop();
    EXPECT_TRUE(answered) << "no answer " << answeredAfter << " ms after the open began";
    if (answered) {
        EXPECT_EQ(alerts.shown.front(),
                  (CaptureFailure{QStringLiteral("That file could not be opened"),
                                  QStringLiteral("That file could not be read in time, so nothing was opened. Try again.")}));
        EXPECT_GE(answeredAfter, deadlineMs - 100);
        EXPECT_LT(longestSilence, 1000) << "the interface thread stopped answering while the open waited";
    }
    EXPECT_EQ(opened, 0);

    // A second open is stuck when the application quits: the quit ends at once all the same, and
    // the flow still ends, its gate released.
    if (answered) {
        EXPECT_FALSE(Opened::filePanelUp());
        ASSERT_TRUE(CaptureGate::claim());
        Opened::openFile();
        QThread::msleep(200);
        EXPECT_TRUE(returnsWithin([] { DecodingProcess::stopAll(); }, KestruneTest::deadline(3000)))
            << "the quit waited for an open on the stalled mount";
        EXPECT_TRUE(waitFor([&] { return alerts.shown.size() == 2 && !CaptureGate::isBusy(); }, 3000));
        DecodingProcess::allowAgainForTesting();
    }
    DecodingProcess::setLimitsForTesting(std::nullopt, std::nullopt);
    Opened::setFilePanel({});
    Opened::setEditorOpener({});
}

// --- clones ---

class CloneTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_parent = m_dir.filePath("clones");
        ASSERT_TRUE(QDir().mkpath(m_parent));
        Opened::setCloneParentForTesting(m_parent);
    }
    void TearDown() override { Opened::setCloneParentForTesting(std::nullopt); }

    QString file(const QString& name, const QByteArray& bytes = "image bytes") { return KestruneTest::writtenFile(m_dir, name, bytes); }
    QStringList cloneFolders() const { return QDir(m_parent).entryList(QDir::Dirs | QDir::NoDotAndDotDot); }
    QString path(const QString& name) const { return m_dir.filePath(name); }

    // Whether this file system makes copy-on-write clones.
    bool reflinks()
    {
        const QString from = file(QStringLiteral("probe-from"), "x");
        const int source = ::open(QFile::encodeName(from).constData(), O_RDONLY);
        const int target = ::open(QFile::encodeName(path("probe-to")).constData(), O_WRONLY | O_CREAT, 0600);
        const bool ok = source >= 0 && target >= 0 && ::ioctl(target, FICLONE, source) == 0;
        ::close(source);
        ::close(target);
        return ok;
    }

    QTemporaryDir m_dir;
    QString m_parent;
};

TEST_F(CloneTest, RefusesWhatIsNoRegularFileAndReadsInPlaceWhatCannotBeCloned)
{
    using Case = Opened::CloneOutcome::Case;
    ASSERT_TRUE(QDir().mkpath(path("folder.png")));
    EXPECT_EQ(Opened::cloneForReading(path("folder.png")).outcome, Case::refused);
    EXPECT_EQ(Opened::cloneForReading(QStringLiteral("/dev/null")).outcome, Case::refused);
    EXPECT_EQ(Opened::cloneForReading(path("missing.png")).outcome, Case::unclonable);
    EXPECT_TRUE(cloneFolders().isEmpty());

    // A file under a link and the file itself end the same way, and leave no folder behind.
    const QString target = file(QStringLiteral("target.png"));
    ASSERT_TRUE(QFile::link(target, path("link.png")));
    const Opened::CloneOutcome direct = Opened::cloneForReading(target);
    const Opened::CloneOutcome linked = Opened::cloneForReading(path("link.png"));
    EXPECT_EQ(direct.outcome, linked.outcome);
    if (direct.outcome == Case::unclonable) {
        EXPECT_TRUE(cloneFolders().isEmpty());
        EXPECT_TRUE(Opened::pendingRemovals().isEmpty());
    }
}

TEST_F(CloneTest, AnImmutableFileIsReadInPlaceWithoutAFolder)
{
    const QString locked = file(QStringLiteral("locked.png"));
    if (QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("+i"), locked}) != 0) {
        GTEST_SKIP() << "this file system or user cannot set the immutable flag (chattr +i failed)";
    }
    const Opened::CloneOutcome outcome = Opened::cloneForReading(locked);
    QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("-i"), locked});
    EXPECT_EQ(outcome.outcome, Opened::CloneOutcome::Case::unclonable);
    EXPECT_TRUE(cloneFolders().isEmpty());
}

TEST_F(CloneTest, AReflinkIsAPrivateCopyThatIsRemovedAfterTheRead)
{
    if (!reflinks()) {
        GTEST_SKIP() << "the test folder's file system makes no copy-on-write clones (FICLONE refused)";
    }
    const QString original = file(QStringLiteral("shot.png"), encode(filled(QSize(5, 4)), "PNG"));
    const Opened::CloneOutcome outcome = Opened::cloneForReading(original);
    ASSERT_EQ(outcome.outcome, Opened::CloneOutcome::Case::cloned);
    struct stat status {};
    ASSERT_EQ(::stat(QFile::encodeName(outcome.path).constData(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_NE(outcome.path, original);
    Opened::FetchedItem item;
    item.path = original;
    item.clone = outcome;
    Opened::removeClones({item});
    EXPECT_FALSE(QFileInfo::exists(outcome.path));
    EXPECT_TRUE(cloneFolders().isEmpty());
}

TEST_F(CloneTest, AReplacedFolderIsLeftAloneAndAGoneOneIsForgotten)
{
    const QString folder = QDir(m_parent).filePath("clone-replaced");
    ASSERT_TRUE(QDir().mkpath(folder));
    Opened::registerCloneDirectory(folder);
    ASSERT_TRUE(Opened::isRegisteredCloneDirectory(folder));
    // Another folder takes the path: a different inode.
    ASSERT_TRUE(QDir().rename(folder, folder + "-moved"));
    ASSERT_TRUE(QDir().mkpath(folder));
    QFile keep(folder + "/keep.txt");
    ASSERT_TRUE(keep.open(QIODevice::WriteOnly));
    keep.close();
    EXPECT_TRUE(Opened::removeCloneDirectory(folder));
    EXPECT_TRUE(QFileInfo::exists(folder + "/keep.txt"));
    EXPECT_FALSE(Opened::isRegisteredCloneDirectory(folder));

    // Gone from a mounted file system: nothing to retry.
    const QString gone = QDir(m_parent).filePath("clone-gone");
    ASSERT_TRUE(QDir().mkpath(gone));
    Opened::registerCloneDirectory(gone);
    ASSERT_TRUE(QDir().rmdir(gone));
    EXPECT_TRUE(Opened::removeCloneDirectory(gone));
    EXPECT_FALSE(Opened::isRegisteredCloneDirectory(gone));

    // Still the folder that was made: removed with its clone.
    const QString own = QDir(m_parent).filePath("clone-own");
    ASSERT_TRUE(QDir().mkpath(own));
    Opened::registerCloneDirectory(own);
    EXPECT_TRUE(Opened::removeCloneDirectory(own));
    EXPECT_FALSE(QFileInfo::exists(own));
}

TEST_F(CloneTest, TheThirtyThirdPendingFolderDropsTheOldest)
{
    QStringList folders;
    for (int i = 0; i < Opened::maximumPendingRemovals + 1; ++i) {
        folders << QDir(m_parent).filePath(QStringLiteral("pending-%1").arg(i));
        ASSERT_TRUE(QDir().mkpath(folders.back()));
        Opened::registerCloneDirectory(folders.back());
    }
    for (int i = 0; i < Opened::maximumPendingRemovals; ++i) {
        Opened::scheduleRemoval(folders[i]);
    }
    Opened::scheduleRemoval(folders[0]); // already pending: nothing falls off
    EXPECT_EQ(Opened::pendingRemovals().size(), Opened::maximumPendingRemovals);
    EXPECT_TRUE(Opened::isRegisteredCloneDirectory(folders[0]));

    Opened::scheduleRemoval(folders.back());
    const QStringList pendingNow = Opened::pendingRemovals();
    EXPECT_EQ(pendingNow.size(), Opened::maximumPendingRemovals);
    EXPECT_EQ(pendingNow.front(), folders[1]);
    EXPECT_EQ(pendingNow.back(), folders.back());
    EXPECT_FALSE(Opened::isRegisteredCloneDirectory(folders[0]));
    EXPECT_TRUE(QFileInfo::exists(folders[0])); // given up, left on disk

    // The retry removes every folder that is still the one that was made.
    Opened::retryPendingRemovals();
    EXPECT_TRUE(Opened::pendingRemovals().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(folders[1]));
    EXPECT_FALSE(QFileInfo::exists(folders.back()));
}
