#pragma once

#include "app/overlay/ScrollHUDView.h"

#include <QRect>
#include <QRectF>
#include <QWidget>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace KestrunePlatform {
class EscapeKeyGrab;
class EscapeKeyMonitor;
} // namespace KestrunePlatform

namespace Kestrune {

// The small dark panel beside a window under scrolling capture: shows how far the capture has
// got and offers the one control the user has, ending it here (a click on the lower band, or
// Escape, which other applications do not see while the panel is up). Once stitching begins, end
// requests are refused. Never takes the focus. Main thread, except for the stitch latch.
class ScrollHUDPanel : public QWidget {
    Q_OBJECT

public:
    // Makes an end request and the start of stitching exclude each other. Shared, so that the
    // capture's worker threads can mark the start of stitching without touching the panel.
    struct StitchLatch {
        std::mutex lock;
        bool stitchingBegan = false; // under `lock`

        bool began();
        void markBegan();
        void clear();
    };

    // Where Escape comes from: a grab that keeps it from the target, else a monitor that only
    // listens. The desktop's own by default; tests put in theirs.
    struct EscapeSources {
        std::function<std::unique_ptr<KestrunePlatform::EscapeKeyGrab>()> grab;
        std::function<std::unique_ptr<KestrunePlatform::EscapeKeyMonitor>()> monitor;
        static EscapeSources system();
    };
    static void setEscapeSources(std::optional<EscapeSources> sources);

    static constexpr qreal gapBelowWindow = 12;
    static constexpr qreal cornerInset = 16;
    static constexpr int maximumWidth = 720;

    // `windowFrame`: the captured window in points of the global desktop, origin top left.
    explicit ScrollHUDPanel(QRectF windowFrame);
    ~ScrollHUDPanel() override;

    // Replacing the callback while an end was already requested calls the new one at once.
    void setOnEndRequest(std::function<void()> callback);

    ScrollHUDView* hudView() const { return m_hudView; }
    bool endRequested() const { return m_endRequested; }
    bool stitching() const { return m_stitching; }
    bool dismissed() const { return m_dismissed; }
    const std::shared_ptr<StitchLatch>& stitchLatch() const { return m_stitchLatch; }
    // Whether Escape is taken from other applications (false: only listened to, or not at all).
    bool escapeGrabbed() const { return m_escapeGrab != nullptr; }

    // Maps the panel above everything and starts taking Escape.
    void show();
    // The end control, Escape and the accessibility press come here; true when delivered.
    bool requestEnd();
    void beginStitching();
    // Back from the stitching state for a second run.
    void resumeCapturing();
    // Gives Escape back and unmaps the panel, once.
    void dismiss();
    // Gives Escape back to the other applications now, for a quit; the panel stays until it is
    // dismissed.
    void giveEscapeBack();
    // Widens the panel to its text around its centre (never narrower, never wider than the
    // screen allows), then keeps it inside the usable area of its screen.
    void fitWidth();
    void keepOnScreen();

    // Where the panel goes for a window: `visible` is the usable area of the screen the window
    // is on, none without a screen.
    static QPointF placement(const QRectF& windowFrame, QSizeF panel, std::optional<QRectF> visible);
    // The width the panel needs for the progress text, clamped to 320...720 and the limit.
    static qreal targetWidth(const std::optional<KestruneKit::ScrollProgress>& progress, std::optional<qreal> limit);
    // The panel's top left moved inside the usable area.
    static QPointF keptInside(QRectF panel, const QRectF& visible);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::optional<QRectF> visibleArea() const;
    void setStitching(bool on);
    void postEndValueChanged();

    std::function<void()> m_onEndRequest;
    ScrollHUDView* m_hudView;
    bool m_endRequested = false;
    bool m_sendingEndRequest = false;
    bool m_stitching = false;
    bool m_dismissed = false;
    bool m_localMonitorInstalled = false;
    std::unique_ptr<KestrunePlatform::EscapeKeyGrab> m_escapeGrab;
    std::unique_ptr<KestrunePlatform::EscapeKeyMonitor> m_globalMonitor;
    std::shared_ptr<StitchLatch> m_stitchLatch = std::make_shared<StitchLatch>();
};

} // namespace Kestrune
