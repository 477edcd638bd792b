// The application's own controls: the button's size and enabling, and, for all three controls,
// the press, key and accessibility rules.
#include "app/common/AccessibilityNotifications.h"
#include "app/common/InstrumentControls.h"
#include "app/common/InstrumentTheme.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QApplication>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>

#include <functional>
#include <memory>

using namespace Kestrune;
using KestruneKit::AnnotationColor;
using KestruneKit::AnnotationWeight;

namespace {

// Sends the event straight to the widget, without hit testing, so a point outside it such as {200,
// 200} still arrives. The held buttons are empty on a release because they describe the state
// after the event.
void mouse(QWidget& widget, QEvent::Type type, QPointF at)
{
    QMouseEvent event(type, at, widget.mapToGlobal(at), Qt::LeftButton,
                      type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&widget, &event);
}

// Sends a key press; gives whether the control consumed it.
bool key(QWidget& widget, int code, bool autoRepeat = false)
{
    QKeyEvent event(QEvent::KeyPress, code, Qt::NoModifier, QString(), autoRepeat);
    // QApplication offers a key event that was not accepted to the parent widget next. A control
    // without a parent therefore gives its own answer here.
    QApplication::sendEvent(&widget, &event);
    return event.isAccepted();
}

// Every accessibility event posted while it lives.
struct AccessibleEvents {
    // The poster captures this, so the recorder must stay where it is while installed. The
    // destructor sets null and does not restore an earlier poster, so two recorders must not
    // overlap.
    AccessibleEvents()
    {
        AccessibilityNotifications::setPoster([this](QAccessibleEvent* event) {
            // Copies the fields out, since the event may not outlive the call. The cast is valid
            // only for StateChanged events, which is why the type is tested first; other events
            // get an empty State.
            events.push_back({event->object(), event->type(),
                              event->type() == QAccessible::StateChanged
                                  ? static_cast<QAccessibleStateChangeEvent*>(event)->changedStates()
                                  : QAccessible::State()});
        });
    }
    ~AccessibleEvents() { AccessibilityNotifications::setPoster(nullptr); }
    int checkedChanges(QObject* object) const
    {
        int count = 0;
        for (const Event& event : events) {
            // The checked flag here says that the checked state changed, not what it changed to,
            // so selecting and deselecting both add one.
            count += event.object == object && event.type == QAccessible::StateChanged && event.changed.checked ? 1 : 0;
        }
        return count;
    }

    struct Event {
        // Compared as an address and not dereferenced, so an entry may stay in the list after its
        // widget is gone.
        QObject* object;
        QAccessible::Event type;
        QAccessible::State changed;
    };
    std::vector<Event> events;
};

// One of each control, with a counter of its action.
struct Controls {
    int presses = 0;
    std::vector<std::unique_ptr<InstrumentControl>> all;
    // The three actions add to one counter through a captured this. Tests therefore compare with
    // the count taken before each control, and the object must not move once built.
    Controls()
    {
        auto count = [this] { ++presses; };
        all.push_back(std::make_unique<InstrumentButton>(QStringLiteral("Export"), InstrumentButton::Style::primary, count));
        all.push_back(std::make_unique<InkSwatchButton>(AnnotationColor::red, count));
        all.push_back(std::make_unique<WeightDotButton>(AnnotationWeight::bold, count));
    }
};

} // namespace

TEST(InstrumentButtonTest, SizeIsTheRoundedUpTitleWidthPlus24By26)
{
    // The width is rounded up before 24 is added: 40.2 becomes 41 and gives 65, while 40.0 stays
    // and gives 64. An empty title still leaves 24.
    EXPECT_EQ(InstrumentButton::sizeFor(40.2), QSize(65, 26));
    EXPECT_EQ(InstrumentButton::sizeFor(40.0), QSize(64, 26));
    EXPECT_EQ(InstrumentButton::sizeFor(0), QSize(24, 26));
    for (auto style : {InstrumentButton::Style::primary, InstrumentButton::Style::secondary, InstrumentButton::Style::destructive}) {
        InstrumentButton button(QStringLiteral("Copy flattened"), style, [] {});
        // Measured with the button's own title font, because the weight depends on the style and
        // the same title can be wider in DemiBold than in Normal.
        const qreal width = QFontMetricsF(button.titleFont()).horizontalAdvance(button.title());
        EXPECT_EQ(button.size(), InstrumentButton::sizeFor(width));
        EXPECT_EQ(button.sizeHint(), button.size());
        EXPECT_EQ(button.titleFont().weight(), style == InstrumentButton::Style::secondary ? QFont::Normal : QFont::DemiBold);
        // Only the secondary title colour is resolved against the button's appearance; the filled
        // styles use one colour for light and dark.
        EXPECT_EQ(button.titleColor(), style == InstrumentButton::Style::secondary
                                           ? InstrumentTheme::textPrimary.resolve(button)
                                           : InstrumentTheme::editorDeepGround);
        EXPECT_EQ(button.focusPolicy(), Qt::StrongFocus);
    }
}

TEST(InstrumentControlTest, SpaceAndReturnActOnceWhenHeldOtherKeysGoOn)
{
    struct Case {
        int key;
        bool consumed;
        int presses; // after one press and three repeats
    };
    // A held key acts on its first event, and the repeats are consumed without acting. Key_Enter
    // is the keypad's key, distinct from Key_Return, and goes on like Tab, the arrows and Escape.
    const Case cases[] = {
        {Qt::Key_Space, true, 1}, {Qt::Key_Return, true, 1}, {Qt::Key_Enter, false, 0}, {Qt::Key_Tab, false, 0},
        {Qt::Key_Left, false, 0}, {Qt::Key_Right, false, 0}, {Qt::Key_Up, false, 0},     {Qt::Key_Down, false, 0},
        {Qt::Key_Escape, false, 0}, {Qt::Key_A, false, 0},
    };
    for (const Case& c : cases) {
        Controls controls;
        for (auto& control : controls.all) {
            const int before = controls.presses;
            EXPECT_EQ(key(*control, c.key), c.consumed) << c.key;
            for (int i = 0; i < 3; ++i) {
                EXPECT_EQ(key(*control, c.key, true), c.consumed) << c.key;
            }
            EXPECT_EQ(controls.presses - before, c.presses) << c.key << " on " << control->metaObject()->className();
        }
    }
}

TEST(InstrumentControlTest, ActsOnlyOnReleaseInsideAndDoesNotTrackTheDrag)
{
    Controls controls;
    for (auto& control : controls.all) {
        const int before = controls.presses;
        mouse(*control, QEvent::MouseButtonPress, {5, 5});
        EXPECT_TRUE(control->isPressed());
        EXPECT_DOUBLE_EQ(control->alpha(), 0.85);
        mouse(*control, QEvent::MouseMove, {200, 200});
        // The pointer is now outside, yet the pressed look stays: moves are not tracked, and the
        // place of the release alone decides whether the action runs.
        EXPECT_DOUBLE_EQ(control->alpha(), 0.85);
        mouse(*control, QEvent::MouseButtonRelease, {200, 200});
        EXPECT_FALSE(control->isPressed());
        EXPECT_DOUBLE_EQ(control->alpha(), 1.0);
        EXPECT_EQ(controls.presses, before);

        // The same way out, but with a return: the release at {6, 6} is inside, so the action runs
        // although the drag had left the control.
        mouse(*control, QEvent::MouseButtonPress, {5, 5});
        mouse(*control, QEvent::MouseMove, {200, 200});
        mouse(*control, QEvent::MouseButtonRelease, {6, 6});
        EXPECT_EQ(controls.presses, before + 1);
        // A release without a press does nothing.
        mouse(*control, QEvent::MouseButtonRelease, {6, 6});
        EXPECT_EQ(controls.presses, before + 1);
    }
}

TEST(InstrumentButtonTest, DisabledWhilePressedEndsAtDisabledAlphaWithoutActing)
{
    int presses = 0;
    InstrumentButton button(QStringLiteral("Redact"), InstrumentButton::Style::destructive, [&] { ++presses; });
    mouse(button, QEvent::MouseButtonPress, {5, 5});
    button.setButtonEnabled(false);
    // Disabling during a press leaves the pressed look until the button is released. The release
    // then goes to the disabled 0.45, not to 1.0, and drops the action.
    EXPECT_DOUBLE_EQ(button.alpha(), 0.85);
    mouse(button, QEvent::MouseButtonRelease, {5, 5});
    EXPECT_DOUBLE_EQ(button.alpha(), 0.45);
    EXPECT_EQ(presses, 0);
}

TEST(InstrumentButtonTest, DisabledButtonTakesNoFocusIgnoresInputAndRefusesTheAccessiblePress)
{
    int presses = 0;
    QWidget window;
    auto* field = new QLineEdit(&window);
    auto* button = new InstrumentButton(QStringLiteral("Copy"), InstrumentButton::Style::secondary, [&] { ++presses; }, &window);
    button->move(0, 40);
    window.show();
    // A widget has focus only in the active window. Without this the check that the disabled
    // button lacks focus would pass for the wrong reason, and the last check of the test would
    // fail.
    QApplication::setActiveWindow(&window);
    // Installed after the button is built and shown, so that the list starts with the disabling.
    // The later count of exactly one also proves that the refused presses post nothing through
    // this poster.
    AccessibleEvents events;
    button->setButtonEnabled(false);
    EXPECT_DOUBLE_EQ(button->alpha(), 0.45);
    EXPECT_TRUE(window.isActiveWindow());
    field->setFocus();
    // Neither Tab nor a click gives it focus.
    key(*field, Qt::Key_Tab);
    EXPECT_FALSE(button->hasFocus());
    EXPECT_EQ(button->focusPolicy(), Qt::NoFocus);

    mouse(*button, QEvent::MouseButtonPress, {5, 5});
    EXPECT_FALSE(button->isPressed());
    mouse(*button, QEvent::MouseButtonRelease, {5, 5});
    // Space comes back accepted even though the button is disabled; that it did not act is shown
    // by the count of 0 further down.
    EXPECT_TRUE(key(*button, Qt::Key_Space));
    EXPECT_FALSE(button->accessibilityPerformPress());
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(button);
    ASSERT_NE(accessible, nullptr);
    EXPECT_EQ(accessible->role(), QAccessible::Button);
    EXPECT_EQ(accessible->text(QAccessible::Name), QStringLiteral("Copy"));
    EXPECT_TRUE(accessible->state().disabled);
    ASSERT_NE(accessible->actionInterface(), nullptr);
    EXPECT_TRUE(accessible->actionInterface()->actionNames().isEmpty());
    // An accessibility client can call doAction without reading the action names, so an empty list
    // is not enough and the call itself has to be refused.
    accessible->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(presses, 0);
    ASSERT_EQ(events.events.size(), 1u);
    EXPECT_TRUE(events.events.front().changed.disabled);

    button->setButtonEnabled(true);
    EXPECT_DOUBLE_EQ(button->alpha(), 1.0);
    // The interface fetched while the button was disabled is used again, so it has to read the
    // state from the button on each call and not keep an old answer.
    EXPECT_FALSE(accessible->state().disabled);
    accessible->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(presses, 1);
    EXPECT_TRUE(button->accessibilityPerformPress());
    EXPECT_EQ(presses, 2);
    field->setFocus();
    // The button was created right after the field in the same window, so it is the next stop of
    // Tab once it takes focus again.
    key(*field, Qt::Key_Tab);
    EXPECT_TRUE(button->hasFocus());
}

TEST(ChoiceControlTest, SwatchesAndDotsAreNamedRadioButtonsWithTheirChoiceChecked)
{
    struct Case {
        // A factory and not a finished control, so that each control is built inside the loop,
        // after the event list is cleared and with that round's own press counter.
        std::function<std::unique_ptr<ChoiceControl>(std::function<void()>)> make;
        QString name;
    };
    auto ink = [](AnnotationColor color) {
        return [color](std::function<void()> action) { return std::make_unique<InkSwatchButton>(color, action); };
    };
    auto weight = [](AnnotationWeight value) {
        return [value](std::function<void()> action) { return std::make_unique<WeightDotButton>(value, action); };
    };
    const Case cases[] = {
        {ink(AnnotationColor::optic), QStringLiteral("Optic ink")},
        {ink(AnnotationColor::paper), QStringLiteral("Paper ink")},
        {ink(AnnotationColor::yellow), QStringLiteral("Yellow ink")},
        {ink(AnnotationColor::red), QStringLiteral("Red ink")},
        {ink(AnnotationColor::green), QStringLiteral("Green ink")},
        {weight(AnnotationWeight::thin), QStringLiteral("Thin stroke")},
        {weight(AnnotationWeight::regular), QStringLiteral("Regular stroke")},
        {weight(AnnotationWeight::bold), QStringLiteral("Bold stroke")},
    };
    AccessibleEvents events;
    for (const Case& c : cases) {
        // The former control is destroyed by now and the new one may get its address; old entries
        // would then be counted for the wrong control.
        events.events.clear();
        int presses = 0;
        std::unique_ptr<ChoiceControl> control = c.make([&] { ++presses; });
        EXPECT_EQ(control->size(), QSize(24, 24));
        EXPECT_EQ(control->toolTip(), c.name);
        EXPECT_EQ(control->focusPolicy(), Qt::StrongFocus);
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(control.get());
        ASSERT_NE(accessible, nullptr);
        EXPECT_EQ(accessible->role(), QAccessible::RadioButton) << c.name.toStdString();
        EXPECT_EQ(accessible->text(QAccessible::Name), c.name);
        EXPECT_TRUE(accessible->state().checkable);
        EXPECT_FALSE(accessible->state().checked);

        control->setSelected(true);
        EXPECT_TRUE(accessible->state().checked);
        // Repeating a value must not post again: two calls with true leave the count at 1, and the
        // two calls with false below bring it to 2.
        control->setSelected(true);
        EXPECT_EQ(events.checkedChanges(control.get()), 1) << c.name.toStdString();
        control->setSelected(false);
        control->setSelected(false);
        EXPECT_FALSE(accessible->state().checked);
        EXPECT_EQ(events.checkedChanges(control.get()), 2) << c.name.toStdString();

        ASSERT_NE(accessible->actionInterface(), nullptr);
        accessible->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        EXPECT_EQ(presses, 1);
    }
}

TEST(ChoiceControlTest, SelectionLookRestylesOverTwelveHundredthsUnlessMotionIsReduced)
{
    // Animation depends on this application-wide setting, so it is set here and not taken from the
    // desktop the test runs on.
    QApplication::setEffectEnabled(Qt::UI_General, true);
    WeightDotButton dot(AnnotationWeight::regular, [] {});
    InkSwatchButton swatch(AnnotationColor::yellow, [] {});
    for (ChoiceControl* control : {static_cast<ChoiceControl*>(&dot), static_cast<ChoiceControl*>(&swatch)}) {
        const bool light = InstrumentTheme::isLight(*control);
        // Kept as a value before anything is selected, so that the end of the loop can check the
        // return to exactly this look.
        const ChoiceControl::Look unselected = control->shownLook();
        EXPECT_EQ(unselected.borderWidth, 0);
        EXPECT_EQ(unselected.background.alpha(), 0);
        EXPECT_EQ(unselected.mark, InstrumentTheme::textMuted.resolve(light));

        control->setSelected(true);
        EXPECT_TRUE(control->isRestyling());
        // The target look changes at once while the shown look lags behind it. No events have been
        // processed since setSelected, so the two must still differ below.
        const ChoiceControl::Look selected = control->targetLook();
        EXPECT_EQ(selected.background, InstrumentTheme::groundSelected.resolve(light));
        EXPECT_EQ(selected.borderWidth, 1);
        EXPECT_EQ(selected.border, InstrumentTheme::hairlineActive.resolve(light));
        EXPECT_EQ(selected.mark, InstrumentTheme::accent.resolve(light));
        EXPECT_NE(control->shownLook(), selected);

        // With effects off, the next change ends the restyling already under way and lands on its
        // look within the same call. The setting is switched back on for the next control and for
        // tests that run later.
        QApplication::setEffectEnabled(Qt::UI_General, false);
        control->setSelected(false);
        EXPECT_FALSE(control->isRestyling());
        EXPECT_EQ(control->shownLook(), unselected);
        QApplication::setEffectEnabled(Qt::UI_General, true);
    }
}

TEST(ChoiceControlTest, DotDiametersAndInkChipColours)
{
    EXPECT_EQ(WeightDotButton::dotDiameter(AnnotationWeight::thin), 4);
    EXPECT_EQ(WeightDotButton::dotDiameter(AnnotationWeight::regular), 8);
    EXPECT_EQ(WeightDotButton::dotDiameter(AnnotationWeight::bold), 12);
    const std::pair<AnnotationColor, QString> inks[] = {
        {AnnotationColor::optic, QStringLiteral("#57c7d4")}, {AnnotationColor::paper, QStringLiteral("#eef4f5")},
        {AnnotationColor::yellow, QStringLiteral("#ffc400")}, {AnnotationColor::red, QStringLiteral("#e5484d")},
        {AnnotationColor::green, QStringLiteral("#16a34a")},
    };
    for (const auto& [color, hex] : inks) {
        InkSwatchButton swatch(color, [] {});
        // name() gives #rrggbb without the alpha, so the opacity needs the separate check on the
        // next line.
        EXPECT_EQ(swatch.chipColor().toRgb().name(), hex);
        EXPECT_EQ(swatch.chipColor().alpha(), 255);
        // The chip keeps its ink when selected.
        swatch.setSelected(true);
        EXPECT_EQ(swatch.chipColor().toRgb().name(), hex);
    }
}
