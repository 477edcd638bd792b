// The only source that includes dlib's headers, which are slow to compile.
#include "platform/faces/DlibFaceRecognizer.h"

#include <dlib/image_processing/frontal_face_detector.h>

#include <cmath>
#include <cstring>

namespace KestrunePlatform {

struct DlibFaceRecognizer::Detector {
    dlib::frontal_face_detector detector;
};

namespace {

// Building the detector unpacks its model; copies of a finished one are cheap and independent.
const dlib::frontal_face_detector& prototype()
{
    static const dlib::frontal_face_detector detector = dlib::get_frontal_face_detector();
    return detector;
}

} // namespace

DlibFaceRecognizer::DlibFaceRecognizer()
    : m_detector(std::make_unique<Detector>(Detector{prototype()}))
{
}

DlibFaceRecognizer::~DlibFaceRecognizer() = default;

std::expected<std::vector<FaceObservation>, FaceRecognitionError> DlibFaceRecognizer::detect(const QImage& image)
{
    std::vector<FaceObservation> faces;
    if (image.isNull() || image.width() <= 0 || image.height() <= 0) {
        return faces;
    }
    const QImage grey = image.convertToFormat(QImage::Format_Grayscale8);
    if (grey.isNull()) {
        return std::unexpected(FaceRecognitionError{QStringLiteral("the image could not be converted")});
    }
    dlib::array2d<unsigned char> pixels(grey.height(), grey.width());
    for (int y = 0; y < grey.height(); ++y) {
        std::memcpy(&pixels[y][0], grey.constScanLine(y), std::size_t(grey.width()));
    }
    std::vector<dlib::rect_detection> detections;
    try {
        m_detector->detector(pixels, detections, 0.0);
    } catch (const std::exception& error) {
        return std::unexpected(FaceRecognitionError{QString::fromLocal8Bit(error.what())});
    }
    const double width = grey.width();
    const double height = grey.height();
    for (const dlib::rect_detection& detection : detections) {
        // dlib's rectangles are inclusive pixel bounds from the top-left corner, and may reach
        // past the image's edges.
        const dlib::rectangle& r = detection.rect;
        const double left = double(r.left());
        const double right = double(r.right()) + 1;
        const double top = double(r.top());
        const double bottom = double(r.bottom()) + 1;
        faces.push_back(FaceObservation{QRectF(left / width, (height - bottom) / height, (right - left) / width,
                                               (bottom - top) / height),
                                        float(1.0 / (1.0 + std::exp(-detection.detection_confidence)))});
    }
    return faces;
}

} // namespace KestrunePlatform
