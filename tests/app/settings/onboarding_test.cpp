/*
 * Drives the onboarding guide through its window controller, and its step views on their own,
 * checking visible text, stored settings and log lines. The fixture replaces the permission
 * reader, so a test decides what each poll learns and when; the bus tests put the system's reading
 * back and point it at a session bus of their choice. The reader and the current guide are reached
 * through static calls and outlive a single test, so teardown closes the guide and resets the
 * reader. Views poll on a timer, so tests that await a change run the event loop until it shows.
 */
#include "app/capture/CaptureGate.h"
#include "app/common/InstrumentControls.h"
#include "app/common/StatusPlateView.h"
#include "app/settings/OnboardingView.h"
#include "app/settings/OnboardingWindowController.h"
#include "tests/app/common/HeldAccessibilityAnswers.h"
#include "tests/app/common/PreferencesFixture.h"
#include "platform/accessibility/AccessibilityBus.h"
#include "tests/support/AccessibilitySession.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLabel>
#include <QShortcut>
#include <QTemporaryDir>
#include <QWidget>
#include <QWindow>

using namespace Kestrune;

namespace {

// Supplies granted or denied answers to the guide and helpers to press its buttons, read its
// labels and look up its stored progress.
class OnboardingTest : public PreferencesFixture {
protected:
    void SetUp() override
    {
        PreferencesFixture::SetUp();
        // Answers before returning, so a new view has its first reading by the time its
        // constructor ends. The lambda reads the field through this on each call: changing
        // accessibility in a test takes effect at the next poll.
        OnboardingView::setPermissionReader(
            [this](QObject*, auto done) { done(std::pair{PermissionState::granted, accessibility}); });
    }
    void TearDown() override
    {
        // The order matters: the window closes and pending deletions run while the reader is still
        // in place, and only then is the reader, which points into this fixture, dropped. A view
        // left polling would otherwise move to the system's own reading.
        if (OnboardingWindowController* guide = OnboardingWindowController::current()) {
            guide->window()->close();
        }
        flush();
        OnboardingView::setPermissionReader({});
        PreferencesFixture::TearDown();
    }

    static void flush()
    {
        QCoreApplication::processEvents();
        // processEvents() does not carry out deleteLater() here, outside a running event loop, so
        // those deletions are requested by type. Without this, a closed guide could linger into
        // the next check.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // Runs the event loop until the condition holds or the time is up. The condition is evaluated
    // once more at the end, so a change made by the last round of events still counts. Given a
    // condition that is always false, it is a plain wait that keeps timers running.
    static bool waitUntil(const std::function<bool()>& done, int milliseconds)
    {
        QElapsedTimer timer;
        timer.start();
        while (!done() && timer.elapsed() < milliseconds) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        return done();
    }
    // Null when no guide is open, which tests check before using the view.
    static OnboardingView* view()
    {
        OnboardingWindowController* guide = OnboardingWindowController::current();
        return guide ? guide->view() : nullptr;
    }
    // Needs an open guide. Its assertions end this helper but not the calling test, which goes on
    // with its own checks. The flush lets a press that closes the guide finish, so current() can
    // be checked straight afterwards.
    static void press(const QString& title)
    {
        InstrumentButton* button = view()->button(title);
        ASSERT_NE(button, nullptr) << title.toStdString();
        ASSERT_TRUE(button->accessibilityPerformPress());
        flush();
    }
    static QStringList texts(const QWidget* parent)
    {
        QStringList found;
        // Looks at direct children only, so labels nested in other controls are left out, and
        // skips hidden ones so the list matches what the user can see.
        for (const QLabel* label : parent->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly)) {
            if (!label->isHidden()) {
                found << label->text();
            }
        }
        return found;
    }
    std::optional<QString> marker() const
    {
        // A missing marker and one that is not a string both read as no marker.
        const QJsonValue value = settings()["onboardingStepMarker"];
        return value.isString() ? std::optional<QString>(value.toString()) : std::nullopt;
    }
    // A missing key reads as false, the state of a first launch.
    bool completed() const { return settings()["onboardingCompleted"].toBool(); }

    // What the reader reports for accessibility. Set it before creating a view to choose the first
    // reading, or later to simulate a change.
    PermissionState accessibility = PermissionState::granted;
};

} // namespace

TEST_F(OnboardingTest, FirstLaunchWalksFiveStepsStoringEachAndFinishCompletes)
{
    OnboardingWindowController::presentIfNeeded();
    EXPECT_EQ(logCount(QStringLiteral("Kestrune onboarding: first launch, presenting the guide")), 1);
    EXPECT_EQ(logCount(QStringLiteral("Kestrune onboarding: window opened at welcome")), 1);
    ASSERT_NE(view(), nullptr);
    EXPECT_EQ(OnboardingWindowController::current()->window()->windowTitle(), QStringLiteral("Welcome"));
    EXPECT_EQ(view()->header(), QStringLiteral("1 OF 5"));
    EXPECT_TRUE(texts(view()).contains(QStringLiteral("Welcome to Kestrune")));
    // The marker is stored as soon as the guide opens, so leaving at the very first step can be
    // resumed too.
    EXPECT_EQ(marker(), QStringLiteral("welcome"));
    EXPECT_EQ(view()->button(QStringLiteral("Continue"))->style(), InstrumentButton::Style::primary);

    // The list starts at the second step, since welcome is already showing. With i = 0 the press
    // leads to "2 OF 5" and screenRecording; with i = 3 it leads to "5 OF 5" and done.
    const char* steps[] = {"screenRecording", "accessibility", "hotkeys", "done"};
    for (int i = 0; i < 4; ++i) {
        press(QStringLiteral("Continue"));
        EXPECT_EQ(view()->header(), QStringLiteral("%1 OF 5").arg(i + 2));
        EXPECT_EQ(marker(), QString::fromUtf8(steps[i]));
        EXPECT_EQ(logCount(QStringLiteral("Kestrune onboarding: step ") + QString::fromUtf8(steps[i])), 1);
        // The window follows the view's height.
        EXPECT_EQ(OnboardingWindowController::current()->window()->size(), view()->size());
    }
    // The last step offers Finish in place of Continue, so the walk cannot run past the fifth
    // step.
    EXPECT_EQ(view()->button(QStringLiteral("Continue")), nullptr);
    EXPECT_TRUE(texts(view()).contains(QStringLiteral("Processed on this computer. Nothing left your device.")));
    press(QStringLiteral("Finish"));
    EXPECT_EQ(OnboardingWindowController::current(), nullptr);
    EXPECT_TRUE(completed());
    // Finishing sets the completed flag and also removes the marker; a marker left behind would
    // bring the guide back at the next launch.
    EXPECT_EQ(marker(), std::nullopt);
    EXPECT_EQ(logCount(QStringLiteral("Kestrune onboarding: finished")), 1);
    EXPECT_EQ(logCount(QStringLiteral("Kestrune onboarding: window closed, guide marked complete")), 1);

    OnboardingWindowController::presentIfNeeded();
    EXPECT_EQ(logCount(QStringLiteral("Kestrune onboarding: completed earlier, not presented")), 1);
    EXPECT_EQ(OnboardingWindowController::current(), nullptr);
}

TEST_F(OnboardingTest, ClosingByAnythingButTheUserKeepsTheMarkerAndTheNextLaunchResumes)
{
    // Both values are set on purpose: a stored marker outweighs the completed flag, so a guide
    // reopened after completion and then interrupted still resumes.
    writeSettings({{"onboardingCompleted", true}, {"onboardingStepMarker", "hotkeys"}});
    OnboardingWindowController::presentIfNeeded();
    EXPECT_EQ(logCount(QStringLiteral("Kestrune onboarding: resuming at hotkeys")), 1);
    ASSERT_NE(view(), nullptr);
    EXPECT_EQ(view()->header(), QStringLiteral("4 OF 5"));
    EXPECT_TRUE(view()->polling());
    // Kept because current() no longer leads to the view once the window is closed.
    OnboardingView* shown = view();
    // A close() called by the program does not count as the user leaving, in contrast to Skip,
    // Finish, Ctrl+W and Escape.
    OnboardingWindowController::current()->window()->close();
    // Read before any flush, which would carry out deletions posted by the close and could leave
    // this pointer dangling.
    EXPECT_FALSE(shown->polling());
    EXPECT_EQ(logCount(QStringLiteral("Kestrune onboarding: window closed without user exit, resume marker preserved")), 1);
    EXPECT_EQ(marker(), QStringLiteral("hotkeys"));
    EXPECT_EQ(OnboardingWindowController::current(), nullptr);
}

TEST_F(OnboardingTest, SkipAndCtrlWCompleteTheGuide)
{
    writeSettings({{"onboardingStepMarker", "accessibility"}});
    OnboardingWindowController::presentIfNeeded();
    press(QStringLiteral("Skip the guide"));
    EXPECT_EQ(logCount(QStringLiteral("Kestrune onboarding: guide skipped at accessibility")), 1);
    EXPECT_TRUE(completed());
    EXPECT_EQ(marker(), std::nullopt);

    // An explicit open shows the guide even though it was completed just above; the completed flag
    // holds back only presentIfNeeded().
    OnboardingWindowController::open(OnboardingStep::welcome);
    QWidget* window = OnboardingWindowController::current()->window();
    const auto shortcuts = window->findChildren<QShortcut*>();
    ASSERT_EQ(shortcuts.size(), 1);
    EXPECT_EQ(shortcuts[0]->key(), QKeySequence(Qt::CTRL | Qt::Key_W));
    EXPECT_EQ(shortcuts[0]->context(), Qt::WindowShortcut);
    // Emitting the signal tests the handler without needing an active window to receive the keys.
    // The key and context checks above cover the binding itself.
    emit shortcuts[0]->activated();
    flush();
    EXPECT_EQ(OnboardingWindowController::current(), nullptr);
    // One line comes from Skip and one from the shortcut.
    EXPECT_EQ(logCount(QStringLiteral("Kestrune onboarding: window closed, guide marked complete")), 2);
    EXPECT_EQ(marker(), std::nullopt);
}

TEST_F(OnboardingTest, OpeningAgainFocusesTheOpenGuideAndACaptureRefusesIt)
{
    OnboardingWindowController::open(OnboardingStep::hotkeys);
    // The step asked for is ignored while a guide is open, so the user's place at hotkeys is kept.
    OnboardingWindowController::open(OnboardingStep::welcome);
    EXPECT_EQ(logCount(QStringLiteral("Kestrune onboarding: focused existing window")), 1);
    EXPECT_EQ(view()->step(), OnboardingStep::hotkeys);
    // The first guide has to be gone before the next part, or the open would merely focus it and
    // not reach the refusal under test.
    OnboardingWindowController::current()->window()->close();
    flush();

    ASSERT_TRUE(CaptureGate::claim());
    OnboardingWindowController::open(OnboardingStep::welcome);
    // The claim is reached through static calls and would outlast this test, so it is given back
    // before the checks.
    CaptureGate::release();
    EXPECT_EQ(logCount(QStringLiteral("Kestrune onboarding: open refused (capture in flight)")), 1);
    EXPECT_EQ(OnboardingWindowController::current(), nullptr);
}

TEST_F(OnboardingTest, PermissionRowsFollowThePermissionWithinASecond)
{
    // Set before the view exists, so denied is its first reading and the later grant is a real
    // change.
    accessibility = PermissionState::denied;
    OnboardingView guide(OnboardingStep::accessibility);
    auto plates = [&guide] {
        QStringList found;
        for (const StatusPlateView* plate : guide.findChildren<StatusPlateView*>(QString(), Qt::FindDirectChildrenOnly)) {
            if (!plate->isHidden()) {
                found << plate->text().text;
            }
        }
        return found;
    };
    EXPECT_EQ(plates(), QStringList{QStringLiteral("BUS OFF")});
    ASSERT_NE(guide.button(QStringLiteral("Grant Accessibility")), nullptr);
    // QRect::right() is the last column inside the rectangle, x + width - 1, so adding one gives
    // the outer edge: 399 + 1 = 400.
    EXPECT_EQ(guide.button(QStringLiteral("Grant Accessibility"))->geometry().right() + 1, 400);
    EXPECT_EQ(guide.button(QStringLiteral("Continue"))->style(), InstrumentButton::Style::secondary);
    const int deniedHeight = guide.height();

    accessibility = PermissionState::granted;
    // Polling has to pick the change up by itself, with no press. The limit leaves slack over the
    // promised second for a slow machine.
    EXPECT_TRUE(waitUntil([&] { return plates() == QStringList{QStringLiteral("BUS ON")}; }, 1600));
    EXPECT_EQ(logCount(QStringLiteral("Kestrune onboarding: permission state changed")), 1);
    // With the permission there, the grant button goes and Continue takes over as the primary
    // action.
    EXPECT_EQ(guide.button(QStringLiteral("Grant Accessibility")), nullptr);
    EXPECT_EQ(guide.button(QStringLiteral("Continue"))->style(), InstrumentButton::Style::primary);
    EXPECT_EQ(guide.height(), deniedHeight - 2); // a row of 24 instead of 26

    // X11 asks no permission to read the screen: that step shows the plate alone, saying so, and
    // no note.
    OnboardingView screen(OnboardingStep::screenRecording);
    EXPECT_EQ(screen.button(QStringLiteral("Grant Screen Recording")), nullptr);
    QStringList screenPlates;
    for (const StatusPlateView* plate : screen.findChildren<StatusPlateView*>(QString(), Qt::FindDirectChildrenOnly)) {
        if (!plate->isHidden()) {
            screenPlates << plate->text().text;
        }
    }
    EXPECT_EQ(screenPlates, QStringList{QStringLiteral("NOT NEEDED")});
    EXPECT_FALSE(texts(&screen).join(u' ').contains(QStringLiteral("restarts")));
}

TEST_F(OnboardingTest, PermissionAnswersComeLaterWithoutPilingUpQuestions)
{
    // A reader whose answers the test gives, as a slow accessibility bus would.
    using Answer = std::function<void(std::pair<PermissionState, PermissionState>)>;
    std::vector<Answer> questions;
    // Stores each question instead of answering it, so the size of the vector tells how often the
    // view has asked. The reader refers to this vector, which is why the guide, declared after it,
    // must not outlive it.
    OnboardingView::setPermissionReader([&questions](QObject*, Answer done) { questions.push_back(std::move(done)); });
    auto guide = std::make_unique<OnboardingView>(OnboardingStep::accessibility);
    auto plates = [&guide] {
        QStringList found;
        for (const StatusPlateView* plate : guide->findChildren<StatusPlateView*>(QString(), Qt::FindDirectChildrenOnly)) {
            if (!plate->isHidden()) {
                found << plate->text().text;
            }
        }
        return found;
    };
    // The constructor asks at once instead of waiting for the first poll, and until an answer
    // arrives the step shows the bus as off.
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(plates(), QStringList{QStringLiteral("BUS OFF")});

    // The first answer shows what is so without calling it a change.
    questions[0]({PermissionState::granted, PermissionState::granted});
    EXPECT_EQ(plates(), QStringList{QStringLiteral("BUS ON")});
    EXPECT_EQ(logCount(QStringLiteral("Kestrune onboarding: permission state changed")), 0);

    // The next poll asks again; while that question is open, later polls ask nothing.
    ASSERT_TRUE(waitUntil([&] { return questions.size() == 2; }, 3 * OnboardingView::pollMilliseconds));
    // A fixed wait a little longer than one poll interval, so at least one more poll falls due
    // while the second question is unanswered. The count staying at 2 shows that it asked nothing.
    waitUntil([] { return false; }, OnboardingView::pollMilliseconds + 300);
    EXPECT_EQ(questions.size(), 2u);
    // Granted to denied differs from the last answer, so this one is logged as a change, unlike
    // the first.
    questions[1]({PermissionState::granted, PermissionState::denied});
    EXPECT_EQ(plates(), QStringList{QStringLiteral("BUS OFF")});
    EXPECT_EQ(logCount(QStringLiteral("Kestrune onboarding: permission state changed")), 1);

    // An answer that comes after the guide closed goes nowhere.
    ASSERT_TRUE(waitUntil([&] { return questions.size() == 3; }, 3 * OnboardingView::pollMilliseconds));
    // Destroyed with its third question still open. The answer below then has to find that the
    // view is gone; using it would touch freed memory, and the log count must stay at 1.
    guide.reset();
    questions[2]({PermissionState::granted, PermissionState::granted});
    EXPECT_EQ(logCount(QStringLiteral("Kestrune onboarding: permission state changed")), 1);
}

TEST_F(OnboardingTest, GrantAccessibilityAsksWithoutWaitingAndOpensTheSettingsOnlyWhenDenied)
{
    // Holds the questions asked by the grant button. They are separate from the permission reader,
    // which goes on answering the polls.
    HeldAccessibilityAnswers bus;
    ASSERT_TRUE(bus.valid());
    auto& questions = bus.questions;
    const QString& opened = HeldAccessibilityAnswers::settingsOpened;

    // Stays denied throughout, so polling does not take the grant button away between the two
    // presses.
    accessibility = PermissionState::denied;
    OnboardingView guide(OnboardingStep::accessibility);
    for (const PermissionState answer : {PermissionState::denied, PermissionState::granted}) {
        InstrumentButton* grant = guide.button(QStringLiteral("Grant Accessibility"));
        ASSERT_NE(grant, nullptr);
        // The press returns with its question open: nothing has been opened yet.
        const int before = logCount(opened);
        ASSERT_TRUE(grant->accessibilityPerformPress());
        ASSERT_EQ(questions.size(), 1u);
        EXPECT_EQ(logCount(opened), before);
        questions[0](answer);
        // Emptied so that the next press again finds exactly one question, at index 0.
        questions.clear();
    }
    // Only the denied answer sent the user to the settings.
    EXPECT_EQ(logCount(opened), 1);
    EXPECT_EQ(logCount(QStringLiteral("Kestrune onboarding: accessibility grant requested")), 2);
}

// The accessibility step with the system's own reading of the bus, the session bus at `address`
// and no desktop settings program on PATH (a plain X session): its plates and notes, and a press
// of its grant button.
class OnboardingBusTest : public OnboardingTest {
protected:
    // The environment is changed and the system's reader restored before the view is made, since
    // its constructor already asks for the permission. Anything a test has to start from PATH must
    // be running before this call.
    void useBus(const QString& address)
    {
        qputenv("DBUS_SESSION_BUS_ADDRESS", address.toUtf8());
        qputenv("PATH", m_emptyPath.path().toUtf8());
        OnboardingView::setPermissionReader({});
        guide = std::make_unique<OnboardingView>(OnboardingStep::accessibility);
    }
    void TearDown() override
    {
        // The view goes first, so it cannot poll with the environment half restored. The base
        // teardown then runs with the original bus and PATH back in place.
        guide.reset();
        qputenv("DBUS_SESSION_BUS_ADDRESS", m_bus);
        qputenv("PATH", m_path);
        OnboardingTest::TearDown();
    }
    QStringList plates() const
    {
        QStringList found;
        for (const StatusPlateView* plate : guide->findChildren<StatusPlateView*>(QString(), Qt::FindDirectChildrenOnly)) {
            if (!plate->isHidden()) {
                found << plate->text().text;
            }
        }
        return found;
    }
    // Joins the visible labels, so a phrase is found whichever label holds it.
    bool says(const QString& part) const { return texts(guide.get()).join(u' ').contains(part); }

    std::unique_ptr<OnboardingView> guide;

private:
    // A new, empty folder: used as the whole PATH, it lets no program be found.
    QTemporaryDir m_emptyPath;
    // Read while the fixture is constructed, before useBus() can change either variable, so these
    // are the values to put back.
    QByteArray m_bus = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    QByteArray m_path = qgetenv("PATH");
};

TEST_F(OnboardingBusTest, GrantAccessibilityTurnsTheSessionsBusOnWithoutASettingsProgram)
{
    KestruneTest::AccessibilitySession session;
    ASSERT_TRUE(session.isValid()) << "no accessibility launcher";
    // Comparing with optional(false) also rejects an empty result: the bus has to answer and say
    // it is off, or the later change would prove nothing.
    ASSERT_EQ(KestrunePlatform::AccessibilityBus::status("IsEnabled", session.sessionAddress()), std::optional(false));
    useBus(session.sessionAddress());
    ASSERT_TRUE(waitUntil([&] { return plates() == QStringList{QStringLiteral("BUS OFF")}; }, 3000));

    ASSERT_NE(guide->button(QStringLiteral("Grant Accessibility")), nullptr);
    ASSERT_TRUE(guide->button(QStringLiteral("Grant Accessibility"))->accessibilityPerformPress());
    // The plate changes once the bus has been turned on and read again, both outside the press
    // itself, hence the wait.
    EXPECT_TRUE(waitUntil([&] { return plates() == QStringList{QStringLiteral("BUS ON")}; }, 5000));
    EXPECT_TRUE(says(QStringLiteral("Kestrune turned the session's accessibility bus on.")));
    EXPECT_EQ(guide->button(QStringLiteral("Grant Accessibility")), nullptr);
    EXPECT_EQ(guide->button(QStringLiteral("Continue"))->style(), InstrumentButton::Style::primary);
    // Asks the session directly, so a plate that merely claimed success would not pass.
    EXPECT_EQ(KestrunePlatform::AccessibilityBus::status("IsEnabled", session.sessionAddress()), std::optional(true));
    // The polls that follow read the same and keep the step done.
    waitUntil([] { return false; }, OnboardingView::pollMilliseconds + 300);
    EXPECT_EQ(plates(), QStringList{QStringLiteral("BUS ON")});
    // Turning the bus on was enough, so the settings must not have been opened as well.
    EXPECT_EQ(logCount(HeldAccessibilityAnswers::settingsOpened), 0);
}

TEST_F(OnboardingBusTest, WithoutAnAccessibilityServiceTheGuideSaysNothingCouldTurnItOn)
{
    // No socket exists at this path, so connecting fails and there is no service that could turn
    // the bus on.
    useBus(QStringLiteral("unix:path=/nonexistent/kestrune-bus"));
    ASSERT_TRUE(waitUntil([&] { return plates() == QStringList{QStringLiteral("BUS OFF")}; }, 3000));
    ASSERT_NE(guide->button(QStringLiteral("Grant Accessibility")), nullptr);
    // Before the press the guide shows the bus as off without claiming that it cannot be changed;
    // that note belongs to a failed attempt.
    EXPECT_FALSE(says(QStringLiteral("could not be turned on")));
    ASSERT_TRUE(guide->button(QStringLiteral("Grant Accessibility"))->accessibilityPerformPress());
    EXPECT_TRUE(waitUntil([&] { return says(QStringLiteral("The accessibility bus could not be turned on")); }, 5000));
    EXPECT_EQ(plates(), QStringList{QStringLiteral("BUS OFF")});
    // The attempt to open the settings is logged once even though PATH holds no settings program,
    // and the note is what the user is left with.
    EXPECT_EQ(logCount(HeldAccessibilityAnswers::settingsOpened), 1);
}

TEST_F(OnboardingTest, ChordListShowsOpeningActionsOnlyWithAChordAndNoneForClearedOnes)
{
    // One action is cleared and one gets a chord of its own; the rest keep their defaults. The
    // cleared key code, 4294967295, is above the range of int and is given as a double, which
    // holds it exactly.
    writeSettings({{"hotkeys", QJsonObject{{"record", QJsonObject{{"keyCode", 4294967295.0}, {"modifiers", 0}}},
                                           {"openClipboard", QJsonObject{{"keyCode", 0x28}, {"modifiers", 0x1800}}}}}});
    OnboardingView guide(OnboardingStep::hotkeys);
    const QStringList shown = texts(&guide);
    EXPECT_TRUE(shown.contains(QStringLiteral("Capture area")));
    EXPECT_TRUE(shown.contains(QStringLiteral("Ctrl+Shift+2")));
    EXPECT_TRUE(shown.contains(QStringLiteral("Record screen")));
    // A cleared action such as Record screen keeps its row and shows NONE.
    EXPECT_TRUE(shown.contains(QStringLiteral("NONE")));
    EXPECT_TRUE(shown.contains(QStringLiteral("Open image from clipboard")));
    // This is key code 0x28 with modifiers 0x1800 from the settings above. The row appears because
    // openClipboard now has a chord; the other opening actions have none and must be left out.
    EXPECT_TRUE(shown.contains(QStringLiteral("Ctrl+Alt+K")));
    EXPECT_FALSE(shown.contains(QStringLiteral("Open image file")));
    EXPECT_FALSE(shown.contains(QStringLiteral("Reopen last capture")));
    EXPECT_TRUE(shown.contains(QStringLiteral("Capture area in 3 seconds")));
}

TEST(OnboardingFitTest, WindowStaysInsideTheVisibleAreaWithItsTopKept)
{
    // The area spans x from 0 to 1920 and y from 30 to 1080, which gives the limits in the cases
    // below.
    const QRect visible(0, 30, 1920, 1050); // a panel of 30 at the top
    struct Case {
        QRect frame;
        QPoint expected;
    };
    // A frame that sticks out is moved just far enough: at the bottom to 1080 - 300 = 780, at the
    // right to 1920 - 420 = 1500. When it cannot fit, the top and left edges win: for a height of
    // 1200, 1080 - 1200 = -120 would put the title out of reach, so the top stays at 30.
    const Case cases[] = {
        {{100, 100, 420, 300}, {100, 100}},    // inside: unchanged
        {{100, 900, 420, 300}, {100, 780}},    // below the bottom: moved up
        {{100, 0, 420, 300}, {100, 30}},       // under the panel: moved down
        {{100, 200, 420, 1200}, {100, 30}},    // taller than the area: top at the area's top
        {{-50, 100, 420, 300}, {0, 100}},      // off the left edge
        {{1700, 100, 420, 300}, {1500, 100}},  // off the right edge
        {{100, 100, 2000, 300}, {0, 100}},     // wider than the area: left edge at the area's
    };
    for (const Case& c : cases) {
        const QRect fitted = OnboardingWindowController::fitted(c.frame, visible);
        EXPECT_EQ(fitted.topLeft(), c.expected) << c.frame.x() << "," << c.frame.y();
        // Fitting moves the window and does not shrink it, even when it is larger than the area.
        EXPECT_EQ(fitted.size(), c.frame.size());
    }
}

namespace {

// Escape, as the window system hands it to the guide's window: the focused control first.
void pressEscape(QWidget* window)
{
    // The window needs its native handle by now. Press and release are sent as a pair with no
    // flush between them: the press may close the window, and a pending deletion would leave the
    // release without a target.
    for (const QEvent::Type type : {QEvent::KeyPress, QEvent::KeyRelease}) {
        QKeyEvent event(type, Qt::Key_Escape, Qt::NoModifier);
        QCoreApplication::sendEvent(window->windowHandle(), &event);
    }
}

} // namespace

// Escape closes the guide at any step, with the keyboard on one of its buttons or on none, and
// counts as the user leaving it, as the close button does.
TEST_F(OnboardingTest, EscapeClosesTheGuideAsTheUserLeavingIt)
{
    for (const bool onButton : {false, true}) {
        SCOPED_TRACE(onButton ? "keyboard on a button" : "keyboard on no control");
        // The stored marker makes presentIfNeeded() show the guide in the second pass too, after
        // the first has completed it.
        writeSettings({{"onboardingStepMarker", "hotkeys"}});
        OnboardingWindowController::presentIfNeeded();
        ASSERT_NE(view(), nullptr);
        QWidget* window = OnboardingWindowController::current()->window();
        // The native window is created on showing, and pressEscape() sends its events there, so
        // the handle has to exist first.
        ASSERT_TRUE(waitUntil([&] { return window->windowHandle() != nullptr && window->isVisible(); }, 2000));
        if (onButton) {
            InstrumentButton* button = view()->button(QStringLiteral("Continue"));
            ASSERT_NE(button, nullptr);
            // With the focus on a button the key reaches that button first, so this pass shows
            // that the button does not keep Escape to itself.
            button->setFocus(Qt::TabFocusReason);
        }
        pressEscape(window);
        flush();
        EXPECT_EQ(OnboardingWindowController::current(), nullptr);
        EXPECT_TRUE(completed());
        EXPECT_EQ(marker(), std::nullopt);
    }
    // One line for each pass: had Escape worked in only one of the focus states, the count would
    // be 1.
    EXPECT_EQ(logCount(QStringLiteral("Kestrune onboarding: window closed, guide marked complete")), 2);
}
