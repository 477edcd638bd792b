#pragma once

#include "app/delivery/IntelligenceScanQueue.h"
#include "kit/detection/DetectionError.h"

namespace Kestrune {

// The scan queue's view of the kit's detection engine. The queue runs one scan at a time on its
// own worker and never cancels a scan once started, so the token is never tripped.
class DetectionEngineAdapter final : public CaptureDelivery::IntelligenceScanQueue::Engine {
public:
    std::expected<std::vector<KestruneKit::Finding>, QString> scan(const QImage& image) override;

private:
    // Kinds and sizes only: the platform's detail never carries recognised text.
    static QString describe(const KestruneKit::DetectionError& error);
};

} // namespace Kestrune
