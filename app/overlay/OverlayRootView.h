#pragma once

#include "app/capture/CapturableWindow.h"
#include "app/overlay/ElementSnapTree.h"
#include "app/overlay/LoupeView.h"
#include "app/overlay/MeasureController.h"
#include "app/overlay/ModeBarAudioControls.h"
#include "app/overlay/ModeBarView.h"
#include "app/overlay/SelectionChromeView.h"
#include "app/overlay/TriggerGestureTap.h"
#include "kit/image/Bitmap.h"
#include "kit/overlay/CoverGestureRecord.h"
#include "kit/overlay/ElementSnap.h"
#include "kit/overlay/OverlayMode.h"
#include "kit/overlay/OverlayOutcome.h"
#include "kit/overlay/OverlaySession.h"

#include <QImage>
#include <QList>
#include <QPointF>
#include <QRectF>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

namespace Kestrune {

// The content of one display's cover: owns the display's selection session and the chrome, mode
// bar and loupe drawn over the frozen image; turns pointer and key events into session calls,
// traces the window under the pointer, measures, and reports to the overlay controller through
// its callbacks. Local coordinates are the widget's (y down); global ones are the desktop's in
// points, origin top left: global = local + displayFrame's top left.
class OverlayRootView : public QWidget {
    Q_OBJECT
public:
    enum class ElementSnapIntent { optionHeld, optionReleased, toggle };
    enum class ReplayAnswer { nothingPending, stillHeld, complete };

    OverlayRootView(KestruneKit::OverlayMode mode, int displayIndex, std::optional<ModeBarAudioControls> audio,
                    const QRectF& displayFrame, QWidget* parent = nullptr);

    QRectF displayFrame;
    std::optional<QImage> backdrop;
    std::optional<KestruneKit::CoverGestureRecord> pendingCoverGesture;
    KestruneKit::OverlaySession session;

    std::function<void(const KestruneKit::OverlayOutcome&)> onOutcome;
    std::function<void(KestruneKit::OverlayMode, quint64)> onModeSelect;
    std::function<void(const ModeBarAudioControls::Microphone&)> onMicrophoneChange;
    std::function<void(bool)> onComputerAudioChange;
    std::function<void(std::optional<QRectF>, bool)> onHoverChange;
    std::function<void()> onSelectionBegin;
    std::function<void()> onKeyClaim;
    std::function<void(bool)> onRegionDragChange;
    std::function<void(ElementSnapIntent)> onElementSnapIntent;
    // Whether this view's panel is the key (keyboard-grabbing) cover.
    std::function<bool()> isKey;

    std::optional<QPointF> cursorLocation;
    int displayIndex = 0;
    QList<CapturableWindow> windows;
    std::optional<CapturableWindow> hoveredWindow;
    std::optional<QRectF> sharedHoverFrame;
    bool sharedHoverShowsReadout = false;
    bool sharedHoverIsElement = false;
    bool sharedElementSnapEngaged = false;
    // The element chain under the pointer while element snapping is engaged in window mode.
    std::optional<KestruneKit::ElementSnap> elementSnap;
    // Makes the accessibility tree of a hovered window's owning process (tests hand in their own
    // reader and clock); by default over the desktop's accessibility bus.
    std::function<std::unique_ptr<ElementSnapTree>(std::int32_t ownerPid)> makeElementTree;

    SelectionChromeView* chrome() const { return m_chrome; }
    ModeBarView* modeBar() const { return m_modeBar; }
    LoupeView* loupe() const { return m_loupe; }
    MeasureController& measure() { return m_measure; }

    // Drops the view's callbacks to the controller (the audio ones stay).
    void clearControllerCallbacks();

    void installBackdrop(const QImage& image);
    void adoptPendingGesture(const KestruneKit::CoverGestureRecord& record);
    ReplayAnswer replayPendingGesture();
    // A later drag or the release of a held gesture the trigger tap still receives, because the
    // button went down before this cover could take events.
    void applyTapSample(const TriggerGestureTap::TapSample& sample);
    void reset(KestruneKit::OverlayMode mode);

    void refreshFromMouseLocation();
    // Hit-tests the windows at a global point (none: the pointer is outside); true when an
    // element was traced.
    bool traceHover(std::optional<QPointF> globalPoint);
    void retraceHover(QPointF after);
    // The frame of the chosen element under a global point, none for the whole window. Asks the
    // hovered window's application within the hover's time budget, and not at all for a while
    // after a hover that overran it.
    std::optional<QRectF> elementSnapFrame(QPointF at);
    // Tab: steps the chosen element outwards, then to the whole window, then back in.
    void cycleElementSnap();
    void reportHover(bool force);
    void reportRegionDrag();
    void refreshChrome();

    std::optional<KestruneKit::OverlaySession::OverlayKey> overlayKey(const QKeyEvent& event) const;

    // The frozen image as pixels, made once per image.
    const std::optional<KestruneKit::Bitmap>& backdropBitmap();
    QPoint pixelLocation(QSize bitmapSize) const;
    void updateLoupe();
    void followPointerWhileMeasuring();
    // Moves the measured point to `global`, held to the display, once there is an anchor.
    void measureTo(QPointF global);
    bool handleMeasureKey(const KestruneKit::OverlaySession::OverlayKey& key);

    QPointF toGlobal(QPointF local) const { return local + displayFrame.topLeft(); }
    QPointF toLocal(QPointF global) const { return global - displayFrame.topLeft(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    bool event(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void pointerMoved(QPointF local, bool buttonDown);
    void measurePress(QPointF global);
    QPointF clampToDisplay(QPointF global) const;
    void deliver(const std::optional<KestruneKit::OverlayOutcome>& outcome, QPointF releasePoint);
    void placeModeBar();

    SelectionChromeView* m_chrome;
    LoupeView* m_loupe;
    ModeBarView* m_modeBar;
    MeasureController m_measure;
    std::optional<QRectF> m_lastTracedFrame;
    bool m_lastTracedIsElement = false;
    std::pair<std::optional<QRectF>, bool> m_lastReportedTrace{std::nullopt, false};
    bool m_lastReportedDrag = false;
    std::optional<KestruneKit::Bitmap> m_backdropBitmap;
    bool m_backdropBitmapAttempted = false;
    bool m_altHeld = false;
    std::unique_ptr<ElementSnapTree> m_elementTree;
    std::uint32_t m_elementTreeWindowID = 0;
    double m_elementSnapBackoffUntil = 0;
    bool m_elementSnapWalkComplete = true;
};

} // namespace Kestrune
