/*
 * Drives the settings window and its view through their widgets and handlers, then checks the
 * outcome in the raw settings, the log lines and the widgets themselves. Tests about opening,
 * focusing and closing go through the controller, which keeps one current window; most others
 * build a SettingsView directly. Settings have to be written before the view is built when a test
 * is about what it shows at the start. The capture gate, microphone discoverer, alert presenter,
 * PATH and application version are shared by the process, so what a test changes there has to be
 * put back.
 */
#include "RecorderFixture.h"

#include "app/capture/CaptureFailure.h"
#include "app/capture/CaptureGate.h"
#include "app/common/InstrumentControls.h"
#include "app/common/MicrophoneDevice.h"
#include "app/common/StatusPlateView.h"
#include "app/settings/AutostartEntry.h"
#include "app/settings/SettingsView.h"
#include "app/settings/SettingsWindowController.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QScrollArea>
#include <QTemporaryDir>
#include <QElapsedTimer>
#include <QMouseEvent>

using namespace Kestrune;
using Chord = Preferences::StoredChord;
using Microphone = ModeBarAudioControls::Microphone;
using KestruneKit::OverlayMode;

namespace {

class SettingsWindowTest : public RecorderFixture {
protected:
    void SetUp() override
    {
        RecorderFixture::SetUp();
        // No sound server in unit tests: a machine without inputs.
        MicrophoneDevice::setDiscoverer([] { return MicrophoneDiscovery{}; });
    }
    void TearDown() override
    {
        // The current controller is shared by the process, so a window left open by a test would
        // be focused, not opened, by the next one.
        if (SettingsWindowController* controller = SettingsWindowController::current()) {
            controller->performClose();
            // Lets the events posted by the close run before the base fixture is torn down.
            QCoreApplication::processEvents();
        }
        // An empty function takes the fake discoverer out again.
        MicrophoneDevice::setDiscoverer({});
        RecorderFixture::TearDown();
    }
    static void choose(QComboBox* popup, const QString& title)
    {
        const int index = popup->findText(title);
        // findText gives -1 for an unknown title. The assertion returns from this helper alone;
        // the calling test carries on, marked as failed.
        ASSERT_GE(index, 0) << title.toStdString();
        popup->setCurrentIndex(index);
    }
};

TEST_F(SettingsWindowTest, WindowHeightIsCappedToTheVisibleHeight)
{
    struct Case {
        int tallest;
        std::optional<int> visible;
        int window, content, cap;
        bool capped;
    };
    // The rows follow one calculation: content is tallest + 48, cap is visible - 24 but at least
    // 200, and window is the smaller of the two. For 507 in 500 that is 555 against 476, so 476
    // and capped. For 507 in 150 the cap would be 126 and is raised to 200. With no screen, 555 -
    // 24 gives 531.
    const std::vector<Case> cases{
        {507, 500, 476, 555, 476, true},
        {507, 150, 200, 555, 200, true},
        {507, 1080, 555, 555, 1056, false},
        // Without a screen the content stands in for the visible height.
        {507, std::nullopt, 531, 555, 531, true},
        {0, 1080, 48, 48, 1056, false},
    };
    for (const auto& c : cases) {
        const auto height = SettingsWindowController::windowHeight(c.tallest, c.visible);
        EXPECT_EQ(height.window, c.window) << c.tallest << " in " << c.visible.value_or(-1);
        EXPECT_EQ(height.content, c.content);
        EXPECT_EQ(height.cap, c.cap);
        EXPECT_EQ(height.capped(), c.capped);
    }
}

TEST_F(SettingsWindowTest, OpensOnceFocusesAfterwardsAndRefusesDuringACapture)
{
    // Holding the gate stands for a capture in flight; show() must then leave no window behind,
    // just the log line.
    ASSERT_TRUE(CaptureGate::claim());
    SettingsWindowController::show();
    EXPECT_EQ(SettingsWindowController::current(), nullptr);
    EXPECT_EQ(logCount(QStringLiteral("Kestrune settings: open refused (capture in flight)")), 1);
    // Without the release the next show() would be refused as well.
    CaptureGate::release();

    SettingsWindowController::show();
    SettingsWindowController* opened = SettingsWindowController::current();
    ASSERT_NE(opened, nullptr);
    SettingsWindowController::show();
    // The same pointer, together with one opened and one focused line in the log, shows that the
    // second call built nothing new.
    EXPECT_EQ(SettingsWindowController::current(), opened);
    EXPECT_EQ(logCount(QStringLiteral("Kestrune settings: window opened")), 1);
    EXPECT_EQ(logCount(QStringLiteral("Kestrune settings: focused existing window")), 1);
    EXPECT_EQ(opened->window()->width(), SettingsView::width);

    opened->performClose();
    // The close is complete only once pending events have run, so current() is checked after them.
    QCoreApplication::processEvents();
    EXPECT_EQ(SettingsWindowController::current(), nullptr);
    EXPECT_EQ(logCount(QStringLiteral("Kestrune settings: window closed")), 1);
}

TEST_F(SettingsWindowTest, AMinimisedWindowIsRestoredBeforeItIsFocused)
{
    SettingsWindowController::show();
    SettingsWindowController* opened = SettingsWindowController::current();
    ASSERT_NE(opened, nullptr);
    opened->window()->showMinimized();
    // Guards the test itself: if the platform did not minimise the window, the checks below would
    // prove nothing.
    ASSERT_TRUE(opened->window()->isMinimized());
    SettingsWindowController::show();
    EXPECT_FALSE(opened->window()->isMinimized());
    const QStringList lines = m_log.lines();
    const auto restored = lines.indexOf(QStringLiteral("Kestrune settings: restored minimized window"));
    ASSERT_GE(restored, 0);
    // The two lines must be neighbours in this order, since a window focused while still minimised
    // would stay out of sight.
    EXPECT_EQ(lines.indexOf(QStringLiteral("Kestrune settings: focused existing window")), restored + 1);
}

TEST_F(SettingsWindowTest, TheRestoredPaneIsShownButNotStoredAgain)
{
    writeSettings({{QStringLiteral("settingsPane"), QStringLiteral("hotkeys")}, {QStringLiteral("settingsMarker"), 1}});
    // Compared after opening: selecting the restored row must not pass for a choice by the user
    // and write the settings.
    const QByteArray before = settingsBytes();
    SettingsWindowController::show();
    SettingsWindowController* controller = SettingsWindowController::current();
    ASSERT_NE(controller, nullptr);
    SettingsView* view = controller->view();
    EXPECT_EQ(view->currentPane(), SettingsPane::hotkeys);
    EXPECT_EQ(view->sidebar()->list()->currentRow(), 3);
    // isHidden() tells the pane's own state; isVisible() would also depend on its ancestors being
    // shown.
    EXPECT_FALSE(view->paneScroll(SettingsPane::hotkeys)->isHidden());
    EXPECT_TRUE(view->paneScroll(SettingsPane::general)->isHidden());
    EXPECT_EQ(controller->window()->windowTitle(), QStringLiteral("Hotkeys"));
    EXPECT_EQ(controller->chrome()->title()->text(), QStringLiteral("Hotkeys"));
    EXPECT_EQ(settingsBytes(), before);

    // Picking About in the list stores it and retitles the window and the chrome.
    view->sidebar()->list()->setCurrentRow(4);
    EXPECT_EQ(settings().value(QStringLiteral("settingsPane")).toString(), QStringLiteral("about"));
    EXPECT_EQ(controller->window()->windowTitle(), QStringLiteral("About"));
    EXPECT_EQ(controller->chrome()->title()->text(), QStringLiteral("About"));
    EXPECT_TRUE(view->paneScroll(SettingsPane::hotkeys)->isHidden());
}

TEST_F(SettingsWindowTest, AStoredValueThatNamesNoPaneOpensGeneral)
{
    // A value that matches no pane, such as one damaged by hand editing, must fall back to the
    // first row instead of leaving no pane selected.
    writeSettings({{QStringLiteral("settingsPane"), QStringLiteral("printing")}});
    SettingsView view;
    EXPECT_EQ(view.currentPane(), SettingsPane::general);
    EXPECT_EQ(view.sidebar()->list()->currentRow(), 0);
}

TEST_F(SettingsWindowTest, PanesAreTallEnoughForTheirRowsAndTheViewForTheTallest)
{
    SettingsView view;
    const auto heights = view.paneHeights();
    ASSERT_EQ(heights.size(), 5u);
    // The view takes the height of its tallest pane, so switching panes does not change its size.
    EXPECT_EQ(view.height(), *std::max_element(heights.begin(), heights.end()));
    // The Hotkeys pane: 13 recorder rows under the head, the note and the reset button.
    EXPECT_GE(view.paneView(SettingsPane::hotkeys)->height(), 27 + 13 * 30 + 16 + 26 + 18);
    EXPECT_EQ(view.recorders.size(), 13u);
    for (const SettingsPane pane : {SettingsPane::general, SettingsPane::capture, SettingsPane::recording, SettingsPane::about}) {
        EXPECT_GT(view.paneView(pane)->height(), 100);
        // Direct children only, because geometry() is relative to the parent; deeper widgets would
        // be measured in other coordinates.
        for (const QWidget* child : view.paneView(pane)->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            EXPECT_LE(child->geometry().bottom(), view.paneView(pane)->height()) << child->metaObject()->className();
        }
    }
}

TEST_F(SettingsWindowTest, NamePreviewSizeFollowsTheScaleSetting)
{
    using Scale = KestruneKit::CaptureOutput::Scale;
    // At screen scale the points are multiplied by the factor: 1512 x 2 = 3024 and 982 x 2 = 1964.
    // At oneX the factor has no effect.
    EXPECT_EQ(SettingsView::previewPixelSize(2, {1512, 982}, Scale::screen), QSize(3024, 1964));
    EXPECT_EQ(SettingsView::previewPixelSize(2, {1512, 982}, Scale::oneX), QSize(1512, 982));
    // Halves round up on both sides: 1001 x 1.5 = 1501.5 becomes 1502, and 3 x 1.5 = 4.5 becomes
    // 5.
    EXPECT_EQ(SettingsView::previewPixelSize(1.5, {1001, 3}, Scale::screen), QSize(1502, 5));
}

TEST_F(SettingsWindowTest, CaptureChoicesAreStoredAndThePreviewFollows)
{
    SettingsView view;
    choose(view.captureFormatPopup, QStringLiteral("JPEG"));
    // Selecting an item in code does not emit the combo box's activated signal, so the handler is
    // called by hand here and in the tests below.
    view.captureFormatChanged();
    choose(view.captureScalePopup, QStringLiteral("1x"));
    view.captureScaleChanged();
    view.captureNameField->setText(QStringLiteral("shot {width}x{height}"));
    // Setting the text in code does not emit textEdited or editingFinished, so the template is
    // stored explicitly.
    view.storeNameTemplate();
    EXPECT_EQ(settings().value(QStringLiteral("captureContainer")).toString(), QStringLiteral("jpeg"));
    EXPECT_EQ(settings().value(QStringLiteral("captureScale")).toString(), QStringLiteral("oneX"));
    EXPECT_EQ(settings().value(QStringLiteral("captureNameTemplate")).toString(), QStringLiteral("shot {width}x{height}"));
    EXPECT_EQ(logCount(QStringLiteral("Kestrune settings: capture format JPEG")), 1);
    EXPECT_EQ(logCount(QStringLiteral("Kestrune settings: capture scale oneX")), 1);
    // Only the start and the end are compared, because the width and height in between are not
    // fixed by the test.
    EXPECT_TRUE(view.captureNameExample->text().startsWith(QStringLiteral("Next capture: shot "))) << view.captureNameExample->text().toStdString();
    // The format has three spellings: JPEG in the popup and the log, jpeg in the settings and .jpg
    // in the file name.
    EXPECT_TRUE(view.captureNameExample->text().endsWith(QStringLiteral(".jpg")));
}

TEST_F(SettingsWindowTest, DelayedSecondsRetitleTheHotkeysRow)
{
    SettingsView view;
    // The title label sits in another pane than the popup and is reached through this pointer,
    // which must be set before the handler uses it.
    ASSERT_NE(view.delayedCaptureShortcutTitle, nullptr);
    choose(view.delayedCapturePopup, QStringLiteral("10 seconds"));
    view.delayedCaptureSecondsChanged();
    EXPECT_EQ(view.delayedCaptureShortcutTitle->text(), QStringLiteral("Capture area in 10 seconds"));
    EXPECT_EQ(settings().value(QStringLiteral("delayedCaptureSeconds")).toInt(), 10);
    EXPECT_EQ(logCount(QStringLiteral("Kestrune settings: delayed capture waits 10 seconds")), 1);
}

TEST_F(SettingsWindowTest, MicrophonePopupOffersTheInputsAndSelectsTheStoredChoice)
{
    SettingsView view;
    const QList<ModeBarAudioControls::Device> devices{{QStringLiteral("a"), QStringLiteral("USB Mic")},
                                                      {QStringLiteral("b"), QStringLiteral("Headset")}};
    struct Case {
        const char* name;
        Microphone microphone;
        std::optional<QString> defaultName;
        QStringList titles;
        int selected;
    };
    const QStringList all{QStringLiteral("None"), QStringLiteral("Default (Built-in)"), QStringLiteral("USB Mic"), QStringLiteral("Headset")};
    // Without a default input the popup offers just None, even though two devices are listed. With
    // one, None is 0, the default is 1 and device i is at i + 2, so "b" is at 3. A stored device
    // that is no longer listed selects the default at 1.
    const std::vector<Case> cases{
        {"no default input", Microphone::device(QStringLiteral("a")), std::nullopt, {QStringLiteral("None")}, 0},
        {"default stored, no default input", Microphone::systemDefault(), std::nullopt, {QStringLiteral("None")}, 0},
        {"a listed device", Microphone::device(QStringLiteral("b")), QStringLiteral("Built-in"), all, 3},
        {"an unplugged device", Microphone::device(QStringLiteral("gone")), QStringLiteral("Built-in"), all, 1},
        {"the default", Microphone::systemDefault(), QStringLiteral("Built-in"), all, 1},
        {"none", Microphone::noMicrophone(), QStringLiteral("Built-in"), all, 0},
    };
    for (const auto& c : cases) {
        ModeBarAudioControls controls;
        controls.microphone = c.microphone;
        controls.systemDefaultName = c.defaultName;
        controls.devices = devices;
        // The same view is filled again for each case, so old items have to be replaced, not added
        // to.
        view.fillMicrophonePopup(controls);
        QStringList titles;
        for (int i = 0; i < view.microphonePopup->count(); ++i) {
            titles << view.microphonePopup->itemText(i);
            // The item data repeats the row number, which is also the index into
            // microphoneChoices; the two lists must therefore stay equally long.
            EXPECT_EQ(view.microphonePopup->itemData(i).toInt(), i);
        }
        EXPECT_EQ(titles, c.titles) << c.name;
        EXPECT_EQ(view.microphonePopup->currentIndex(), c.selected) << c.name;
        EXPECT_EQ(view.microphonePopup->isEnabled(), c.defaultName.has_value()) << c.name;
        EXPECT_EQ(view.microphoneChoices.size(), static_cast<size_t>(c.titles.size())) << c.name;
        // The popup is to end at x = 400 whichever titles it holds. QRect::right() is the last
        // pixel inside, hence the + 1.
        EXPECT_EQ(view.microphonePopup->geometry().right() + 1, 400) << c.name;
    }
    // The last case filled the full list, so index 2 is the first device after None and the
    // default.
    EXPECT_EQ(view.microphoneChoices[2], Microphone::device(QStringLiteral("a")));
}

TEST_F(SettingsWindowTest, ResetToDefaultsBringsTheShippedChordsBackAndClearsTheOthers)
{
    const HotkeyAction area = HotkeyAction::overlay(OverlayMode::area);
    const HotkeyAction openFile = HotkeyAction::make(HotkeyAction::Case::openFile);
    auto table = Preferences::hotkeys();
    // One action that ships with a chord and one that does not, so that the reset has both to
    // restore and to clear.
    table[area] = Chord{XKey::k, Chord::control | Chord::option};
    table[openFile] = Chord{XKey::a, Chord::control | Chord::option};
    Preferences::setHotkeys(table);

    SettingsView view;
    view.resetHotkeys();
    const auto reset = Preferences::hotkeys();
    EXPECT_EQ(reset.at(area), (Chord{19, Chord::control | Chord::shift}));
    // Either form means no chord: the entry may be gone or be stored as cleared.
    EXPECT_TRUE(!reset.contains(openFile) || reset.at(openFile).isNone());
    EXPECT_EQ(logCount(QStringLiteral("Kestrune settings: hotkeys reset to defaults")), 1);
}

TEST_F(SettingsWindowTest, AppearanceIsStoredAndLogged)
{
    SettingsView view;
    EXPECT_TRUE(view.segmented->button(0)->isChecked()); // dark is the default
    // The buttons are dark, light and system at 0, 1 and 2. click() acts as the user would and so
    // runs the handler, which storing depends on.
    view.segmented->button(2)->click();
    EXPECT_EQ(settings().value(QStringLiteral("appearance")).toString(), QStringLiteral("system"));
    EXPECT_EQ(logCount(QStringLiteral("Kestrune settings: appearance set to system")), 1);
    view.segmented->button(1)->click();
    EXPECT_EQ(settings().value(QStringLiteral("appearance")).toString(), QStringLiteral("light"));
}

TEST_F(SettingsWindowTest, OpenAtLoginWritesAndRemovesTheEntryAndTheSwitchFollowsTheStatus)
{
    SettingsView view;
    EXPECT_FALSE(view.launchSwitch->isChecked());
    EXPECT_TRUE(view.launchNote->isHidden());
    // The switch must settle on what the entry says after writing it, not on what was asked; here
    // both are true.
    view.launchSwitch->click();
    EXPECT_TRUE(QFile::exists(AutostartEntry::entryPath()));
    EXPECT_TRUE(view.launchSwitch->isChecked());
    EXPECT_EQ(logCount(QStringLiteral("Kestrune settings: open at login asked true, settled true")), 1);

    // Turned off in the desktop's tool: asking again springs the switch back with the approval note.
    QFile entry(AutostartEntry::entryPath());
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
    QByteArray text = entry.readAll().replace("X-GNOME-Autostart-enabled=true", "X-GNOME-Autostart-enabled=false");
    // A QFile that is still open cannot be opened again, so it is closed between reading and
    // writing.
    entry.close();
    // Truncated so that nothing of the old text is left behind the new one.
    ASSERT_TRUE(entry.open(QIODevice::WriteOnly | QIODevice::Truncate));
    entry.write(text);
    entry.close();
    // Sets the switch without asking for anything, so the edited entry stays. The click then
    // toggles from off to on and is a request to turn the entry on.
    view.launchSwitch->setChecked(false);
    view.launchSwitch->click();
    EXPECT_FALSE(view.launchSwitch->isChecked());
    EXPECT_FALSE(view.launchNote->isHidden());
    EXPECT_EQ(view.launchNote->accessibleName(), KestruneKit::LaunchAtLogin::approvalNote);
    EXPECT_EQ(logCount(QStringLiteral("Kestrune settings: open at login asked true, settled false")), 1);

    // The click toggles, so the switch is put on first to make it a request for off; from off it
    // would ask for on again.
    view.launchSwitch->setChecked(true);
    view.launchSwitch->click();
    EXPECT_FALSE(QFile::exists(AutostartEntry::entryPath()));
    // With the entry gone there is nothing left to approve, so the note has to disappear too.
    EXPECT_TRUE(view.launchNote->isHidden());
}

TEST_F(SettingsWindowTest, WithoutTheDesktopsToolTheStartupButtonSaysWhereTheEntryLives)
{
    struct RecordedAlerts : CaptureFailure::AlertPresenter {
        QStringList shown;
        // Records the two texts instead of running the alert, which would block the test waiting
        // for a click. One alert therefore adds two strings to the list.
        void runModal(QMessageBox& alert) override { shown << alert.text() << alert.informativeText(); }
    } alerts;
    // A PATH without gnome-session-properties.
    QTemporaryDir noTools;
    // PATH belongs to the whole process, so the old value is kept and put back after the press.
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", noTools.path().toUtf8());
    CaptureFailure::setAlertPresenter(&alerts);
    SettingsView view;
    InstrumentButton* open = nullptr;
    for (InstrumentButton* button : view.findChildren<InstrumentButton*>()) {
        if (button->title() == QStringLiteral("Open Startup Applications")) {
            open = button;
        }
    }
    ASSERT_NE(open, nullptr);
    EXPECT_TRUE(open->accessibilityPerformPress());
    CaptureFailure::setAlertPresenter(nullptr);
    qputenv("PATH", path);
    // Exactly two strings also means that a single alert was shown.
    EXPECT_EQ(alerts.shown, (QStringList{QStringLiteral("There is no Startup Applications tool on this desktop"),
                                         QStringLiteral("Kestrune starts at login through its autostart entry, ")
                                             + AutostartEntry::entryPath()
                                             + QStringLiteral(". The Open Kestrune at login switch writes and removes it.")}));
    EXPECT_EQ(logCount(QStringLiteral("Kestrune settings: opening Startup Applications")), 1);
    // A gate still claimed here would make the next test's window be refused.
    if (CaptureGate::isBusy()) {
        CaptureGate::release();
    }
}

} // namespace

// The About pane names the program and its version in full beside (or above) the plate, never
// cut, in the row label's own font, and with no room taken from the plate.
TEST_F(SettingsWindowTest, TheAboutIdentityIsShownWhole)
{
    // The version is global to the application and is put back at the end, as other tests may read
    // it.
    const QString shipped = QCoreApplication::applicationVersion();
    // A short and a long version, since a label fitted to the first could cut the second.
    for (const QString& version : {QStringLiteral("0.1.0"), QStringLiteral("12.34.567")}) {
        SCOPED_TRACE(version.toStdString());
        QCoreApplication::setApplicationVersion(version);
        SettingsView view;
        const QString identity = QStringLiteral("Kestrune ") + version;
        ASSERT_EQ(SettingsView::aboutIdentity(), identity);
        QLabel* label = nullptr;
        for (QLabel* candidate : view.paneView(SettingsPane::about)->findChildren<QLabel*>()) {
            // Found by accessible name, so the check on text() below still catches a label that
            // displays a shortened form.
            label = candidate->accessibleName() == identity ? candidate : label;
        }
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->text(), identity);
        // The advance is measured in the label's own font, so a narrower label would cut the text.
        EXPECT_GE(label->width(), label->fontMetrics().horizontalAdvance(identity));
        const auto plates = view.paneView(SettingsPane::about)->findChildren<StatusPlateView*>();
        ASSERT_EQ(plates.size(), 1);
        EXPECT_FALSE(label->geometry().intersects(plates[0]->geometry()));
        // The plate must end at the same x = 400 whatever the length of the version.
        EXPECT_EQ(plates[0]->geometry().right() + 1, 400);
        EXPECT_EQ(m_log.lines().filter(QStringLiteral("About identity truncated")).size(), 0);
    }
    QCoreApplication::setApplicationVersion(shipped);
}

// Windows on X11 have no shadow to keep: the row says so, shows off and cannot be switched, by
// pointer or keyboard, and the stored choice is left as it was, whichever it was.
TEST_F(SettingsWindowTest, TheWindowShadowRowSaysThereIsNoneAndCannotBeSwitched)
{
    for (const bool stored : {true, false}) {
        SCOPED_TRACE(stored ? "stored on" : "stored off");
        writeSettings({{QStringLiteral("windowCaptureKeepsShadow"), stored}});
        // Taken for both stored values, so a view that wrote its displayed "off" back would be
        // caught in the "stored on" round.
        const QByteArray before = settingsBytes();
        SettingsView view;
        view.show();
        SettingsSwitch* row = view.windowShadowSwitch;
        ASSERT_NE(row, nullptr);
        EXPECT_FALSE(row->isEnabled());
        EXPECT_FALSE(row->isChecked());
        bool said = false;
        for (QLabel* label : view.paneView(SettingsPane::capture)->findChildren<QLabel*>()) {
            said = said || label->text().contains(QStringLiteral("no shadow"));
        }
        EXPECT_TRUE(said);
        // Three ways in are tried: the programmatic click, a left press and release at the centre,
        // and the space key.
        row->click();
        const QPointF centre = QRectF(row->rect()).center();
        for (const QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
            // The buttons argument holds those still down after the event: left for the press,
            // none for the release.
            QMouseEvent event(type, centre, row->mapToGlobal(centre), Qt::LeftButton,
                              type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
            QCoreApplication::sendEvent(row, &event);
        }
        for (const QEvent::Type type : {QEvent::KeyPress, QEvent::KeyRelease}) {
            QKeyEvent event(type, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
            QCoreApplication::sendEvent(row, &event);
        }
        EXPECT_FALSE(row->isChecked());
        EXPECT_EQ(settingsBytes(), before);
        EXPECT_EQ(m_log.lines().filter(QStringLiteral("window captures keep the shadow")).size(), 0);
    }
}

// The name preview carries the time to the second and keeps it current while the pane is open.
TEST_F(SettingsWindowTest, TheNamePreviewFollowsTheClock)
{
    // With the time as the only field, the preview text can change for no other reason than the
    // clock.
    writeSettings({{QStringLiteral("captureNameTemplate"), QStringLiteral("at {time}")}});
    SettingsView view;
    view.show();
    // Row 1 is the Capture pane. The preview has to be on screen, as the text is kept current
    // while the pane is open.
    view.sidebar()->list()->setCurrentRow(1);
    QLabel* preview = view.captureNameExample;
    ASSERT_NE(preview, nullptr);
    ASSERT_TRUE(preview->isVisible());
    const QString first = preview->text();
    ASSERT_TRUE(first.startsWith(QStringLiteral("Next capture: at "))) << first.toStdString();
    QElapsedTimer clock;
    clock.start();
    // Events must be processed for a timer to fire. The text shows whole seconds, so a change is
    // due within about one second; 2500 ms leaves room for a slow machine and ends the loop if it
    // does not come.
    while (preview->text() == first && clock.elapsed() < 2500) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    EXPECT_NE(preview->text(), first) << "still " << first.toStdString() << " after " << clock.elapsed() << " ms";
}
