/*
 * Drives the controller behind the tray icon with its neighbours replaced: hot keys come from a
 * fake service, and the overlay, the capture store and the recorder are closures installed in the
 * shared shell seams that note what they were asked. A test starts from a pressed chord, a row
 * action or show(), lets the event loop run where the answer comes later, and then reads the card,
 * the notes or the log. The seams, the capture gate and the update reminder are shared by the
 * whole process, so the fixture restores them after each test. The card appears only once both the
 * recent records and the accessibility answer are in.
 */
#include "app/shell/StatusPopoverController.h"

#include "FakeGlobalHotkeys.h"
#include "tests/app/common/HeldAccessibilityAnswers.h"
#include "tests/app/common/PreferencesFixture.h"
#include "app/capture/CaptureFailure.h"
#include "app/capture/CaptureGate.h"
#include "app/common/PermissionState.h"
#include "app/shell/HotkeyCenter.h"
#include "app/shell/PopoverPanel.h"
#include "app/shell/PopoverView.h"
#include "app/shell/ShellSeams.h"
#include "app/shell/UpdateReminder.h"

#include <QApplication>
#include <QPainter>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QMessageBox>
#include <QSystemTrayIcon>
#include <QTemporaryDir>

#include <cmath>

using namespace Kestrune;
using KestruneKit::OverlayMode;
using Case = HotkeyAction::Case;
using Intent = ShellSeams::OverlayIntent;

namespace {

// The seams are filled in before the controller is made and put back after it is gone, so it never
// runs against a half-built set. The closures refer to the fixture, so they must not stay
// installed after it.
class StatusPopoverControllerTest : public PreferencesFixture {
protected:
    void SetUp() override
    {
        PreferencesFixture::SetUp();
        // A copy of the seams as they were before this test, which TearDown() assigns back as a
        // whole.
        m_seams = shellSeams();
        shellSeams().overlay.present = [this](OverlayMode mode, Intent intent) {
            presented.emplace_back(mode, intent);
            return true; // the overlay now holds the claim
        };
        // The records are delivered within the call itself, so in most tests the card is not held
        // up by them. The test for late records replaces this closure with one that keeps the
        // callback.
        shellSeams().captures.recentRecords = [this](std::chrono::milliseconds,
                                                     std::function<void(std::vector<KestruneKit::CaptureRecord>)> done) {
            done(records);
        };
        shellSeams().recorder.activity = [this] { return activity; };
        // Derived from the same field as the activity, so a test that sets activity cannot leave
        // the two answers contradicting each other.
        shellSeams().recorder.sessionBusy = [this] { return activity != RecordingActivity::idle; };
        shellSeams().recorder.stop = [this](const QString& reason) { calls << "stop " + reason; };
        shellSeams().recorder.cancel = [this](const QString& reason, int generation) {
            calls << QStringLiteral("cancel %1 %2").arg(reason).arg(generation);
        };
        // A fixed number that shows up in the text of a cancel call, which proves that the
        // controller passed on the generation it read from the recorder.
        shellSeams().recorder.generation = [] { return 4; };
        UpdateReminder::shared().setState(false, std::nullopt, false);
        // Accessibility counts as granted and is answered at once, so by default the card neither
        // waits for the bus nor offers the grant row.
        setAccessibilityPermissionReader([](QObject*, std::function<void(PermissionState)> done) {
            done(PermissionState::granted);
        });
        controller = std::make_unique<StatusPopoverController>([this] { ++quits; }, center);
    }
    void TearDown() override
    {
        // The controller goes first, while the seams and the hot key center it works with are
        // still in place.
        controller.reset();
        // The fake overlay accepts a claim and never gives it back, so a test that started a
        // capture ends with the gate busy. Without the release the next test's captures would be
        // dropped as "gate busy".
        if (CaptureGate::isBusy()) {
            CaptureGate::release();
        }
        UpdateReminder::shared().setState(false, std::nullopt, false);
        setAccessibilityPermissionReader({});
        shellSeams() = m_seams;
        PreferencesFixture::TearDown();
    }

    // Keeps the event loop running for at least the given time, so that queued calls and timers
    // get their turn. A plain sleep would deliver none of them.
    void spin(int milliseconds = 50)
    {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < milliseconds) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
    }

    // The titles as the rows show them now, after any relabelling, and not as the items were
    // built. Headers and separators are not included. A card must exist, since currentCard() is
    // used without a check.
    QStringList titles()
    {
        QStringList result;
        for (PopoverRowView* row : controller->currentCard()->itemRows()) {
            result << row->currentTitle();
        }
        return result;
    }

    // Points at the service that the center owns, so it is usable only while the center keeps it.
    // It is declared before the center on purpose: members are initialised in order, and below the
    // center its null initialiser would wipe out a pointer stored by a factory that ran during the
    // center's construction.
    FakeGlobalHotkeys* fake = nullptr;
    HotkeyCenter center{[this] {
        auto service = std::make_unique<FakeGlobalHotkeys>();
        fake = service.get();
        return service;
    }};
    std::unique_ptr<StatusPopoverController> controller;
    std::vector<std::pair<OverlayMode, Intent>> presented;
    std::vector<KestruneKit::CaptureRecord> records;
    RecordingActivity activity = RecordingActivity::idle;
    QStringList calls;
    int quits = 0;

private:
    ShellSeams m_seams;
};

// A still of 800x600 at half past nine and the given second, so records made with different
// numbers differ in path and in time. The second has to be from 0 to 59 to give a valid time.
KestruneKit::CaptureRecord record(int second)
{
    return {QUrl::fromLocalFile(QStringLiteral("/nowhere/%1.png").arg(second)), KestruneKit::CaptureRecordKind::still,
            800, 600, QDateTime(QDate(2026, 12, 16), QTime(9, 30, second))};
}

} // namespace

TEST_F(StatusPopoverControllerTest, HotKeyReachesTheDispatcherWhichClaimsTheGateForTheOverlay)
{
    // The fake's numbers select the registered chord: 1 is the area capture, 2 another overlay
    // capture and 3 the full screen. The press runs the whole way to the overlay within the call,
    // so no event loop turn is needed.
    fake->press(1);
    ASSERT_EQ(presented.size(), 1u);
    EXPECT_EQ(presented[0], std::make_pair(OverlayMode::area, Intent::capture));
    EXPECT_TRUE(CaptureGate::isBusy());
    EXPECT_TRUE(m_log.contains(QStringLiteral("Kestrune shell: hotkey trigger area capture")));
    // The overlay holds the gate: a second overlay chord is dropped.
    fake->press(2);
    EXPECT_EQ(presented.size(), 1u);
    EXPECT_TRUE(m_log.contains(QStringLiteral("Kestrune capture: gate busy, ignored")));
}

TEST_F(StatusPopoverControllerTest, RecordActionsFollowTheRecordersActivity)
{
    const HotkeyAction recordAction = HotkeyAction::make(Case::record);
    // The same action means something else in each state: while recording it stops, while
    // converting it cancels with the current generation, and while saving it only logs. None of
    // these may claim the gate, and only the idle recorder lets the action through to the overlay,
    // as the end of the test shows.
    activity = RecordingActivity::recording;
    controller->perform(recordAction, "hotkey");
    activity = RecordingActivity::converting;
    controller->perform(HotkeyAction::make(Case::recordGIF), "row");
    activity = RecordingActivity::saving;
    controller->perform(recordAction, "row");
    EXPECT_EQ(calls, (QStringList{"stop hotkey", "cancel row 4"}));
    EXPECT_TRUE(m_log.contains(QStringLiteral("Kestrune shell: row press while the recording is being saved, nothing on offer")));
    EXPECT_FALSE(CaptureGate::isBusy());
    EXPECT_TRUE(presented.empty());
    activity = RecordingActivity::idle;
    controller->perform(HotkeyAction::make(Case::recordGIF), "row");
    ASSERT_EQ(presented.size(), 1u);
    EXPECT_EQ(presented[0], std::make_pair(OverlayMode::area, Intent::recordGIF));
    EXPECT_TRUE(m_log.contains(QStringLiteral("Kestrune shell: row trigger record GIF")));
}

TEST_F(StatusPopoverControllerTest, UnwiredSubsystemGivesTheGateBack)
{
    // Wipes out the fixture's fakes too, so that nothing answers for the active window. TearDown()
    // brings the earlier seams back.
    shellSeams() = ShellSeams();
    controller->perform(HotkeyAction::make(Case::activeWindow), "hotkey");
    // The claim is made within perform() and given back on a later turn of the event loop, so it
    // has to be looked at before spin() runs.
    EXPECT_TRUE(CaptureGate::isBusy());
    spin();
    EXPECT_FALSE(CaptureGate::isBusy());
    EXPECT_TRUE(m_log.contains(QStringLiteral("Kestrune shell: the active-window capture is not available in this build")));
}

TEST_F(StatusPopoverControllerTest, CardListsTheGroupsWithChordsOnlyForRegisteredActions)
{
    controller->show();
    spin();
    ASSERT_NE(controller->currentCard(), nullptr);
    EXPECT_TRUE(controller->isShown());
    const QStringList shown = titles();
    EXPECT_EQ(shown.mid(0, 12),
              (QStringList{"Capture area", "Capture window", "Capture full screen", "Scrolling capture",
                           "Copy text from screen", "Capture active window", "Repeat area capture",
                           "Capture area in 3 seconds", "Record screen", "Record GIF", "Open image file",
                           "Open image from clipboard"}));
    EXPECT_EQ(shown.first(), "Capture area");
    EXPECT_EQ(shown.last(), "Quit Kestrune");
    EXPECT_TRUE(shown.contains("Settings"));
    EXPECT_TRUE(shown.contains("Check for updates"));
    EXPECT_FALSE(shown.contains("Grant Screen Recording"));
    const auto& rows = controller->currentCard()->itemRows();
    EXPECT_EQ(rows[0]->item().hint, QStringLiteral("Ctrl+Shift+2"));
    EXPECT_EQ(rows[5]->item().hint, QStringLiteral("Ctrl+Alt+Shift+7"));
    EXPECT_EQ(rows[10]->item().hint, std::nullopt); // open file ships no chord
    EXPECT_TRUE(m_log.lines().filter(QStringLiteral("Kestrune shell: popover shown card {{")).size() == 1);

    // A chord that could not be registered shows no hint.
    center.unregisterAll();
    controller->dismiss(false, "test");
    controller->show();
    spin();
    EXPECT_EQ(controller->currentCard()->itemRows()[0]->item().hint, std::nullopt);
}

TEST_F(StatusPopoverControllerTest, TheCardWaitsForTheAccessibilityAnswerWithoutBlockingAndOffersTheGrantWhenDenied)
{
    // Collects the questions put to the accessibility bus instead of answering them, so the test
    // decides when each answer arrives and what it says.
    HeldAccessibilityAnswers bus;
    ASSERT_TRUE(bus.valid());
    auto& questions = bus.questions;
    const auto cardsShown = [this] { return m_log.lines().filter(QStringLiteral("Kestrune shell: popover shown card {{")).size(); };

    // Hides the file's alias for the hot key actions inside this test.
    struct Case {
        PermissionState answer;
        bool offered;
    };
    for (const Case& c : {Case{PermissionState::denied, true}, Case{PermissionState::granted, false}}) {
        // The log keeps the lines of earlier rounds, so each round compares with the count it
        // started from.
        const auto before = cardsShown();
        controller->show();
        spin();
        // The records are in; the card waits for the bus, which has not answered.
        ASSERT_EQ(questions.size(), 1u);
        EXPECT_EQ(cardsShown(), before);
        questions[0](c.answer);
        questions.clear();
        spin();
        ASSERT_EQ(cardsShown(), before + 1);
        EXPECT_EQ(titles().contains(QStringLiteral("Grant Accessibility")), c.offered);
        controller->dismiss(false, "test");
    }

    // An answer that comes after the card was closed shows nothing.
    controller->show();
    spin();
    controller->dismiss(false, "test");
    ASSERT_EQ(questions.size(), 1u);
    const auto before = cardsShown();
    questions[0](PermissionState::denied);
    spin();
    EXPECT_EQ(cardsShown(), before);
    EXPECT_FALSE(controller->panel()->isVisible());

    // The Grant row asks again without waiting, and opens the settings once told it is denied.
    const QString& opened = HeldAccessibilityAnswers::settingsOpened;
    for (const PermissionState answer : {PermissionState::granted, PermissionState::denied}) {
        questions.clear();
        controller->performUtility(StatusPopoverController::UtilityAction::grantAccessibility);
        // There is exactly one question without any spin(), so the row asks within the call. The
        // check that nothing was opened yet does double duty: in the second round it also shows
        // that the granted answer of the first opened nothing.
        ASSERT_EQ(questions.size(), 1u);
        EXPECT_EQ(logCount(opened), 0);
        questions[0](answer);
    }
    EXPECT_EQ(logCount(opened), 1);
}

TEST_F(StatusPopoverControllerTest, RecentStripShowsOnlyWhatFits)
{
    records = {record(1), record(2), record(3), record(4), record(5), record(6)};
    // The card has to be shown once so that the controller has fetched the records; cardRows()
    // then lays them out for whatever height it is given.
    controller->show();
    spin();
    // The height of the card without the strip: with unlimited room it holds the 24-point header
    // and five rows of 28, and both are taken off. Six records were supplied, so five is the
    // strip's own limit.
    const double base = PopoverView::height(controller->cardRows(1e9)) - 24 - 5 * 28;
    struct Case {
        double available;
        std::size_t shown;
    };
    // Beyond base, 24 + 56 = 80 points hold the header and two records. One point less leaves 55
    // for records, and only one row of 28 fits. With 24 + 27 not even one fits, and then the
    // header has to go as well, which the count of "RECENT" headers checks.
    for (const Case& c : {Case{1e9, 5}, Case{base + 24 + 2 * 28, 2}, Case{base + 24 + 2 * 28 - 1, 1},
                          Case{base + 24 + 27, 0}}) {
        const auto rows = controller->cardRows(c.available);
        EXPECT_EQ(controller->shownRecords().size(), c.shown) << c.available;
        int headers = 0;
        for (const PopoverRowKind& row : rows) {
            if (const auto* header = std::get_if<PopoverRowKind::Header>(&row.row)) {
                headers += header->text == "RECENT";
            }
        }
        EXPECT_EQ(headers, c.shown > 0 ? 1 : 0);
    }
    const auto rows = controller->cardRows(1e9);
    // These indexes count rows of every kind, headers included, unlike those of itemRows(). The
    // first record supplied comes first in the strip, titled with its time and its size.
    ASSERT_EQ(std::get<PopoverRowKind::Header>(rows[15].row).text, QStringLiteral("RECENT"));
    const auto& first = std::get<PopoverItem>(rows[16].row);
    EXPECT_EQ(first.title, QStringLiteral("09:30:01 · 800x600"));
}

TEST_F(StatusPopoverControllerTest, ToggleOpensAndClosesAndACaptureClosesAtOnce)
{
    controller->toggle();
    spin();
    ASSERT_TRUE(controller->isShown());
    // Closing takes effect within the call, while opening needs the event loop, which is why only
    // the opening toggles are followed by spin().
    controller->toggle();
    EXPECT_FALSE(controller->isShown());
    EXPECT_TRUE(m_log.contains(QStringLiteral("Kestrune shell: popover dismissed (toggle)")));

    controller->toggle();
    spin();
    ASSERT_TRUE(controller->isShown());
    fake->press(3);
    EXPECT_FALSE(controller->isShown());
    EXPECT_FALSE(controller->panel()->isVisible());
    // The order in the log is the order of events: the trigger is noted first, then the card is
    // closed, and only a closed card leaves the screen free for the overlay.
    const QStringList lines = m_log.lines();
    EXPECT_LT(lines.indexOf("Kestrune shell: hotkey trigger screen capture"),
              lines.indexOf("Kestrune shell: popover dismissed (capture trigger)"));
    ASSERT_EQ(presented.size(), 1u);
}

TEST_F(StatusPopoverControllerTest, ActionDuringTheFadeOutCutsIt)
{
    controller->show();
    spin();
    // The first argument asks for the fade, so the panel is still on the screen after the call.
    // The other tests pass false and find it hidden at once.
    controller->dismiss(true, "escape");
    ASSERT_TRUE(controller->panel()->isVisible());
    controller->perform(HotkeyAction::make(Case::copyText), "hotkey");
    EXPECT_FALSE(controller->panel()->isVisible());
    EXPECT_TRUE(m_log.contains(QStringLiteral("Kestrune shell: popover cut mid-fade before capture")));
    EXPECT_EQ(presented.back(), std::make_pair(OverlayMode::area, Intent::copyText));
}

TEST_F(StatusPopoverControllerTest, RecordsThatArriveAfterTheCardClosedAreDropped)
{
    std::function<void(std::vector<KestruneKit::CaptureRecord>)> pending;
    shellSeams().captures.recentRecords = [&](std::chrono::milliseconds,
                                              std::function<void(std::vector<KestruneKit::CaptureRecord>)> done) {
        // The callback is kept instead of called, which leaves the card waiting for its records
        // until the test hands them over.
        pending = std::move(done);
    };
    controller->show();
    controller->dismiss(false, "test");
    pending({record(1)});
    spin();
    EXPECT_EQ(controller->currentCard(), nullptr);
    EXPECT_FALSE(controller->panel()->isVisible());
}

TEST_F(StatusPopoverControllerTest, BadgeAndUpdateRowFollowTheReminderAndTheRecorder)
{
    controller->show();
    spin();
    UpdateReminder::shared().setState(true, QString(), false);
    EXPECT_EQ(controller->statusItem()->toolTip(), "Kestrune, update available");
    EXPECT_TRUE(m_log.contains(QStringLiteral("Kestrune shell: status badge on")));
    // Looked up on the card that was already open: the row is relabelled in place when the
    // reminder changes, and the card does not have to be shown again.
    PopoverRowView* row = controller->currentCard()->relabelRow(PopoverRelabelKey::checkForUpdates());
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->currentTitle(), "Update Kestrune");
    EXPECT_TRUE(row->currentLive());

    activity = RecordingActivity::recording;
    // The fake recorder has no events of its own, so the test announces the change itself. The
    // update is still on offer at this point, and the tooltip shows that a recording takes
    // precedence over it.
    shellSeams().recorder.onStateChange();
    EXPECT_EQ(controller->statusItem()->toolTip(), "Kestrune, recording");
    EXPECT_EQ(controller->currentCard()
                  ->relabelRow(PopoverRelabelKey::forAction(HotkeyAction::make(Case::recordGIF)))
                  ->currentTitle(),
              "Stop recording");
    // This change is not announced. The reminder's change alone refreshes the icon, and the
    // refresh reads the recorder again, so both states are gone from the tooltip.
    activity = RecordingActivity::idle;
    UpdateReminder::shared().setState(false, std::nullopt, false);
    EXPECT_EQ(controller->statusItem()->toolTip(), "Kestrune");
}

TEST_F(StatusPopoverControllerTest, UpdateRowStartsAUserCheckThatEndsWithNoUpdate)
{
    // Takes the place of the modal alert: it notes the texts and returns at once, where a real box
    // would hold the test until someone closed it.
    struct RecordedAlerts : CaptureFailure::AlertPresenter {
        QStringList shown;
        void runModal(QMessageBox& alert) override { shown << alert.text() + QStringLiteral(" / ") + alert.informativeText(); }
    } alerts;
    CaptureFailure::setAlertPresenter(&alerts);
    controller->performUtility(StatusPopoverController::UtilityAction::update);
    // The check is under way as soon as the call returns and ends on a later turn of the event
    // loop, so the state is read both before and after spin().
    EXPECT_TRUE(UpdateReminder::shared().checking());
    EXPECT_TRUE(m_log.contains(QStringLiteral("Kestrune updates: user check started")));
    spin();
    // The presenter is a local of this test and is registered by its address, so it has to be
    // taken out before the test returns.
    CaptureFailure::setAlertPresenter(nullptr);
    EXPECT_FALSE(UpdateReminder::shared().checking());
    EXPECT_EQ(alerts.shown, QStringList{QStringLiteral("No update available / Kestrune never updates itself, so a check "
                                                       "finds no update. A newer version comes as a new build or "
                                                       "package, installed the way this one was.")});
    controller->performUtility(StatusPopoverController::UtilityAction::quit);
    EXPECT_EQ(quits, 1);
}

TEST_F(StatusPopoverControllerTest, EscapeOnTheCardDismissesIt)
{
    controller->show();
    spin();
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    // The key goes to the card and not to the panel; the card passes it to the controller, which
    // closes with "escape" as the reason.
    QApplication::sendEvent(controller->currentCard(), &escape);
    EXPECT_FALSE(controller->isShown());
    EXPECT_TRUE(m_log.contains(QStringLiteral("Kestrune shell: popover dismissed (escape)")));
}

// The Grant Accessibility row closes the card and then says what came of it, as the welcome
// guide's step does: the bus was on, Kestrune turned it on, or it could not be turned on and why.
TEST_F(StatusPopoverControllerTest, TheGrantAccessibilityRowSaysWhatHappened)
{
    QTemporaryDir emptyPath; // no desktop settings program to open
    ASSERT_TRUE(emptyPath.isValid());
    // Kept so that the search path can be put back at the end; with the empty directory in its
    // place no settings program can be found by name.
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", emptyPath.path().toUtf8());
    struct Case {
        std::vector<PermissionState> answers; // the bus's answers, in turn
        bool switchTaken;
        QString heading;
        AccessibilityGrant grant;
    };
    // The row asks the bus first. Granted means it was on already. Denied leads to the switcher:
    // when that takes, the bus is asked again and granted means it was turned on; when it does
    // not, the grant is unavailable. Two cases share a heading, so only the note under it tells
    // them apart.
    for (const Case& c : std::vector<Case>{
             {{PermissionState::granted}, false, "Accessibility is on", AccessibilityGrant::alreadyOn},
             {{PermissionState::denied, PermissionState::granted}, true, "Accessibility is on", AccessibilityGrant::turnedOn},
             {{PermissionState::denied}, false, "Accessibility could not be turned on", AccessibilityGrant::unavailable},
         }) {
        SCOPED_TRACE(c.heading.toStdString());
        setAccessibilitySwitcher([taken = c.switchTaken](QObject*, std::function<void(bool)> done) { done(taken); });
        const auto shownBoxes = [] {
            QList<QMessageBox*> boxes;
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                auto* box = qobject_cast<QMessageBox*>(widget);
                if (box != nullptr && box->isVisible()) {
                    boxes << box;
                }
            }
            return boxes;
        };
        // Boxes that were already open are remembered, so that only the one this round brings up
        // is counted.
        const QList<QMessageBox*> earlier = shownBoxes();
        controller->show();
        spin();
        // The row's own questions to the bus, after the card's.
        auto answers = std::make_shared<std::vector<PermissionState>>(c.answers);
        // Installed only after the card is up, so the card's own question does not use up an
        // answer meant for the row. When the list runs out the answer is denied.
        setAccessibilityPermissionReader([answers](QObject*, std::function<void(PermissionState)> done) {
            const PermissionState answer = answers->empty() ? PermissionState::denied : answers->front();
            if (!answers->empty()) {
                answers->erase(answers->begin());
            }
            done(answer);
        });
        controller->performUtility(StatusPopoverController::UtilityAction::grantAccessibility);
        spin();
        EXPECT_FALSE(controller->panel()->isVisible());
        QList<QMessageBox*> notes;
        for (QMessageBox* box : shownBoxes()) {
            if (!earlier.contains(box)) {
                notes << box;
            }
        }
        ASSERT_EQ(notes.size(), 1);
        EXPECT_EQ(notes[0]->text(), c.heading);
        EXPECT_EQ(notes[0]->informativeText(), accessibilityGrantNote(c.grant));
        EXPECT_FALSE(notes[0]->informativeText().isEmpty());
        notes[0]->close();
        spin();
    }
    // The fixture's TearDown() resets the permission reader but not the switcher, so the test has
    // to do that itself.
    setAccessibilitySwitcher({});
    qputenv("PATH", path);
}

// The badge of a recording or an update stands out on a light tray as on a dark one.
TEST_F(StatusPopoverControllerTest, TheBadgeShowsOnLightAndDarkTrays)
{
    // The WCAG contrast ratio of two opaque colours.
    const auto contrast = [](QColor a, QColor b) {
        // Relative luminance: each channel is turned from its sRGB value into linear light and
        // weighted by how bright the eye finds it. The 0.05 added below keeps the ratio finite for
        // black, so black against white gives 1.05 / 0.05 = 21 and equal colours give 1.
        const auto luminance = [](QColor c) {
            const auto linear = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
            return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
        };
        const double x = luminance(a) + 0.05;
        const double y = luminance(b) + 0.05;
        return std::max(x, y) / std::min(x, y);
    };
    // The best contrast a pixel of the badge's corner (the top-right 5 of 22 points, cleared of
    // the reticle around the badge) makes with the tray behind the icon.
    const auto badgeContrast = [&](QColor tray) {
        // At 44 pixels for 22 points there are two pixels to a point, so the corner's 5 points are
        // the 10 pixels walked below.
        const QPixmap icon = controller->statusItem()->icon().pixmap(44, 44);
        QImage shown(icon.size(), QImage::Format_RGB32);
        // The icon is drawn over the tray's colour first, so its translucent pixels are judged as
        // they would look there. Pixels the badge leaves clear show the tray itself and count as a
        // ratio of 1.
        shown.fill(tray);
        QPainter painter(&shown);
        painter.drawPixmap(0, 0, icon);
        painter.end();
        double best = 0;
        for (int y = 0; y < 10; ++y) {
            for (int x = shown.width() - 10; x < shown.width(); ++x) {
                best = std::max(best, contrast(shown.pixelColor(x, y), tray));
            }
        }
        return best;
    };
    struct Case {
        const char* name;
        bool update;
        RecordingActivity recording;
    };
    const Case cases[] = {
        {"update", true, RecordingActivity::idle},
        {"recording", false, RecordingActivity::recording},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        activity = c.recording;
        UpdateReminder::shared().setState(c.update, c.update ? std::optional<QString>(QString()) : std::nullopt, false);
        // Setting the field tells nobody, so the badge is redrawn by hand before the icon is read.
        controller->refreshStatusBadge();
        for (const QColor tray : {QColor(0xF2, 0xF2, 0xF2), QColor(0x20, 0x20, 0x20)}) {
            SCOPED_TRACE(tray.name().toStdString());
            // A ratio of 3 is the usual minimum for graphics. The light tray has a luminance of
            // about 0.89, so some badge pixel must be at or below about 0.26; the dark one has
            // about 0.014, so some pixel must reach about 0.14. A single colour between those two
            // bounds satisfies both trays.
            EXPECT_GE(badgeContrast(tray), 3.0);
        }
    }
    activity = RecordingActivity::idle;
}
