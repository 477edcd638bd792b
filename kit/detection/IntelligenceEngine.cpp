#include "kit/detection/IntelligenceEngine.h"

#include "kit/detection/BarcodeDetector.h"
#include "kit/detection/BarcodeFindings.h"
#include "kit/detection/FaceDetector.h"
#include "kit/detection/OCRService.h"
#include "kit/detection/TextFindingPipeline.h"

#include <future>

namespace KestruneKit::IntelligenceEngine {

namespace {

using Result = std::expected<std::vector<Finding>, DetectionError>;

// Past this many pixels (an 8192 x 8192 image) the text is read after the barcodes instead of
// beside them: the barcode pass's reduced copy of the whole image and the text recogniser's
// working pictures of a band (up to about 120 and 100 MB) need not be held at once beside an image
// that is already a quarter of a gigabyte or more. Both are done in a minute or so there, well
// within the time the face pass beside them takes.
constexpr qint64 sideBySidePixelLimit = qint64(8192) * 8192;

Result standardText(const QImage& image, const CancellationToken& token)
{
    auto lines = OCRService::recognizeLines(image, token);
    if (!lines) {
        return std::unexpected(lines.error());
    }
    return TextFindingPipeline::findings(*lines);
}

Result standardFaces(const QImage& image, const CancellationToken& token)
{
    return FaceDetector::detectFaces(image, token);
}

} // namespace

Result scan(const QImage& image, const CancellationToken& token)
{
    return scan(image, token, standardText, standardFaces);
}

Result scan(const QImage& image, const CancellationToken& token, const Producer& textFindings, const Producer& faceFindings)
{
    // The two jobs stop with the caller, or when the scan fails without waiting for them.
    const CancellationToken jobs = token.child();
    std::future<Result> text;
    if (qint64(image.width()) * image.height() <= sideBySidePixelLimit) {
        text = std::async(std::launch::async, [&] { return textFindings(image, jobs); });
    }
    std::future<Result> faces = std::async(std::launch::async, [&] { return faceFindings(image, jobs); });
    const auto failWith = [&](DetectionError error) -> Result {
        jobs.cancel();
        if (text.valid()) {
            text.wait();
        }
        if (faces.valid()) {
            faces.wait();
        }
        return std::unexpected(std::move(error));
    };

    std::vector<Finding> barcodeFindings;
    if (auto barcodes = BarcodeDetector::detectBarcodes(image, token)) {
        barcodeFindings = BarcodeFindings::findings(*barcodes);
    } else if (barcodes.error().kind == DetectionError::Kind::cancelled) {
        return failWith(DetectionError::cancellation());
    } // any other barcode failure costs only the barcode findings

    Result textResult = text.valid() ? text.get() : textFindings(image, jobs);
    if (!textResult) {
        return failWith(textResult.error());
    }
    Result faceResult = faces.get();
    if (!faceResult) {
        return std::unexpected(faceResult.error());
    }

    std::vector<Finding> all = std::move(*textResult);
    std::ranges::move(*faceResult, std::back_inserter(all));
    std::ranges::move(barcodeFindings, std::back_inserter(all));
    // Stable: ties keep the order text, faces, barcodes.
    std::ranges::stable_sort(all, std::greater{}, &Finding::confidence);
    return all;
}

} // namespace KestruneKit::IntelligenceEngine
