#pragma once

#include "kit/core/CancellationToken.h"
#include "kit/detection/DetectionError.h"
#include "kit/detection/RecognizedLine.h"

#include <QImage>

#include <expected>
#include <optional>
#include <vector>

namespace KestrunePlatform {
class TextRecognizer;
struct RecognizedText;
} // namespace KestrunePlatform

namespace KestruneKit {

// Recognises the lines of text of an image of any height. Tall images are read in overlapping
// full-width bands of at most 2048 rows, one after the other, so the recogniser never sees more
// than 2048 rows (fewer for images wider than 4096 pixels, see `bands`); a line read twice in an
// overlap is returned once.
namespace OCRService {

// A full-width strip of the image, measured in pixels from the image's bottom edge.
struct Band {
    int yFromBottom = 0;
    int height = 0;
    friend bool operator==(const Band&, const Band&) = default;
};

// One line and the band it was read in, its boxes already mapped to the whole image.
struct BandLine {
    int bandIndex = 0;
    RecognizedLine line;
    friend bool operator==(const BandLine&, const BandLine&) = default;
};

// The lines of the image, bottom band first and within a band in the recogniser's order.
// Blocks the calling thread; checks `token` before each band and after the last. Fails with
// cancelled, bandCrop or recognitionFailed.
std::expected<std::vector<RecognizedLine>, DetectionError> recognizeLines(const QImage& image,
                                                                          const CancellationToken& token);
// The same with a given recogniser (tests hand in their own).
std::expected<std::vector<RecognizedLine>, DetectionError>
recognizeLines(const QImage& image, const CancellationToken& token, KestrunePlatform::TextRecognizer& recognizer);

// The bands of an image `height` pixels high: 2048-row bands with a step of 1536, the last
// flush with the top edge.
std::vector<Band> bands(int height);
// The bands of an image `width` by `height` pixels: those above while a band holds at most
// 2048 x 4096 pixels. A wider image's bands hold as many rows as stay within that (never fewer
// than 256), with a step of three quarters of the band.
std::vector<Band> bands(int width, int height);

// One recognition pass: the lines of one band image, normalised to that image.
std::expected<std::vector<RecognizedLine>, DetectionError> recognizeText(const QImage& image,
                                                                         KestrunePlatform::TextRecognizer& recognizer);

// One box per character (grapheme cluster) of the candidate's string; none when any character
// has no box.
std::optional<std::vector<QRectF>> characterBoxes(const KestrunePlatform::RecognizedText& candidate);

// Drops a line that repeats, from another band, the same text over at least 70 % of the smaller
// of the two boxes; keeps the larger (then the more confident, then the earlier) reading.
std::vector<RecognizedLine> deduplicate(const std::vector<BandLine>& lines);

} // namespace OCRService
} // namespace KestruneKit
