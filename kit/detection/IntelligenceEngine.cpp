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
    std::future<Result> text = std::async(std::launch::async, [&] { return textFindings(image, jobs); });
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

    Result textResult = text.get();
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
