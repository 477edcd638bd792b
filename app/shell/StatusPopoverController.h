#pragma once

#include "app/common/HotkeyAction.h"
#include "app/common/PermissionState.h"
#include "app/shell/PopoverGlyph.h"
#include "app/shell/PopoverView.h"
#include "kit/image/CaptureRecord.h"
#include "platform/x11/PointerPressMonitor.h"

#include <QIcon>
#include <QImage>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QSet>
#include <QUrl>

#include <functional>
#include <optional>
#include <vector>

class QMessageBox;
class QSystemTrayIcon;
class QVariantAnimation;

namespace Kestrune {

class HotkeyCenter;
class PopoverPanel;

// The tray item with its card, and the one dispatcher of every user action: a global hot key and
// a click on a card row both end in perform(), which claims the capture gate where the action
// needs it and hands the action to the subsystem that runs it. Keeps the tray icon's badge (update
// available, recording) current. One instance, main thread.
class StatusPopoverController final : public QObject {
    Q_OBJECT

public:
    struct ActionRow {
        PopoverGlyph glyph;
        QString title;
        HotkeyAction action;
    };
    struct ActionGroup {
        QString header;
        std::vector<ActionRow> rows;
    };
    enum class UtilityAction { settings, update, grantScreenRecording, grantAccessibility, quit };
    struct UtilityRow {
        PopoverGlyph glyph;
        QString title;
        std::optional<QString> hint;
        UtilityAction action;
        bool live = false;
        bool pending = false;
    };

    // `requestQuit` asks the application to terminate (it decides whether it ends at once).
    StatusPopoverController(std::function<void()> requestQuit, HotkeyCenter& hotkeys);
    ~StatusPopoverController() override;

    void perform(const HotkeyAction& action, const QString& trigger);
    void performUtility(UtilityAction action);
    void toggle();
    void show();
    void dismiss(bool animated, const QString& reason);
    void closeForCapture();
    void refreshStatusBadge();
    void checkForUpdates();

    // The rows of the card for the records now known and the room available.
    std::vector<PopoverRowKind> cardRows(double availableHeight);
    static QString actionLabel(const HotkeyAction& action);

    bool isShown() const { return m_isShown; }
    PopoverView* currentCard() const { return m_currentCard.data(); }
    QSystemTrayIcon* statusItem() const { return m_statusItem; }
    PopoverPanel* panel() const { return m_panel; }
    const std::vector<KestruneKit::CaptureRecord>& shownRecords() const { return m_shownRecords; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Stops telling presses in other applications; safe from inside the monitor's own signal.
    void stopPressMonitor();
    void panelDidResignKey();
    void presentCard(int token, double availableHeight, QRect anchor, bool opensUpwards);
    void relabelRecordRows();
    void relabelUpdateRow();
    void loadMissingThumbnails();
    UtilityRow updateRow() const;
    QString recordTitle(bool gif) const;
    void fade(double to, std::function<void()> done);
    bool insideStatusItem(const QPoint& globalPosition) const;
    void pressElsewhere(const KestrunePlatform::PointerPressMonitor::Press& press);
    QRect statusItemRect() const;
    // Says what the Grant Accessibility row came to, in a note of its own.
    void tellAccessibilityGrant(AccessibilityGrant grant);

    QSystemTrayIcon* m_statusItem = nullptr;
    PopoverPanel* m_panel = nullptr;
    bool m_isShown = false;
    int m_showToken = 0;
    // What the accessibility bus last answered (the card's Grant Accessibility row).
    PermissionState m_accessibility = PermissionState::denied;
    QPointer<QMessageBox> m_grantNote;
    std::vector<KestruneKit::CaptureRecord> m_recentRecords;
    std::vector<KestruneKit::CaptureRecord> m_shownRecords;
    QMap<QUrl, QImage> m_thumbnailCache;
    QSet<QUrl> m_thumbnailsInFlight;
    QPointer<PopoverView> m_currentCard;
    bool m_consumeNextStatusToggle = false;
    QIcon m_baseStatusImage;
    QIcon m_badgedStatusImage;
    QIcon m_recordingStatusImage;
    QPointer<QVariantAnimation> m_fade;
    // While the card is shown: presses anywhere on the display, to close it on a click in
    // another application.
    std::unique_ptr<KestrunePlatform::PointerPressMonitor> m_globalMonitor;
    std::function<void()> m_requestQuit;
    HotkeyCenter& m_hotkeys;
};

} // namespace Kestrune
