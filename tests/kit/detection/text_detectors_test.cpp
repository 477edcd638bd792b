#include "kit/detection/Luhn.h"
#include "kit/detection/TextDetectors.h"
#include "kit/detection/TextFindingPipeline.h"
#include "kit/image/FindingRowModel.h"

#include <QLocale>

#include <gtest/gtest.h>

namespace KestruneKit {
namespace {

// Synthetic token pieces, assembled at run time so that the source holds nothing shaped like a
// live credential.
QString base64Url(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QString repeated(const QString& alphabet, int length)
{
    QString text;
    for (int i = 0; i < length; ++i) {
        text.append(alphabet[i % alphabet.size()]);
    }
    return text;
}

const QString alphanumerics = QStringLiteral("Q7wE2rT9yU4iO1pA8sD3fG6hJ5kL0zXcVbNm");

TEST(LuhnTest, ChecksDigitsIgnoringSpacesAndHyphens)
{
    const std::vector<std::pair<QString, bool>> table{
        {"4111111111111111", true},     {"4111 1111 1111 1111", true}, {"4111-1111-1111-1111", true},
        {"4111111111111112", false},    {"4111111111111121", false},   {"", false},
        {" - ", false},                 {"4111a111111111111", false},  {"0", true},
        {"79927398713", true},          {"٤١١١", false},
    };
    for (const auto& [text, valid] : table) {
        EXPECT_EQ(Luhn::isValid(text), valid) << text.toStdString();
    }
}

TEST(TextDetectorsTest, CardNumbersNeedLuhnAndGroupingSetsConfidence)
{
    struct Case {
        QString text;
        std::optional<double> confidence;
        QString matched;
    };
    const std::vector<Case> table{
        {"card 4111 1111 1111 1111 exp", 0.95, "4111 1111 1111 1111"},
        {"4111-1111-1111-1111", 0.95, "4111-1111-1111-1111"},
        {"4111111111111111", 0.8, "4111111111111111"},
        {"4111 1111 11111111", 0.8, "4111 1111 11111111"},
        {"3782 822463 10005", 0.95, "3782 822463 10005"},
        {"4111 1111 1111 1112", std::nullopt, {}},
        {"411111111111", std::nullopt, {}},           // 12 digits
        {"41111111111111111113", std::nullopt, {}},   // 20 digits: no 13-to-19 digit part either
        {"4111 -1111 1111 1111", std::nullopt, {}},   // two separators in a row end the run
        {u"\u06634111 1111 1111 1111"_qs, std::nullopt, {}}, // an Arabic-Indic digit right before
    };
    for (const Case& c : table) {
        const auto found = TextDetectors::cardNumbers(c.text);
        if (!c.confidence) {
            EXPECT_TRUE(found.empty()) << c.text.toStdString();
            continue;
        }
        ASSERT_EQ(found.size(), 1u) << c.text.toStdString();
        EXPECT_EQ(found[0].type, FindingType::creditCard);
        EXPECT_EQ(found[0].confidence, *c.confidence) << c.text.toStdString();
        EXPECT_EQ(found[0].text, c.matched);
        EXPECT_EQ(found[0].range.count(), c.matched.size());
    }
}

TEST(TextDetectorsTest, EmailAddresses)
{
    const std::vector<std::pair<QString, QStringList>> table{
        {"mail jane.doe@example.com today", {"jane.doe@example.com"}},
        {"o'brien+tag@mail.example.co.uk.", {"o'brien+tag@mail.example.co.uk"}},
        {"user@xn--80ak6aa92e.xn--p1ai", {"user@xn--80ak6aa92e.xn--p1ai"}},
        {".jane@example.com", {}},
        {"jane@example.c", {}},
        {"jane@example.com.au2", {}},
        {"a@b.com and c@d.org", {"a@b.com", "c@d.org"}},
        {u"jane@example.com\u0301"_qs, {}}, // would split the last character from its accent
    };
    for (const auto& [text, expected] : table) {
        QStringList found;
        for (const TextMatch& match : TextDetectors::emailAddresses(text)) {
            EXPECT_EQ(match.confidence, 0.95);
            found.append(match.text);
        }
        EXPECT_EQ(found, expected) << text.toStdString();
    }
}

TEST(TextDetectorsTest, PhoneNumbersNeedTenDigits)
{
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    const std::vector<std::pair<QString, QStringList>> table{
        {"call 650-253-0000 now", {"650-253-0000"}},
        {"call +47 22 12 34 56", {"+47 22 12 34 56"}},
        {"call +376 312 345", {}}, // a valid number of nine digits
        {"no number here", {}},
    };
    for (const auto& [text, expected] : table) {
        QStringList found;
        for (const TextMatch& match : TextDetectors::phoneNumbers(text)) {
            EXPECT_EQ(match.confidence, 0.85);
            EXPECT_EQ(match.type, FindingType::phone);
            found.append(match.text);
        }
        EXPECT_EQ(found, expected) << text.toStdString();
    }
    // Spans count characters, not UTF-16 units: an emoji before the number is one character.
    const auto found = TextDetectors::phoneNumbers(u"\U0001F600 650-253-0000"_qs);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].range, (TextMatch::Range{2, 14}));
}

TEST(TextDetectorsTest, NumbersInsideLongerCodesAreNotPhoneNumbers)
{
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    const std::vector<std::pair<QString, bool>> table{
        // decoys: invoice, ticket, order and part numbers whose digits make a valid number
        {"INV-2024-000318", false},
        {"ticket KS-4155552671", false},
        {"part 4155552671-B", false},
        {"ref #4155552671/2", false},
        {"id_4155552671", false},
        {"code X4155552671", false},
        // real numbers, in the styles people write them
        {"(212) 555-0198", true},
        {"call 415.555.2671.", true},
        {"+44 20 7946 0958", true},
        {"+33 1 42 68 53 00", true},
        {"tel: +1-646-555-0134, ext", true},
        {"phone 4155552671 or", true},
    };
    for (const auto& [text, isPhone] : table) {
        EXPECT_EQ(TextDetectors::phoneNumbers(text).size(), isPhone ? 1u : 0u) << text.toStdString();
    }
}

TEST(TextDetectorsTest, SignedTokensNeedAHeaderNamingAnAlgorithm)
{
    const QString body = base64Url(R"({"sub":"someone"})");
    const QString unsignedHeader = base64Url(R"({"alg":"none"})");
    const QString signedHeader = base64Url(R"({"alg":"HS256","typ":"JWT"})");
    const QString noAlgorithm = base64Url(R"({"typ":"JWT"})");
    const QString signature = base64Url("not really a signature, only bytes");
    const QString unsignedToken = unsignedHeader + "." + body + ".";

    struct Case {
        QString token;
        bool found;
    };
    const std::vector<Case> table{
        {unsignedToken, true},
        {signedHeader + "." + body + "." + signature, true},
        {signedHeader + "." + body + ".", false}, // empty signature needs "none"
        {noAlgorithm + "." + body + "." + signature, false},
        {base64Url("[1,2]") + "." + body + "." + signature, false},
        {base64Url("{}") + "." + body + "." + signature, false},
        {"bm90IGpzb24." + body + "." + signature, false},
    };
    for (const Case& c : table) {
        const QString line = "Authorization: " + c.token;
        const auto found = TextDetectors::matches(line);
        const auto signedMatches = std::ranges::count_if(found, [](const TextMatch& m) { return m.confidence == 0.98; });
        EXPECT_EQ(signedMatches, c.found ? 1 : 0) << c.token.toStdString();
    }

    const auto found = TextDetectors::matches("token " + unsignedToken + " end");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0], (TextMatch{FindingType::apiKey, {6, 6 + unsignedToken.size()}, unsignedToken, 0.98}));
}

TEST(TextDetectorsTest, SignedTokenHeadersReadWithLookAlikesAreMatchedAsTheReadingThatDecodes)
{
    const QString body = base64Url(R"({"sub":"someone"})");
    const QString signature = base64Url("not really a signature, only bytes");
    // eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9: O, I, 1 and l all occur in it.
    const QString header = base64Url(R"({"alg":"HS256","typ":"JWT"})");
    const QString withKeyId = base64Url(R"({"alg":"RS256","kid":"l0O1I"})");
    // eyJhbGciOiJFUzI1NiIsImtpZCI6ImtleS0xIn0: zeros the recogniser may read as O.
    const QString withZero = base64Url(R"({"alg":"ES256","kid":"key-1"})");
    const auto misread = [](QString text, QString from, QString to) { return text.replace(from, to); };

    // What the match holds in place of the header piece.
    enum class Matched {
        asWritten, // the header as written, look-alikes read wrong put right
        asRead,    // the header as read, since it decodes as it is
        aReading,  // one reading of it with look-alikes swapped that decodes (several do)
        nothing,
    };
    struct Case {
        const char* name;
        QString header;
        QString written;
        Matched matched;
    };
    const std::vector<Case> table{
        {"as written", header, header, Matched::asWritten},
        {"O read as 0", misread(header, "Oi", "0i"), header, Matched::asWritten},
        {"0 read as O", misread(withZero, "0", "O"), withZero, Matched::asWritten},
        {"look-alikes inside the header's own text", misread(withKeyId, "O", "0"), withKeyId, Matched::asWritten},
        {"I read as l and 1 as I", misread(misread(header, "JI", "Jl"), "I1", "II"), header, Matched::asRead},
        {"every look-alike read wrong", misread(misread(misread(header, "O", "0"), "I", "l"), "1", "I"), header, Matched::aReading},
        {"a letter read in the wrong case", misread(header, "Uz", "UZ"), header, Matched::nothing},
        {"a letter read as another", misread(header, "hb", "hd"), header, Matched::nothing},
        {"a header of no JSON at all", "bm90IGpzb24", header, Matched::nothing},
    };
    ASSERT_TRUE(withZero.contains(QLatin1Char('0')));
    const auto lookAlike = [](QChar a, QChar b) {
        return a == b || (QStringLiteral("0O").contains(a) && QStringLiteral("0O").contains(b))
            || (QStringLiteral("1lI").contains(a) && QStringLiteral("1lI").contains(b));
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.header.isEmpty());
        const QString token = c.header + "." + body + "." + signature;
        const auto found = TextDetectors::tokens("jwt " + token);
        const auto signedMatch = std::ranges::find_if(found, [](const TextMatch& m) { return m.confidence == 0.98; });
        ASSERT_EQ(signedMatch != found.end(), c.matched != Matched::nothing) << c.header.toStdString();
        if (c.matched == Matched::nothing) {
            continue;
        }
        EXPECT_EQ(signedMatch->range, (TextMatch::Range{4, 4 + token.size()}));
        const QString piece = signedMatch->text.section(QLatin1Char('.'), 0, 0);
        EXPECT_EQ(signedMatch->text, piece + "." + body + "." + signature);
        switch (c.matched) {
        case Matched::asWritten:
            EXPECT_EQ(piece, c.written);
            break;
        case Matched::asRead:
            EXPECT_EQ(piece, c.header);
            break;
        case Matched::aReading: {
            ASSERT_EQ(piece.size(), c.header.size());
            EXPECT_NE(piece, c.header);
            for (qsizetype i = 0; i < piece.size(); ++i) {
                EXPECT_TRUE(lookAlike(piece[i], c.header[i])) << i;
            }
            break;
        }
        case Matched::nothing:
            break;
        }
        // The finding's row copies the token as matched, not the letters as recognised.
        const std::vector<Finding> findings =
            TextFindingPipeline::findings({RecognizedLine{"jwt " + token, QRectF(0.1, 0.4, 0.8, 0.05), 0.9, std::nullopt}});
        const auto finding = std::ranges::find_if(findings, [](const Finding& f) { return f.type == FindingType::apiKey; });
        ASSERT_NE(finding, findings.end());
        EXPECT_EQ(FindingRowModel(*finding, 1000, 800).copyPayload, std::optional<QString>(signedMatch->text));
    }
}

TEST(TextDetectorsTest, VendorTokensAndHighEntropyStrings)
{
    const QString cloudKey = QStringLiteral("AK") + QStringLiteral("IA") + repeated("Z2Y7X4W9", 16);
    const QString hostingToken = QStringLiteral("gh") + QStringLiteral("p_") + repeated(alphanumerics, 36);
    const QString fineGrained = QStringLiteral("github") + QStringLiteral("_pat_") + repeated(alphanumerics, 22) + "_"
        + repeated(alphanumerics, 59);
    const QString chatToken = QStringLiteral("xo") + QStringLiteral("xb-") + "1234567890-9876543210-" + repeated(alphanumerics, 24);
    const QString random = repeated(alphanumerics, 40);

    struct Case {
        QString line;
        QString matched;
        std::optional<double> confidence;
    };
    const std::vector<Case> table{
        {"key " + cloudKey + " here", cloudKey, 0.95},
        {"x" + cloudKey, {}, std::nullopt},
        {hostingToken, hostingToken, 0.95},
        {fineGrained, fineGrained, 0.95},
        {"token=" + chatToken, chatToken, 0.95},
        {"secret " + random, random, 0.6},
        {"secret " + QString(40, QLatin1Char('a')), {}, std::nullopt},
    };
    for (const Case& c : table) {
        const auto found = TextDetectors::tokens(c.line);
        if (!c.confidence) {
            EXPECT_TRUE(found.empty()) << c.line.toStdString();
            continue;
        }
        // A high-entropy reading of a vendor token is not a second match.
        ASSERT_EQ(found.size(), 1u) << c.line.toStdString();
        EXPECT_EQ(found[0].text, c.matched);
        EXPECT_EQ(found[0].confidence, *c.confidence);
        EXPECT_EQ(found[0].type, FindingType::apiKey);
    }
}

TEST(TextDetectorsTest, EntropyCountsCharacters)
{
    EXPECT_EQ(TextDetectors::entropy(QString()), 0);
    EXPECT_EQ(TextDetectors::entropy(QString(40, QLatin1Char('a'))), 0);
    EXPECT_DOUBLE_EQ(TextDetectors::entropy(repeated(alphanumerics, 32)), 5.0);
    EXPECT_DOUBLE_EQ(TextDetectors::entropy(QStringLiteral("abab")), 1.0);
    // An emoji made of several code points is one character.
    EXPECT_DOUBLE_EQ(TextDetectors::entropy(u"\U0001F44D\U0001F3FD\U0001F44D\U0001F3FD"_qs), 0.0);
}

TEST(TextDetectorsTest, OverlapsKeepTheStrongerMatch)
{
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    // The e-mail (0.95) beats the phone number (0.85) inside it.
    auto found = TextDetectors::matches("6502530000@example.com");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].type, FindingType::email);

    // Unrelated matches are all kept, by start position.
    found = TextDetectors::matches("jane@example.com 4111 1111 1111 1111 or 650-253-0000");
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].type, FindingType::email);
    EXPECT_EQ(found[1].type, FindingType::creditCard);
    EXPECT_EQ(found[2].type, FindingType::phone);
    EXPECT_TRUE(TextDetectors::matches(QString()).empty());
}

} // namespace
} // namespace KestruneKit
