#include "kit/image/FindingRowModel.h"

#include "kit/core/Rounding.h"
#include "kit/image/FindingGeometry.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <utility>

namespace KestruneKit {

namespace {

// Every kind with its row tag, in the order the panel lists them: faces first, barcodes last.
struct KindRow {
    FindingType type;
    const char* tag;
};
constexpr KindRow kindRows[] = {
    {FindingType::face, "FACE"},         {FindingType::email, "EMAIL"}, {FindingType::phone, "PHONE"},
    {FindingType::creditCard, "CARD"},   {FindingType::apiKey, "KEY"},  {FindingType::barcode, "CODE"},
};

std::size_t rank(FindingType type)
{
    return std::size_t(std::find_if(std::begin(kindRows), std::end(kindRows),
                                    [type](const KindRow& row) { return row.type == type; })
                       - std::begin(kindRows));
}

// A whole number of pixels, written without going through an integer type (the sizes may come
// from anywhere).
QString wholePixels(double value)
{
    return QString::number(roundHalfAwayFromZero(value), 'f', 0);
}

// Whether confidence a goes before confidence b: higher first. A confidence that is not a number
// goes after every number and level with another such, so the order stays a strict weak order
// (one plain `>` with a NaN in the list would leave the sort's result undefined).
bool moreConfident(double a, double b)
{
    if (std::isnan(a) || std::isnan(b)) {
        return !std::isnan(a) && std::isnan(b);
    }
    return a > b;
}

} // namespace

FindingRowModel::FindingRowModel(QString tag_, QString value_, std::optional<QString> copyPayload_)
    : tag(std::move(tag_))
    , value(std::move(value_))
    , copyPayload(std::move(copyPayload_))
{
}

FindingRowModel::FindingRowModel(const Finding& finding, qint64 imageWidth, qint64 imageHeight)
    : tag(QString::fromLatin1(kindRows[rank(finding.type)].tag))
    , value(finding.matchedText.value_or(QString()))
{
    switch (finding.type) {
    case FindingType::face:
        // Only the part of the face that lies on the image counts.
        value = QStringLiteral("portrait, ")
            + wholePixels(FindingGeometry::imageRect(finding, imageWidth, imageHeight, 0).height())
            + QStringLiteral(" px");
        break;
    case FindingType::apiKey:
        copyPayload = finding.matchedText;
        break;
    case FindingType::barcode:
        // The decoded payload, which may differ from the description the row shows.
        copyPayload = finding.rawPayload;
        break;
    case FindingType::email:
    case FindingType::phone:
    case FindingType::creditCard:
        break;
    }
}

FindingRowModel FindingRowModel::manual(const QRectF& rect)
{
    return FindingRowModel(QStringLiteral("MANUAL"),
                           wholePixels(std::abs(rect.width())) + QStringLiteral(" x ")
                               + wholePixels(std::abs(rect.height())) + QStringLiteral(" px"),
                           std::nullopt);
}

std::vector<FindingRowModel> FindingRowModel::ordered(const std::vector<Finding>& findings, qint64 imageWidth,
                                                      qint64 imageHeight)
{
    std::vector<std::size_t> order(findings.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    // Stable, and positions break the remaining ties, so equal keys keep the detection order.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const Finding& fa = findings[a];
        const Finding& fb = findings[b];
        if (rank(fa.type) != rank(fb.type)) {
            return rank(fa.type) < rank(fb.type);
        }
        if (moreConfident(fa.confidence, fb.confidence)) {
            return true;
        }
        if (moreConfident(fb.confidence, fa.confidence)) {
            return false;
        }
        return a < b;
    });
    std::vector<FindingRowModel> rows;
    rows.reserve(order.size());
    for (const std::size_t i : order) {
        rows.emplace_back(findings[i], imageWidth, imageHeight);
    }
    return rows;
}

} // namespace KestruneKit
