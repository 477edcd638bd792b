#pragma once

#include <QString>

namespace KestruneKit {

// The kind of a code: one of the listed symbologies, or `unrecognized` with the reader's own
// name for any other kind.
struct BarcodeSymbology {
    enum class Case {
        aztec,
        codabar,
        code39,
        code39Checksum,
        code39FullASCII,
        code39FullASCIIChecksum,
        code93,
        code93i,
        code128,
        dataMatrix,
        ean8,
        ean13,
        gs1DataBar,
        gs1DataBarExpanded,
        gs1DataBarLimited,
        i2of5,
        i2of5Checksum,
        itf14,
        microPDF417,
        microQR,
        msiPlessey,
        pdf417,
        qr,
        upce,
        unrecognized,
    };

    Case value = Case::unrecognized;
    QString unrecognizedRawValue; // only for `unrecognized`

    BarcodeSymbology(Case listed = Case::unrecognized)
        : value(listed)
    {
    }
    static BarcodeSymbology unrecognized(QString rawValue)
    {
        BarcodeSymbology symbology(Case::unrecognized);
        symbology.unrecognizedRawValue = std::move(rawValue);
        return symbology;
    }

    // The case for a symbology named by the barcode reader; any name not listed is kept as
    // `unrecognized`.
    static BarcodeSymbology fromReaderName(const QString& name);

    friend bool operator==(const BarcodeSymbology&, const BarcodeSymbology&) = default;
};

} // namespace KestruneKit
