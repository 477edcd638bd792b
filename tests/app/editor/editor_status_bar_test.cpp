// The editor's status bar: byte counts, the joined metadata, where the file tag goes and how
// wide it may be, the tag's drag threshold, and what assistive technology reads.
#include "app/editor/CaptureFileTagView.h"
#include "app/editor/EditorStatusBar.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QMouseEvent>

using namespace Kestrune;

namespace {

// Delivers a synthetic left-button event at a point in the widget's own coordinates, with the
// window and screen positions mapped from it. sendEvent runs the handlers before it returns, so a
// test can read its counters on the next line.
void mouse(QWidget& widget, QEvent::Type type, QPointF at)
{
    // The button state describes what is held after the event: nothing after a release, the left
    // button after a press or during a move.
    const Qt::MouseButtons buttons = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent event(type, at, widget.mapTo(widget.window(), at), widget.mapToGlobal(at), Qt::LeftButton, buttons,
                      Qt::NoModifier);
    QApplication::sendEvent(&widget, &event);
}

} // namespace

TEST(EditorStatusBarTest, CountsBytesInDecimalUnits)
{
    // The unit is chosen before rounding: 999600 is below 1000000, so it stays in kilobytes and
    // 999.6 rounds up to 1000 KB. Kilobytes are whole (1499 gives 1, 1500 gives 2), while
    // megabytes keep one decimal.
    const std::pair<qint64, const char*> cases[] = {
        {0, "0 B"},        {999, "999 B"},       {1000, "1 KB"},          {1499, "1 KB"},
        {1500, "2 KB"},    {999600, "1000 KB"},  {1000000, "1.0 MB"},     {2500000, "2.5 MB"},
        {12400000, "12.4 MB"},
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(EditorStatusBar::byteCountText(bytes), QString::fromUtf8(text)) << bytes;
    }
}

TEST(EditorStatusBarTest, JoinsOnlyThePresentSegments)
{
    EditorStatusBar bar;
    bar.dimensions = QStringLiteral("300 \u00D7 200");
    bar.colorSpace = QStringLiteral("sRGB");
    EXPECT_EQ(bar.metadataText(), QStringLiteral("300 \u00D7 200 \u00B7 sRGB"));
    bar.fileSize = QStringLiteral("4 KB");
    EXPECT_EQ(bar.metadataText(), QStringLiteral("300 \u00D7 200 \u00B7 sRGB \u00B7 4 KB"));
    // An emptied colour space and a reset file size drop out together with their separators, so no
    // dot is left hanging.
    bar.colorSpace.clear();
    bar.fileSize.reset();
    EXPECT_EQ(bar.metadataText(), QStringLiteral("300 \u00D7 200"));
}

TEST(EditorStatusBarTest, TheTagTakesWhatTheBarLeavesButAtLeast120AndAtMostItsOwnWidth)
{
    // A 600-point bar, 200 points of metadata, a status 100 points wide: 600 - 30 - 200 - 116.
    EXPECT_EQ(EditorStatusBar::fileTagWidth(600, 200, 100.0, 400), 254);
    // The room is still 254, but the tag needs only 180 and is not stretched.
    EXPECT_EQ(EditorStatusBar::fileTagWidth(600, 200, 100.0, 180), 180);
    // Without a status, its 100 points and the 16 that go with it are both freed: 600 - 30 - 200 =
    // 370.
    EXPECT_EQ(EditorStatusBar::fileTagWidth(600, 200, std::nullopt, 400), 370);
    // 600 - 30 - 500 - 116 is -46, which is raised to the floor of 120.
    EXPECT_EQ(EditorStatusBar::fileTagWidth(600, 500, 100.0, 400), 120);
    // The tag's own width wins over the floor, so a 90-point tag is not padded out to 120.
    EXPECT_EQ(EditorStatusBar::fileTagWidth(600, 500, 100.0, 90), 90);
}

TEST(EditorStatusBarTest, TheTagShowsOnceNamedAndShrinksInANarrowBar)
{
    EditorStatusBar bar;
    bar.resize(1200, EditorStatusBar::barHeight);
    bar.show();
    EXPECT_FALSE(bar.dragHandle()->isVisibleTo(&bar));
    bar.dimensions = QStringLiteral("1920 \u00D7 1080");
    bar.colorSpace = QStringLiteral("sRGB");
    bar.scanStatus = EditorStatusBar::ScanStatus::scanning();
    bar.setFileName(QStringLiteral("Kestrune Capture 2025-03-03 09.04.05 edited.png"));
    ASSERT_TRUE(bar.dragHandle()->isVisibleTo(&bar));
    const QRect wide = bar.dragHandle()->geometry();
    EXPECT_EQ(wide.topLeft(), QPoint(10, 5));
    EXPECT_EQ(wide.height(), 18);
    EXPECT_EQ(wide.width(), bar.dragHandle()->idealWidth());

    // The long name no longer fits beside the metadata and the status, so the tag falls to its
    // floor.
    bar.resize(300, EditorStatusBar::barHeight);
    EXPECT_EQ(bar.dragHandle()->width(), 120);
}

TEST(EditorStatusBarTest, ScanStatesReadAndColourAsDesigned)
{
    EXPECT_EQ(EditorStatusBar::ScanStatus::scanning().text(), QStringLiteral("SCANNING LOCALLY"));
    EXPECT_EQ(EditorStatusBar::ScanStatus::notScanned().text(), QStringLiteral("NOT SCANNED"));
    EXPECT_EQ(EditorStatusBar::ScanStatus::processed(QStringLiteral("00:00:01.25")).text(),
              QStringLiteral("PROCESSED LOCALLY \u00B7 00:00:01.25"));
    EXPECT_NE(EditorStatusBar::ScanStatus::notScanned().color(), EditorStatusBar::ScanStatus::scanning().color());
    // The colour depends on the kind of status and not on the time, so an empty time will do here.
    EXPECT_EQ(EditorStatusBar::ScanStatus::processed({}).color(), EditorStatusBar::ScanStatus::scanning().color());
}

TEST(EditorStatusBarTest, EachTextIsItsOwnStaticTextElement)
{
    EditorStatusBar bar;
    bar.resize(600, EditorStatusBar::barHeight);
    bar.dimensions = QStringLiteral("300 \u00D7 200");
    bar.colorSpace = QStringLiteral("sRGB");
    bar.setFileName(QStringLiteral("Kestrune Capture edited.png"));
    // Only what is set yields an element: the tag, the dimensions and the colour space, in that
    // order.
    QList<QAccessibleInterface*> children = bar.accessibilityChildren();
    ASSERT_EQ(children.size(), 3);
    EXPECT_EQ(children.at(0)->text(QAccessible::Name), QStringLiteral("Capture file, drag to another app"));
    EXPECT_EQ(children.at(0)->text(QAccessible::Value), QStringLiteral("Kestrune Capture edited.png"));
    EXPECT_EQ(children.at(1)->role(), QAccessible::StaticText);
    EXPECT_EQ(children.at(1)->text(QAccessible::Value), QStringLiteral("300 \u00D7 200"));
    EXPECT_EQ(children.at(2)->text(QAccessible::Value), QStringLiteral("sRGB"));
    EXPECT_LT(children.at(1)->rect().right(), children.at(2)->rect().left());

    bar.scanStatus = EditorStatusBar::ScanStatus::notScanned();
    // The list is fetched again because the new status adds an element, placed last.
    children = bar.accessibilityChildren();
    ASSERT_EQ(children.size(), 4);
    EXPECT_EQ(children.at(3)->text(QAccessible::Value), QStringLiteral("NOT SCANNED"));
}

TEST(CaptureFileTagTest, AsksForOneDragOnlyPastFourPointsAndAlwaysReportsTheRelease)
{
    EditorStatusBar bar;
    bar.resize(600, EditorStatusBar::barHeight);
    bar.setFileName(QStringLiteral("name.png"));
    CaptureFileTagView* tag = bar.dragHandle();
    int drags = 0;
    int ends = 0;
    tag->onDragRequest = [&](QMouseEvent*) { ++drags; };
    tag->onPressEnded = [&] { ++ends; };

    mouse(*tag, QEvent::MouseButtonPress, QPointF(5, 5));
    mouse(*tag, QEvent::MouseMove, QPointF(9, 5)); // 4 points: not yet
    EXPECT_EQ(drags, 0);
    mouse(*tag, QEvent::MouseButtonRelease, QPointF(9, 5));
    EXPECT_EQ(drags, 0);
    // A press that never became a drag still reports its end, once.
    EXPECT_EQ(ends, 1);

    mouse(*tag, QEvent::MouseButtonPress, QPointF(5, 5));
    mouse(*tag, QEvent::MouseMove, QPointF(10, 5)); // 5 points
    // This is 25 points from the press, but the press has already asked for its drag and must not
    // ask twice.
    mouse(*tag, QEvent::MouseMove, QPointF(30, 5));
    EXPECT_EQ(drags, 1);
    mouse(*tag, QEvent::MouseButtonRelease, QPointF(30, 5));
    EXPECT_EQ(ends, 2);
    EXPECT_EQ(tag->cursor().shape(), Qt::OpenHandCursor);
}
