#include "kit/image/FindingGeometry.h"
#include "kit/image/FindingRowModel.h"

#include <gtest/gtest.h>

#include <QStringList>

#include <cmath>
#include <limits>

namespace KestruneKit {
namespace {

Finding finding(FindingType type, double confidence, std::optional<QString> matched = std::nullopt,
                QRectF box = QRectF(0.1, 0.1, 0.2, 0.2), std::optional<QString> payload = std::nullopt)
{
    return Finding{type, box, confidence, std::move(matched), std::move(payload)};
}

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

QStringList values(const std::vector<FindingRowModel>& rows)
{
    QStringList result;
    for (const auto& row : rows) {
        result << row.tag + u' ' + row.value;
    }
    return result;
}

} // namespace

TEST(FindingGeometryTest, NormalisedBoxToPixels)
{
    struct Case {
        QRectF box;
        qint64 width;
        qint64 height;
        double padding;
        QRectF expected;
    };
    const Case cases[] = {
        {{0.25, 0.25, 0.5, 0.25}, 1000, 400, 8, {242, 192, 516, 116}},
        {{0.25, 0.25, 0.5, 0.25}, 1000, 400, 0, {250, 200, 500, 100}},
        // Cut at the right and bottom edges.
        {{0.9, 0.0, 0.2, 0.1}, 1000, 500, 0, {900, 450, 100, 50}},
        // Padding cut at the image's top-left corner.
        {{0.0, 0.9, 0.1, 0.1}, 100, 100, 5, {0, 0, 15, 15}},
        // A stored negative size counts as its magnitude from the stored origin.
        {{0.25, 0.25, -0.5, -0.25}, 1000, 400, 0, {250, 200, 500, 100}},
        // Wholly outside the image.
        {{1.5, 0.2, 0.1, 0.1}, 1000, 400, 0, {0, 0, 0, 0}},
        {{0.2, -0.5, 0.1, 0.1}, 1000, 400, 4, {0, 0, 0, 0}},
        // A negative padding that shrinks the box past nothing.
        {{0.25, 0.25, 0.01, 0.01}, 100, 100, -2, {0, 0, 0, 0}},
        // Numbers that are not numbers leave nothing; an unbounded box reaches the image's edge.
        {{nan, 0.25, 0.1, 0.1}, 100, 100, 0, {0, 0, 0, 0}},
        {{0.25, 0.25, 0.1, nan}, 100, 100, 0, {0, 0, 0, 0}},
        {{-std::numeric_limits<double>::infinity(), 0.25, std::numeric_limits<double>::infinity(), 0.1}, 100, 100, 0,
         {0, 0, 0, 0}},
        {{0.25, 0.25, std::numeric_limits<double>::infinity(), 0.1}, 100, 100, 0, {25, 65, 75, 10}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.box.x() << ", " << c.box.y() << ", " << c.box.width() << ", "
                                        << c.box.height() << " padding " << c.padding);
        const QRectF rect =
            FindingGeometry::imageRect(finding(FindingType::face, 1, {}, c.box), c.width, c.height, c.padding);
        EXPECT_EQ(rect, c.expected);
        EXPECT_DOUBLE_EQ(rect.width(), c.expected.width());
        EXPECT_DOUBLE_EQ(rect.height(), c.expected.height());
    }
}

TEST(FindingRowModelTest, RowPerKind)
{
    const QRectF box(0.1, 0.1, 0.2, 0.24);
    struct Case {
        Finding finding;
        FindingRowModel expected;
    };
    const Case cases[] = {
        {finding(FindingType::face, 0.5, {}, box), {"FACE", "portrait, 120 px", {}}},
        {finding(FindingType::face, 0.5, {}, QRectF(2, 2, 0.1, 0.1)), {"FACE", "portrait, 0 px", {}}},
        // 0.25 of 502 px is 125.5, which rounds away from zero.
        {finding(FindingType::face, 0.5, {}, QRectF(0.1, 0.1, 0.1, 0.25)), {"FACE", "portrait, 126 px", {}}},
        {finding(FindingType::email, 1, "a@b.example"), {"EMAIL", "a@b.example", {}}},
        {finding(FindingType::email, 1), {"EMAIL", "", {}}},
        {finding(FindingType::phone, 1, "+1 555 0100"), {"PHONE", "+1 555 0100", {}}},
        {finding(FindingType::creditCard, 1, "4111 1111 1111 1111"), {"CARD", "4111 1111 1111 1111", {}}},
        {finding(FindingType::apiKey, 1, "AKIAIOSFODNN7EXAMPLE"),
         {"KEY", "AKIAIOSFODNN7EXAMPLE", QStringLiteral("AKIAIOSFODNN7EXAMPLE")}},
        {finding(FindingType::apiKey, 1), {"KEY", "", std::nullopt}},
        {finding(FindingType::barcode, 1, "QR code: link", box, "https://example.com/x"),
         {"CODE", "QR code: link", QStringLiteral("https://example.com/x")}},
        {finding(FindingType::barcode, 1, "QR code", box, QString()), {"CODE", "QR code", QString()}},
        {finding(FindingType::barcode, 1), {"CODE", "", std::nullopt}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(rawValue(c.finding.type).toStdString());
        const qint64 height = c.finding.boundingBox.height() == 0.25 ? 502 : 500;
        EXPECT_EQ(FindingRowModel(c.finding, 800, height), c.expected);
    }
}

TEST(FindingRowModelTest, ManualRedactionRow)
{
    EXPECT_EQ(FindingRowModel::manual(QRectF(10, 20, 99.5, 50.5)), FindingRowModel("MANUAL", "100 x 51 px", {}));
    EXPECT_EQ(FindingRowModel::manual(QRectF(10, 20, -99.5, 50.5)).value, QStringLiteral("100 x 51 px"));
    EXPECT_EQ(FindingRowModel::manual(QRectF(10, 20, 0.4, -0.5)).value, QStringLiteral("0 x 1 px"));
}

TEST(FindingRowModelTest, OrderByKindThenConfidenceThenDetection)
{
    const std::vector<Finding> findings{
        finding(FindingType::email, 0.9, "first"),   finding(FindingType::face, 0.5),
        finding(FindingType::email, 0.95, "surest"), finding(FindingType::barcode, 1.0, "code"),
        finding(FindingType::email, 0.9, "second"),
    };
    EXPECT_EQ(values(FindingRowModel::ordered(findings, 100, 100)),
              (QStringList{"FACE portrait, 20 px", "EMAIL surest", "EMAIL first", "EMAIL second", "CODE code"}));

    std::vector<Finding> everyKind;
    for (const FindingType type : allCases<FindingType>()) {
        everyKind.insert(everyKind.begin(), finding(type, 0, rawValue(type)));
    }
    QStringList tags;
    for (const auto& row : FindingRowModel::ordered(everyKind, 10, 10)) {
        tags << row.tag;
    }
    EXPECT_EQ(tags, (QStringList{"FACE", "EMAIL", "PHONE", "CARD", "KEY", "CODE"}));
    EXPECT_TRUE(FindingRowModel::ordered({}, 10, 10).empty());
}

TEST(FindingRowModelTest, ConfidenceThatIsNotANumberSortsLast)
{
    // Many NaNs among numbers: with a plain comparison the sort's result would be undefined.
    std::vector<Finding> findings;
    for (int i = 0; i < 40; ++i) {
        const bool isNaN = i % 3 == 0;
        findings.push_back(finding(FindingType::phone, isNaN ? nan : (i % 7) / 10.0,
                                   QString::number(i) + (isNaN ? "n" : "")));
    }
    findings.push_back(finding(FindingType::phone, -std::numeric_limits<double>::infinity(), "-inf"));
    findings.push_back(finding(FindingType::face, nan));

    const auto rows = FindingRowModel::ordered(findings, 10, 10);
    ASSERT_EQ(rows.size(), findings.size());
    EXPECT_EQ(rows.front().tag, QStringLiteral("FACE"));

    QStringList expectedNaNs;
    for (int i = 0; i < 40; i += 3) {
        expectedNaNs << QString::number(i) + "n";
    }
    QStringList trailing;
    for (std::size_t i = rows.size() - std::size_t(expectedNaNs.size()); i < rows.size(); ++i) {
        trailing << rows[i].value;
    }
    EXPECT_EQ(trailing, expectedNaNs); // after every number, in detection order
    EXPECT_EQ(rows[rows.size() - std::size_t(expectedNaNs.size()) - 1].value, QStringLiteral("-inf"));
    EXPECT_EQ(rows[1].value, QStringLiteral("13")); // 13 % 7 = 6, the first of the surest
    EXPECT_EQ(rows[2].value, QStringLiteral("20"));
}

} // namespace KestruneKit
