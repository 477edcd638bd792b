// The scan line's sweep and the finding boxes: one sweep for a whole scan, hidden under reduced
// motion, repainting only its strip; boxes grown around their findings, staggered in and flashed.
#include "app/editor/FindingBoxesView.h"
#include "app/editor/ScanLineView.h"
#include "platform/log/SystemLog.h"
#include "tests/app/editor/PanelInput.h"

#include <gtest/gtest.h>

#include <QApplication>

using namespace Kestrune;

namespace {

// The desktop's reduced-motion setting for one test.
class ReducedMotion {
public:
    // The old setting is read in the initialiser, before the body changes it, so that the
    // destructor can put it back.
    explicit ReducedMotion(bool on)
        : m_before(QApplication::isEffectEnabled(Qt::UI_General))
    {
        // The flag is inverted: reduced motion on means the general interface effects are off.
        QApplication::setEffectEnabled(Qt::UI_General, !on);
    }
    // The setting belongs to the whole application, so leaving it changed would affect the tests
    // that run afterwards.
    ~ReducedMotion() { QApplication::setEffectEnabled(Qt::UI_General, m_before); }
    // A copy would restore the setting a second time, at the end of its own life.
    ReducedMotion(const ReducedMotion&) = delete;
    ReducedMotion& operator=(const ReducedMotion&) = delete;

private:
    bool m_before;
};

} // namespace

TEST(ScanLineViewTest, ASecondStartLogsNothingAndNeverRestartsTheSweep)
{
    ReducedMotion motion(false);
    KestrunePlatform::SystemLog::Capture log;
    ScanLineView line;
    line.resize(400, 300);
    line.captureFrame = QRectF(20, 30, 200, 100);
    // layoutSweep comes after captureFrame is set and before the scan starts, so the sweep has an
    // area to run over.
    line.layoutSweep();
    line.setScanning(true);
    line.setScanning(true);
    EXPECT_EQ(log.lines().count(QStringLiteral("Kestrune editor: scan line started")), 1);
    EXPECT_TRUE(line.hasSweepAnimation());
    EXPECT_TRUE(line.isSweepVisible());
    // A layout between two further starts stands for a resize during a scan. The counter of starts
    // catches a restart that would look the same from outside.
    line.start();
    line.layoutSweep();
    line.start();
    EXPECT_EQ(line.sweepStarts(), 1);

    // The sweep moves down over the capture, its strip 25 points tall and as wide as the capture.
    PanelInput::wait(200);
    EXPECT_LT(line.sweepPosition(), 1.0);
    const QRectF strip = line.sweepRect();
    // Width and left edge are those of captureFrame, 200 and 20; the strip's height does not
    // follow the capture's 100.
    EXPECT_EQ(strip.width(), 200);
    EXPECT_EQ(strip.height(), 25);
    EXPECT_EQ(strip.left(), 20);

    line.setScanning(false);
    EXPECT_TRUE(log.contains(QStringLiteral("Kestrune editor: scan line stopped")));
    EXPECT_FALSE(line.hasSweepAnimation());
    EXPECT_TRUE(line.isSweepHidden());
}

TEST(ScanLineViewTest, ReducedMotionHidesTheSweepAndTurningItOffStartsIt)
{
    KestrunePlatform::SystemLog::Capture log;
    ScanLineView line;
    line.captureFrame = QRectF(0, 0, 100, 100);
    line.layoutSweep();
    {
        ReducedMotion motion(true);
        // The scan is switched on while motion is reduced: it counts as running although nothing
        // moves, which the second half of the test relies on.
        line.setScanning(true);
        EXPECT_TRUE(log.contains(QStringLiteral("Kestrune editor: scan line hidden (reduce motion)")));
        EXPECT_TRUE(line.isSweepHidden());
        EXPECT_FALSE(line.hasSweepAnimation());
    }
    ReducedMotion motion(false);
    // The view is told of the changed setting by this call. The sweep then starts without another
    // setScanning, so the scan's state was kept while hidden.
    line.accessibilityDisplayOptionsChanged();
    EXPECT_FALSE(line.isSweepHidden());
    EXPECT_TRUE(line.hasSweepAnimation());
}

TEST(ScanLineViewTest, AnEmptyCaptureKeepsTheSweepHidden)
{
    ReducedMotion motion(false);
    ScanLineView line;
    // Half a point of width already counts as empty, as does the width of exactly 0 tried next.
    line.captureFrame = QRectF(5, 5, 0.5, 40);
    line.layoutSweep();
    line.setScanning(true);
    EXPECT_FALSE(line.isSweepVisible());
    line.captureFrame = QRectF(5, 5, 0, 40);
    line.layoutSweep();
    line.start();
    EXPECT_TRUE(line.isSweepHidden());
    line.captureFrame = QRectF(5, 5, 30, 40);
    line.layoutSweep();
    // Scanning is still on from before, so once the frame has a real size a start is enough to
    // show the sweep.
    line.start();
    EXPECT_TRUE(line.isSweepVisible());
}

TEST(FindingBoxesViewTest, AnIntroStaggersTheBoxesWithinAQuarterSecondAtMost120msApart)
{
    ReducedMotion motion(false);
    // The steps share 0.28 seconds among the gaps between boxes, with 0.12 as the ceiling. Five
    // boxes have four gaps, 0.28 / 4 = 0.07; fifteen have fourteen, 0.02. Two would get 0.28 and
    // are held at 0.12, and a single box has no gap.
    EXPECT_EQ(FindingBoxesView::staggerStep(1), 0.0);
    EXPECT_DOUBLE_EQ(FindingBoxesView::staggerStep(5), 0.07);
    EXPECT_DOUBLE_EQ(FindingBoxesView::staggerStep(2), 0.12);
    EXPECT_DOUBLE_EQ(FindingBoxesView::staggerStep(15), 0.02);

    FindingBoxesView boxes;
    // Three boxes would get 0.28 / 2 = 0.14 and are held at 0.12, so the last fade begins after
    // 0.24 seconds, well inside the wait of 450 below.
    boxes.showFindings(std::vector<QRectF>(3, QRectF(20, 20, 40, 10)), true, QRectF(10, 10, 300, 200));
    EXPECT_TRUE(boxes.isAnimating());
    // The last box waits its turn; once every fade ran, all are opaque.
    EXPECT_EQ(boxes.opacity(2), 0.0);
    PanelInput::wait(450);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(boxes.opacity(i), 1.0) << i;
    }
    EXPECT_FALSE(boxes.isAnimating());
}

TEST(FindingBoxesViewTest, BoxesAreGrownByTwoInTheCapturesCoordinatesAndReusedWhileTheCountStays)
{
    FindingBoxesView boxes;
    boxes.showFindings({QRectF(20, 30, 40, 10), QRectF(0, 0, 5, 5)}, false, QRectF(10, 10, 300, 200));
    ASSERT_EQ(boxes.boxes().size(), 2U);
    // The finding at (20,30) is (10,20) from the container's corner (10,10). Two points more on
    // all sides give (8,18) and a size of 44 × 14.
    EXPECT_EQ(boxes.boxes()[0].frame, QRectF(8, 18, 44, 14));
    EXPECT_EQ(boxes.container(), QRectF(10, 10, 300, 200));
    EXPECT_EQ(boxes.opacity(0), 1.0);
    const int rebuilds = boxes.rebuilds();
    // A finding moves by one point but the count stays at two, so the boxes are reused. Dropping
    // to one finding below costs one rebuild.
    boxes.showFindings({QRectF(21, 30, 40, 10), QRectF(0, 0, 5, 5)}, false, QRectF(10, 10, 300, 200));
    EXPECT_EQ(boxes.rebuilds(), rebuilds);
    boxes.showFindings({QRectF(21, 30, 40, 10)}, false, QRectF(10, 10, 300, 200));
    EXPECT_EQ(boxes.rebuilds(), rebuilds + 1);
}

TEST(FindingBoxesViewTest, FlashBlinksTheBoxUnlessOutsideOrMotionIsReduced)
{
    KestrunePlatform::SystemLog::Capture log;
    FindingBoxesView boxes;
    boxes.showFindings({QRectF(20, 30, 40, 10)}, false, QRectF(0, 0, 300, 200));
    // With one box, index 1 is just past the end and -1 lies before the start; both are ignored
    // without an animation.
    boxes.flash(1);
    boxes.flash(-1);
    EXPECT_FALSE(boxes.isAnimating());
    {
        ReducedMotion motion(true);
        boxes.flash(0);
        EXPECT_FALSE(boxes.isAnimating());
        // An intro is asked for here, yet under reduced motion the boxes are opaque at once.
        boxes.showFindings({QRectF(20, 30, 40, 10)}, true, QRectF(0, 0, 300, 200));
        EXPECT_TRUE(log.contains(QStringLiteral("Kestrune editor: findings composed (reduce motion)")));
        EXPECT_EQ(boxes.opacity(0), 1.0);
    }
    ReducedMotion motion(false);
    boxes.flash(0);
    EXPECT_TRUE(boxes.isAnimating());
    // A quarter of the way in (eased) the box is near its dimmest.
    PanelInput::wait(60);
    // The flash is checked in the middle and again after its end, since a box that stayed dim
    // would pass the first check alone.
    EXPECT_LT(boxes.opacity(0), 1.0);
    PanelInput::wait(500);
    EXPECT_EQ(boxes.opacity(0), 1.0);
    EXPECT_FALSE(boxes.isAnimating());
}
