#include "kit/detection/BarcodeSymbology.h"

#include <array>
#include <utility>

namespace KestruneKit {

BarcodeSymbology BarcodeSymbology::fromReaderName(const QString& name)
{
    // ZXing's names. It reads Interleaved 2 of 5 (ITF-14 included) as "ITF", and reports UPC-A
    // and MaxiCode, which have no case here, under their own names.
    static constexpr std::array<std::pair<const char*, Case>, 15> table{{
        {"Aztec", Case::aztec},
        {"Codabar", Case::codabar},
        {"Code39", Case::code39},
        {"Code93", Case::code93},
        {"Code128", Case::code128},
        {"DataBar", Case::gs1DataBar},
        {"DataBarExpanded", Case::gs1DataBarExpanded},
        {"DataMatrix", Case::dataMatrix},
        {"EAN-8", Case::ean8},
        {"EAN-13", Case::ean13},
        {"ITF", Case::i2of5},
        {"PDF417", Case::pdf417},
        {"QRCode", Case::qr},
        {"UPC-E", Case::upce},
        {"MicroQRCode", Case::microQR},
    }};
    for (const auto& [readerName, listed] : table) {
        if (name == QLatin1String(readerName)) {
            return BarcodeSymbology(listed);
        }
    }
    return unrecognized(name);
}

} // namespace KestruneKit
