#pragma once

#include "app/recording/RecordingPlateView.h"

#include <QList>
#include <QRectF>
#include <QWidget>

#include <functional>
#include <optional>

namespace Kestrune {

// The floating panel of one recording: the plate beside the filmed area, above every window,
// never focused and never activating, so the filmed application keeps the keyboard. Escape
// stops the recording while our own application has the keyboard (an application event filter
// sees only our events). Its flags only go from false to true, except the two hover flags, which
// follow the pointer until the panel is dismissed. Every request leaves through a callback.
// Main thread.
class RecordingHUDPanel : public QWidget {
    Q_OBJECT
public:
    // `frame` is the filmed area in global points (origin top left).
    RecordingHUDPanel(const QString& title, RecordingAudioSources sources, const QRectF& frame);
    ~RecordingHUDPanel() override;

    std::function<void()> onTrimRequest;
    std::function<void(bool)> onReceiptHoverChanged;
    std::function<void()> onStopRequest;
    std::function<void()> onCancelRequest;

    RecordingPlateView* plate() const { return m_plate; }
    bool isReceiptHovered() const { return m_receiptHovered; }
    bool dismissed() const { return m_dismissed; }
    bool saved() const { return m_saved; }
    bool hovered() const { return m_hovered; }
    bool stopRequested() const { return m_stopRequested; }
    bool converting() const { return m_converting; }
    bool cancelRequested() const { return m_cancelRequested; }
    bool escapeMonitorInstalled() const { return m_escapeMonitor; }

    // Maps the panel without activating it and starts listening for Escape.
    void show();
    bool requestStop();
    bool requestCancel();
    bool requestTrim();
    void plateHoverChanged(bool inside);
    void showConversion(double fraction);
    void showCancelling();
    void showSaved(const QString& folderPhrase, std::optional<QString> detail, std::optional<QString> note,
                   std::function<void()> onTrim);
    // Stops listening, drops every callback and unmaps the panel, once.
    void dismiss();
    void removeEscapeMonitor();

    // One screen as placement sees it: its frame and its usable area, in global points.
    struct Screen {
        QRectF frame;
        QRectF available;
    };
    // Where a panel of `size` goes for a filmed area: centred 12 points under the area on the
    // first screen that meets it (else the primary, else the first), kept inside its usable
    // area; 16 points inside the usable area's top right corner when there is no room under
    // it. None without screens.
    static std::optional<QPoint> placement(const QRectF& frame, const QSizeF& size, const QList<Screen>& screens,
                                           int primary);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void place(const QRectF& frame);

    RecordingPlateView* m_plate;
    bool m_receiptHovered = false;
    bool m_escapeMonitor = false;
    bool m_dismissed = false;
    bool m_saved = false;
    bool m_hovered = false;
    bool m_stopRequested = false;
    bool m_converting = false;
    bool m_cancelRequested = false;
};

} // namespace Kestrune
