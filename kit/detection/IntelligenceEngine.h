#pragma once

#include "kit/core/CancellationToken.h"
#include "kit/detection/DetectionError.h"
#include "kit/detection/Finding.h"

#include <QImage>

#include <expected>
#include <functional>
#include <vector>

namespace KestruneKit {

// Scans one captured image for sensitive content: text (e-mail addresses, phone and card
// numbers, keys), faces and barcodes, all on the machine itself.
namespace IntelligenceEngine {

// Turns an image into findings; blocks its thread and honours the token.
using Producer = std::function<std::expected<std::vector<Finding>, DetectionError>(const QImage&, const CancellationToken&)>;

// Every finding, highest confidence first; equal confidences keep the order text, faces,
// barcodes, and each source's own order. Text and faces run on two threads of their own while
// barcodes are read on the calling thread, except that the text of an image of more than
// 8192 x 8192 pixels is read on the calling thread after the barcodes, so that the two do not
// hold their working copies at once; all of them have ended when this returns. A text or
// face failure fails the scan; a barcode failure costs only the barcode findings, unless it is
// the cancellation, which fails the scan.
std::expected<std::vector<Finding>, DetectionError> scan(const QImage& image, const CancellationToken& token);
// The same scan with the text and face producers given.
std::expected<std::vector<Finding>, DetectionError> scan(const QImage& image, const CancellationToken& token,
                                                         const Producer& textFindings, const Producer& faceFindings);

} // namespace IntelligenceEngine
} // namespace KestruneKit
