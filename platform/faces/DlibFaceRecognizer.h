#pragma once

#include "platform/faces/FaceRecognizer.h"

#include <memory>

namespace KestrunePlatform {

// dlib's HOG frontal face detector, without upsampling: it finds upright faces of about 80
// pixels and more. Its detection score s (0 at the detector's threshold, growing with
// certainty) becomes the confidence 1 / (1 + e^-s): 0.5 at the threshold, 0.73 at s = 1,
// 0.88 at s = 2.
class DlibFaceRecognizer final : public FaceRecognizer {
public:
    DlibFaceRecognizer();
    ~DlibFaceRecognizer() override;
    DlibFaceRecognizer(const DlibFaceRecognizer&) = delete;
    DlibFaceRecognizer& operator=(const DlibFaceRecognizer&) = delete;

    std::expected<std::vector<FaceObservation>, FaceRecognitionError> detect(const QImage& image) override;

private:
    struct Detector;
    std::unique_ptr<Detector> m_detector;
};

} // namespace KestrunePlatform
