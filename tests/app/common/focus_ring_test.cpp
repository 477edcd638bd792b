// The shared focus ring: where the window's overlay draws it as its control scrolls, fades, hides,
// loses focus or its window goes inactive, and that the overlay stays on top and out of the way.
#include "app/common/FocusRing.h"
#include "app/common/InstrumentControls.h"
#include "app/common/InstrumentTheme.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QKeyEvent>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>

using namespace Kestrune;
using KestruneKit::AnnotationColor;

namespace {

// An active window whose content holds the controls.
class FocusRingTest : public testing::Test {
protected:
    // The window is only sized here. Tests add their controls before activate() shows it, because
    // a child made after its parent is visible stays hidden until shown itself.
    void SetUp() override { window.resize(320, 240); }
    void activate(QWidget& which)
    {
        which.show();
        QApplication::setActiveWindow(&which);
        ASSERT_TRUE(which.isActiveWindow());
    }
    // Looked up afresh on each call and only among the window's direct children, where the overlay
    // must sit to cover nested controls as well.
    FocusRingOverlay* overlay() { return window.findChild<FocusRingOverlay*>(QString(), Qt::FindDirectChildrenOnly); }
    // None means either that there is no overlay yet or that it draws nothing; tests that need to
    // tell these apart ask overlay() too.
    std::optional<FocusRingOverlay::Applied> applied()
    {
        FocusRingOverlay* found = overlay();
        return found != nullptr ? found->applied() : std::nullopt;
    }
    // The control's whole rectangle in the window, grown by 3.
    static QRectF ringAround(const QWidget& control)
    {
        // Uses the full size even when part of the control is clipped. A control of 80 by 24 at
        // (40, 30) gives a ring at (37, 27) of 86 by 30.
        return QRectF(control.mapTo(control.window(), QPoint(0, 0)), QSizeF(control.size())).adjusted(-3, -3, 3, 3);
    }
    static void tab(QWidget& from)
    {
        // Sent straight to the widget and handled before sendEvent returns, so focus has moved by
        // the time the caller checks it.
        QKeyEvent event(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
        QApplication::sendEvent(&from, &event);
    }

    // Owns the controls that tests create with new and parent to it.
    QWidget window;
};

} // namespace

TEST_F(FocusRingTest, TheRingSurroundsTheFocusedControlInItsColourAndIsWrittenOnlyWhenItChanges)
{
    auto* button = new InstrumentButton(QStringLiteral("Copy"), InstrumentButton::Style::secondary, [] {}, &window);
    button->move(40, 30);
    activate(window);
    button->setFocus();
    ASSERT_NE(overlay(), nullptr);
    ASSERT_TRUE(applied());
    EXPECT_EQ(applied()->frame, ringAround(*button));
    EXPECT_EQ(applied()->radius, 10);
    EXPECT_EQ(applied()->opacity, 1);
    EXPECT_EQ(applied()->border, InstrumentTheme::focusRing.resolve(*button));
    EXPECT_EQ(overlay()->seat(), &button->focusRing());

    // The count is taken as a baseline: reapplying an unchanged ring must not add to it, while the
    // move and the resize below add one write each.
    const int writes = overlay()->writes();
    overlay()->reapply();
    overlay()->reapply();
    EXPECT_EQ(overlay()->writes(), writes);

    button->move(60, 50);
    EXPECT_EQ(applied()->frame, ringAround(*button));
    button->resize(100, 40);
    EXPECT_EQ(applied()->frame, ringAround(*button));
    EXPECT_EQ(overlay()->writes(), writes + 2);
}

// Window and control have opposite palettes, so a colour resolved from the window would give the
// light value. Changing the control's palette must then recolour the ring without any change of
// focus.
TEST_F(FocusRingTest, TheColourResolvesForTheControlsAppearanceNotTheWindows)
{
    QPalette dark = window.palette();
    dark.setColor(QPalette::Window, QColor(15, 16, 19));
    dark.setColor(QPalette::WindowText, QColor(242, 243, 245));
    QPalette light = dark;
    light.setColor(QPalette::Window, QColor(242, 243, 245));
    light.setColor(QPalette::WindowText, QColor(26, 28, 32));
    window.setPalette(light);
    auto* swatch = new InkSwatchButton(AnnotationColor::optic, [] {}, &window);
    swatch->setPalette(dark);
    activate(window);
    swatch->setFocus();
    ASSERT_TRUE(applied());
    EXPECT_EQ(applied()->border, InstrumentTheme::focusRing.dark);
    swatch->setPalette(light);
    EXPECT_EQ(applied()->border, InstrumentTheme::focusRing.light);
}

// The swatch's top is at 200 in content 400 high, so at scroll value 0 it lies below the viewport.
// It keeps the focus all the while; only the drawing stops and returns.
TEST_F(FocusRingTest, ScrolledFullyOutLosesTheRingPartlyBackRegainsTheWholeRingAboveTheEdge)
{
    auto* area = new QScrollArea(&window);
    area->setGeometry(10, 10, 200, 100);
    auto* content = new QWidget;
    content->resize(180, 400);
    auto* swatch = new InkSwatchButton(AnnotationColor::red, [] {}, content);
    swatch->move(20, 200);
    area->setWidget(content);
    activate(window);
    swatch->setFocus();
    // Brings the content back to the top in case giving focus scrolled it.
    area->verticalScrollBar()->setValue(0);
    EXPECT_FALSE(applied());
    EXPECT_TRUE(swatch->focusRing().isFocused());

    // The viewport ends at 100 (less its frame); the swatch's top now lies 10 above that end.
    const int viewportHeight = area->viewport()->height();
    // With a viewport of 98 this scrolls to 112, and the swatch's top appears at 200 - 112 = 88,
    // which is 10 above the end.
    area->verticalScrollBar()->setValue(200 - viewportHeight + 10);
    ASSERT_TRUE(applied());
    EXPECT_EQ(applied()->frame, ringAround(*swatch));
    const QRect viewport(area->viewport()->mapTo(&window, QPoint(0, 0)), area->viewport()->size());
    // The ring reaches past the viewport's end, so the scroll area does not clip it: it is drawn
    // on the window's overlay and not inside the content.
    EXPECT_GT(applied()->frame.bottom(), viewport.bottom());

    area->verticalScrollBar()->setValue(0);
    EXPECT_FALSE(applied());
}

// The second control has the focus, so a ring that fell back to the first control in the window
// would be noticed on return.
TEST_F(FocusRingTest, GoneWhileTheWindowIsInactiveBackOnTheSameControlWhenReactivated)
{
    auto* first = new InkSwatchButton(AnnotationColor::optic, [] {}, &window);
    auto* second = new InkSwatchButton(AnnotationColor::paper, [] {}, &window);
    second->move(30, 0);
    activate(window);
    second->setFocus();
    ASSERT_TRUE(applied());
    QWidget other;
    other.resize(100, 100);
    // Activating another window takes the active state from the first one, which keeps its own
    // focus control for later.
    activate(other);
    EXPECT_FALSE(applied());
    activate(window);
    ASSERT_TRUE(applied());
    EXPECT_EQ(applied()->frame, ringAround(*second));
    EXPECT_FALSE(first->hasFocus());
}

TEST_F(FocusRingTest, HiddenControlOrAncestorLosesTheRingShownAgainRegainsIt)
{
    auto* container = new QWidget(&window);
    container->setGeometry(20, 20, 200, 100);
    auto* dot = new WeightDotButton(KestruneKit::AnnotationWeight::bold, [] {}, container);
    dot->move(10, 10);
    activate(window);
    dot->setFocus();
    ASSERT_TRUE(applied());
    // Hides the control itself first, then its container. Hiding takes the focus away, so it is
    // given again after show(); the ring is not expected back without it.
    for (QWidget* hidden : {static_cast<QWidget*>(dot), container}) {
        hidden->hide();
        EXPECT_FALSE(applied());
        hidden->show();
        dot->setFocus();
        ASSERT_TRUE(applied());
        EXPECT_EQ(applied()->frame, ringAround(*dot));
    }
}

// The ring is drawn outside the faded container, so the effect does not reach it by itself and its
// opacity has to be carried over. Each change must arrive without a change of focus.
TEST_F(FocusRingTest, AnAncestorsFadeScalesTheRingAndBelowOneStepHidesIt)
{
    auto* container = new QWidget(&window);
    container->setGeometry(20, 20, 200, 100);
    auto* fade = new QGraphicsOpacityEffect(container);
    fade->setOpacity(0.5);
    container->setGraphicsEffect(fade);
    auto* button = new InstrumentButton(QStringLiteral("Export"), InstrumentButton::Style::primary, [] {}, container);
    activate(window);
    button->setFocus();
    ASSERT_TRUE(applied());
    EXPECT_DOUBLE_EQ(applied()->opacity, 0.5);
    // Less than 1/255, about 0.0039, which is one step of an 8-bit alpha, so the ring is dropped
    // instead of being drawn at nearly nothing.
    fade->setOpacity(0.003);
    EXPECT_FALSE(applied());
    fade->setOpacity(0.5);
    ASSERT_TRUE(applied());
    EXPECT_DOUBLE_EQ(applied()->opacity, 0.5);
    // The control's own alpha multiplies in: pressed, it is 0.85 of the fade.
    QMouseEvent down(QEvent::MouseButtonPress, QPointF(5, 5), button->mapToGlobal(QPointF(5, 5)), Qt::LeftButton,
                     Qt::LeftButton, Qt::NoModifier);
    // No release follows, so the button is still pressed when the opacity is read: 0.5 * 0.85 =
    // 0.425.
    QApplication::sendEvent(button, &down);
    EXPECT_DOUBLE_EQ(applied()->opacity, 0.5 * 0.85);
}

// The overlay has one seat, and the ring that took it last owns it. A ring that has been displaced
// must not clear it.
TEST_F(FocusRingTest, TheControlFocusedLastHasTheRingAndKeepsItWhenTheFirstResigns)
{
    auto* first = new InkSwatchButton(AnnotationColor::optic, [] {}, &window);
    auto* second = new InkSwatchButton(AnnotationColor::paper, [] {}, &window);
    second->move(30, 0);
    activate(window);
    first->setFocus();
    second->setFocus();
    ASSERT_TRUE(applied());
    EXPECT_EQ(applied()->frame, ringAround(*second));
    EXPECT_EQ(overlay()->seat(), &second->focusRing());

    // Seated by hand in that order, the displaced first ring leaves the overlay alone as it goes.
    first->focusRing().setFocused(true);
    first->focusRing().refresh();
    second->focusRing().setFocused(true);
    second->focusRing().refresh();
    // Qt tells the old control of its loss before the new one gains focus, so real focus changes
    // do not give this order. Clearing the overlay without checking who is seated would wipe the
    // second control's ring here.
    first->focusRing().setFocused(false);
    first->focusRing().refresh();
    ASSERT_TRUE(applied());
    EXPECT_EQ(applied()->frame, ringAround(*second));
    EXPECT_EQ(overlay()->seat(), &second->focusRing());
}

// A text field seats no ring of its own, so nothing displaces the swatch's ring. The swatch has to
// give up the seat itself when it loses focus.
TEST_F(FocusRingTest, TabFromASwatchIntoATextFieldLeavesNoRing)
{
    auto* swatch = new InkSwatchButton(AnnotationColor::optic, [] {}, &window);
    auto* field = new QLineEdit(&window);
    field->move(0, 40);
    activate(window);
    swatch->setFocus();
    ASSERT_TRUE(applied());
    tab(*swatch);
    EXPECT_TRUE(field->hasFocus());
    EXPECT_FALSE(applied());
    EXPECT_EQ(overlay()->seat(), nullptr);
    EXPECT_FALSE(swatch->focusRing().isFocused());
}

// The overlay covers the whole window, so it must let clicks through, refuse focus and follow the
// window's size, or the controls beneath it would become unusable.
TEST_F(FocusRingTest, TheOverlayStaysOnTopTakesNoFocusOrClicksAndWidgetsAddedLaterGoBelowIt)
{
    auto* first = new InkSwatchButton(AnnotationColor::optic, [] {}, &window);
    auto* second = new InkSwatchButton(AnnotationColor::paper, [] {}, &window);
    second->move(30, 0);
    activate(window);
    first->setFocus();
    FocusRingOverlay* ring = overlay();
    ASSERT_NE(ring, nullptr);
    EXPECT_EQ(ring->focusPolicy(), Qt::NoFocus);
    EXPECT_TRUE(ring->testAttribute(Qt::WA_TransparentForMouseEvents));
    EXPECT_EQ(ring->geometry(), window.rect());
    window.resize(400, 300);
    EXPECT_EQ(ring->geometry(), window.rect());

    // Qt puts a new child on top of its siblings, and the last of children() is the topmost. The
    // overlay therefore has to raise itself again when a widget is added.
    auto* later = new QWidget(&window);
    later->show();
    EXPECT_EQ(window.children().constLast(), ring);
    EXPECT_TRUE(applied());

    // Tab cycles between the two controls and never stops on the overlay.
    for (int i = 0; i < 4; ++i) {
        // Four steps over two controls go round twice, so a stop on the overlay would show
        // wherever it sat in the tab order.
        tab(*QApplication::focusWidget());
        EXPECT_TRUE(first->hasFocus() || second->hasFocus());
        EXPECT_FALSE(ring->hasFocus());
    }
    // A single overlay per window, however many rings were seated.
    EXPECT_EQ(window.findChildren<FocusRingOverlay*>().size(), 1);
}
