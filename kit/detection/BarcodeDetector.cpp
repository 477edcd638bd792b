/*
 * Reads an image tile by tile, then once more whole when there are several tiles, and merges what
 * the passes found. Boxes come back normalised to the picture that was read, so each is mapped
 * into the unit square of the whole image, measured from the bottom left, and clipped there. Each
 * detection carries the index of its pass, which merge needs to tell a second sighting of one code
 * from two equal codes. A failed or cancelled pass ends the detection with an error and drops what
 * was found before.
 */
#include "kit/detection/BarcodeDetector.h"

#include "kit/image/CaptureScaler.h"
#include "platform/barcodes/BarcodeReader.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <set>

namespace KestruneKit::BarcodeDetector {

namespace {

constexpr int tileSize = 2048;
// Half a tile, so a code up to 1024 pixels across that is cut by one tile's edge lies whole in a
// neighbouring tile.
constexpr int tileStep = 1024;
constexpr double maximumSide = 8192;
constexpr double maximumPixels = 24'000'000;
// Measured against the smaller of the two boxes, so a cut-off sighting can be absorbed by a much
// larger full one.
constexpr double absorbingOverlap = 0.7;

double area(const QRectF& box)
{
    return box.width() * box.height();
}

// Drops a box that is not finite or not of positive size, and clips it to the unit square.
std::optional<QRectF> keptBox(const QRectF& box)
{
    if (!std::isfinite(box.x()) || !std::isfinite(box.y()) || !std::isfinite(box.width()) || !std::isfinite(box.height())
        || !(box.width() > 0) || !(box.height() > 0)) {
        return std::nullopt;
    }
    // A box over the edge keeps its inner part: x 0.9 with width 0.2 becomes width 0.1. One wholly
    // outside has no size left and is dropped below.
    const QRectF clipped = box.intersected(QRectF(0, 0, 1, 1));
    if (!(clipped.width() > 0 && clipped.height() > 0)) {
        return std::nullopt;
    }
    return clipped;
}

// Whether the candidate is another sighting of the kept code. The kept entry takes at most one
// detection from each pass: two detections of the same pass are two printed codes, even with equal
// payloads.
bool absorbs(const TileBarcode& kept, const std::set<int>& keptTiles, const TileBarcode& candidate)
{
    if (kept.tileIndex == candidate.tileIndex || keptTiles.contains(candidate.tileIndex)) {
        return false;
    }
    if (kept.barcode.payload != candidate.barcode.payload || kept.barcode.symbology != candidate.barcode.symbology) {
        return false;
    }
    const QRectF overlap = kept.barcode.boundingBox.intersected(candidate.barcode.boundingBox);
    if (!(overlap.width() > 0 && overlap.height() > 0)) {
        return false;
    }
    // A candidate of 0.1 x 0.1 overlapping a larger kept box by 0.08 x 0.1 gives 0.008 / 0.01 =
    // 0.8 and is absorbed. The test for a positive area comes first, to keep the division defined.
    const double smaller = std::min(area(kept.barcode.boundingBox), area(candidate.barcode.boundingBox));
    return smaller > 0 && area(overlap) / smaller >= absorbingOverlap;
}

} // namespace

std::vector<Span> spans(int length)
{
    return windowSpans(length, tileSize, tileStep);
}

std::vector<Tile> tiles(int width, int height)
{
    std::vector<Tile> result;
    if (width <= 0 || height <= 0) {
        return result;
    }
    const std::vector<Span> columns = spans(width);
    for (const Span& row : spans(height)) {
        for (const Span& column : columns) {
            result.push_back(Tile{column.start, row.start, column.length, row.length});
        }
    }
    return result;
}

// Keeps the proportions up to rounding, and leaves an image within both limits at its size. For
// 10000 x 5000 the side factor is 0.8192 and the pixel factor about 0.6928; the smaller one wins
// and gives 6928 x 3464.
QSize downscaledSize(int width, int height)
{
    if (width <= 0 || height <= 0) {
        return QSize(width, height);
    }
    const double w = width;
    const double h = height;
    const double sideFactor = maximumSide / std::max(w, h);
    const double pixelFactor = std::sqrt(maximumPixels / (w * h));
    double scale = 1;
    if (sideFactor < 1) {
        scale = std::min(sideFactor, pixelFactor);
    } else if (pixelFactor < 1) {
        // Sides within the limit can still hold too many pixels: 7000 x 5000 is 35,000,000.
        scale = pixelFactor;
    } else {
        return QSize(width, height);
    }
    // Rounded down to stay under the limits, but at least 1, so a very thin image keeps a side to
    // draw.
    qint64 newWidth = std::max<qint64>(1, qint64(std::floor(w * scale)));
    qint64 newHeight = std::max<qint64>(1, qint64(std::floor(h * scale)));
    // Takes single pixels off the longer side should the product still be over the limit; as the
    // longer side is at least 2 here, no side reaches 0.
    while (double(newWidth) * double(newHeight) > maximumPixels && (newWidth >= 2 || newHeight >= 2)) {
        if (newWidth >= newHeight) {
            --newWidth;
        } else {
            --newHeight;
        }
    }
    return QSize(int(newWidth), int(newHeight));
}

std::expected<QImage, DetectionError> downscale(const QImage& image, int width, int height)
{
    // A reduction goes a band at a time: a deep-colour or straight-alpha picture is otherwise
    // copied whole first, a gigabyte or more beside the largest.
    const bool reduces = width > 0 && height > 0 && width <= image.width() && height <= image.height();
    const QImage scaled = reduces                       ? CaptureScaler::reducedInBands(image, width, height)
                          : width > 0 && height > 0 ? CaptureScaler::smoothlyScaled(image, width, height)
                                                    : QImage();
    // A target size that is not positive also ends here, through the null image chosen above.
    if (scaled.isNull()) {
        return std::unexpected(DetectionError::sized(DetectionError::Kind::downscale, QSize(width, height)));
    }
    return scaled;
}

std::expected<std::vector<RecognizedBarcode>, DetectionError> recognize(const QImage& image)
{
    auto observations = KestrunePlatform::BarcodeReader::read(image);
    if (!observations) {
        return std::unexpected(DetectionError::recognition(observations.error().message));
    }
    std::vector<RecognizedBarcode> barcodes;
    for (const KestrunePlatform::BarcodeObservation& observation : *observations) {
        barcodes.push_back(RecognizedBarcode{observation.payload, BarcodeSymbology::fromReaderName(observation.symbology),
                                             observation.boundingBox, double(observation.confidence),
                                             observation.payloadByteCount});
    }
    return barcodes;
}

std::expected<std::vector<RecognizedBarcode>, DetectionError> detectBarcodes(const QImage& image,
                                                                             const CancellationToken& token)
{
    const int width = image.width();
    const int height = image.height();
    const std::vector<Tile> tileList = tiles(width, height);
    std::vector<TileBarcode> found;
    // Stores one pass's codes. Each barcode is a copy, so its box can be replaced and the whole
    // moved into the list while the reader's result stays const.
    const auto keep = [&](int tileIndex, const std::vector<RecognizedBarcode>& barcodes, auto mapBox) {
        for (RecognizedBarcode barcode : barcodes) {
            if (const auto box = keptBox(mapBox(barcode.boundingBox))) {
                barcode.boundingBox = *box;
                found.push_back(TileBarcode{tileIndex, std::move(barcode)});
            }
        }
    };

    for (std::size_t index = 0; index < tileList.size(); ++index) {
        if (token.isCancelled()) {
            return std::unexpected(DetectionError::cancellation());
        }
        const Tile& tile = tileList[index];
        // A single tile is the whole image; QImage shares its pixels, so this assignment copies
        // none.
        QImage tileImage = image;
        if (tileList.size() > 1) {
            // Tiles count from the bottom, QImage rows from the top: in an image 3000 high, a tile
            // 952 from the bottom and 2048 high starts at row 0.
            const QRect rect(tile.xFromLeft, height - tile.yFromBottom - tile.height, tile.width, tile.height);
            // QImage::copy fills what lies outside the image with blank pixels instead of failing,
            // so the bounds are tested first.
            tileImage = image.rect().contains(rect) ? image.copy(rect) : QImage();
            if (tileImage.isNull()) {
                return std::unexpected(DetectionError::crop(DetectionError::Kind::tileCrop, rect));
            }
        }
        const auto barcodes = recognize(tileImage);
        if (!barcodes) {
            return std::unexpected(barcodes.error());
        }
        keep(int(index), *barcodes, [&](const QRectF& box) {
            // With an image 4096 wide and a tile 2048 wide starting at 1024, a box at x 0.5 lands
            // at (1024 + 1024) / 4096 = 0.5, and a width of 0.1 becomes 0.05.
            return QRectF((box.x() * tile.width + tile.xFromLeft) / width, (box.y() * tile.height + tile.yFromBottom) / height,
                          box.width() * tile.width / width, box.height() * tile.height / height);
        });
    }

    // A code too large for any one tile is seen entire only in this pass. With one tile the image
    // has already been read whole; an empty image has no tiles and ends with an empty list.
    if (tileList.size() >= 2) {
        if (token.isCancelled()) {
            return std::unexpected(DetectionError::cancellation());
        }
        const QSize size = downscaledSize(width, height);
        QImage whole = image;
        if (size != image.size()) {
            auto scaled = downscale(image, size.width(), size.height());
            if (!scaled) {
                return std::unexpected(scaled.error());
            }
            // The reader works on grey: the reduced copy becomes grey before it is read, and its
            // colour (96 MB at the largest) is let go instead of staying beside the grey.
            whole = std::move(*scaled).convertToFormat(QImage::Format_Grayscale8);
        }
        const auto barcodes = recognize(whole);
        if (!barcodes) {
            return std::unexpected(barcodes.error());
        }
        // These boxes already refer to the whole image. The index lies past the last tile's, so
        // merge treats this as a pass of its own.
        keep(int(tileList.size()), *barcodes, [](const QRectF& box) { return box; });
    }

    if (token.isCancelled()) {
        return std::unexpected(DetectionError::cancellation());
    }
    return merge(found);
}

std::vector<RecognizedBarcode> merge(const std::vector<TileBarcode>& detections)
{
    std::vector<std::size_t> order(detections.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Largest first, so the fullest sighting of a code becomes the kept one and partial ones fall
    // to it. The sort is stable, so full ties stay in detection order.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const double areaA = area(detections[a].barcode.boundingBox);
        const double areaB = area(detections[b].barcode.boundingBox);
        if (areaA != areaB) {
            return areaA > areaB;
        }
        return detections[a].barcode.confidence > detections[b].barcode.confidence;
    });
    std::vector<std::pair<std::size_t, std::set<int>>> kept;
    for (const std::size_t candidate : order) {
        const auto absorber = std::ranges::find_if(kept, [&](const auto& entry) {
            return absorbs(detections[entry.first], entry.second, detections[candidate]);
        });
        if (absorber != kept.end()) {
            // Marks the pass as used: a second equal code from the same tile can no longer vanish
            // into this entry.
            absorber->second.insert(detections[candidate].tileIndex);
        } else {
            kept.push_back({candidate, {detections[candidate].tileIndex}});
        }
    }
    // Goes back from size order to detection order, which is tile order with the whole-image pass
    // last.
    std::ranges::sort(kept, {}, [](const auto& entry) { return entry.first; });
    std::vector<RecognizedBarcode> result;
    result.reserve(kept.size());
    for (const auto& entry : kept) {
        result.push_back(detections[entry.first].barcode);
    }
    return result;
}

} // namespace KestruneKit::BarcodeDetector
