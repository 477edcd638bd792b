#pragma once

#include "kit/detection/Finding.h"
#include "kit/detection/RecognizedBarcode.h"

#include <optional>
#include <vector>

namespace KestruneKit {

// Turns detected codes into findings whose shown text says what a code holds without showing
// its secret part (a network password, a two-factor secret, an activation code, the credentials
// of a web address); the full payload stays in rawPayload.
namespace BarcodeFindings {

// One finding per barcode, in the same order.
std::vector<Finding> findings(const std::vector<RecognizedBarcode>& barcodes);

// "QR code", "EAN-13 barcode", ...; "barcode" for an unrecognised symbology.
QString description(const BarcodeSymbology& symbology);

// The shown text for a non-empty payload; none when the payload itself is shown.
std::optional<QString> payloadSummary(const QString& payload);

// The one network name of a "WIFI:" payload; none when it is missing, repeated, empty, quoted
// or the payload is malformed.
std::optional<QString> wifiNetworkName(const QString& payload);
// The decoded label of an "otpauth://type/label" address, issuer prefix and all.
std::optional<QString> setupCodeLabel(const QString& payload);
// The address without its user name and password; none when it has none.
std::optional<QString> urlWithoutCredentials(const QString& payload);

} // namespace BarcodeFindings
} // namespace KestruneKit
