// The editor toolbar on its own: where it places its controls, the meta line and its accessible
// element, how the swatches and dots follow the tool, and the frame menu it builds.
#include "app/common/AccessibilityNotifications.h"
#include "app/common/InstrumentControls.h"
#include "app/common/Preferences.h"
#include "app/shell/AppDelegate.h"
#include "tests/app/common/PreferencesFixture.h"
#include "app/editor/EditorToolbarView.h"
#include "kit/image/FrameGeometry.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QMenu>

using namespace Kestrune;
using KestruneKit::AnnotationColor;
using KestruneKit::AnnotationWeight;
using KestruneKit::FrameGround;
using KestruneKit::FramePadding;
using KestruneKit::FrameRatio;
using KestruneKit::FrameStyle;

namespace {

// Records what the toolbar's callbacks deliver, in order; an empty optional in frames stands for a
// pick of "No frame". The callbacks hold a reference to it, so it must be declared before the
// toolbar and outlive it.
struct Reports {
    std::vector<AnnotationColor> inks;
    std::vector<AnnotationWeight> weights;
    std::vector<std::optional<FrameStyle>> frames;
    int copies = 0;
    int exports = 0;
};

// Builds a toolbar whose five callbacks only write to reports. Tests that care about the starting
// selection pass their own ink and weight.
std::unique_ptr<EditorToolbarView> makeToolbar(Reports& reports, AnnotationColor ink = AnnotationColor::optic,
                                               AnnotationWeight weight = AnnotationWeight::regular)
{
    return std::make_unique<EditorToolbarView>(
        QStringLiteral("09:04:05"), QStringLiteral("CAPTURE"), ink, weight, [&reports] { ++reports.copies; },
        [&reports] { ++reports.exports; }, [&reports](AnnotationColor c) { reports.inks.push_back(c); },
        [&reports](AnnotationWeight w) { reports.weights.push_back(w); },
        [&reports](const std::optional<FrameStyle>& s) { reports.frames.push_back(s); });
}

// Takes any container of widget pointers, so swatches and dots share it. Besides collecting the x
// positions it checks that each control sits at y 11; a wrong y fails the test but does not stop
// the loop.
std::vector<int> xs(const auto& controls)
{
    std::vector<int> out;
    for (const QWidget* control : controls) {
        EXPECT_EQ(control->y(), 11);
        out.push_back(control->x());
    }
    return out;
}

// Every item of the menu and its submenus, by title (section headers and separators left out).
std::map<QString, QAction*> items(QMenu& menu)
{
    std::map<QString, QAction*> found;
    for (QAction* action : menu.actions()) {
        if (action->isSeparator()) {
            continue;
        }
        // A submenu's own item is kept under its plain title as well, so "Gradient" and
        // "Gradient/Dawn" are separate entries. The map holds bare pointers into the menu, which
        // must therefore outlive it.
        found[action->text()] = action;
        if (QMenu* sub = action->menu()) {
            // The recursion puts the fixed prefix "Gradient/" before the titles of any submenu, so
            // that an inner title cannot replace an outer one that reads the same.
            for (const auto& [title, inner] : items(*sub)) {
                found[QStringLiteral("Gradient/") + title] = inner;
            }
        }
    }
    return found;
}

// Titles come out in the map's sorted order, not in menu order, so expected lists must be sorted
// too: "4:3" comes before "Gradient" and "Large".
QStringList checked(QMenu& menu)
{
    QStringList on;
    for (const auto& [title, action] : items(menu)) {
        if (action->isChecked()) {
            on.append(title);
        }
    }
    return on;
}

} // namespace

TEST(EditorToolbarTest, PlacesTheControlsFromTheRightEdge)
{
    Reports reports;
    auto toolbar = makeToolbar(reports);
    // Fixed button sizes keep the expected positions independent of the platform's font and style.
    toolbar->exportButton()->resize(67, 26);
    toolbar->copyButton()->resize(57, 26);
    toolbar->frameButton()->resize(62, 26);
    toolbar->resize(1000, 46);
    toolbar->show();
    // Each button is placed from the one to its right: 1000 - 12 - 67 = 921 for Export, 921 - 8 -
    // 57 = 856 for Copy and 856 - 8 - 62 = 786 for Frame.
    EXPECT_EQ(toolbar->exportButton()->pos(), QPoint(921, 10));
    EXPECT_EQ(toolbar->copyButton()->pos(), QPoint(856, 10));
    EXPECT_EQ(toolbar->frameButton()->pos(), QPoint(786, 10));
    // Swatches step by 30 and the last starts 40 left of the frame button (786 - 746). The dots
    // step by 30 too, the last starting 36 left of the first swatch (626 - 590).
    EXPECT_EQ(xs(toolbar->swatches()), (std::vector<int>{626, 656, 686, 716, 746}));
    EXPECT_EQ(xs(toolbar->weightDots()), (std::vector<int>{530, 560, 590}));
    // Moved, never resized; a wider strip keeps every control's distance to the right edge.
    EXPECT_EQ(toolbar->exportButton()->size(), QSize(67, 26));
    // The strip grows by 200, so each x grows by 200: 921 becomes 1121 and 530 becomes 730.
    toolbar->resize(1200, 46);
    EXPECT_EQ(toolbar->exportButton()->pos(), QPoint(1121, 10));
    EXPECT_EQ(toolbar->weightDots().front()->pos(), QPoint(730, 11));
}

TEST(EditorToolbarTest, TheMetaLineFollowsTheTitleAndIsTheLastAccessibleChild)
{
    // The line starts 98 points plus the title's width from the left, 98 + 60.5 = 158.5, and is
    // centred in the height: (46 - 13) / 2 = 16.5.
    EXPECT_EQ(EditorToolbarView::metaFrame(QSizeF(60.5, 17), QSizeF(110, 13), 46), QRectF(158.5, 16.5, 110, 13));

    Reports reports;
    auto toolbar = makeToolbar(reports);
    toolbar->resize(1000, 46);
    // The kind is read before the time, the reverse of the constructor's argument order.
    EXPECT_EQ(toolbar->metaText(), QStringLiteral("CAPTURE 09:04:05"));
    const QList<QAccessibleInterface*> children = toolbar->accessibilityChildren();
    ASSERT_EQ(children.size(), 12); // eleven controls, then the meta line
    // The accessible interface must agree with the list the toolbar returns, or a screen reader
    // would miss elements or ask for ones that do not exist.
    EXPECT_EQ(QAccessible::queryAccessibleInterface(toolbar.get())->childCount(), 12);
    EXPECT_EQ(QAccessible::queryAccessibleInterface(toolbar.get())->role(), QAccessible::ToolBar);
    QAccessibleInterface* meta = children.last();
    EXPECT_EQ(meta->role(), QAccessible::StaticText);
    EXPECT_EQ(meta->text(QAccessible::Value), QStringLiteral("CAPTURE 09:04:05"));
    // toAlignedRect widens a fractional frame outwards to whole pixels, so the frame checked above
    // would become (158, 16, 111, 14). The result is then moved to screen coordinates, which
    // accessible rectangles use.
    EXPECT_EQ(meta->rect(), toolbar->metaFrame().toAlignedRect().translated(toolbar->mapToGlobal(QPoint(0, 0))));
    for (QAccessibleInterface* child : children) {
        EXPECT_NE(child->text(QAccessible::Name), QStringLiteral("Kestrune"));
    }
    EXPECT_EQ(children.at(10)->text(QAccessible::Name), QStringLiteral("Export"));
}

TEST(EditorToolbarTest, SwatchesAndDotsFollowTheToolAndKeepTheirPlaces)
{
    Reports reports;
    auto toolbar = makeToolbar(reports, AnnotationColor::red, AnnotationWeight::bold);
    toolbar->resize(1000, 46);
    toolbar->show();
    // Returns a list and not a single colour, so that two swatches marked at once would fail the
    // comparisons below.
    const auto selectedInk = [&] {
        std::vector<AnnotationColor> on;
        for (InkSwatchButton* swatch : toolbar->swatches()) {
            if (swatch->isSelected()) {
                on.push_back(swatch->color());
            }
        }
        return on;
    };
    EXPECT_EQ(selectedInk(), std::vector<AnnotationColor>{AnnotationColor::red});
    // The places are noted while the controls are visible, to compare with after they have been
    // hidden and laid out again.
    const QPoint swatchPlace = toolbar->swatches().at(2)->pos();
    const QPoint dotPlace = toolbar->weightDots().at(1)->pos();

    // Cropping uses neither ink nor weight, so both groups disappear. The new ink is passed all
    // the same and must be remembered.
    toolbar->syncSwatches(EditorTool::crop, AnnotationColor::yellow);
    toolbar->syncWeightDots(EditorTool::crop, AnnotationWeight::thin);
    for (const QWidget* control : toolbar->swatches()) {
        EXPECT_TRUE(control->isHidden());
    }
    for (const QWidget* control : toolbar->weightDots()) {
        EXPECT_TRUE(control->isHidden());
    }
    // A fresh layout while the groups are hidden must still reserve their room, so that nothing
    // jumps when the tool changes back.
    toolbar->layoutControls();
    EXPECT_EQ(toolbar->swatches().at(2)->pos(), swatchPlace);
    EXPECT_EQ(toolbar->weightDots().at(1)->pos(), dotPlace);
    // Hidden controls keep their marks.
    EXPECT_EQ(selectedInk(), std::vector<AnnotationColor>{AnnotationColor::yellow});

    // Text has an ink but no weight, so the two groups must be shown and hidden independently.
    toolbar->syncSwatches(EditorTool::text, AnnotationColor::green);
    toolbar->syncWeightDots(EditorTool::text, AnnotationWeight::thin);
    EXPECT_FALSE(toolbar->swatches().front()->isHidden());
    EXPECT_TRUE(toolbar->weightDots().front()->isHidden());

    // A box uses both, so the dots return as well, with the mark moved from thin to regular.
    toolbar->syncSwatches(EditorTool::box, AnnotationColor::paper);
    toolbar->syncWeightDots(EditorTool::box, AnnotationWeight::regular);
    EXPECT_FALSE(toolbar->swatches().front()->isHidden());
    EXPECT_FALSE(toolbar->weightDots().front()->isHidden());
    EXPECT_EQ(selectedInk(), std::vector<AnnotationColor>{AnnotationColor::paper});
    EXPECT_TRUE(toolbar->weightDots().at(1)->isSelected());
    EXPECT_FALSE(toolbar->weightDots().at(0)->isSelected());
}

TEST(EditorToolbarTest, PressingTheSelectedSwatchReportsAgainWithoutANotification)
{
    Reports reports;
    auto toolbar = makeToolbar(reports, AnnotationColor::optic, AnnotationWeight::regular);
    int notices = 0;
    // The poster is shared by the whole process. This one counts the notifications and holds a
    // reference to a local variable.
    AccessibilityNotifications::setPoster([&](QAccessibleEvent*) { ++notices; });

    // The first swatch is optic, which is already selected: the press is reported as a choice, but
    // no state changed and so nothing is announced.
    toolbar->swatches().front()->accessibilityPerformPress();
    EXPECT_EQ(reports.inks, std::vector<AnnotationColor>{AnnotationColor::optic});
    EXPECT_EQ(notices, 0);

    toolbar->swatches().at(3)->accessibilityPerformPress();
    EXPECT_EQ(reports.inks.back(), AnnotationColor::red);
    EXPECT_EQ(notices, 2); // the old swatch and the new one changed
    EXPECT_TRUE(toolbar->swatches().at(3)->isSelected());
    EXPECT_FALSE(toolbar->swatches().front()->isSelected());

    // The middle dot is regular, already selected, so weights follow the same rule as inks: a
    // report, and the count stays at 2.
    toolbar->weightDots().at(1)->accessibilityPerformPress();
    EXPECT_EQ(reports.weights, std::vector<AnnotationWeight>{AnnotationWeight::regular});
    EXPECT_EQ(notices, 2);
    // Must run before the test ends, since the counting poster refers to a local variable that is
    // about to go.
    AccessibilityNotifications::setPoster(nullptr);

    toolbar->copyButton()->accessibilityPerformPress();
    toolbar->exportButton()->accessibilityPerformPress();
    EXPECT_EQ(reports.copies, 1);
    EXPECT_EQ(reports.exports, 1);
}

TEST(EditorFrameMenuTest, WithoutAFrameOnlyNoFrameIsCheckedAndPaddingsAndRatiosAreOff)
{
    Reports reports;
    auto toolbar = makeToolbar(reports);
    // This size would pass the pixel cap with some ratios, so the test also shows that a missing
    // frame, not the cap, is what turns the items off here.
    toolbar->visibleSizeProvider = [] { return QSizeF(8000, 8000); };
    auto menu = toolbar->frameMenu();
    EXPECT_EQ(checked(*menu), QStringList{QStringLiteral("No frame")});
    const auto all = items(*menu);
    for (const char* title : {"Small", "Medium", "Large", "Auto", "1:1", "4:3", "16:9", "4:5", "9:16"}) {
        SCOPED_TRACE(title);
        QAction* action = all.at(QString::fromLatin1(title));
        EXPECT_FALSE(action->isEnabled());
        // An action without a tooltip of its own returns one made from its text, so either result
        // means that no cap explanation was set.
        EXPECT_TRUE(action->toolTip().isEmpty() || action->toolTip() == action->text());
    }
    // Grounds stay available, because picking one is how a frame begins.
    EXPECT_TRUE(all.at(QStringLiteral("Bench"))->isEnabled());
    EXPECT_TRUE(all.at(QStringLiteral("Image..."))->isEnabled());
    // QMenu does not show its actions' tooltips by default, and the reason for a capped item is
    // given only there.
    EXPECT_EQ(menu->toolTipsVisible(), true);
    // Sections head the ground, padding and ratio items.
    QStringList sections;
    // Section headers are separators that carry text. The items helper skips separators, so they
    // are read straight from the menu.
    for (QAction* action : menu->actions()) {
        if (action->isSeparator() && !action->text().isEmpty()) {
            sections.append(action->text());
        }
    }
    EXPECT_EQ(sections, (QStringList{"Ground", "Padding", "Ratio"}));
    EXPECT_FALSE(all.at(QStringLiteral("Bench"))->icon().isNull());
    EXPECT_FALSE(all.at(QStringLiteral("Gradient/Dawn"))->icon().isNull());
}

TEST(EditorFrameMenuTest, ChoicesBuildOnTheSelectedStyleAndRaiseTheGeneration)
{
    Reports reports;
    auto toolbar = makeToolbar(reports);
    // With no style to build on, a ground starts one with medium padding and the automatic ratio.
    items(*toolbar->frameMenu()).at(QStringLiteral("Bench"))->trigger();
    ASSERT_EQ(reports.frames.size(), 1u);
    EXPECT_EQ(reports.frames.back(), FrameStyle(FrameGround::fill(KestruneKit::FrameBackground::bench),
                                                FramePadding::medium, FrameRatio::automatic));
    EXPECT_EQ(toolbar->framePickGeneration, 1);

    // The menu is fetched anew for each pick. Every pick replaces one part and keeps the rest, so
    // these three end as Dawn, large and 4:3, and the generation goes from 1 to 4.
    items(*toolbar->frameMenu()).at(QStringLiteral("Large"))->trigger();
    items(*toolbar->frameMenu()).at(QStringLiteral("4:3"))->trigger();
    items(*toolbar->frameMenu()).at(QStringLiteral("Gradient/Dawn"))->trigger();
    const FrameStyle dawn(FrameGround::gradient(KestruneKit::FrameGradient::dawn), FramePadding::large,
                          FrameRatio::fourThree);
    EXPECT_EQ(reports.frames.back(), dawn);
    EXPECT_EQ(toolbar->selectedFrameStyle, dawn);
    EXPECT_EQ(toolbar->framePickGeneration, 4);
    auto menu = toolbar->frameMenu();
    // The submenu's own item is checked along with the gradient inside it, and Bench no longer is,
    // since a style has one ground.
    EXPECT_EQ(checked(*menu), (QStringList{"4:3", "Gradient", "Gradient/Dawn", "Large"}));

    // The same choice again is reported again.
    items(*toolbar->frameMenu()).at(QStringLiteral("Gradient/Dawn"))->trigger();
    // One pick of Bench, three changes and one repeat make five reports.
    EXPECT_EQ(reports.frames.size(), 5u);
    EXPECT_EQ(toolbar->framePickGeneration, 5);

    items(*toolbar->frameMenu()).at(QStringLiteral("No frame"))->trigger();
    EXPECT_EQ(reports.frames.back(), std::nullopt);
    EXPECT_EQ(toolbar->framePickGeneration, 6);
    // Without a frame a padding or ratio changes nothing.
    toolbar->framePaddingPicked(0);
    // Index 2 was a possible choice with a frame; here neither the reports nor the generation may
    // move.
    toolbar->frameRatioPicked(2);
    EXPECT_EQ(reports.frames.size(), 6u);
    EXPECT_EQ(toolbar->framePickGeneration, 6);

    // An index outside a list is ignored.
    toolbar->frameFillPicked(6);
    toolbar->frameGradientPicked(-1);
    // Set directly, which neither reports nor counts as a pick. With a frame in place, the next
    // two calls can be ignored only because of their index.
    toolbar->selectedFrameStyle = dawn;
    toolbar->framePaddingPicked(3);
    toolbar->frameRatioPicked(99);
    EXPECT_EQ(reports.frames.size(), 6u);
    EXPECT_EQ(toolbar->framePickGeneration, 6);
}

TEST(EditorFrameMenuTest, CapsRatiosAndPaddingsWhoseCanvasWouldPassEightyMillionPixels)
{
    Reports reports;
    auto toolbar = makeToolbar(reports);
    QSizeF visible(8000, 8000);
    // Reads the local variable by reference, so a later change to visible takes effect in the next
    // menu built.
    toolbar->visibleSizeProvider = [&] { return visible; };
    toolbar->selectedFrameStyle =
        FrameStyle(FrameGround::fill(KestruneKit::FrameBackground::paper), FramePadding::medium, FrameRatio::square);
    const QString tip = QStringLiteral("The canvas would pass the frame's pixel cap for this capture.");
    {
        auto menu = toolbar->frameMenu();
        const auto all = items(*menu);
        // Ratios are judged with the selected padding, paddings with the selected ratio. A square
        // around 8000 × 8000 starts at 64 million pixels and has room for padding. 4:5 needs 8000
        // × 10000, already the full 80 million, so padding takes it over; 4:3, 16:9 and 9:16 pass
        // the cap even without padding.
        const std::vector<std::pair<const char*, bool>> table{
            {"Auto", true}, {"1:1", true},    {"4:3", false},   {"16:9", false}, {"4:5", false},
            {"9:16", false}, {"Small", true}, {"Medium", true}, {"Large", true},
        };
        for (const auto& [title, enabled] : table) {
            SCOPED_TRACE(title);
            QAction* action = all.at(QString::fromLatin1(title));
            EXPECT_EQ(action->isEnabled(), enabled);
            // The explanation must appear on the disabled items and on no others.
            EXPECT_EQ(action->toolTip() == tip, !enabled);
        }
    }

    // A 4:5 canvas of exactly 8000 × 10000 is allowed; one pixel more of content passes the cap.
    toolbar->selectedFrameStyle->ratio = FrameRatio::fourFive;
    // Medium padding adds 400 to the width here, giving 8000, and 4:5 then asks for a height of
    // 10000: exactly 80 million pixels.
    visible = QSizeF(7600, 9000);
    // Stops the test if the geometry gives another canvas, since the checks below would then no
    // longer sit on the boundary.
    ASSERT_EQ(KestruneKit::FrameGeometry::canvasSize(FramePadding::medium, FrameRatio::fourFive, visible),
              QSizeF(8000, 10000));
    EXPECT_TRUE(items(*toolbar->frameMenu()).at(QStringLiteral("4:5"))->isEnabled());
    // Medium with the selected 4:5 describes the same canvas as 4:5 with the selected medium, so
    // both items must change together.
    EXPECT_TRUE(items(*toolbar->frameMenu()).at(QStringLiteral("Medium"))->isEnabled());
    // The canvas becomes 8001 wide and more than 10000 high.
    visible = QSizeF(7601, 9000);
    EXPECT_FALSE(items(*toolbar->frameMenu()).at(QStringLiteral("4:5"))->isEnabled());
    EXPECT_FALSE(items(*toolbar->frameMenu()).at(QStringLiteral("Medium"))->isEnabled());

    // The auto ratio never caps, nor does an empty visible size.
    EXPECT_TRUE(items(*toolbar->frameMenu()).at(QStringLiteral("Auto"))->isEnabled());
    toolbar->selectedFrameStyle->ratio = FrameRatio::automatic;
    // 3.6 billion pixels before padding, yet the paddings stay enabled because the selected ratio
    // is automatic.
    visible = QSizeF(60000, 60000);
    for (const char* title : {"Small", "Medium", "Large"}) {
        EXPECT_TRUE(items(*toolbar->frameMenu()).at(QString::fromLatin1(title))->isEnabled()) << title;
    }
    toolbar->selectedFrameStyle->ratio = FrameRatio::sixteenNine;
    // With nothing visible there is no canvas to measure, so a fixed ratio turns nothing off.
    visible = QSizeF(0, 0);
    EXPECT_TRUE(items(*toolbar->frameMenu()).at(QStringLiteral("Large"))->isEnabled());
}

TEST(EditorFrameMenuTest, OpensFourPointsBelowTheFrameButton)
{
    Reports reports;
    // Narrow enough that the menu fits on the offscreen screen without being pushed aside.
    QWidget window;
    window.resize(600, 300);
    // Ownership passes to the window through setParent, so the window deletes the toolbar. Reports
    // is declared before the window and outlives both.
    auto* toolbar = makeToolbar(reports).release();
    toolbar->setParent(&window);
    toolbar->setGeometry(0, 0, 600, 46);
    window.show();
    // Returns while the menu is still open, which lets the test inspect it through shownFrameMenu.
    toolbar->showFrameMenu();
    QMenu* menu = toolbar->shownFrameMenu();
    ASSERT_NE(menu, nullptr);
    EXPECT_TRUE(menu->isVisible());
    // The menu's position is in screen coordinates, so the point 4 below the button's bottom left
    // corner is mapped there too.
    const QPoint below = toolbar->frameButton()->mapToGlobal(QPoint(0, toolbar->frameButton()->height() + 4));
    EXPECT_EQ(menu->pos(), below);
    menu->close();

    // A narrower strip moves the button to the left. The second opening must build another menu
    // and place it by the button's new position.
    window.resize(500, 300);
    toolbar->setGeometry(0, 0, 500, 46);
    toolbar->showFrameMenu();
    ASSERT_NE(toolbar->shownFrameMenu(), nullptr);
    EXPECT_NE(toolbar->shownFrameMenu(), menu);
    EXPECT_EQ(toolbar->shownFrameMenu()->pos(),
              toolbar->frameButton()->mapToGlobal(QPoint(0, toolbar->frameButton()->height() + 4)));
    toolbar->shownFrameMenu()->close();
}

TEST(EditorFramePictureTest, DrawsPicturesDownToTheLongestSide)
{
    // Returns the size after drawing down to 4096. A missing result fails the check and yields an
    // invalid size, so the optional is not read when empty.
    const auto drawn = [](QSize size) {
        QImage image(size, QImage::Format_RGBA8888_Premultiplied);
        image.fill(Qt::red);
        const std::optional<QImage> result = EditorToolbarView::drawnDown(image, 4096);
        EXPECT_TRUE(result.has_value());
        return result ? result->size() : QSize();
    };
    // The longer side sets the scale: 3000 × 4096 / 6000 = 2048.
    EXPECT_EQ(drawn(QSize(6000, 3000)), QSize(4096, 2048));
    // A picture exactly at the limit keeps its size.
    EXPECT_EQ(drawn(QSize(4096, 4096)), QSize(4096, 4096));
    // 10 × 4096 / 100000 is about 0.4, which would leave no rows, so the short side is held at 1.
    EXPECT_EQ(drawn(QSize(100000, 10)), QSize(4096, 1));
    // The same with the height as the longer side: 3 × 4096 / 9000 is about 1.4, which becomes 1.
    EXPECT_EQ(drawn(QSize(3, 9000)), QSize(1, 4096));
    // A null image has nothing to draw and gives no result rather than an empty picture.
    EXPECT_FALSE(EditorToolbarView::drawnDown(QImage(), 4096).has_value());
}

TEST(EditorFramePictureTest, TheAlertSaysWhyAPictureCouldNotBeUsed)
{
    // The flag selects the wording: when it is true, the fixed sentence about decoding replaces
    // the given reason.
    EXPECT_EQ(EditorToolbarView::failureDetail(QStringLiteral("notes.txt"), {QStringLiteral("Not an image."), true}),
              QStringLiteral("notes.txt is not an image this computer can decode. The frame is unchanged; choose "
                             "another picture."));
    // When the flag is false the reason is quoted. This one already ends in a full stop, and no
    // second one is added.
    EXPECT_EQ(EditorToolbarView::failureDetail(QStringLiteral("huge.png"),
                                               {QStringLiteral("That file could not be read in time."), false}),
              QStringLiteral("huge.png could not be used: That file could not be read in time. The frame is "
                             "unchanged; choose another picture."));
    // A reason without a full stop gets one. The file name must come through literally, even when
    // it looks like a format placeholder.
    EXPECT_EQ(EditorToolbarView::failureDetail(QStringLiteral("%1 %s.png"),
                                               {QStringLiteral("the picture could not be drawn down"), false}),
              QStringLiteral("%1 %s.png could not be used: the picture could not be drawn down. The frame is "
                             "unchanged; choose another picture."));
}

namespace {

class EditorFrameMenuLookTest : public PreferencesFixture {
protected:
    // The appearance applies to the whole application, so it is put back to the system's and
    // applied before the base fixture takes down its preferences; otherwise later tests would run
    // in the last one tried.
    void TearDown() override
    {
        Preferences::setAppearance(Preferences::AppearanceChoice::system);
        AppDelegate::applyAppearance();
        PreferencesFixture::TearDown();
    }
};

// How far the item's text stands out from the menu's ground: the largest difference in grey
// between a pixel of its row, right of the check and icon column, and the row's commonest grey.
int textContrast(const QImage& menu, const QRect& row)
{
    std::map<int, int> greys;
    // Starting a quarter of the way in leaves out the check and icon column, and the small margins
    // keep the row's edges out of the count.
    const QRect text = row.adjusted(row.width() / 4, 2, -4, -2);
    // The right and bottom of a QRect are its last pixels, so both loops include them.
    for (int y = text.top(); y <= text.bottom(); ++y) {
        for (int x = text.left(); x <= text.right(); ++x) {
            ++greys[qGray(menu.pixel(x, y))];
        }
    }
    // Background pixels outnumber those of the letters, so the commonest grey is the ground. The
    // trimmed row must hold at least one pixel, or there is no entry to pick.
    const int ground = std::max_element(greys.begin(), greys.end(), [](const auto& a, const auto& b) {
                           return a.second < b.second;
                       })->first;
    // The absolute difference serves both light text on a dark ground and dark text on a light
    // one.
    int contrast = 0;
    for (const auto& [grey, count] : greys) {
        contrast = std::max(contrast, std::abs(grey - ground));
    }
    return contrast;
}

} // namespace

// In the dark and the light appearance, the items that cannot be chosen (paddings and ratios
// without a frame) are drawn fainter than those that can.
TEST_F(EditorFrameMenuLookTest, ItemsThatCannotBeChosenAreDrawnFainter)
{
    for (const auto appearance : {Preferences::AppearanceChoice::dark, Preferences::AppearanceChoice::light}) {
        SCOPED_TRACE(KestruneKit::rawValue(appearance).toStdString());
        // The choice is stored and applied before the toolbar and its menu are built, so that they
        // are styled in the appearance under test.
        Preferences::setAppearance(appearance);
        AppDelegate::applyAppearance();
        Reports reports;
        auto toolbar = makeToolbar(reports);
        auto menu = toolbar->frameMenu();
        // The menu is never shown, so its style and size have to be settled by hand before it is
        // drawn and its rows are measured.
        menu->ensurePolished();
        menu->adjustSize();
        // On a high-density screen the grabbed picture has more pixels than the menu has points.
        // Scaling it to the menu's size makes the row rectangles from actionGeometry fit it.
        const QImage drawn = menu->grab().toImage().scaled(menu->size());
        const auto all = items(*menu);
        for (const char* enabled : {"Bench", "Image..."}) {
            for (const char* disabled : {"Medium", "16:9"}) {
                SCOPED_TRACE(std::string(enabled) + " against " + disabled);
                ASSERT_TRUE(all.at(QString::fromLatin1(enabled))->isEnabled());
                ASSERT_FALSE(all.at(QString::fromLatin1(disabled))->isEnabled());
                const int on = textContrast(drawn, menu->actionGeometry(all.at(QString::fromLatin1(enabled))));
                const int off = textContrast(drawn, menu->actionGeometry(all.at(QString::fromLatin1(disabled))));
                // Fainter must not mean invisible: a disabled title still has to differ from its
                // ground.
                EXPECT_GT(off, 0);
                // The disabled contrast must be below 80 percent of the enabled one, written in
                // whole numbers: with 200 for the enabled item, 159 passes and 160 fails.
                EXPECT_LT(off * 10, on * 8) << "enabled " << on << ", disabled " << off;
            }
        }
    }
}
