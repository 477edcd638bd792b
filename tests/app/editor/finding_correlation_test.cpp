// Pairing findings with their panel rows in the kit's display order.
#include "app/editor/FindingCorrelation.h"
#include "platform/log/SystemLog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace Kestrune;
using KestruneKit::Finding;
using KestruneKit::FindingType;

namespace {

// Checks that FindingCorrelation::entries pairs each finding with its row model and sorts the
// pairs by kind, then falling confidence, then input position. One helper builds findings whose
// matched text doubles as an identity, and another flattens the result back to those texts, so a
// whole ordering is compared as one list. The log capture has to exist before the call, because
// the tests also read silence as agreement with the kit's own order.
Finding make(FindingType type, double confidence, const QString& text, double y = 0.1)
{
    Finding finding;
    finding.type = type;
    finding.confidence = confidence;
    finding.boundingBox = QRectF(0.1, y, 0.2, 0.1);
    finding.matchedText = text;
    return finding;
}

std::vector<QString> values(const std::vector<FindingCorrelation::Entry>& entries)
{
    std::vector<QString> result;
    for (const auto& entry : entries) {
        result.push_back(entry.finding.matchedText.value_or(QString()));
    }
    return result;
}

} // namespace

TEST(FindingCorrelationTest, KindsComeInPanelOrderThenConfidenceThenInputOrder)
{
    KestrunePlatform::SystemLog::Capture log;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The input is shuffled on purpose. The phones 0.4, NaN, 0.9, NaN must come out as 0.9, 0.4,
    // then both NaNs in input order, and the two barcodes tied at 0.8 keep code-a before code-b.
    // NaN compares false with every number, so a plain greater-than sort would not place it
    // reliably.
    const std::vector<Finding> findings = {
        make(FindingType::email, 0.95, "mail"),     make(FindingType::phone, 0.4, "phone-low"),
        make(FindingType::barcode, 0.8, "code-a"),  make(FindingType::phone, nan, "phone-nan"),
        make(FindingType::face, 0.5, "face"),       make(FindingType::phone, 0.9, "phone-high"),
        make(FindingType::barcode, 0.8, "code-b"),  make(FindingType::phone, nan, "phone-nan-2"),
        make(FindingType::apiKey, 0.7, "key"),      make(FindingType::creditCard, 0.6, "card"),
    };
    const auto entries = FindingCorrelation::entries(findings, 400, 300);
    EXPECT_EQ(values(entries), (std::vector<QString>{"face", "mail", "phone-high", "phone-low", "phone-nan", "phone-nan-2",
                                                     "card", "key", "code-a", "code-b"}));
    // A face's row shows its height; its finding keeps its own fields.
    EXPECT_EQ(entries[0].finding.type, FindingType::face);
    EXPECT_EQ(entries[0].row.tag, QStringLiteral("FACE"));
    for (const auto& entry : entries) {
        // Equality holds only if the row was built from this same finding and the same 400 by 300
        // size.
        EXPECT_EQ(entry.row, KestruneKit::FindingRowModel(entry.finding, 400, 300));
    }
    // The kit orders the same way: nothing is logged.
    EXPECT_TRUE(log.lines().isEmpty()) << log.lines().join('\n').toStdString();
}

TEST(FindingCorrelationTest, NoFindingsNoEntriesNoLog)
{
    KestrunePlatform::SystemLog::Capture log;
    EXPECT_TRUE(FindingCorrelation::entries({}, 10, 10).empty());
    EXPECT_TRUE(log.lines().isEmpty());
}

TEST(FindingCorrelationTest, RanksMatchTheRowTagsOrder)
{
    EXPECT_EQ(FindingCorrelation::kindRank(FindingType::face), 0);
    EXPECT_EQ(FindingCorrelation::kindRank(FindingType::email), 1);
    EXPECT_EQ(FindingCorrelation::kindRank(FindingType::phone), 2);
    EXPECT_EQ(FindingCorrelation::kindRank(FindingType::creditCard), 3);
    EXPECT_EQ(FindingCorrelation::kindRank(FindingType::apiKey), 4);
    EXPECT_EQ(FindingCorrelation::kindRank(FindingType::barcode), 5);
}
