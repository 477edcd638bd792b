#pragma once

#include "app/capture/CaptureSession.h"
#include "app/delivery/ClipboardHandover.h"
#include "app/panels/CardClock.h"
#include "app/panels/CardDragOut.h"

#include <QImage>
#include <QPointer>
#include <QRect>
#include <QUuid>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include <QScreen>

namespace Kestrune {

class CornerCardBackdropView;
class CornerCardView;

// One corner card: a frameless tool window that stays on top without taking focus and shows one
// capture for a few seconds. It slides in from the screen's right edge, dwells (paused while the
// pointer is over it, while a copy is confirmed and while a drag runs) and slides out. It holds
// one holder of its capture session and gives it back exactly once, when it ends.
class CornerCardPanel : public QWidget {
    Q_OBJECT

public:
    static constexpr double dwellSeconds = 6;
    static constexpr double copyResetSeconds = 1.2;
    static constexpr int slideMilliseconds = 250;
    static constexpr int cardInsetX = 44;
    static constexpr int cardInsetY = 60; // from the panel's bottom edge
    static constexpr int panelHeight = 256;

    // What the card drags out: the delivered file when it still exists, else a PNG of the capture.
    using DragOut = CardDragOut::Data;

    // Services of other subsystems the card calls; unset until those subsystems install them.
    struct Seams {
        // Opens the editor for the session.
        std::function<void(const std::shared_ptr<CaptureSession>&)> openEditor;
        // Pins the session; false when pinning was refused.
        std::function<bool(const std::shared_ptr<CaptureSession>&)> pin;
    };
    static Seams& seams();

    CornerCardPanel(quint32 displayKey, std::shared_ptr<CaptureSession> session, ClipboardHandover initialClipboard,
                    const QImage& thumbnail, const QString& timestamp, const std::optional<QString>& hintText,
                    DragOut dragOut, std::shared_ptr<CardClock> clock = CardClock::system());
    ~CornerCardPanel() override;

    quint32 displayKey() const { return m_displayKey; }
    const std::shared_ptr<CaptureSession>& session() const { return m_session; }
    CornerCardView* cardView() const { return m_cardView; }
    CornerCardBackdropView* backdrop() const { return m_backdrop; }
    QScreen* seatScreen() const { return m_seatScreen; }
    bool isHovered() const { return m_isHovered; }
    bool dismissing() const { return m_dismissing; }
    bool released() const { return m_released; }
    bool copyHoldsDwell() const { return m_copyHoldsDwell; }
    bool dragHoldsDwell() const { return m_dragHoldsDwell; }
    std::optional<double> dwellRemaining() const;
    std::optional<double> pausedDwellRemaining() const { return m_pausedDwellRemaining; }

    // Called once, when the slide-out begins.
    std::function<void(CornerCardPanel*)> onDismissBegan;

    // The card's and the panel's frames on a screen, in Qt's coordinates.
    static QRect cardFrame(const QScreen& screen);
    static QRect panelFrame(const QScreen& screen);
    // A Qt rectangle in the global space with y upwards (origin at the primary screen's lower
    // left), written as {{x, y}, {w, h}}.
    static QString describeFrame(const QRect& frame);
    // Whether the desktop asks for motion to be reduced (animations turned off).
    static bool reducesMotion();

    void present(QScreen* screen);
    void slideOut(const QString& reason);

    void copyPNG();
    void openEditor(const QString& source);
    void pin();
    void closeCard();
    void hoverChanged(bool hovered);
    void dragBegan();
    void dragEnded();
    void updateBadge();

private:
    void startDwell(double seconds);
    void pauseDwell(const QString& reason);
    void resumeDwell(const QString& reason);
    void stopDwell();
    void finishCopy(bool success, int generation);
    void scheduleCopyReset(bool holdsDwell, int generation);
    void finishDismissal();
    void moveCard(QPoint origin);
    void log(const QString& message) const;
    QString sessionTag() const;

    quint32 m_displayKey;
    std::shared_ptr<CaptureSession> m_session;
    CornerCardBackdropView* m_backdrop;
    CornerCardView* m_cardView;
    std::shared_ptr<CardClock> m_clock;
    QPointer<QScreen> m_seatScreen;
    std::optional<QUuid> m_scanObserverToken;
    CardClock::Timer m_dwellTimer;
    std::optional<double> m_dwellDeadline;
    std::optional<double> m_pausedDwellRemaining;
    bool m_isHovered = false;
    bool m_dismissing = false;
    bool m_released = false;
    ClipboardHandover m_initialClipboard;
    // Asked of the X server once, as the card slides on every frame.
    bool m_compositing = false;
    bool m_pendingInitialCopyConfirmation = false;
    CardClock::Timer m_copyConfirmationTimer;
    bool m_copyHoldsDwell = false;
    int m_copyGeneration = 0;
    bool m_dragHoldsDwell = false;
};

} // namespace Kestrune
