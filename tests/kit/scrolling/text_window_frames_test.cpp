#include "kit/scrolling/Stitcher.h"

#include <QImage>

#include <gtest/gtest.h>

namespace KestruneKit {
namespace {

// Two frames of a real text window (a Qt text view, its left 360 columns in grey) taken before
// and after seven wheel clicks, which moved the text by 420 rows. Between them the blank leading
// and the lines that happen to coincide stay equal in place, so most rows keep too few changed
// pixels to be judged by them alone.
Bitmap frame(const char* name)
{
    const QString path = qEnvironmentVariable("KESTRUNE_SOURCE_DIR") + "/tests/kit/scrolling/frames/" + name;
    const auto bitmap = Bitmap::fromImage(QImage(path));
    if (!bitmap) {
        ADD_FAILURE() << "cannot read " << path.toStdString();
        return Bitmap(1, 1, QByteArray(4, 0));
    }
    return *bitmap;
}

struct SearchCase {
    const char* name;
    std::optional<qint64> anchor;
    std::optional<qint64> radius;
    std::optional<RowRange> range;
    std::optional<qint64> expected;
};

class TextWindowFramesTest : public testing::TestWithParam<SearchCase> {};

TEST_P(TextWindowFramesTest, SearchFindsTheWheelStep)
{
    const SearchCase& c = GetParam();
    const Bitmap before = frame("text-window-before.png");
    const Bitmap after = frame("text-window-after.png");
    ASSERT_EQ(before.height(), 900);
    Stitcher::OverlapRequest request;
    request.anchor = c.anchor;
    request.radius = c.radius;
    request.range = c.range;
    const OverlapVerdict verdict = Stitcher::measureOverlap(before, after, request);
    EXPECT_EQ(verdict.alignedShift(), c.expected) << c.name;
    if (!c.expected) {
        EXPECT_TRUE(verdict.isNoAlignment()) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Searches, TextWindowFramesTest,
    testing::Values(SearchCase{"every shift", std::nullopt, std::nullopt, std::nullopt, 420},
                    SearchCase{"around the commanded step", 400, 30, std::nullopt, 420},
                    SearchCase{"the claimed range", std::nullopt, std::nullopt, RowRange(410, 431), 420},
                    // Whole rows are tried only over the shifts asked for: a range short of the
                    // step finds nothing rather than a neighbouring line.
                    SearchCase{"a range below the step", std::nullopt, std::nullopt, RowRange(0, 401), std::nullopt},
                    SearchCase{"an anchor far from the step", 150, 20, std::nullopt, std::nullopt}));

} // namespace
} // namespace KestruneKit
