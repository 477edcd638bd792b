#pragma once

#include "platform/ocr/TextRecognizer.h"

#include <memory>

namespace KestrunePlatform {

// Tesseract 5 with its LSTM engine and the English model, dictionaries off (no language
// correction), automatic page segmentation. The engine is loaded on the first recognition and
// reused for the recogniser's later ones.
class TesseractTextRecognizer final : public TextRecognizer {
public:
    TesseractTextRecognizer();
    ~TesseractTextRecognizer() override;
    TesseractTextRecognizer(const TesseractTextRecognizer&) = delete;
    TesseractTextRecognizer& operator=(const TesseractTextRecognizer&) = delete;

    std::expected<std::vector<TextObservation>, TextRecognitionError> recognize(const QImage& image) override;

private:
    struct Engine;
    std::unique_ptr<Engine> m_engine;
};

} // namespace KestrunePlatform
