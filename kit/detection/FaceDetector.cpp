/*
 * Looks for faces in many overlapping windows at several scales, so that small and large faces
 * both come out at a readable size in some pass. Coarse tiles go first, then finer windows on
 * worker threads, then ever larger windows scaled down, and last the whole image. A pass either
 * draws its window on a grey canvas from a shared pool or reads a plain cut-out, then maps the
 * boxes into the image's unit square, measured from the bottom left. The observations, numbered by
 * pass, go to merge together; a failure or cancellation ends the detection without findings.
 */
#include "kit/detection/FaceDetector.h"

#include "kit/core/Rounding.h"
#include "platform/faces/DlibFaceRecognizer.h"

#include <QPainter>

#include <atomic>
#include <thread>

namespace KestruneKit::FaceDetector {

namespace {

constexpr int coarseSide = 1296;
// Half the window, as with the finer windows below: a face up to half a window across that is cut
// by one window's edge lies whole in the next.
constexpr int coarseOverlap = 648;
constexpr int finerSide = 648;
constexpr int finerOverlap = 324;
// Window side and reduction factor double together from level to level, so a full window scales to
// the same 1296 pixels on each: 2592 / 2, 5184 / 4 and so on.
constexpr int pyramidBaseSide = 2592;
// The pyramid ends at the first level whose factor brings the image's longer side down to this or
// less.
constexpr int pyramidStopSide = 324;
constexpr double canvasGreyLevel = 0.85;
// The whole image is read once more at its own size up to this many pixels (an 8192 x 8192
// image). Past it the recogniser's own pyramid of the image would take several times the image's
// bytes, and the coarse tiles and pyramid windows already see every face size there.
constexpr qint64 wholeImagePassLimit = qint64(8192) * 8192;

using KestrunePlatform::FaceObservation;
using KestrunePlatform::FaceRecognizer;

// The size comes in as doubles, because the window's own fields are whole numbers and would divide
// to 0.
QRectF normalisedRegion(const PyramidWindow& window, double width, double height)
{
    return QRectF(window.xFromLeft / width, window.yFromBottom / height, window.width / width, window.height / height);
}

// The window's rectangle in pixels from the image's top-left corner.
QRect cropRect(const PyramidWindow& window, int imageHeight)
{
    // Windows count from the bottom, QImage rows from the top: in an image 2000 high, a window 704
    // from the bottom and 1296 high starts at row 0.
    return QRect(window.xFromLeft, imageHeight - window.yFromBottom - window.height, window.width, window.height);
}

std::expected<QImage, DetectionError> cutOut(const PyramidWindow& window, const QImage& image)
{
    const QRect rect = cropRect(window, image.height());
    // The bounds are tested first because QImage::copy pads an area outside the image instead of
    // failing.
    QImage cut = image.rect().contains(rect) ? image.copy(rect) : QImage();
    if (cut.isNull()) {
        return std::unexpected(DetectionError::crop(DetectionError::Kind::imageCrop, rect));
    }
    return cut;
}

std::expected<std::vector<FaceObservation>, DetectionError> recognize(FaceRecognizer& recognizer, const QImage& image)
{
    auto faces = recognizer.detect(image);
    if (!faces) {
        return std::unexpected(DetectionError::recognition(faces.error().message));
    }
    return std::move(*faces);
}

// Keeps a mapped detection of positive size, clipped to the unit square.
void keep(std::vector<TileObservation>& kept, int passIndex, const QRectF& box, double confidence, const QRectF& region)
{
    // Written as a negation so that a size that is not a number is dropped as well.
    if (!(box.width() > 0 && box.height() > 0)) {
        return;
    }
    const QRectF clipped = box.intersected(QRectF(0, 0, 1, 1));
    if (!(clipped.width() > 0 && clipped.height() > 0)) {
        return;
    }
    kept.push_back(TileObservation{passIndex, clipped, confidence, region});
}

// Everything one pass needs to know about the image.
struct Scan {
    // Image and pool are held by reference and must outlive every pass; runFinerJobs joins its
    // threads before it returns, so they do not outlast the scan.
    const QImage& image;
    double width;
    double height;
    // Being a reference, the pool can be used through a const Scan, also from several threads at
    // once; its own lock orders them.
    CanvasPool& pool;
};

// The window drawn on a pooled canvas, read, and mapped back into the image.
std::expected<void, DetectionError> canvasPass(const Scan& scan, const PyramidWindow& window, int passIndex,
                                               FaceRecognizer& recognizer, std::vector<TileObservation>& kept)
{
    auto canvas = scan.pool.acquire(canvasSide, canvasSide);
    if (!canvas) {
        return std::unexpected(canvas.error());
    }
    std::expected<std::vector<FaceObservation>, DetectionError> faces;
    {
        // The drawn image shares the canvas's pixels. It ends with this block, before the canvas
        // goes back to the pool, so that the next drawing does not make QImage copy the pixels
        // first.
        const auto drawn = letterboxedImage(window, scan.image, *canvas);
        faces = drawn ? recognize(recognizer, *drawn) : std::unexpected(drawn.error());
    }
    scan.pool.release(std::move(*canvas)); // also when drawing or reading failed
    if (!faces) {
        return std::unexpected(faces.error());
    }
    const QSize scaled = window.scaledSize();
    const double sw = scaled.width();
    const double sh = scaled.height();
    // The same unrounded offsets as in letterboxedImage; if the two differ, every mapped box
    // shifts.
    const double ox = (canvasSide - sw) * 0.5;
    const double oy = (canvasSide - sh) * 0.5;
    const QRectF region = normalisedRegion(window, scan.width, scan.height);
    for (const FaceObservation& face : *faces) {
        const QRectF& b = face.boundingBox;
        // Takes off the grey border. On a canvas of 1000 with a picture 600 wide the offset is
        // 200, and a box at x 0.5 gives (500 - 200) / 600 = 0.5 of the window. A box that reaches
        // into the border gives values below 0 or above 1; keep cuts it only at the image's edge,
        // not at the window's.
        const double u = (b.x() * canvasSide - ox) / sw;
        const double v = (b.y() * canvasSide - oy) / sh;
        const QRectF mapped((u * window.width + window.xFromLeft) / scan.width,
                            (v * window.height + window.yFromBottom) / scan.height,
                            (b.width() * canvasSide / sw) * window.width / scan.width,
                            (b.height() * canvasSide / sh) * window.height / scan.height);
        keep(kept, passIndex, mapped, double(face.confidence), region);
    }
    return {};
}

// The window cut out at its own size, read, and mapped back into the image.
std::expected<void, DetectionError> nativePass(const Scan& scan, const PyramidWindow& window, int passIndex,
                                               FaceRecognizer& recognizer, std::vector<TileObservation>& kept)
{
    const auto cut = cutOut(window, scan.image);
    if (!cut) {
        return std::unexpected(cut.error());
    }
    const auto faces = recognize(recognizer, *cut);
    if (!faces) {
        return std::unexpected(faces.error());
    }
    const QRectF region = normalisedRegion(window, scan.width, scan.height);
    for (const FaceObservation& face : *faces) {
        const QRectF& b = face.boundingBox;
        // No border here, so the window's region is enough: in a region at x 0.25 with width 0.5,
        // a box at x 0.5 lands at 0.5 and a width of 0.1 becomes 0.05.
        const QRectF mapped(region.x() + b.x() * region.width(), region.y() + b.y() * region.height(),
                            b.width() * region.width(), b.height() * region.height());
        keep(kept, passIndex, mapped, double(face.confidence), region);
    }
    return {};
}

// One finer window: read at its own size and, when it has a second index, again on a canvas. The
// token is checked before each reading, so a failure in another job stops this one between the
// two.
std::expected<std::vector<TileObservation>, DetectionError> runFinerJob(const FinerJob& job, const Scan& scan,
                                                                        FaceRecognizer& recognizer,
                                                                        const CancellationToken& token)
{
    std::vector<TileObservation> kept;
    if (token.isCancelled()) {
        return std::unexpected(DetectionError::cancellation());
    }
    if (auto done = nativePass(scan, job.window, job.nativeIndex, recognizer, kept); !done) {
        return std::unexpected(done.error());
    }
    if (job.letterboxedIndex) {
        if (token.isCancelled()) {
            return std::unexpected(DetectionError::cancellation());
        }
        if (auto done = canvasPass(scan, job.window, *job.letterboxedIndex, recognizer, kept); !done) {
            return std::unexpected(done.error());
        }
    }
    return kept;
}

std::unique_ptr<FaceRecognizer> makeDlibRecognizer()
{
    return std::make_unique<KestrunePlatform::DlibFaceRecognizer>();
}

// Runs the finer jobs on at most four threads of their own; the first failure cancels the
// others. Results come back in job order, whichever job finished first.
std::expected<void, DetectionError> runFinerJobs(const std::vector<FinerJob>& jobs, const Scan& scan,
                                                 const RecognizerFactory& makeRecognizer,
                                                 const CancellationToken& token, std::vector<TileObservation>& kept)
{
    // One slot for each job, made before the threads start. The counter hands out each index once,
    // so no two threads write the same slot and the slots need no lock.
    std::vector<std::vector<TileObservation>> results(jobs.size());
    std::atomic<std::size_t> next = 0;
    const CancellationToken group = token.child();
    std::mutex failureLock;
    std::optional<DetectionError> failure;
    const auto fail = [&](DetectionError error) {
        const std::lock_guard lock(failureLock);
        // The first failure is the one reported. Workers stopped by the cancel below come here
        // with a cancellation, which must not replace the real cause.
        if (!failure) {
            failure = std::move(error);
        }
        group.cancel();
    };
    const auto worker = [&] {
        // Each thread has its own recogniser, so none is used by two threads. The factory itself
        // is called from several threads at once and has to allow for that.
        const std::unique_ptr<FaceRecognizer> recognizer = makeRecognizer();
        if (!recognizer) {
            fail(DetectionError::recognition(QStringLiteral("no face recogniser")));
            return;
        }
        // The old value of the counter is the job taken. Each worker that runs out of work raises
        // it once past the end, which the size test absorbs.
        for (std::size_t index = next++; index < jobs.size(); index = next++) {
            auto observations = runFinerJob(jobs[index], scan, *recognizer, group);
            if (!observations) {
                fail(observations.error());
                return;
            }
            results[index] = std::move(*observations);
        }
    };
    {
        // Declared after everything the workers refer to, in a block of its own; each jthread
        // joins when the vector is destroyed.
        std::vector<std::jthread> workers;
        for (std::size_t i = 0; i < std::min<std::size_t>(maximumConcurrentJobs, jobs.size()); ++i) {
            workers.emplace_back(worker);
        }
    } // joined here, on every path
    // Read without the lock, since all workers have ended.
    if (failure) {
        return std::unexpected(*failure);
    }
    // Joined in job order, so the list handed on does not depend on how the threads were timed.
    for (auto& observations : results) {
        std::ranges::move(observations, std::back_inserter(kept));
    }
    return {};
}

} // namespace

QSize PyramidWindow::scaledSize() const
{
    // At least 1, since canvasPass divides by the result: a side of 3 with factor 8 is 0.375,
    // rounds to 0 and becomes 1. A side of 5 with factor 2 gives 2.5 and rounds up to 3.
    const auto side = [this](int length) {
        return std::max(1, int(roundHalfAwayFromZero(double(length) / double(downsampleFactor))));
    };
    return QSize(side(width), side(height));
}

// Hands out an idle canvas of exactly this size, or makes a new one. Its pixels are whatever was
// left there, so the caller has to paint all of it. The pool sets no limit; it grows to the number
// of canvases in use at one time.
std::expected<QImage, DetectionError> CanvasPool::acquire(int width, int height)
{
    {
        const std::lock_guard lock(m_lock);
        std::vector<QImage>& idle = m_free[Size{width, height}];
        if (!idle.empty()) {
            QImage canvas = std::move(idle.back());
            idle.pop_back();
            return canvas;
        }
    }
    // Made outside the lock, so a large allocation does not hold up other threads.
    QImage canvas(width, height, QImage::Format_RGBA8888_Premultiplied);
    if (canvas.isNull()) {
        return std::unexpected(DetectionError::sized(DetectionError::Kind::downsample, QSize(width, height)));
    }
    return canvas;
}

void CanvasPool::release(QImage canvas)
{
    const std::lock_guard lock(m_lock);
    // The size is read before push_back moves the canvas, so the key is still the right one.
    m_free[Size{canvas.width(), canvas.height()}].push_back(std::move(canvas));
}

std::vector<Span> spans(int length, int window, int overlap)
{
    // The last argument is the step between window starts: 1296 with an overlap of 648 moves on by
    // 648.
    return windowSpans(length, window, window - overlap);
}

namespace {

// Crosses the spans of both sides into windows, row by row from the bottom and left to right. The
// order matters, as detectFaces numbers its passes along it.
std::vector<PyramidWindow> windows(int width, int height, int side, int overlap, int factor)
{
    std::vector<PyramidWindow> result;
    const std::vector<Span> columns = spans(width, side, overlap);
    for (const Span& row : spans(height, side, overlap)) {
        for (const Span& column : columns) {
            result.push_back(PyramidWindow{column.start, row.start, column.length, row.length, factor});
        }
    }
    return result;
}

} // namespace

std::vector<Tile> coarseTiles(int width, int height)
{
    std::vector<Tile> result;
    if (width <= 0 || height <= 0) {
        return result;
    }
    for (const PyramidWindow& window : windows(width, height, coarseSide, coarseOverlap, 1)) {
        result.push_back(Tile{window.xFromLeft, window.yFromBottom, window.width, window.height});
    }
    return result;
}

std::vector<PyramidWindow> finerWindows(int width, int height)
{
    // An image this small is a single coarse tile, which is already read at its own size as well
    // as on a canvas; a finer window would only repeat that.
    if (width <= 0 || height <= 0 || std::max(width, height) <= finerSide) {
        return {};
    }
    return windows(width, height, finerSide, finerOverlap, 1);
}

// For 6000 x 4000 the factors are 2, 4, 8, 16 and 32: 16 x 324 = 5184 is still below 6000, 32 x
// 324 = 10368 is not. From factor 8 on, one window covers the whole image.
std::vector<PyramidWindow> pyramidWindows(int width, int height)
{
    std::vector<PyramidWindow> result;
    if (width <= 0 || height <= 0) {
        return result;
    }
    const qint64 longer = std::max(width, height);
    for (qint64 level = 0;; ++level) {
        const qint64 side = qint64(pyramidBaseSide) << level;
        const qint64 factor = qint64(2) << level;
        // A side no longer than the window gives one span of the whole side.
        const int clampedSide = int(std::min<qint64>(side, longer + 1));
        // The overlap follows the clamped side, which keeps the step at about half a window and
        // above zero.
        std::ranges::move(windows(width, height, clampedSide, clampedSide / 2, int(factor)), std::back_inserter(result));
        // Tested after the windows are added, so even a tiny image gets the first level.
        if (factor * pyramidStopSide >= longer) {
            break;
        }
    }
    return result;
}

std::expected<QImage, DetectionError> letterboxedImage(const PyramidWindow& window, const QImage& image, QImage& canvas)
{
    // Drawn from the window's part of the image in place: the largest windows cover the whole
    // image, and a cut-out copy of it would double the scan's memory.
    const QRect rect = cropRect(window, image.height());
    // Checked before painting, because an area beyond the image would leave part of the picture
    // undrawn without any error.
    if (rect.isEmpty() || !image.rect().contains(rect)) {
        return std::unexpected(DetectionError::crop(DetectionError::Kind::imageCrop, rect));
    }
    const QSize scaled = window.scaledSize();
    {
        QPainter painter(&canvas);
        if (!painter.isActive()) {
            return std::unexpected(DetectionError::sized(DetectionError::Kind::downsample, QSize(canvasSide, canvasSide)));
        }
        // Replaces what is there, alpha included, so nothing of an earlier window shows through on
        // a reused canvas.
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.fillRect(QRectF(0, 0, canvasSide, canvasSide),
                         QColor::fromRgbF(canvasGreyLevel, canvasGreyLevel, canvasGreyLevel, 1));
        // Back to blending, so transparent parts of the picture show the grey rather than leaving
        // holes in the canvas.
        painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        // Centred, offsets unrounded, the same from the top as from the bottom.
        painter.drawImage(QRectF((canvasSide - scaled.width()) * 0.5, (canvasSide - scaled.height()) * 0.5,
                                 scaled.width(), scaled.height()),
                          image, QRectF(rect));
    }
    // The painter has ended with the block above. The returned image shares its pixels with the
    // canvas, so the caller should let go of it before the canvas is drawn on again.
    return canvas;
}

std::expected<std::vector<Finding>, DetectionError> detectFaces(const QImage& image, const CancellationToken& token)
{
    return detectFaces(image, token, makeDlibRecognizer);
}

std::expected<std::vector<Finding>, DetectionError> detectFaces(const QImage& image, const CancellationToken& token,
                                                                const RecognizerFactory& makeRecognizer)
{
    const int width = image.width();
    const int height = image.height();
    const std::vector<Tile> tiles = coarseTiles(width, height);
    // An image without pixels gives an empty list, and no recogniser is made for it.
    if (tiles.empty()) {
        return std::vector<Finding>{};
    }
    // Serves the passes on the calling thread; the finer workers make their own.
    const std::unique_ptr<FaceRecognizer> recognizer = makeRecognizer();
    if (!recognizer) {
        return std::unexpected(DetectionError::recognition(QStringLiteral("no face recogniser")));
    }
    CanvasPool pool;
    const Scan scan{image, double(width), double(height), pool};
    const auto cancelled = [&] { return token.isCancelled(); };
    std::vector<TileObservation> kept;
    // Goes up by one for each pass, on this thread only, so the numbers are unique and the same
    // from run to run.
    int passIndex = 0;

    for (const Tile& tile : tiles) {
        const PyramidWindow window{tile.xFromLeft, tile.yFromBottom, tile.width, tile.height, 1};
        if (cancelled()) {
            return std::unexpected(DetectionError::cancellation());
        }
        if (auto done = canvasPass(scan, window, passIndex++, *recognizer, kept); !done) {
            return std::unexpected(done.error());
        }
        // A tile is shorter than 1296 only when the image is. It is read again at its own size,
        // without the canvas and its border.
        if (tile.width < coarseSide || tile.height < coarseSide) {
            if (cancelled()) {
                return std::unexpected(DetectionError::cancellation());
            }
            if (auto done = nativePass(scan, window, passIndex++, *recognizer, kept); !done) {
                return std::unexpected(done.error());
            }
        }
    }

    std::vector<FinerJob> jobs;
    for (const PyramidWindow& window : finerWindows(width, height)) {
        // Indexes are given out before any worker starts. Counting from 4, a window that is not
        // square takes 4 and 5 and the next one begins at 6, whichever finishes first.
        FinerJob job{int(jobs.size()), window, normalisedRegion(window, width, height), passIndex++, std::nullopt};
        // A square window gets the native reading alone.
        if (window.width != window.height) {
            job.letterboxedIndex = passIndex++;
        }
        jobs.push_back(job);
    }
    if (!jobs.empty()) {
        if (auto done = runFinerJobs(jobs, scan, makeRecognizer, token, kept); !done) {
            return std::unexpected(done.error());
        }
    }

    for (const PyramidWindow& window : pyramidWindows(width, height)) {
        if (cancelled()) {
            return std::unexpected(DetectionError::cancellation());
        }
        if (auto done = canvasPass(scan, window, passIndex++, *recognizer, kept); !done) {
            return std::unexpected(done.error());
        }
    }

    // With a single tile the image has already been read whole. The product is taken in 64 bits
    // because 50000 x 50000 does not fit an int.
    if (tiles.size() >= 2 && qint64(width) * height <= wholeImagePassLimit) {
        if (cancelled()) {
            return std::unexpected(DetectionError::cancellation());
        }
        const auto faces = recognize(*recognizer, image);
        if (!faces) {
            return std::unexpected(faces.error());
        }
        for (const FaceObservation& face : *faces) {
            // The boxes already refer to the whole image, so they need no mapping and the region
            // is the full unit square. This is the last pass, so the index is not raised.
            keep(kept, passIndex, face.boundingBox, double(face.confidence), QRectF(0, 0, 1, 1));
        }
    }

    if (cancelled()) {
        return std::unexpected(DetectionError::cancellation());
    }
    // The list is in pass order: coarse tiles, finer windows, pyramid, whole image.
    return merge(kept);
}

} // namespace KestruneKit::FaceDetector
