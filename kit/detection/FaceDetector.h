#pragma once

#include "kit/core/CancellationToken.h"
#include "kit/detection/DetectionError.h"
#include "kit/detection/Finding.h"
#include "kit/detection/WindowSpans.h"

#include <QImage>
#include <QRectF>
#include <QSize>

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace KestrunePlatform {
class FaceRecognizer;
} // namespace KestrunePlatform

namespace KestruneKit {

// Finds the faces of one image. The recogniser runs over many overlapping windows: 1296-pixel
// tiles and 648-pixel windows at full resolution, windows of 2592 pixels and more reduced by
// powers of two, and, when the image needs more than one tile, the whole image; each window is
// either drawn centred on a 1296 x 1296 canvas or read at its own size. The detections of one
// face are then merged into one finding.
namespace FaceDetector {

inline constexpr int canvasSide = 1296;
inline constexpr int maximumConcurrentJobs = 4;

// One coarse tile, in pixels from the image's bottom-left corner.
struct Tile {
    int xFromLeft = 0;
    int yFromBottom = 0;
    int width = 0;
    int height = 0;
    friend bool operator==(const Tile&, const Tile&) = default;
};

// A window of the image and the factor by which it is reduced on the canvas (1 for full size).
struct PyramidWindow {
    int xFromLeft = 0;
    int yFromBottom = 0;
    int width = 0;
    int height = 0;
    int downsampleFactor = 1;
    // The window's size on the canvas: each side divided by the factor, rounded half away from
    // zero, at least 1.
    QSize scaledSize() const;
    friend bool operator==(const PyramidWindow&, const PyramidWindow&) = default;
};

// One 648-pixel window handed to a concurrent job.
struct FinerJob {
    int ordinal = 0;
    PyramidWindow window;
    QRectF region; // the window normalised to the image, origin bottom-left
    int nativeIndex = 0;
    std::optional<int> letterboxedIndex; // none for a square window
    friend bool operator==(const FinerJob&, const FinerJob&) = default;
};

// One kept detection of one pass.
struct TileObservation {
    int tileIndex = 0; // the pass
    QRectF boundingBox;
    double confidence = 0;
    QRectF sourceRegion; // the pass's window normalised to the image; the unit square for the whole image
    friend bool operator==(const TileObservation&, const TileObservation&) = default;
};

// A link between two detections of one face.
struct Edge {
    int a = 0;
    int b = 0;
    double containment = 0;  // intersection over the smaller area
    double overlapRatio = 0; // intersection over union
    friend bool operator==(const Edge&, const Edge&) = default;
};

// The 1296 x 1296 canvases of one call, reused last in, first out.
class CanvasPool {
public:
    struct Size {
        int width = 0;
        int height = 0;
        friend auto operator<=>(const Size&, const Size&) = default;
    };

    // An idle canvas of that size, or a new one; fails with downsample.
    std::expected<QImage, DetectionError> acquire(int width, int height);
    void release(QImage canvas);

private:
    std::mutex m_lock;
    std::map<Size, std::vector<QImage>> m_free;
};

using RecognizerFactory = std::function<std::unique_ptr<KestrunePlatform::FaceRecognizer>()>;

// The faces, ordered by confidence, higher first. Blocks the calling thread and runs at most
// four windows at a time on worker threads of its own, all ended before it returns. Fails with
// cancelled, imageCrop, downsample or recognitionFailed, and then returns no partial result.
std::expected<std::vector<Finding>, DetectionError> detectFaces(const QImage& image, const CancellationToken& token);
// The same with recognisers from `makeRecognizer`, one per thread (tests hand in their own).
std::expected<std::vector<Finding>, DetectionError> detectFaces(const QImage& image, const CancellationToken& token,
                                                                const RecognizerFactory& makeRecognizer);

using Span = WindowSpan;

// Windows of `window` pixels overlapping by `overlap`, the last flush with the edge.
std::vector<Span> spans(int length, int window, int overlap);
std::vector<Tile> coarseTiles(int width, int height);
std::vector<PyramidWindow> finerWindows(int width, int height);
std::vector<PyramidWindow> pyramidWindows(int width, int height);

// The window drawn centred on the canvas (grey around it) and the canvas's image; fails with
// imageCrop or downsample.
std::expected<QImage, DetectionError> letterboxedImage(const PyramidWindow& window, const QImage& image, QImage& canvas);

// One finding per face: detections of different passes that overlap enough, or where the smaller
// one is cut by an inner side of its window, are joined, no pass twice in one face; each face is
// the union of its boxes with its highest confidence.
std::vector<Finding> merge(const std::vector<TileObservation>& observations);

} // namespace FaceDetector
} // namespace KestruneKit
