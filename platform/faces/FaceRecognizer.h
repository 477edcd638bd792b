#pragma once

#include <QImage>
#include <QRectF>
#include <QString>

#include <expected>
#include <vector>

namespace KestrunePlatform {

// One face found in an image: its box normalised to the image (0 to 1, origin at the bottom-left
// corner) and how sure the recogniser is (0 to 1).
struct FaceObservation {
    QRectF boundingBox;
    float confidence = 0;
};

struct FaceRecognitionError {
    QString message;
};

// Finds the upright faces in one image. Not safe for concurrent use: make one per thread.
class FaceRecognizer {
public:
    virtual ~FaceRecognizer();
    virtual std::expected<std::vector<FaceObservation>, FaceRecognitionError> detect(const QImage& image) = 0;
};

} // namespace KestrunePlatform
