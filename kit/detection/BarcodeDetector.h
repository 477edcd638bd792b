#pragma once

#include "kit/core/CancellationToken.h"
#include "kit/detection/DetectionError.h"
#include "kit/detection/RecognizedBarcode.h"
#include "kit/detection/WindowSpans.h"

#include <QImage>
#include <QSize>

#include <expected>
#include <vector>

namespace KestruneKit {

// Finds every barcode and two-dimensional code in one image. Large images are read in
// overlapping 2048-pixel tiles at full resolution and, when there is more than one tile, once
// more whole at a bounded size; a code found in several passes is reported once.
namespace BarcodeDetector {

// A rectangle of the image in pixels, measured from its bottom-left corner.
struct Tile {
    int xFromLeft = 0;
    int yFromBottom = 0;
    int width = 0;
    int height = 0;
    friend bool operator==(const Tile&, const Tile&) = default;
};

// One detection of one pass; the whole-image pass has the number of tiles as its index.
struct TileBarcode {
    int tileIndex = 0;
    RecognizedBarcode barcode; // its box mapped to the whole image
    friend bool operator==(const TileBarcode&, const TileBarcode&) = default;
};

using Span = WindowSpan;

// The codes of the image, tile by tile in tile order, the whole-image pass last. Blocks the
// calling thread; checks `token` before each pass and before the merge. Fails with cancelled,
// tileCrop, downscale or recognitionFailed.
std::expected<std::vector<RecognizedBarcode>, DetectionError> detectBarcodes(const QImage& image,
                                                                             const CancellationToken& token);

// 2048-pixel spans with a step of 1024, the last flush with the edge.
std::vector<Span> spans(int length);
// Row by row from the bottom row, left to right within a row.
std::vector<Tile> tiles(int width, int height);
// At most 8192 pixels a side and 24,000,000 pixels in all.
QSize downscaledSize(int width, int height);
// The image drawn at the given size; fails with downscale.
std::expected<QImage, DetectionError> downscale(const QImage& image, int width, int height);
// One reading of one image, boxes normalised to that image.
std::expected<std::vector<RecognizedBarcode>, DetectionError> recognize(const QImage& image);
// One barcode per code: a detection from another pass with the same payload and symbology that
// lies at least 70 % inside a larger (or equally large, more confident, earlier) one is absorbed.
std::vector<RecognizedBarcode> merge(const std::vector<TileBarcode>& detections);

} // namespace BarcodeDetector
} // namespace KestruneKit
