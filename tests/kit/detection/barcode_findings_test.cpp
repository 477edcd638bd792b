/*
 * Checks the words in which barcodes are presented. payloadSummary gives a short text for payloads
 * that carry something secret and nothing for the rest. findings shows that summary if there is
 * one, otherwise the payload, otherwise the kind and size, and keeps the raw payload beside it.
 */
#include "kit/detection/BarcodeFindings.h"

#include <gtest/gtest.h>

namespace KestruneKit {
namespace {

TEST(BarcodeFindingsTest, PayloadSummariesHideTheSecretPart)
{
    // A Wi-Fi name is shown only when it can be read without doubt: a quoted name, no name, two
    // names or a missing closing `;;` all give "name hidden". An escaped `\;` belongs to the name.
    // A setup code's label is percent-decoded, so `%3A` becomes a colon, and it is dropped if it
    // holds a slash or an equals sign or is not valid UTF-8, as with `%E0%A4`.
    const std::vector<std::pair<QString, std::optional<QString>>> table{
        {"WIFI:T:WPA;S:HomeNet;P:secret;;", "Wi-Fi network HomeNet"},
        {"wifi:T:WPA;S:HomeNet;P:secret;;", "Wi-Fi network HomeNet"},
        {R"(WIFI:S:Home\;Net;P:x;;)", "Wi-Fi network Home;Net"},
        {R"(WIFI:T:WPA;S:"HomeNet";P:secret;;)", "Wi-Fi network, name hidden"},
        {"WIFI:T:WPA;P:secret;;", "Wi-Fi network, name hidden"},
        {"WIFI:S:one;S:two;;", "Wi-Fi network, name hidden"},
        {"WIFI:T:WPA;S:HomeNet;P:secret", "Wi-Fi network, name hidden"},
        {"otpauth://totp/ACME%3Ajane?secret=ABC", "two-factor setup code for ACME:jane"},
        {"OTPAUTH://totp/ACME:jane@example.com?secret=ABC", "two-factor setup code for ACME:jane@example.com"},
        {"otpauth://totp/a%2Fb?secret=ABC", "two-factor setup code"},
        {"otpauth://totp/a%3Db", "two-factor setup code"},
        {"otpauth://totp/x/y?secret=ABC", "two-factor setup code"},
        {"otpauth://totp/%E0%A4", "two-factor setup code"},
        {"otpauth-migration://offline?data=abc", "two-factor migration codes"},
        {"LPA:1$smdp.example.com$CODE", "eSIM activation code"},
        {"https://user:pw@example.com:8443/path?q=1#f", "https://example.com:8443/path?q=1#f"},
        {"//user@host/x", "//host/x"},
        {"https://example.com/a@b", std::nullopt},
        {"https://@example.com/", std::nullopt},
        {"plain text", std::nullopt},
    };
    // nullopt means that no summary replaces the payload. A web address loses its user and
    // password but keeps port, path and query; an @ in the path, or one with no user before it,
    // changes nothing.
    for (const auto& [payload, expected] : table) {
        EXPECT_EQ(BarcodeFindings::payloadSummary(payload), expected) << payload.toStdString();
    }
}

TEST(BarcodeFindingsTest, FindingsShowTheSummaryThePayloadOrTheKindAndSize)
{
    const QRectF box(0.1, 0.2, 0.3, 0.4);
    using Case = BarcodeSymbology::Case;
    const std::vector<RecognizedBarcode> barcodes{
        {QStringLiteral("hello"), BarcodeSymbology(Case::qr), box, 1, 5},
        {QStringLiteral("WIFI:S:Net;P:pw;;"), BarcodeSymbology(Case::qr), box, 0.5, 17},
        {QString(), BarcodeSymbology(Case::ean13), box, 1, 1},
        {std::nullopt, BarcodeSymbology(Case::pdf417), box, 1, 12},
        {std::nullopt, BarcodeSymbology::unrecognized(QStringLiteral("MaxiCode")), box, 1, std::nullopt},
    };
    // One finding comes back for each barcode, in the same order, so the indexes below match the
    // table.
    const auto found = BarcodeFindings::findings(barcodes);
    ASSERT_EQ(found.size(), 5u);
    EXPECT_EQ(found[0], (Finding{FindingType::barcode, box, 1, QStringLiteral("hello"), QStringLiteral("hello")}));
    EXPECT_EQ(found[1].matchedText, QStringLiteral("Wi-Fi network Net"));
    // The password is gone from the shown text but is still in rawPayload, so the two must not be
    // swapped for display.
    EXPECT_EQ(found[1].rawPayload, QStringLiteral("WIFI:S:Net;P:pw;;"));
    EXPECT_EQ(found[1].confidence, 0.5);
    // An empty payload leaves nothing to show, so the kind and size stand in. The size is the
    // recorded count of 1, not the length of the empty text, and it takes the singular "byte".
    EXPECT_EQ(found[2].matchedText, QStringLiteral("EAN-13 barcode, 1 byte"));
    EXPECT_EQ(found[2].rawPayload, QString()); // empty, not absent
    EXPECT_EQ(found[3].matchedText, QStringLiteral("PDF417 code, 12 bytes"));
    EXPECT_EQ(found[3].rawPayload, std::nullopt);
    // The reader's name for an unknown kind is not shown, and without a byte count the text says
    // only that there is no payload.
    EXPECT_EQ(found[4].matchedText, QStringLiteral("barcode, no text payload"));
}

TEST(BarcodeFindingsTest, DescriptionsAndReaderNames)
{
    using Case = BarcodeSymbology::Case;
    // Variants of one kind share a description: the full ASCII and checksum form is still plain
    // Code 39.
    EXPECT_EQ(BarcodeFindings::description(Case::code39FullASCIIChecksum), QStringLiteral("Code 39 barcode"));
    EXPECT_EQ(BarcodeFindings::description(Case::gs1DataBarLimited), QStringLiteral("GS1 DataBar barcode"));
    EXPECT_EQ(BarcodeFindings::description(Case::microQR), QStringLiteral("Micro QR code"));
    EXPECT_EQ(BarcodeSymbology::fromReaderName(QStringLiteral("QRCode")), BarcodeSymbology(Case::qr));
    EXPECT_EQ(BarcodeSymbology::fromReaderName(QStringLiteral("EAN-13")), BarcodeSymbology(Case::ean13));
    // A name with no case of its own is kept as it was given instead of being refused.
    EXPECT_EQ(BarcodeSymbology::fromReaderName(QStringLiteral("UPC-A")), BarcodeSymbology::unrecognized(QStringLiteral("UPC-A")));
    // The kept name takes part in equality, so two unknown kinds are not taken for the same one.
    EXPECT_NE(BarcodeSymbology::unrecognized(QStringLiteral("A")), BarcodeSymbology::unrecognized(QStringLiteral("B")));
}

} // namespace
} // namespace KestruneKit
