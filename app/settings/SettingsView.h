#pragma once

#include "app/common/HotkeyAction.h"
#include "app/common/InstrumentTheme.h"
#include "app/common/Preferences.h"
#include "app/common/SettingsPane.h"
#include "app/overlay/ModeBarAudioControls.h"
#include "kit/image/CaptureOutput.h"
#include "kit/settings/LaunchAtLogin.h"

#include <QAbstractButton>
#include <QPointer>

#include <atomic>
#include <memory>
#include <QWidget>

class QTimer;

#include <functional>
#include <map>
#include <optional>
#include <vector>

class QButtonGroup;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QScrollArea;

namespace Kestrune {

class HotkeyRecorderView;
class InstrumentButton;

// The settings window's on/off control: a painted pill with a knob.
class SettingsSwitch final : public QAbstractButton {
    Q_OBJECT
public:
    explicit SettingsSwitch(const QString& accessibleName, QWidget* parent = nullptr);
    QSize sizeHint() const override { return {38, 22}; }

protected:
    void paintEvent(QPaintEvent* event) override;
};

// One pane's rows; its height is set when they are laid out.
class SettingsPaneView final : public QWidget {
    Q_OBJECT
public:
    SettingsPaneView(SettingsPane pane, QWidget* parent = nullptr);
    SettingsPane pane() const { return m_pane; }

private:
    SettingsPane m_pane;
};

// The list of panes on the left of the window: painted rows with a glyph from the icon theme.
class SettingsSidebarView final : public QWidget {
    Q_OBJECT
public:
    explicit SettingsSidebarView(QWidget* parent = nullptr);

    std::function<void(SettingsPane)> onSelect;
    SettingsPane selectedPane() const { return m_selected; }
    // Selects without calling onSelect.
    void select(SettingsPane pane);
    QListWidget* list() const { return m_list; }

    static QString title(SettingsPane pane);
    // The icon-theme name of the pane's glyph.
    static QString iconName(SettingsPane pane);

protected:
    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QListWidget* m_list;
    SettingsPane m_selected = SettingsPane::general;
};

// The content of the settings window: the sidebar, a divider and one scroll area per pane, the
// rows of every pane built once from the stored settings. Main thread.
class SettingsView final : public QWidget {
    Q_OBJECT
public:
    static constexpr int width = 581;
    static constexpr int sidebarWidth = 160;
    static constexpr int paneWidth = 420;
    static constexpr int bottomMargin = 18;

    explicit SettingsView(QWidget* parent = nullptr);
    ~SettingsView() override;

    SettingsPane currentPane() const { return m_currentPane; }
    void showPane(SettingsPane pane, bool remember);
    std::vector<int> paneHeights() const;
    std::function<void(SettingsPane)> onPaneChange;

    SettingsSidebarView* sidebar() const { return m_sidebar; }
    QScrollArea* paneScroll(SettingsPane pane) const { return m_paneScrolls.at(pane); }
    SettingsPaneView* paneView(SettingsPane pane) const { return m_panes.at(pane); }

    // The size of the next capture in the name preview: in pixels for "Screen resolution", in
    // points for "1x".
    static QSize previewPixelSize(qreal scale, QSizeF screenSize, KestruneKit::CaptureOutput::Scale captureScale);
    // The tallest of the texts in the note style at this width.
    static int tallestNoteHeight(const QStringList& texts, int width);
    static QString aboutIdentity();

    // Controls, for tests.
    QButtonGroup* segmented = nullptr;
    SettingsSwitch* launchSwitch = nullptr;
    QLabel* launchNote = nullptr;
    SettingsSwitch* shutterSwitch = nullptr;
    QLabel* captureFolderValue = nullptr;
    InstrumentButton* chooseFolderButton = nullptr;
    InstrumentButton* useDesktopButton = nullptr;
    QComboBox* gifFrameRatePopup = nullptr;
    QComboBox* microphonePopup = nullptr;
    std::vector<ModeBarAudioControls::Microphone> microphoneChoices;
    SettingsSwitch* recordsComputerAudioSwitch = nullptr;
    SettingsSwitch* separateTracksSwitch = nullptr;
    SettingsSwitch* opensTrimSwitch = nullptr;
    QComboBox* captureFormatPopup = nullptr;
    QComboBox* captureScalePopup = nullptr;
    QLineEdit* captureNameField = nullptr;
    QLabel* captureNameExample = nullptr;
    SettingsSwitch* windowShadowSwitch = nullptr;
    QComboBox* delayedCapturePopup = nullptr;
    QLabel* delayedCaptureShortcutTitle = nullptr;
    std::vector<HotkeyRecorderView*> recorders;
    SettingsSwitch* updateSwitch = nullptr;
    InstrumentButton* checkNowButton = nullptr;

    // Actions.
    void appearanceChanged(int segment);
    void launchAtLoginChanged();
    void applyLaunchRow(const KestruneKit::LaunchAtLoginRow& row, bool announce);
    void chooseCaptureFolder();
    void useDesktopFolder();
    void refreshCaptureFolder();
    void captureFormatChanged();
    void captureScaleChanged();
    void storeNameTemplate();
    void refreshNamePreview();
    void delayedCaptureSecondsChanged();
    void fillMicrophonePopup(const ModeBarAudioControls& controls);
    void microphoneChanged();
    void recordingAudioChanged();
    void gifFrameRateChanged();
    void redrawRecorders();
    void resetHotkeys();
    void showWelcomeGuide();
    void checkForUpdatesNow();
    void refreshCheckNowButton(bool canCheck);

    // The shipped chord of every action that has one; the others hold the empty chord.
    static std::map<HotkeyAction, Preferences::StoredChord> shippedHotkeys();

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void setTextColor(QWidget* widget, const InstrumentTheme::DynamicColor& color);
    void restyle();
    int beginPane(SettingsPane pane);
    int addSectionHead(const QString& title, int y);
    QLabel* addRowLabel(const QString& text, int y, int width);
    SettingsSwitch* addSwitchRow(const QString& title, bool isOn, void (SettingsView::*action)(), int y);
    QComboBox* addPopupRow(const QString& title, const std::vector<std::pair<QString, int>>& items, int selectedTag,
                           void (SettingsView::*action)(), int y);
    InstrumentButton* addButtonRow(const QString& title, std::function<void(SettingsView&)> action, int x, int y);
    QLabel* addNote(const QString& text, int y, int height);
    void addDivider(int y);
    void placeRight(QWidget* control, int y);
    int buildPanes();
    int buildGeneral();
    int buildCapture();
    int buildRecording();
    int buildHotkeys();
    int buildAbout();

    std::map<SettingsPane, SettingsPaneView*> m_panes;
    std::map<SettingsPane, QScrollArea*> m_paneScrolls;
    QPointer<SettingsPaneView> m_canvas;
    SettingsSidebarView* m_sidebar;
    QWidget* m_divider;
    SettingsPane m_currentPane = SettingsPane::general;
    std::vector<std::pair<QPointer<QWidget>, const InstrumentTheme::DynamicColor*>> m_tinted;
    std::vector<QPointer<QWidget>> m_wells;
    QPointer<QWidget> m_segments;
    // The preview's application name, read when the preview is refreshed; the clock only redraws.
    std::optional<QString> m_previewApp;
    QTimer* m_previewClock = nullptr;
    void renderNamePreview();
    void schedulePreviewTick();
    void showCaptureFolder(const QString& folder, bool desktop);
    // The look at the capture folder: whether its thread is still inside the folders (one at a
    // time: a folder that does not answer keeps one thread, not one for every activation), whether
    // the window asked again while it looked, and what the latest look found for the stored name,
    // while the folders answer.
    struct AnsweredFolder {
        QString named;
        QString folder;
        bool desktop = false;
    };
    std::shared_ptr<std::atomic<bool>> m_captureFolderLooking = std::make_shared<std::atomic<bool>>(false);
    bool m_captureFolderLookAgain = false;
    std::optional<AnsweredFolder> m_answeredCaptureFolder;
};

} // namespace Kestrune
