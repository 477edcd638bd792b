#include "kit/detection/OCRService.h"

#include "kit/core/Graphemes.h"
#include "kit/detection/KeyRereading.h"
#include "kit/detection/WindowSpans.h"
#include "platform/ocr/TesseractTextRecognizer.h"

#include <QColorSpace>

#include <algorithm>
#include <numeric>

namespace KestruneKit::OCRService {

namespace {

constexpr int bandHeight = 2048;
constexpr int bandStep = 1536;
// The recogniser works on several whole-band pictures at once (its copy in colour, a grey, a
// threshold map and a projection of the lines with its running sums): about 12 bytes a pixel of
// the band, 100 MB for a band of a 4096-pixel-wide image. Wider images get fewer rows a band to
// stay there: a full band of a 20000-pixel-wide image cost half a gigabyte.
constexpr qint64 bandPixelLimit = qint64(bandHeight) * 4096;
// Only images wider than 32768 pixels, which the recogniser cannot read anyway, would get fewer.
constexpr int minimumBandHeight = 256;
constexpr double duplicateOverlap = 0.7;

double area(const QRectF& box)
{
    return box.width() * box.height();
}

// A box normalised to a band, mapped into the whole image (bands span the full width).
QRectF mapFromBand(const QRectF& box, const Band& band, int imageHeight)
{
    return QRectF(box.x(), (box.y() * band.height + band.yFromBottom) / imageHeight, box.width(),
                  box.height() * band.height / imageHeight);
}

bool duplicates(const BandLine& kept, const BandLine& visited)
{
    if (kept.bandIndex == visited.bandIndex || kept.line.text != visited.line.text) {
        return false;
    }
    const QRectF overlap = kept.line.boundingBox.intersected(visited.line.boundingBox);
    if (!(overlap.width() > 0 && overlap.height() > 0)) {
        return false;
    }
    const double smaller = std::min(area(kept.line.boundingBox), area(visited.line.boundingBox));
    return smaller > 0 && area(overlap) / smaller >= duplicateOverlap;
}

// The second reading of one line that looks as if it holds a key, its boxes normalised to the
// band like the first reading's; none when nothing was read.
std::expected<std::optional<RecognizedLine>, DetectionError>
rereadKeyLine(const QImage& band, const RecognizedLine& line, KestrunePlatform::TextRecognizer& recognizer)
{
    const std::optional<QRect> rect = KeyRereading::lineRect(line.boundingBox, band.size());
    if (!rect) {
        return std::nullopt;
    }
    auto reading = recognizer.recognizeKeyLine(KeyRereading::prepared(band, *rect));
    if (!reading) {
        return std::unexpected(DetectionError::recognition(reading.error().message));
    }
    if (!*reading) {
        return std::nullopt;
    }
    // Boxes normalised to the piece, mapped into the band (both with the origin bottom-left).
    const double width = band.width();
    const double height = band.height();
    const auto toBand = [&](const QRectF& box) {
        return QRectF((rect->x() + box.x() * rect->width()) / width,
                      (height - rect->y() - rect->height() + box.y() * rect->height()) / height,
                      box.width() * rect->width() / width, box.height() * rect->height() / height);
    };
    std::optional<std::vector<QRectF>> boxes = characterBoxes(**reading);
    if (boxes) {
        std::ranges::transform(*boxes, boxes->begin(), toBand);
    }
    return RecognizedLine{(*reading)->string, line.boundingBox, double((*reading)->confidence), std::move(boxes)};
}

} // namespace

std::vector<Band> bands(int height)
{
    return bands(0, height);
}

std::vector<Band> bands(int width, int height)
{
    std::vector<Band> result;
    if (height <= 0) {
        return result;
    }
    int rows = bandHeight;
    int step = bandStep;
    if (qint64(width) * bandHeight > bandPixelLimit) {
        // The same shape as a full band: the step three quarters of the band, so that a line up
        // to a quarter of the band high, cut by one band's edge, lies whole in the next.
        rows = std::max(minimumBandHeight, int(bandPixelLimit / width));
        step = rows - rows / 4;
    }
    for (const WindowSpan& span : windowSpans(height, rows, step)) {
        result.push_back(Band{span.start, span.length});
    }
    return result;
}

std::optional<std::vector<QRectF>> characterBoxes(const KestrunePlatform::RecognizedText& candidate)
{
    std::vector<QRectF> boxes;
    qsizetype offset = 0;
    for (const QString& cluster : graphemeClusters(candidate.string)) {
        const std::optional<QRectF> box = candidate.boundingBox(offset, cluster.size());
        if (!box) {
            return std::nullopt;
        }
        boxes.push_back(*box);
        offset += cluster.size();
    }
    return boxes;
}

std::expected<std::vector<RecognizedLine>, DetectionError> recognizeText(const QImage& image,
                                                                         KestrunePlatform::TextRecognizer& recognizer)
{
    auto observations = recognizer.recognize(image);
    if (!observations) {
        return std::unexpected(DetectionError::recognition(observations.error().message));
    }
    std::vector<RecognizedLine> lines;
    for (const KestrunePlatform::TextObservation& observation : *observations) {
        if (!observation.topCandidate) {
            continue;
        }
        const KestrunePlatform::RecognizedText& candidate = *observation.topCandidate;
        lines.push_back(RecognizedLine{candidate.string, observation.boundingBox, double(candidate.confidence),
                                       characterBoxes(candidate)});
    }
    return lines;
}

std::expected<std::vector<RecognizedLine>, DetectionError> recognizeLines(const QImage& image,
                                                                          const CancellationToken& token)
{
    KestrunePlatform::TesseractTextRecognizer recognizer;
    // A cancelled scan stops within the band being read rather than at its end.
    recognizer.setStopCheck([&token] { return token.isCancelled(); });
    return recognizeLines(image, token, recognizer);
}

std::expected<std::vector<RecognizedLine>, DetectionError>
recognizeLines(const QImage& image, const CancellationToken& token, KestrunePlatform::TextRecognizer& recognizer)
{
    const int imageHeight = image.height();
    const std::vector<Band> strips = bands(image.width(), imageHeight);
    std::vector<BandLine> collected;
    for (std::size_t index = 0; index < strips.size(); ++index) {
        if (token.isCancelled()) {
            return std::unexpected(DetectionError::cancellation());
        }
        const Band& band = strips[index];
        QImage bandImage = image;
        if (strips.size() > 1) {
            const QRect rect(0, imageHeight - band.yFromBottom - band.height, image.width(), band.height);
            // The band's rows read in place: a copy of a band of the widest images is 160 MB.
            bandImage = image.rect().contains(rect) ? QImage(image.constScanLine(rect.top()), rect.width(), rect.height(),
                                                             image.bytesPerLine(), image.format())
                                                    : QImage();
            if (!bandImage.isNull()) {
                bandImage.setColorTable(image.colorTable());
                bandImage.setColorSpace(image.colorSpace());
            }
            if (bandImage.isNull()) {
                return std::unexpected(DetectionError::crop(DetectionError::Kind::bandCrop, rect));
            }
        }
        auto lines = recognizeText(bandImage, recognizer);
        if (!lines) {
            if (token.isCancelled()) {
                return std::unexpected(DetectionError::cancellation());
            }
            return std::unexpected(lines.error());
        }
        for (RecognizedLine& line : *lines) {
            if (!KeyRereading::looksLikeKey(line.text)) {
                continue;
            }
            if (token.isCancelled()) {
                return std::unexpected(DetectionError::cancellation());
            }
            auto second = rereadKeyLine(bandImage, line, recognizer);
            if (!second) {
                if (token.isCancelled()) {
                    return std::unexpected(DetectionError::cancellation());
                }
                return std::unexpected(second.error());
            }
            if (*second) {
                line = KeyRereading::merged(line, **second);
            }
        }
        for (RecognizedLine& line : *lines) {
            line.boundingBox = mapFromBand(line.boundingBox, band, imageHeight);
            if (line.characterBoxes) {
                for (QRectF& box : *line.characterBoxes) {
                    box = mapFromBand(box, band, imageHeight);
                }
            }
            collected.push_back(BandLine{int(index), std::move(line)});
        }
    }
    if (token.isCancelled()) {
        return std::unexpected(DetectionError::cancellation());
    }
    return deduplicate(collected);
}

std::vector<RecognizedLine> deduplicate(const std::vector<BandLine>& lines)
{
    std::vector<std::size_t> order(lines.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const double areaA = area(lines[a].line.boundingBox);
        const double areaB = area(lines[b].line.boundingBox);
        if (areaA != areaB) {
            return areaA > areaB;
        }
        return lines[a].line.confidence > lines[b].line.confidence;
    });
    std::vector<std::size_t> kept;
    for (const std::size_t visited : order) {
        const bool repeated = std::ranges::any_of(kept, [&](std::size_t k) { return duplicates(lines[k], lines[visited]); });
        if (!repeated) {
            kept.push_back(visited);
        }
    }
    std::ranges::sort(kept);
    std::vector<RecognizedLine> result;
    result.reserve(kept.size());
    for (const std::size_t index : kept) {
        result.push_back(lines[index].line);
    }
    return result;
}

} // namespace KestruneKit::OCRService
