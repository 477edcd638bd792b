/*
 * Makes one finding for each barcode and chooses the text it shows. A payload with text goes to
 * payloadSummary, which picks a rule by prefix and calls the parser for it; the payload itself is
 * shown when no rule gives a text. A code without text is described by its symbology and byte
 * count. The parsers return none for input they cannot read in full, and for network and
 * two-factor payloads a general phrase then takes the place of the name.
 */
#include "kit/detection/BarcodeFindings.h"

#include <QList>
#include <QStringList>

#include <cctype>

namespace KestruneKit::BarcodeFindings {

namespace {

// Run before decoding, because QByteArray::fromPercentEncoding has no way to report a malformed
// escape.
bool isValidPercentEncoding(const QString& text)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] != QLatin1Char('%')) {
            continue;
        }
        // Both digits must lie inside the text: "%4" fails, while "%41" passes and the index moves
        // on to its last digit.
        if (i + 2 >= text.size() || !isxdigit(text[i + 1].toLatin1()) || !isxdigit(text[i + 2].toLatin1())) {
            return false;
        }
        i += 2;
    }
    return true;
}

// Percent-decodes as UTF-8; none when an escape is malformed or the bytes are not UTF-8.
std::optional<QString> percentDecoded(const QString& text)
{
    if (!isValidPercentEncoding(text)) {
        return std::nullopt;
    }
    const QByteArray bytes = QByteArray::fromPercentEncoding(text.toUtf8());
    const QString decoded = QString::fromUtf8(bytes);
    // Bytes that are not UTF-8 decode to replacement characters, which encode to other bytes. The
    // escape "%FF" comes back as three bytes instead of one, so the result is none.
    if (decoded.toUtf8() != bytes) {
        return std::nullopt;
    }
    return decoded;
}

} // namespace

QString description(const BarcodeSymbology& symbology)
{
    using Case = BarcodeSymbology::Case;
    // Variants of one symbology share a name. There is no default label, so a compiler that warns
    // about unhandled enum values can point out a case added without one.
    switch (symbology.value) {
    case Case::aztec:
        return QStringLiteral("Aztec code");
    case Case::codabar:
        return QStringLiteral("Codabar barcode");
    case Case::code39:
    case Case::code39Checksum:
    case Case::code39FullASCII:
    case Case::code39FullASCIIChecksum:
        return QStringLiteral("Code 39 barcode");
    case Case::code93:
    case Case::code93i:
        return QStringLiteral("Code 93 barcode");
    case Case::code128:
        return QStringLiteral("Code 128 barcode");
    case Case::dataMatrix:
        return QStringLiteral("Data Matrix code");
    case Case::ean8:
        return QStringLiteral("EAN-8 barcode");
    case Case::ean13:
        return QStringLiteral("EAN-13 barcode");
    case Case::gs1DataBar:
    case Case::gs1DataBarExpanded:
    case Case::gs1DataBarLimited:
        return QStringLiteral("GS1 DataBar barcode");
    case Case::i2of5:
    case Case::i2of5Checksum:
        return QStringLiteral("Interleaved 2 of 5 barcode");
    case Case::itf14:
        return QStringLiteral("ITF-14 barcode");
    case Case::microPDF417:
        return QStringLiteral("Micro PDF417 code");
    case Case::microQR:
        return QStringLiteral("Micro QR code");
    case Case::msiPlessey:
        return QStringLiteral("MSI Plessey barcode");
    case Case::pdf417:
        return QStringLiteral("PDF417 code");
    case Case::qr:
        return QStringLiteral("QR code");
    case Case::upce:
        return QStringLiteral("UPC-E barcode");
    case Case::unrecognized:
        break;
    }
    return QStringLiteral("barcode");
}

std::vector<Finding> findings(const std::vector<RecognizedBarcode>& barcodes)
{
    std::vector<Finding> result;
    result.reserve(barcodes.size());
    for (const RecognizedBarcode& barcode : barcodes) {
        Finding finding{FindingType::barcode, barcode.boundingBox, barcode.confidence, std::nullopt, barcode.payload};
        // An empty payload counts as no text, just like a missing one, and falls to the two
        // descriptions below.
        if (barcode.payload && !barcode.payload->isEmpty()) {
            finding.matchedText = payloadSummary(*barcode.payload).value_or(*barcode.payload);
        } else if (!barcode.payloadByteCount) {
            finding.matchedText = description(barcode.symbology) + QStringLiteral(", no text payload");
        } else {
            // Gives, for example, "QR code, 1 byte" or "QR code, 12 bytes".
            const qsizetype count = *barcode.payloadByteCount;
            finding.matchedText = description(barcode.symbology) + QStringLiteral(", ") + QString::number(count)
                + (count == 1 ? QStringLiteral(" byte") : QStringLiteral(" bytes"));
        }
        result.push_back(std::move(finding));
    }
    return result;
}

std::optional<QString> payloadSummary(const QString& payload)
{
    // Only the prefix tests use the lowered copy; the parsers get the payload as it came, so names
    // keep their capitals. No prefix here is the start of another, so the order of the tests is
    // free.
    const QString lower = payload.toLower();
    if (lower.startsWith(QStringLiteral("wifi:"))) {
        const auto name = wifiNetworkName(payload);
        // Returns even when no name could be read: falling through could end in none, and findings
        // would then show the whole payload, password included.
        return name ? QStringLiteral("Wi-Fi network ") + *name : QStringLiteral("Wi-Fi network, name hidden");
    }
    if (lower.startsWith(QStringLiteral("otpauth-migration:"))) {
        return QStringLiteral("two-factor migration codes");
    }
    if (lower.startsWith(QStringLiteral("otpauth:"))) {
        const auto label = setupCodeLabel(payload);
        return label ? QStringLiteral("two-factor setup code for ") + *label : QStringLiteral("two-factor setup code");
    }
    if (lower.startsWith(QStringLiteral("lpa:"))) {
        return QStringLiteral("eSIM activation code");
    }
    return urlWithoutCredentials(payload);
}

// Reads "key:value;" fields one character at a time. From "WIFI:T:WPA;S:Home\;Net;P:x;;" the S
// field gives "Home;Net": the escaped semicolon joins the name, and the empty last field does no
// harm.
std::optional<QString> wifiNetworkName(const QString& payload)
{
    if (!payload.toUpper().startsWith(QStringLiteral("WIFI:"))) {
        return std::nullopt;
    }
    const QStringView rest = QStringView(payload).mid(5);
    if (rest.isEmpty()) {
        return std::nullopt;
    }
    QString key;
    QString value;
    bool readingKey = true;
    bool escaping = false;
    bool atFieldEnd = false;
    QStringList names;
    for (const QChar character : rest) {
        // Only an unescaped semicolon sets this again, so after the loop it tells whether the
        // payload ended with a closed field.
        atFieldEnd = false;
        QString& target = readingKey ? key : value;
        // The character after a backslash is taken as it is and loses its meaning as a separator,
        // quote or further escape.
        if (escaping) {
            target.append(character);
            escaping = false;
        } else if (character == QLatin1Char('\\')) {
            // Only the first plain colon divides a field; later ones belong to the value, so
            // "S:a:b;" names "a:b".
            escaping = true;
        } else if (character == QLatin1Char(':') && readingKey) {
            readingKey = false;
        } else if (character == QLatin1Char(';')) {
            if (key.toUpper() == QStringLiteral("S")) {
                names.append(value);
            }
            // One quote in any closed field rejects the whole payload, not just that field.
            if (key.contains(QLatin1Char('"')) || value.contains(QLatin1Char('"'))) {
                return std::nullopt;
            }
            key.clear();
            value.clear();
            readingKey = true;
            atFieldEnd = true;
        } else {
            target.append(character);
        }
    }
    // "WIFI:S:Home" fails for want of the closing semicolon, and two S fields fail because it is
    // unclear which one to show.
    if (!atFieldEnd || names.size() != 1 || names.front().isEmpty() || names.front().contains(QLatin1Char('"'))) {
        return std::nullopt;
    }
    return names.front();
}

std::optional<QString> setupCodeLabel(const QString& payload)
{
    const QString prefix = QStringLiteral("otpauth://");
    if (!payload.toLower().startsWith(prefix)) {
        return std::nullopt;
    }
    QStringView rest = QStringView(payload).mid(prefix.size());
    // The query or fragment begins at whichever mark comes first; a missing mark counts as the end
    // of the text.
    const qsizetype end = std::min(rest.indexOf(QLatin1Char('?')) < 0 ? rest.size() : rest.indexOf(QLatin1Char('?')),
                                   rest.indexOf(QLatin1Char('#')) < 0 ? rest.size() : rest.indexOf(QLatin1Char('#')));
    rest = rest.left(end);
    const auto pieces = rest.split(QLatin1Char('/'), Qt::KeepEmptyParts);
    // Split before decoding, so an escaped slash does not count as a separator here; the check
    // below rejects it instead.
    if (pieces.size() != 2 || pieces[1].isEmpty()) {
        return std::nullopt;
    }
    const auto label = percentDecoded(pieces[1].toString());
    if (!label || label->isEmpty()) {
        return std::nullopt;
    }
    // Decoding can bring separators back: "a%3Fsecret%3Dx" becomes "a?secret=x", which would carry
    // query text into the label.
    for (const QChar forbidden : {u'?', u'&', u'=', u'/', u'#'}) {
        if (label->contains(forbidden)) {
            return std::nullopt;
        }
    }
    return label;
}

std::optional<QString> urlWithoutCredentials(const QString& payload)
{
    qsizetype authorityStart = -1;
    if (const qsizetype scheme = payload.indexOf(QStringLiteral("://")); scheme >= 0) {
        authorityStart = scheme + 3;
    } else if (payload.startsWith(QStringLiteral("//"))) {
        authorityStart = 2;
    } else {
        return std::nullopt;
    }
    // The authority runs to the first slash, question mark or hash, so an at sign in a path or
    // query is not taken for the end of credentials.
    qsizetype authorityEnd = payload.size();
    for (qsizetype i = authorityStart; i < payload.size(); ++i) {
        const QChar c = payload[i];
        if (c == QLatin1Char('/') || c == QLatin1Char('?') || c == QLatin1Char('#')) {
            authorityEnd = i;
            break;
        }
    }
    // The last at sign counts, so a password that itself holds one is removed entire.
    const qsizetype at = QStringView(payload).mid(authorityStart, authorityEnd - authorityStart).lastIndexOf(QLatin1Char('@'));
    if (at <= 0) { // no at sign, or no user information before it
        return std::nullopt;
    }
    return payload.left(authorityStart) + payload.mid(authorityStart + at + 1);
}

} // namespace KestruneKit::BarcodeFindings
