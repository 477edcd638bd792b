#include "kit/detection/FaceDetector.h"

#include "platform/faces/FaceRecognizer.h"
#include "tests/support/ResidentPeak.h"

#include <QPainter>
#include <QRandomGenerator>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace KestruneKit {
namespace {

using FaceDetector::PyramidWindow;
using FaceDetector::TileObservation;
using KestrunePlatform::FaceObservation;

// Records every pass (the size of the image it was handed) and answers with one face in the
// middle of each, whose confidence tells the passes apart. Optionally waits a random while, so
// that concurrent jobs finish in a shuffled order.
struct PassLog {
    std::mutex lock;
    std::vector<QSize> sizes;
    std::function<void()> onPass;
    std::optional<int> failAtPass;
    int jitterSeed = 0;
};

class LoggingRecognizer final : public KestrunePlatform::FaceRecognizer {
public:
    LoggingRecognizer(PassLog& log, quint32 seed)
        : m_log(log)
        , m_random(seed)
    {
    }

    std::expected<std::vector<FaceObservation>, KestrunePlatform::FaceRecognitionError> detect(const QImage& image) override
    {
        if (m_log.jitterSeed != 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(m_random.bounded(2000)));
        }
        int pass = 0;
        {
            const std::lock_guard lock(m_log.lock);
            pass = int(m_log.sizes.size());
            m_log.sizes.push_back(image.size());
        }
        if (m_log.onPass) {
            m_log.onPass();
        }
        if (m_log.failAtPass && pass >= *m_log.failAtPass) {
            return std::unexpected(KestrunePlatform::FaceRecognitionError{QStringLiteral("broken")});
        }
        return std::vector<FaceObservation>{{QRectF(0.4, 0.4, 0.2, 0.2), float(image.width()) / 10000.0f}};
    }

private:
    PassLog& m_log;
    QRandomGenerator m_random;
};

FaceDetector::RecognizerFactory factory(PassLog& log)
{
    return [&log] {
        static std::atomic<quint32> seeds = 1;
        return std::make_unique<LoggingRecognizer>(log, quint32(log.jitterSeed) + seeds++);
    };
}

TEST(FaceDetectorTest, WindowLists)
{
    using Span = FaceDetector::Span;
    EXPECT_EQ(FaceDetector::spans(1000, 648, 324), (std::vector<Span>{{0, 648}, {324, 648}, {352, 648}}));
    EXPECT_EQ(FaceDetector::spans(600, 648, 324), (std::vector<Span>{{0, 600}}));
    EXPECT_EQ(FaceDetector::coarseTiles(1300, 1300),
              (std::vector<FaceDetector::Tile>{{0, 0, 1296, 1296}, {4, 0, 1296, 1296}, {0, 4, 1296, 1296}, {4, 4, 1296, 1296}}));
    EXPECT_TRUE(FaceDetector::finerWindows(648, 300).empty());
    EXPECT_EQ(FaceDetector::finerWindows(1000, 800).size(), 6u);
    EXPECT_EQ(FaceDetector::finerWindows(1000, 800)[4], (PyramidWindow{324, 152, 648, 648, 1}));

    std::vector<QSize> scaled;
    for (const PyramidWindow& window : FaceDetector::pyramidWindows(3000, 2000)) {
        scaled.push_back(window.scaledSize());
    }
    EXPECT_EQ(scaled, (std::vector<QSize>{{1296, 1000}, {1296, 1000}, {750, 500}, {375, 250}, {188, 125}}));
    EXPECT_EQ(FaceDetector::pyramidWindows(3000, 2000)[1], (PyramidWindow{408, 0, 2592, 2000, 2}));
    EXPECT_EQ(FaceDetector::pyramidWindows(1000, 800).back().downsampleFactor, 4);
    EXPECT_TRUE(FaceDetector::pyramidWindows(0, 10).empty());
}

TEST(FaceDetectorTest, PassesOfSmallAndMediumImages)
{
    PassLog log;
    auto found = FaceDetector::detectFaces(QImage(500, 300, QImage::Format_RGB32), CancellationToken(), factory(log));
    ASSERT_TRUE(found);
    // The whole image on the canvas, natively, and at half size on the canvas.
    EXPECT_EQ(log.sizes, (std::vector<QSize>{{1296, 1296}, {500, 300}, {1296, 1296}}));

    PassLog medium;
    found = FaceDetector::detectFaces(QImage(1000, 800, QImage::Format_RGB32), CancellationToken(), factory(medium));
    ASSERT_TRUE(found);
    // One tile (canvas and native), six square finer windows (native only), two pyramid levels.
    EXPECT_EQ(medium.sizes.size(), 2u + 6u + 2u);
    EXPECT_EQ(std::ranges::count(medium.sizes, QSize(648, 648)), 6);

    PassLog narrow; // finer windows of 600 x 648 get a canvas pass too
    found = FaceDetector::detectFaces(QImage(600, 2000, QImage::Format_RGB32), CancellationToken(), factory(narrow));
    ASSERT_TRUE(found);
    EXPECT_EQ(std::ranges::count(narrow.sizes, QSize(600, 648)), 6); // rows at 0, 324, 648, 972, 1296, 1352

    EXPECT_TRUE(FaceDetector::detectFaces(QImage(), CancellationToken(), factory(log))->empty());
}

TEST(FaceDetectorTest, ResultsDoNotDependOnWhichJobFinishesFirst)
{
    const QImage image(2600, 1400, QImage::Format_RGB32);
    std::optional<std::vector<Finding>> first;
    for (int seed = 1; seed <= 3; ++seed) {
        PassLog log;
        log.jitterSeed = seed * 7919;
        const auto found = FaceDetector::detectFaces(image, CancellationToken(), factory(log));
        ASSERT_TRUE(found);
        if (!first) {
            first = *found;
        } else {
            EXPECT_EQ(*found, *first);
        }
    }
}

TEST(FaceDetectorTest, CancellationAndFailuresEndTheCallWithAllJobsJoined)
{
    const QImage image(2600, 1400, QImage::Format_RGB32);
    PassLog log;
    CancellationToken token;
    std::atomic<int> passes = 0;
    log.onPass = [&] {
        if (++passes == 12) { // during the finer jobs
            token.cancel();
        }
    };
    auto found = FaceDetector::detectFaces(image, token, factory(log));
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().kind, DetectionError::Kind::cancelled);
    const std::size_t passesWhenReturned = log.sizes.size();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(log.sizes.size(), passesWhenReturned); // nothing still running

    PassLog failing;
    failing.failAtPass = 10;
    found = FaceDetector::detectFaces(image, CancellationToken(), factory(failing));
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error(), DetectionError::recognition(QStringLiteral("broken")));
}

TEST(FaceDetectorTest, CanvasesAreGreyAroundACentredWindow)
{
    QImage image(500, 300, QImage::Format_RGB32);
    image.fill(Qt::black);
    QImage canvas(1296, 1296, QImage::Format_RGBA8888_Premultiplied);
    const auto drawn = FaceDetector::letterboxedImage(PyramidWindow{0, 0, 500, 300, 2}, image, canvas);
    ASSERT_TRUE(drawn);
    EXPECT_EQ(drawn->pixel(0, 0), qRgb(217, 217, 217));
    EXPECT_EQ(qGray(drawn->pixel(648, 648)), 0);
    EXPECT_EQ(qGray(drawn->pixel(648 - 126, 648)), 217); // 250 wide: 523 ..< 773
    EXPECT_EQ(qGray(drawn->pixel(648 - 124, 648)), 0);

    const auto outside = FaceDetector::letterboxedImage(PyramidWindow{400, 0, 200, 300, 1}, image, canvas);
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error(), DetectionError::crop(DetectionError::Kind::imageCrop, QRect(400, 0, 200, 300)));
}

TEST(FaceDetectorTest, AWindowIsDrawnFromTheImageInPlaceAsFromItsCutOut)
{
    QImage image(900, 700, QImage::Format_ARGB32);
    QRandomGenerator random(3);
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            image.setPixel(x, y, random.generate() | 0xff000000U);
        }
    }
    QImage canvas(1296, 1296, QImage::Format_RGBA8888_Premultiplied);
    for (const PyramidWindow& window : {PyramidWindow{0, 0, 900, 700, 1}, PyramidWindow{13, 7, 500, 300, 2},
                                        PyramidWindow{400, 100, 500, 600, 4}, PyramidWindow{1, 0, 899, 699, 1}}) {
        // What a copy of the window's rectangle gives, drawn the same way.
        const QRect rect(window.xFromLeft, image.height() - window.yFromBottom - window.height, window.width, window.height);
        const QSize scaled = window.scaledSize();
        QImage expected(1296, 1296, QImage::Format_RGBA8888_Premultiplied);
        expected.fill(QColor::fromRgbF(0.85, 0.85, 0.85));
        {
            QPainter painter(&expected);
            painter.setRenderHint(QPainter::SmoothPixmapTransform);
            painter.drawImage(QRectF((1296 - scaled.width()) * 0.5, (1296 - scaled.height()) * 0.5, scaled.width(),
                                     scaled.height()),
                              image.copy(rect));
        }
        const auto drawn = FaceDetector::letterboxedImage(window, image, canvas);
        ASSERT_TRUE(drawn);
        EXPECT_TRUE(*drawn == expected) << window.xFromLeft << "," << window.yFromBottom << " " << window.width;
    }
}

TEST(FaceDetectorTest, TheLargestWindowsAndImagesAreReadWithoutAWholeSizeCopy)
{
    // 144 MB of pixels; a window over all of it, as the last pyramid level has.
    QImage image(6000, 6000, QImage::Format_RGB32);
    image.fill(Qt::black);
    QImage canvas(1296, 1296, QImage::Format_RGBA8888_Premultiplied);
    KestruneTest::resetResidentPeak();
    const qint64 before = KestruneTest::residentPeak();
    ASSERT_GT(before, 0);
    const auto drawn = FaceDetector::letterboxedImage(PyramidWindow{0, 0, 6000, 6000, 8}, image, canvas);
    ASSERT_TRUE(drawn);
    EXPECT_LT(KestruneTest::residentPeak() - before, qint64(48) << 20);
    EXPECT_EQ(qGray(drawn->pixel(648, 648)), 0);

    // Past 8192 x 8192 the whole image is not handed to the recogniser at its own size (it would
    // build a pyramid of several times the image's bytes); every window still is.
    const QImage huge(8193, 8192, QImage::Format_RGB32);
    PassLog log;
    const auto found = FaceDetector::detectFaces(huge, CancellationToken(), factory(log));
    ASSERT_TRUE(found);
    EXPECT_GT(log.sizes.size(), 700u);
    EXPECT_EQ(std::ranges::count(log.sizes, huge.size()), 0);
    EXPECT_EQ(std::ranges::count(log.sizes, QSize(648, 648)), qint64(FaceDetector::finerWindows(8193, 8192).size()));
    // Under it, an image of several tiles is.
    PassLog small;
    ASSERT_TRUE(FaceDetector::detectFaces(QImage(1300, 1300, QImage::Format_RGB32), CancellationToken(), factory(small)));
    EXPECT_EQ(std::ranges::count(small.sizes, QSize(1300, 1300)), 1);
}

TEST(FaceDetectorTest, FindsTheFaceInAPhotograph)
{
    // scikit-image's sample portrait (Debian's python3-skimage): 512 x 512, one face in the upper
    // middle of the picture.
    const QImage photo(QStringLiteral("/usr/lib/python3/dist-packages/skimage/data/astronaut.png"));
    ASSERT_FALSE(photo.isNull());
    const auto found = FaceDetector::detectFaces(photo, CancellationToken());
    ASSERT_TRUE(found);
    ASSERT_GE(found->size(), 1u);
    const Finding& face = found->front();
    EXPECT_EQ(face.type, FindingType::face);
    EXPECT_GT(face.confidence, 0.5);
    EXPECT_LE(face.confidence, 1.0);
    // Top-left pixels: the face lies in the upper middle.
    const QPointF centre(face.boundingBox.center().x() * 512, (1 - face.boundingBox.center().y()) * 512);
    EXPECT_GT(centre.x(), 150);
    EXPECT_LT(centre.x(), 300);
    EXPECT_GT(centre.y(), 50);
    EXPECT_LT(centre.y(), 200);
}

} // namespace
} // namespace KestruneKit
