// What the selection chrome's readout says and where its plate goes.
#include "app/overlay/AccessibilityNotifications.h"
#include "app/overlay/LoupeView.h"
#include "app/overlay/SelectionChromeView.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QImage>

#include <set>
#include <vector>

using namespace Kestrune;
using KestruneKit::OverlayMode;
using KestruneKit::OverlaySession;

namespace {

// Covers what the selection chrome reports and draws: the readout plate, the focus rectangle, its
// accessibility tree and the measuring guides. A test sets the chrome's public fields, calls
// `refreshReadout`, and then reads the results or renders the widget into an image. This display
// starts at x 1920, so global and local coordinates differ and a mix-up of the two shows. The
// drawing tests use a small display at the origin instead, where pixels can be counted directly.
const QRectF display(1920, 0, 1920, 1080);

TEST(SelectionChromeView, HoverReadoutOfAWindowAndOfAnElement)
{
    SelectionChromeView chrome(display);
    chrome.session = OverlaySession(OverlayMode::window, display);
    chrome.hoverWindowFrame = QRectF(1932, 30, 640, 480);
    chrome.refreshReadout();
    EXPECT_FALSE(chrome.readout()) << "no plate without the readout flag";
    // The focus does not depend on the readout flag: the hovered frame is in focus even with no
    // plate.
    EXPECT_EQ(chrome.focusRect(), QRectF(1932, 30, 640, 480));

    chrome.hoverReadout = true;
    chrome.refreshReadout();
    ASSERT_TRUE(chrome.readout());
    EXPECT_EQ(chrome.readout()->text, QStringLiteral("W 640  H 480  X 1932  Y 30  PT"));
    EXPECT_EQ(chrome.readout()->label, QStringLiteral("Selection readout"));
    EXPECT_EQ(chrome.readoutElement()->value, chrome.readout()->text);
    // Local coordinates: the plate lies on this display, above or inside the window's frame.
    EXPECT_GE(chrome.readout()->plate.left(), 0);
    // The window begins at global x 1932, so a plate left in global coordinates would fail this
    // bound.
    EXPECT_LE(chrome.readout()->plate.right(), 1920);

    chrome.hoverIsElement = true;
    chrome.refreshReadout();
    EXPECT_TRUE(chrome.readout()->text.startsWith(QStringLiteral("ELEMENT · ")));
    EXPECT_EQ(chrome.readout()->label, QStringLiteral("Element readout"));

    // The flag is still set, but without a frame there is nothing to read out, and the element's
    // value must be emptied too.
    chrome.hoverWindowFrame.reset();
    chrome.refreshReadout();
    EXPECT_FALSE(chrome.readout());
    EXPECT_EQ(chrome.readoutElement()->value, QString());
}

TEST(SelectionChromeView, AreaModeSwitchesFromHoverToSelectionPastTheSlop)
{
    SelectionChromeView chrome(display);
    OverlaySession session(OverlayMode::area, display);
    chrome.hoverWindowFrame = QRectF(2000, 100, 300, 300);
    chrome.hoverReadout = true;
    session.mouseDown({2100, 200});
    // One point each way stays within the slop, so the press does not yet count as a selection and
    // the hovered window is still described.
    session.mouseDragged({2101, 201});
    chrome.session = session;
    chrome.refreshReadout();
    ASSERT_TRUE(chrome.readout());
    EXPECT_EQ(chrome.readout()->text, QStringLiteral("W 300  H 300  X 2000  Y 100  PT"));

    session.mouseDragged({2150, 260});
    // The chrome holds its own copy of the session, so a further drag shows only after assigning
    // it again.
    chrome.session = session;
    chrome.refreshReadout();
    ASSERT_TRUE(chrome.readout());
    // From the press at (2100, 200) to (2150, 260): 50 by 60, measured from the press and not from
    // where the slop was passed.
    EXPECT_EQ(chrome.readout()->text, QStringLiteral("W 50  H 60  X 2100  Y 200  PT"));
    EXPECT_EQ(chrome.focusRect(), QRectF(2100, 200, 50, 60));
}

TEST(SelectionChromeView, MeasureModeShowsTheMeasurementAndNoFocus)
{
    SelectionChromeView chrome(display);
    chrome.session = OverlaySession(OverlayMode::measure, display);
    chrome.measureAnchor = QPointF(2020, 100);
    chrome.refreshReadout();
    EXPECT_FALSE(chrome.readout()) << "no plate without a readout";
    chrome.measureCursor = QPointF(2023, 104);
    // The chrome is handed the finished text and does not work it out. The values match the
    // points: 3 across, 4 down, distance 5.
    chrome.measureReadout = QStringLiteral("DX 3  DY 4  D 5.0");
    chrome.refreshReadout();
    ASSERT_TRUE(chrome.readout());
    EXPECT_EQ(chrome.readout()->label, QStringLiteral("Measure readout"));
    EXPECT_FALSE(chrome.focusRect());
}

TEST(SelectionChromeView, APlateOverTheLoupeMovesToTheFirstFreeCandidate)
{
    // y-up local space: the selection S, a plate P above it that the loupe L covers.
    const QRectF bounds(0, 0, 1000, 800);
    const QRectF S(400, 300, 200, 100);
    const QRectF P(500, 408, 100, 30);
    // Covers x 450 to 650 and y 400 to 560, so it hits the plate at y 408 but leaves the space
    // under the selection free.
    const QRectF L(450, 400, 200, 160);
    // Above right-aligned and below right-aligned: below is free.
    EXPECT_EQ(SelectionChromeView::seatAgainstLoupe(P, S, L, bounds), QRectF(500, 262, 100, 30));
    // A loupe covering the selection and its surroundings pushes the plate beside the loupe.
    const QRectF bigLoupe(300, 200, 400, 300);
    // Both the place above and the one below lie under this loupe, so the plate keeps its height
    // and moves left of it: 300 - 8 - 100 = 192. The right side, from 708 to 808, would fit as
    // well, but the left is chosen.
    EXPECT_EQ(SelectionChromeView::seatAgainstLoupe(P, S, bigLoupe, bounds), QRectF(192, 408, 100, 30));
}

TEST(SelectionChromeView, ScreenModeWithoutASelectionHasNoFocusAndNoPlate)
{
    SelectionChromeView chrome(display);
    chrome.session = OverlaySession(OverlayMode::screen, display);
    chrome.cursorLocation = QPointF(10, 10);
    chrome.refreshReadout();
    EXPECT_FALSE(chrome.readout());
    EXPECT_FALSE(chrome.focusRect());
}

TEST(SelectionChromeViewAccessibility, AGroupWhoseOnlyChildIsTheReadoutWhileThereIsOne)
{
    SelectionChromeView chrome(display);
    // An offset from the origin, so that an element rectangle that forgets the widget's position
    // cannot pass.
    chrome.move(30, 40);
    // Asked for once and used through all the changes below, so the interface has to follow the
    // chrome's current state.
    QAccessibleInterface* group = QAccessible::queryAccessibleInterface(&chrome);
    ASSERT_TRUE(group);
    EXPECT_EQ(group->role(), QAccessible::Grouping);
    EXPECT_EQ(group->text(QAccessible::Name), "Capture selection");
    EXPECT_EQ(group->childCount(), 0);

    chrome.session = OverlaySession(OverlayMode::window, display);
    chrome.hoverWindowFrame = QRectF(1932, 30, 640, 480);
    chrome.hoverReadout = true;
    chrome.refreshReadout();
    ASSERT_EQ(group->childCount(), 1);
    QAccessibleInterface* element = group->child(0);
    ASSERT_TRUE(element);
    EXPECT_EQ(element->object(), chrome.readoutElement());
    EXPECT_EQ(element->role(), QAccessible::StaticText);
    EXPECT_EQ(element->text(QAccessible::Name), "Selection readout");
    EXPECT_EQ(element->text(QAccessible::Value), "W 640  H 480  X 1932  Y 30  PT");
    // The plate is local to the widget, while accessibility rectangles are in screen coordinates,
    // hence the shift by the widget's position.
    EXPECT_EQ(element->rect(), chrome.readout()->plate.toAlignedRect().translated(30, 40));
    EXPECT_EQ(element->parent(), group);
    EXPECT_EQ(group->indexOfChild(element), 0);
    EXPECT_EQ(group->childAt(element->rect().center().x(), element->rect().center().y()), element);

    chrome.hoverWindowFrame.reset();
    chrome.refreshReadout();
    EXPECT_EQ(group->childCount(), 0);
    EXPECT_EQ(group->child(0), nullptr);
    // The interface is still held after its element left the tree. It must answer with an empty
    // value and rectangle, not with the old ones.
    EXPECT_EQ(element->text(QAccessible::Value), QString());
    EXPECT_EQ(element->rect(), QRect());
}

TEST(SelectionChromeViewAccessibility, AReadoutComingAndGoingChangesTheLayoutAndGoingClearsTheValue)
{
    struct Posted {
        QAccessible::Event type;
        QObject* object;
        QString value;
        bool operator==(const Posted&) const = default;
    };
    std::vector<Posted> posted;
    SelectionChromeView chrome(display);
    // The same object serves while the readout comes and goes, so it can be compared across the
    // whole test.
    QObject* element = chrome.readoutElement();
    AccessibilityNotifications::setPoster([&](QAccessibleEvent* event) {
        // Other announcers in this process may post for their own elements.
        if (event->object() != &chrome && event->object() != element) {
            return;
        }
        const QString value = event->type() == QAccessible::ValueChanged
                                  ? static_cast<QAccessibleValueChangeEvent*>(event)->value().toString()
                                  : QString();
        posted.push_back({event->type(), event->object(), value});
    });
    // A readout appearing or vanishing is announced as a location change on the chrome itself, not
    // on the element.
    const auto layoutChanges = [&] {
        return std::count_if(posted.begin(), posted.end(), [&](const Posted& p) {
            return p.type == QAccessible::LocationChanged && p.object == &chrome;
        });
    };

    chrome.session = OverlaySession(OverlayMode::window, display);
    chrome.hoverReadout = true;
    chrome.hoverWindowFrame = QRectF(1932, 30, 640, 480);
    chrome.refreshReadout();
    EXPECT_EQ(layoutChanges(), 1) << "the readout appeared";

    posted.clear();
    chrome.hoverWindowFrame = QRectF(1940, 30, 600, 400);
    chrome.refreshReadout();
    EXPECT_EQ(layoutChanges(), 0) << "a changed readout leaves the layout alone";

    posted.clear();
    chrome.hoverWindowFrame.reset();
    chrome.refreshReadout();
    // The order counts too: the value is cleared before the layout change is posted.
    EXPECT_EQ(posted, (std::vector<Posted>{{QAccessible::ValueChanged, element, QString()},
                                           {QAccessible::LocationChanged, &chrome, QString()}}));

    posted.clear();
    chrome.refreshReadout();
    EXPECT_TRUE(posted.empty()) << "no readout before or after";
    // The poster refers to locals of this test by reference and must not outlive them.
    AccessibilityNotifications::setPoster(nullptr);
}

// A measuring chrome over a 200 x 100 display, drawn on black.
QImage drawMeasure(std::optional<QPointF> cursor, std::optional<QPointF> anchor)
{
    SelectionChromeView chrome(QRectF(0, 0, 200, 100));
    chrome.session = OverlaySession(OverlayMode::measure, QRectF(0, 0, 200, 100));
    chrome.cursorLocation = cursor;
    chrome.measureAnchor = anchor;
    chrome.refreshReadout();
    QImage shot(chrome.size(), QImage::Format_RGB32);
    shot.fill(Qt::black);
    // Leaving out the window background flag keeps the black fill, so each lit pixel is one the
    // chrome drew.
    chrome.render(&shot, QPoint(), QRegion(), QWidget::DrawChildren);
    return shot;
}

// Rows that are not black in one column. The colour is ignored, so blended or pale lines count as
// lit too.
std::set<int> litRows(const QImage& shot, int x)
{
    std::set<int> rows;
    for (int y = 0; y < shot.height(); ++y) {
        if (shot.pixel(x, y) != qRgb(0, 0, 0)) {
            rows.insert(y);
        }
    }
    return rows;
}

std::set<int> litColumns(const QImage& shot, int y)
{
    std::set<int> columns;
    for (int x = 0; x < shot.width(); ++x) {
        if (shot.pixel(x, y) != qRgb(0, 0, 0)) {
            columns.insert(x);
        }
    }
    return columns;
}

TEST(SelectionChromeView, PointerGuidesStandOnTheRoundedRowAndColumnOfThePointer)
{
    // y is rounded going up from the bottom edge, so a pointer on a row boundary takes the row above
    // it; x is rounded going right, so a pointer on a column boundary takes the column right of it.
    struct Case {
        QPointF cursor;
        int column;
        int row;
    };
    // The cases fit row = 99 - floor(100 - y) on the display 100 high. For y 10 that is 99 - 90 =
    // 9, and for 10.3 it is 99 - 89 = 10. Columns are simply rounded down: 20.7 gives 20.
    const Case cases[] = {
        {{20, 10}, 20, 9},     {{20.3, 10.3}, 20, 10}, {{20.5, 10.5}, 20, 10},
        {{20.7, 10.7}, 20, 10}, {{21, 11}, 21, 10},    {{21.7, 11.7}, 21, 11},
    };
    for (const Case& c : cases) {
        const QImage shot = drawMeasure(c.cursor, std::nullopt);
        // Column 150 and row 60 lie far from where the guides cross. Probing on a guide itself
        // would find the whole line lit.
        EXPECT_EQ(litRows(shot, 150), std::set<int>{c.row}) << c.cursor.x() << "," << c.cursor.y();
        EXPECT_EQ(litColumns(shot, 60), std::set<int>{c.column}) << c.cursor.x() << "," << c.cursor.y();
    }
}

TEST(SelectionChromeView, TheAnchorCrossIsElevenPointsEachWayAroundTheAnchor)
{
    // No cursor is given, so no guides mix with the cross.
    const QImage shot = drawMeasure(std::nullopt, QPointF(50, 40));
    std::set<int> bar;
    // Eleven is the anchor's own pixel with five on each side; `shifted` moves 0 to 10 to where
    // the bar should begin.
    for (int i = 0; i < 11; ++i) {
        bar.insert(i);
    }
    const auto shifted = [&](int by) {
        std::set<int> s;
        for (int v : bar) {
            s.insert(v + by);
        }
        return s;
    };
    // The vertical bar rises 5 points above the anchor going up: rows 34 to 44.
    EXPECT_EQ(litRows(shot, 50), shifted(34));
    // The horizontal bar on the anchor's row, 39 as the guides round it, columns 45 to 55.
    EXPECT_EQ(litColumns(shot, 39), shifted(45));
    // Probing each bar away from the crossing shows that it is a single pixel thick.
    EXPECT_EQ(litRows(shot, 46), std::set<int>{39});
    EXPECT_EQ(litColumns(shot, 34), std::set<int>{50});
}

} // namespace
