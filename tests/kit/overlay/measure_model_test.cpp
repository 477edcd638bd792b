/*
 * Checks the measuring model through its life: begin sets the anchor, update sets the far end, and
 * the measurement and its text exist once both are there. Reset, or a new begin, takes the result
 * away again.
 */
#include "kit/overlay/MeasureModel.h"

#include <gtest/gtest.h>

#include <limits>

namespace KestruneKit {

TEST(MeasureModelTest, Readouts)
{
    struct Row {
        QPointF anchor;
        QPointF point;
        const char* readout;
    };
    // DX and DY are unsigned and rounded to whole points first, and D is computed from the rounded
    // values. For (2.6, 3.6) they become 3 and 4, so D is 5.0; the raw offsets would give about
    // 4.4.
    const Row rows[] = {
        {{0, 0}, {0.4, 0.4}, "DX 0  DY 0  D 0.0"},
        {{0, 0}, {2.6, 3.6}, "DX 3  DY 4  D 5.0"},
        {{10, 10}, {10, 10}, "DX 0  DY 0  D 0.0"},
        {{0, 0}, {-1.5, 1}, "DX 2  DY 1  D 2.2"}, // halves round away from zero
        {{100, 100}, {103, 104}, "DX 3  DY 4  D 5.0"},
        {{5, 5}, {1005, 2005}, "DX 1000  DY 2000  D 2236.1"},
    };
    for (const auto& row : rows) {
        MeasureModel model;
        model.begin(row.anchor);
        model.update(row.point);
        EXPECT_EQ(model.readout(), QString::fromUtf8(row.readout));
    }
}

TEST(MeasureModelTest, PointsFollowTheGesture)
{
    MeasureModel model;
    model.update(QPointF(3, 4)); // no anchor yet: nothing happens
    EXPECT_EQ(model, MeasureModel());
    EXPECT_EQ(model.readout(), std::nullopt);

    // An anchor alone gives no measurement; it takes an update as well.
    model.begin(QPointF(0, 0));
    EXPECT_EQ(model.measurement(), std::nullopt);
    model.update(QPointF(3, 4));
    EXPECT_EQ(model.measurement(), (MeasureModel::Measurement{3, 4, 5.0}));

    model.begin(QPointF(1, 1)); // a new measurement clears the old end
    EXPECT_EQ(model.measurePoint(), std::nullopt);
    EXPECT_EQ(model.readout(), std::nullopt);

    model.update(QPointF(2, 2));
    model.reset();
    EXPECT_EQ(model, MeasureModel());
}

TEST(MeasureModelTest, ReadoutWithColour)
{
    MeasureModel model;
    // A colour does not produce a readout by itself; there must be a measurement to append it to.
    EXPECT_EQ(model.readout(QStringLiteral("FF00AA")), std::nullopt);
    model.begin(QPointF(0, 0));
    model.update(QPointF(3, 4));
    EXPECT_EQ(model.readout(std::nullopt), QStringLiteral("DX 3  DY 4  D 5.0"));
    EXPECT_EQ(model.readout(QString()), QStringLiteral("DX 3  DY 4  D 5.0"));
    // The leading # is optional in the input and present once in the output, and the digits come
    // out in upper case.
    EXPECT_EQ(model.readout(QStringLiteral("#abc123")), QStringLiteral("DX 3  DY 4  D 5.0 \u00B7 #ABC123"));
    EXPECT_EQ(model.readout(QStringLiteral("ff00aa")), QStringLiteral("DX 3  DY 4  D 5.0 \u00B7 #FF00AA"));
}

TEST(MeasureModelTest, NonFinitePointsGiveNoMeasurement)
{
    MeasureModel model;
    model.begin(QPointF(0, 0));
    model.update(QPointF(std::numeric_limits<double>::infinity(), 1));
    EXPECT_EQ(model.measurement(), std::nullopt);
    // This value is finite, yet its square overflows a double, so checking the input for infinity
    // would not be enough.
    model.update(QPointF(1e300, 1));
    EXPECT_EQ(model.readout(), std::nullopt);
    model.update(QPointF(1, std::numeric_limits<double>::quiet_NaN()));
    EXPECT_EQ(model.readout(), std::nullopt);
}

} // namespace KestruneKit
