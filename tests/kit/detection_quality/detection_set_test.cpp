// Runs the real detection engine (Tesseract, dlib, ZXing) over the generated test set and
// measures precision and recall per kind of finding.
#include "kit/detection/IntelligenceEngine.h"
#include "platform/log/SystemLog.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>
#include <map>

namespace KestruneKit {
namespace {

struct Item {
    FindingType kind = FindingType::email;
    bool truth = false;
    QString text;
    QRect box; // pixels, top-left origin
};

struct Tally {
    int items = 0;    // true items
    int found = 0;    // true items found
    int findings = 0; // findings reported
    int correct = 0;  // findings on a true item of their kind
};

QRect pixelBox(const Finding& finding, QSize size)
{
    const QRectF& box = finding.boundingBox;
    return QRectF(box.x() * size.width(), (1 - box.y() - box.height()) * size.height(), box.width() * size.width(),
                  box.height() * size.height())
        .toAlignedRect();
}

// A finding counts for an item of its kind when the two boxes share at least half of the
// smaller one: a redaction that covers only a sliver of a number leaves it readable.
bool covers(const QRect& finding, const QRect& item)
{
    const QRect overlap = finding.intersected(item);
    if (overlap.isEmpty()) {
        return false;
    }
    const double smaller = std::min(double(finding.width()) * finding.height(), double(item.width()) * item.height());
    return double(overlap.width()) * overlap.height() >= 0.5 * smaller;
}

TEST(DetectionSetTest, PrecisionAndRecallPerKind)
{
    // National phone numbers on the pages are North American.
    const QLocale previous;
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));

    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString script = qEnvironmentVariable("KESTRUNE_SOURCE_DIR") + "/tests/kit/detection_quality/make-detection-set";
    QProcess maker;
    maker.start(script, {folder.path()});
    ASSERT_TRUE(maker.waitForFinished(120000));
    ASSERT_EQ(maker.exitCode(), 0) << maker.readAllStandardError().toStdString();

    QFile manifestFile(folder.filePath("manifest.json"));
    ASSERT_TRUE(manifestFile.open(QIODevice::ReadOnly));
    const QJsonArray pages = QJsonDocument::fromJson(manifestFile.readAll()).object().value("pages").toArray();
    ASSERT_EQ(pages.size(), 11); // eight mixed pages, then keys in light, dark and terminal styles

    std::map<FindingType, Tally> tallies;
    int decoys = 0;
    QStringList secrets;
    KestrunePlatform::SystemLog::Capture log;
    for (const QJsonValue& pageValue : pages) {
        const QJsonObject page = pageValue.toObject();
        const QString file = page.value("file").toString();
        const QImage image(folder.filePath(file));
        ASSERT_FALSE(image.isNull()) << file.toStdString();
        std::vector<Item> items;
        for (const QJsonValue& value : page.value("items").toArray()) {
            const QJsonObject object = value.toObject();
            const QJsonArray box = object.value("box").toArray();
            const auto kind = fromRawValue<FindingType>(object.value("kind").toString());
            ASSERT_TRUE(kind.has_value());
            items.push_back(Item{*kind, object.value("truth").toBool(), object.value("text").toString(),
                                 QRectF(box[0].toDouble(), box[1].toDouble(), box[2].toDouble(), box[3].toDouble()).toAlignedRect()});
            if (items.back().text.size() >= 8) {
                secrets.append(items.back().text);
            }
            if (items.back().truth) {
                ++tallies[*kind].items;
            } else {
                ++decoys;
            }
        }

        const auto findings = IntelligenceEngine::scan(image, CancellationToken());
        ASSERT_TRUE(findings.has_value()) << file.toStdString();
        std::vector<bool> found(items.size(), false);
        for (const Finding& finding : *findings) {
            Tally& tally = tallies[finding.type];
            ++tally.findings;
            const QRect box = pixelBox(finding, image.size());
            bool onItem = false;
            for (std::size_t index = 0; index < items.size(); ++index) {
                if (items[index].truth && items[index].kind == finding.type && covers(box, items[index].box)) {
                    onItem = true;
                    found[index] = true;
                }
            }
            if (onItem) {
                ++tally.correct;
            } else {
                std::printf("  %s: false %s at %d,%d %dx%d (%lld characters)\n", qPrintable(file),
                            qPrintable(rawValue(finding.type)), box.x(), box.y(), box.width(), box.height(),
                            static_cast<long long>(finding.matchedText.value_or(QString()).size()));
            }
        }
        for (std::size_t index = 0; index < items.size(); ++index) {
            if (items[index].truth && found[index]) {
                ++tallies[items[index].kind].found;
            } else if (items[index].truth) {
                std::printf("  %s: missed %s \"%s\"\n", qPrintable(file), qPrintable(rawValue(items[index].kind)),
                            qPrintable(items[index].text));
            }
        }
    }

    Tally overall;
    std::printf("%-11s %6s %6s %9s %7s\n", "kind", "items", "found", "precision", "recall");
    for (const FindingType kind : allCases<FindingType>()) {
        const Tally& tally = tallies[kind];
        const double precision = tally.findings == 0 ? 1.0 : double(tally.correct) / tally.findings;
        const double recall = tally.items == 0 ? 1.0 : double(tally.found) / tally.items;
        std::printf("%-11s %6d %6d %9.2f %7.2f\n", qPrintable(rawValue(kind)), tally.items, tally.found, precision, recall);
        EXPECT_GE(precision, 0.8) << qPrintable(rawValue(kind));
        EXPECT_GE(recall, kind == FindingType::apiKey ? 0.9 : 0.8) << qPrintable(rawValue(kind));
        overall.items += tally.items;
        overall.found += tally.found;
        overall.findings += tally.findings;
        overall.correct += tally.correct;
    }
    const double precision = double(overall.correct) / std::max(1, overall.findings);
    const double recall = double(overall.found) / std::max(1, overall.items);
    std::printf("%-11s %6d %6d %9.2f %7.2f   (%d decoys)\n", "all", overall.items, overall.found, precision, recall,
                decoys);
    // Nothing that was read reaches the log.
    for (const QString& line : log.lines()) {
        for (const QString& secret : std::as_const(secrets)) {
            EXPECT_FALSE(line.contains(secret)) << "a logged line holds a text of the set";
        }
    }
    EXPECT_GE(overall.items, 40);
    EXPECT_GE(decoys, 40);
    EXPECT_GE(tallies[FindingType::apiKey].items, 26);
    EXPECT_GE(precision, 0.97);
    EXPECT_GE(recall, 0.9);
    QLocale::setDefault(previous);
}

} // namespace
} // namespace KestruneKit
