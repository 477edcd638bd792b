/*
 * Sorts the findings into panel order and pairs each with a row model. The sort moves indices, not
 * findings, so each row is built from the very finding it is paired with; the resulting rows are
 * then compared with the kit's own ordering.
 */
#include "app/editor/FindingCorrelation.h"

#include "platform/log/SystemLog.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace Kestrune::FindingCorrelation {

namespace {

// Indexed by FindingType: email, phone, creditCard, apiKey, face, barcode.
constexpr std::array<int, 6> ranks = {1, 2, 3, 4, 0, 5};

// A sorting comparator must be a strict weak order: a confidence that is not a number ranks after
// every number and ties with another that is not one.
bool moreConfident(double a, double b)
{
    // Plain comparison would make 0.9 and 0.2 each tie with a NaN but not with each other, an
    // inconsistency std::stable_sort doesn't allow.
    if (std::isnan(a)) {
        return false;
    }
    return std::isnan(b) || a > b;
}

} // namespace

int kindRank(KestruneKit::FindingType type)
{
    // at() throws for a type beyond the table, so a new kind needs a rank here.
    return ranks.at(static_cast<std::size_t>(type));
}

std::vector<Entry> entries(const std::vector<KestruneKit::Finding>& findings, qint64 imageWidth, qint64 imageHeight)
{
    std::vector<std::size_t> order(findings.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const KestruneKit::Finding& fa = findings[a];
        const KestruneKit::Finding& fb = findings[b];
        if (kindRank(fa.type) != kindRank(fb.type)) {
            return kindRank(fa.type) < kindRank(fb.type);
        }
        if (moreConfident(fa.confidence, fb.confidence)) {
            return true;
        }
        // Asking both ways tells a lower confidence from a tie; only a tie falls through to the
        // scan's order.
        if (moreConfident(fb.confidence, fa.confidence)) {
            return false;
        }
        return a < b;
    });

    std::vector<Entry> result;
    result.reserve(order.size());
    for (const std::size_t i : order) {
        result.push_back(Entry{findings[i], KestruneKit::FindingRowModel(findings[i], imageWidth, imageHeight)});
    }

    const std::vector<KestruneKit::FindingRowModel> kit =
        KestruneKit::FindingRowModel::ordered(findings, imageWidth, imageHeight);
    // Given both ends, std::equal also reports a difference in length.
    const bool agrees = std::equal(result.begin(), result.end(), kit.begin(), kit.end(),
                                   [](const Entry& entry, const KestruneKit::FindingRowModel& row) {
                                       return entry.row == row;
                                   });
    if (!agrees) {
        KestrunePlatform::SystemLog::write(
            u"editor",
            QStringLiteral("finding order mirror diverged from FindingRowModel.ordered - update FindingCorrelation"));
    }
    return result;
}

} // namespace Kestrune::FindingCorrelation
