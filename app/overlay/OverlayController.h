#pragma once

#include "app/capture/WindowCaptureService.h"
#include "app/overlay/ModeBarAudioControls.h"
#include "app/capture/OverlayContext.h"
#include "app/overlay/OverlayRootView.h"
#include "app/overlay/TriggerGestureTap.h"
#include "kit/overlay/OverlayMode.h"
#include "kit/overlay/OverlayOutcome.h"

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QRectF>

#include <functional>
#include <memory>
#include <optional>

namespace Kestrune {

class OverlayPanel;

// Opens the capture overlay, one cover per display, coordinates the covers while it is up (mode,
// shared hover outline, element-snap switch, which cover has the keyboard) and ends it, handing
// the outcome and the capture gate's claim to `onOutcome`. Main thread only.
//
// X11 cannot leave a window out of a screen grab, so each display is frozen before its cover is
// mapped: the cover under the pointer first, the others as their images arrive.
class OverlayController : public QObject {
    Q_OBJECT
public:
    struct HoverTrace {
        QRectF frame;
        int ownerIndex = 0;
        bool isElement = false;
    };

    static OverlayController& shared();

    explicit OverlayController(std::shared_ptr<KestrunePlatform::ScreenServer> server = nullptr);
    ~OverlayController() override;

    std::function<void(const KestruneKit::OverlayOutcome&, const OverlayContext&)> onOutcome;
    std::function<std::optional<ModeBarAudioControls>()> audioControlsProvider;
    std::function<void(const ModeBarAudioControls::Microphone&)> onMicrophoneChange;
    std::function<void(bool)> onComputerAudioChange;
    // What each presentation's trigger tap listens through.
    TriggerGestureTap::PortFactory triggerTapPort = TriggerGestureTap::x11Port();

    // Runs in every presentation once the trigger tap listens and before the covers are made;
    // none by default. Tests set it (before the first presentation) to hold the screens' freeze
    // for as long as they need; none clears it.
    static void setBeforeCovers(std::function<void()> hook);

    // The caller holds a claim of the capture gate, which this takes over in every case. False
    // only when an overlay is already up (the call is ignored and the claim released).
    bool present(KestruneKit::OverlayMode mode, OverlayIntent intent);
    void dismiss();
    // The quit began: the covers go, and with them the keyboard and the trigger tap's pointer, a
    // scrolling capture under way ends with what it has and gives Escape back, and no presentation
    // starts from now on (the claim a refused one brings is released).
    void endForQuit();
    void handleOutcome(const KestruneKit::OverlayOutcome& outcome);
    void switchMode(KestruneKit::OverlayMode mode, quint64 timestamp);

    bool isActive() const { return m_isActive; }
    bool holdsGate() const { return m_holdsGate; }
    int generation() const { return m_generation; }
    KestruneKit::OverlayMode currentMode() const { return m_currentMode; }
    const std::optional<OverlayContext>& context() const { return m_context; }
    const std::optional<HoverTrace>& hoverTrace() const { return m_hoverTrace; }
    // The presentation's trigger tap; none when the button could not be grabbed or after dismissal.
    TriggerGestureTap* triggerTap() const { return m_triggerTap.get(); }
    bool elementSnapEngaged() const { return m_elementSnapHeld || m_elementSnapToggled; }
    QList<OverlayPanel*> panels() const;
    // The cover that has the keyboard; none before any display is frozen.
    OverlayPanel* keyPanel() const;

    // Root-view handlers.
    void traceHover(std::optional<QRectF> frame, bool isElement, OverlayRootView* from);
    void applySharedHover();
    void applyElementSnapIntent(OverlayRootView::ElementSnapIntent intent);
    void broadcastElementSnap();
    void beginSelection(OverlayPanel* panel);
    void claimKey(OverlayPanel* panel);
    void refreshAudioControls();

    // A display's frozen image arrived: it goes into the context, and its cover is installed and
    // mapped, with the gesture the trigger tap caught there, if any.
    void adoptTriggerGesture(const QImage& backdrop, qint64 displayIndex, quint32 displayID);

signals:
    // Every display's frozen image is installed (or the presentation ended).
    void presentationSettled();

private:
    void wireRootView(OverlayRootView* view, OverlayPanel* panel);
    void finishPresentation(int generation, QPointer<OverlayPanel> keyPanel, qint64 coverMilliseconds);
    void freezeDisplays(int generation, QList<std::pair<QPointer<OverlayPanel>, CapturableDisplay>> order,
                        QPointer<OverlayPanel> keyPanel, qint64 coverMilliseconds);
    void failPresentation(int generation, const QString& description);
    // Takes the covers down, ends the trigger tap with the reason, drops the context and lets a
    // held claim go.
    void endPresentation(const QString& tapReason);
    void teardownPresentation(const QString& tapReason);
    void tearDownTriggerTap(const QString& reason);
    // Where the covers mapped so far keep their own controls: presses there reach the cover.
    QList<QRectF> modeBarAreas() const;
    void hideCardsAndPins();
    void refrontCardsAndPins(int generation);
    void makeKey(OverlayPanel* panel);
    void releaseGateIfHeld();

    std::shared_ptr<WindowCaptureService> m_captureService;
    QList<QPointer<OverlayPanel>> m_panels;
    std::optional<OverlayContext> m_context;
    KestruneKit::OverlayMode m_currentMode = KestruneKit::OverlayMode::area;
    bool m_elementSnapHeld = false;
    bool m_elementSnapToggled = false;
    std::optional<HoverTrace> m_hoverTrace;
    bool m_isActive = false;
    bool m_holdsGate = false;
    bool m_quitting = false;
    int m_generation = 0;
    QElapsedTimer m_startedAt;
    QList<QPointer<QWidget>> m_hiddenForFreeze;
    QPointer<OverlayPanel> m_keyCandidate;
    std::unique_ptr<TriggerGestureTap> m_triggerTap;
    // Frozen images installed in this presentation; the first ends a tap that caught nothing.
    int m_backdropsInstalled = 0;
};

} // namespace Kestrune
