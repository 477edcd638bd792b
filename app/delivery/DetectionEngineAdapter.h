#pragma once

#include "app/delivery/IntelligenceScanQueue.h"
#include "kit/detection/DetectionError.h"

namespace Kestrune {

// The scan queue's view of the kit's detection engine; the queue cancels a scan only as the
// application quits.
class DetectionEngineAdapter final : public CaptureDelivery::IntelligenceScanQueue::Engine {
public:
    std::expected<std::vector<KestruneKit::Finding>, QString> scan(const QImage& image,
                                                                   const KestruneKit::CancellationToken& token) override;

private:
    // Kinds and sizes only: the platform's detail never carries recognised text.
    static QString describe(const KestruneKit::DetectionError& error);
};

} // namespace Kestrune
