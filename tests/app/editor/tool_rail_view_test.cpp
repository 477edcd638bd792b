// The tool rail and its buttons: where they sit, how a choice reaches `onSelect`, the press and
// key rules, and the restyle.
#include "app/editor/ToolButton.h"
#include "app/editor/ToolRailView.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include "tests/app/delivery/DeliveryFixture.h"

using namespace Kestrune;

namespace {

// Drives a real ToolRailView with made-up mouse, key, enter and leave events and checks what the
// user would get. The rail starts on `box`, and its callback appends to `chosen`, so a test can
// count how often a choice was reported as well as which tool it was. Events go through `press`
// and `key`, which deliver them synchronously, so a test can check the state right after sending.
// TearDown turns the application-wide UI effects back on, because the hover test switches them off
// and the setting would otherwise leak into later tests.
class ToolRailTest : public testing::Test {
protected:
    void SetUp() override
    {
        rail = std::make_unique<ToolRailView>(EditorTool::box, [this](EditorTool tool) { chosen.push_back(tool); });
        rail->resize(ToolRailView::railWidth, 508);
    }
    void TearDown() override { QApplication::setEffectEnabled(Qt::UI_General, true); }

    std::vector<EditorTool> chosen;
    std::unique_ptr<ToolRailView> rail;
};

void press(QWidget& widget, QEvent::Type type, QPointF at)
{
    // `buttons()` describes the state after the event, so a release carries NoButton there while
    // `button()` still names the left one.
    QMouseEvent event(type, at, widget.mapToGlobal(at), Qt::LeftButton,
                      type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&widget, &event);
}

void key(QWidget& widget, int code, bool autoRepeat)
{
    // The auto-repeat flag is what separates a held key from a fresh press; both arrive as
    // KeyPress.
    QKeyEvent event(QEvent::KeyPress, code, Qt::NoModifier, QString(), autoRepeat);
    QApplication::sendEvent(&widget, &event);
}

} // namespace

TEST_F(ToolRailTest, ThirteenButtonsInToolOrderAllFitAMinimumHeightRail)
{
    // Asserted rather than expected, since the checks below look up single buttons and mean little
    // if the count is off.
    ASSERT_EQ(rail->buttons().size(), 13u);
    for (std::size_t i = 0; i < rail->buttons().size(); ++i) {
        // The cast ties a button's place in the rail to the numeric value of its EditorTool, so
        // reordering the enum or the rail alone fails here.
        EXPECT_EQ(rail->buttons().at(i)->tool(), static_cast<EditorTool>(i));
        EXPECT_TRUE(rail->rect().contains(rail->buttons().at(i)->geometry()));
    }
    const QRect redact = rail->button(EditorTool::redact)->geometry();
    EXPECT_EQ(redact.top(), 466);
    // The lower edge is computed as y plus height because QRect::bottom() is one less, 497 here.
    // With the rail 508 high, 498 leaves 10 below, the same as the arrow button has above it.
    EXPECT_EQ(redact.y() + redact.height(), 498);
    EXPECT_EQ(rail->button(EditorTool::arrow)->geometry(), QRect(7, 10, 32, 32));
    EXPECT_TRUE(rail->button(EditorTool::box)->isActive());
    EXPECT_FALSE(rail->button(EditorTool::arrow)->isActive());
}

TEST_F(ToolRailTest, ChoosingMarksOneToolActiveAndReChoosingStillReachesOnSelect)
{
    rail->select(EditorTool::crop);
    EXPECT_TRUE(rail->button(EditorTool::crop)->isActive());
    EXPECT_FALSE(rail->button(EditorTool::box)->isActive());
    EXPECT_EQ(rail->selectedTool(), EditorTool::crop);

    // Clicking the active tool's button again: nothing restyles, `onSelect` hears it once more.
    ToolButton* crop = rail->button(EditorTool::crop);
    // Brings the style up to date before the click, so the two checks after it measure the click
    // alone and not a restyle begun by `select`.
    crop->applyStyle(false);
    const ToolButton::Style before = crop->shownStyle();
    press(*crop, QEvent::MouseButtonPress, QPointF(16, 16));
    press(*crop, QEvent::MouseButtonRelease, QPointF(16, 16));
    EXPECT_FALSE(crop->isRestyling());
    EXPECT_EQ(crop->shownStyle(), before);
    // The first entry comes from `select`, the second from the click: a choice made in code is
    // reported just like one made with the mouse.
    EXPECT_EQ(chosen, (std::vector<EditorTool>{EditorTool::crop, EditorTool::crop}));
}

TEST_F(ToolRailTest, APressDimsTheButtonAndAReleaseOutsideCallsNothing)
{
    ToolButton* pen = rail->button(EditorTool::pen);
    press(*pen, QEvent::MouseButtonPress, QPointF(10, 10));
    EXPECT_TRUE(pen->isPressed());
    EXPECT_DOUBLE_EQ(pen->alpha(), 0.85);
    // x 60 lies beyond the 32-wide button, so the press ends without a choice. The pressed look
    // must still be undone, or the button would stay dimmed.
    press(*pen, QEvent::MouseButtonRelease, QPointF(60, 10));
    EXPECT_FALSE(pen->isPressed());
    EXPECT_DOUBLE_EQ(pen->alpha(), 1.0);
    EXPECT_TRUE(chosen.empty());
    EXPECT_EQ(rail->selectedTool(), EditorTool::box);
}

TEST_F(ToolRailTest, AHeldSpaceOrReturnActsOnceAndOtherKeysDoNothing)
{
    ToolButton* text = rail->button(EditorTool::text);
    // Six key events give two choices: the first Space and the first Return count, their three
    // repeats and the A do not.
    key(*text, Qt::Key_Space, false);
    key(*text, Qt::Key_Space, true);
    key(*text, Qt::Key_Space, true);
    key(*text, Qt::Key_Return, false);
    key(*text, Qt::Key_Return, true);
    key(*text, Qt::Key_A, false);
    EXPECT_EQ(chosen, (std::vector<EditorTool>{EditorTool::text, EditorTool::text}));
}

TEST_F(ToolRailTest, HoverRestylesOverTimeUnlessMotionIsReduced)
{
    // Restyling depends on this global setting, so the test sets it itself rather than rely on
    // what the platform reports.
    QApplication::setEffectEnabled(Qt::UI_General, true);
    ToolButton* line = rail->button(EditorTool::line);
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QApplication::sendEvent(line, &enter);
    EXPECT_TRUE(line->isHovered());
    EXPECT_TRUE(line->isRestyling());
    // The style is reached over time, so the test polls for the end, with a limit that turns an
    // endless restyle into a failure.
    EXPECT_TRUE(KestruneTest::waitFor([&] { return !line->isRestyling(); }, 2000));
    EXPECT_EQ(line->shownStyle(), line->targetStyle());
    EXPECT_NE(line->shownStyle().background.alpha(), 0);

    // With effects off the leave must settle at once: the checks follow the event with no wait,
    // and the background is already fully transparent again.
    QApplication::setEffectEnabled(Qt::UI_General, false);
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(line, &leave);
    EXPECT_FALSE(line->isHovered());
    EXPECT_FALSE(line->isRestyling());
    EXPECT_EQ(line->shownStyle().background.alpha(), 0);
}

TEST_F(ToolRailTest, ButtonsAreNamedForAssistiveTechnologyAndPressedThroughIt)
{
    // Qt keeps ownership of the returned interface, so the test must not delete it.
    QAccessibleInterface* button = QAccessible::queryAccessibleInterface(rail->button(EditorTool::highlight));
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->role(), QAccessible::Button);
    EXPECT_EQ(button->text(QAccessible::Name), QStringLiteral("Highlight tool"));
    ASSERT_NE(button->actionInterface(), nullptr);
    // Goes through the accessible action rather than a mouse event, yet must end in the same
    // `onSelect` call.
    button->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(chosen, (std::vector<EditorTool>{EditorTool::highlight}));
    EXPECT_EQ(rail->button(EditorTool::highlight)->toolTip(), QStringLiteral("Highlight"));
}

TEST(ToolButtonGlyphTest, EveryGlyphLiesInItsEighteenPointBox)
{
    for (int i = 0; i < 13; ++i) {
        const QPainterPath& glyph = ToolButton::glyph(static_cast<EditorTool>(i));
        EXPECT_FALSE(glyph.isEmpty());
        // QRectF::contains accepts shared edges, so a glyph may touch the border of the box. The
        // index is printed because the loop would otherwise not tell which glyph failed.
        EXPECT_TRUE(QRectF(0, 0, 18, 18).contains(glyph.boundingRect())) << i;
    }
    // The highlight's underline sits at the bottom, y 17 from the top.
    EXPECT_DOUBLE_EQ(ToolButton::glyph(EditorTool::highlight).boundingRect().bottom(), 17.0);
}
