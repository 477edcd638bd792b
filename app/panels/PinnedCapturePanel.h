#pragma once

#include "kit/image/WindowShadowFrame.h"
#include "kit/panels/PinResizeEdge.h"

#include <QImage>
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QUuid>
#include <QWidget>

#include <functional>
#include <optional>

class QTimer;

namespace Kestrune {

class PinnedCaptureBackdropView;

// One pinned capture: a frameless tool window above other windows that shows a capture at its
// natural size or scaled. It is shown without taking the keyboard and takes it when clicked. The
// user moves it by dragging, resizes it by an edge or corner (keeping the aspect), zooms it by
// pinching or with Ctrl+= / Ctrl+- / Ctrl+0, makes it translucent with the wheel or the digit
// keys, copies the whole capture with Ctrl+C and closes it with Escape, Ctrl+W or the close plate.
// Every scale or opacity change flashes a readout for 1.2 s. Frames are in Qt's global space,
// y down. Main thread only.
class PinnedCapturePanel : public QWidget {
    Q_OBJECT

public:
    static constexpr double readoutSeconds = 1.2;
    static constexpr double minimumContentSide = 48;

    enum class PinchPhase { began, changed, ended, cancelled };

    struct Setup {
        QUuid sessionID;
        QRectF placedFrame;  // the first image frame, shadow margin included
        QImage presented;    // what is shown: the whole capture or the top of a tall one
        QImage fullImage;    // what Ctrl+C copies
        QSizeF naturalSize;  // the presented image at 100 %, in points
        QSizeF maximumSize;  // the image never grows past this
        KestruneKit::WindowShadowFrame::Margin captureShadow; // inside the image at 100 %, or zero
        double pinScale = 1;
        double captureScale = 1; // pixels per point
        // Whether a compositor shows the transparent room around the content (and its shadow).
        bool compositing = false;
    };

    explicit PinnedCapturePanel(Setup setup);
    ~PinnedCapturePanel() override;

    // Set by the centre: closes this pin.
    std::function<void(PinnedCapturePanel*)> onClose;

    QUuid sessionID() const { return m_sessionID; }
    QRectF placedFrame() const { return m_placedFrame; }
    const QImage& presented() const { return m_presented; }
    const QImage& fullImage() const { return m_fullImage; }
    QSizeF naturalSize() const { return m_naturalSize; }
    QSizeF maximumSize() const { return m_maximumSize; }
    double pinScale() const { return m_pinScale; }
    double pinOpacity() const { return m_pinOpacity; }
    double captureScale() const { return m_captureScale; }
    PinnedCaptureBackdropView* backdrop() const { return m_backdrop; }
    // The image, and the content inside it, on screen.
    QRectF imageFrame() const { return m_imageFrame; }
    QRectF contentFrame() const;
    QSizeF contentNaturalSize() const;
    QSizeF maximumContentSize() const;
    // The readout's text while it shows; none once it is hidden.
    std::optional<QString> readoutText() const;

    void applyContentFrame(const QRectF& frame);
    void applyImageFrame(const QRectF& frame);
    void resizeFromEdges(KestruneKit::PinResizeEdge edges, const QRectF& start, QPointF delta);
    void magnify(PinchPhase phase, double magnification);
    void zoom(double scale);
    void setOpacity(double opacity);
    void showReadout(const QString& text);
    void copyToClipboard();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void moveEvent(QMoveEvent* event) override;

private:
    void requestClose();
    void updateInputRegion();
    void pressed(QPointF local, QPointF global);
    void dragged(QPointF global);
    void endPinchForKey();

    QUuid m_sessionID;
    QRectF m_placedFrame;
    PinnedCaptureBackdropView* m_backdrop;
    QImage m_presented;
    QImage m_fullImage;
    QSizeF m_naturalSize;
    QSizeF m_maximumSize;
    KestruneKit::WindowShadowFrame::Margin m_captureShadow;
    double m_pinScale;
    double m_pinOpacity = 1.0;
    double m_captureScale;
    bool m_compositing;
    QRectF m_imageFrame;
    QTimer* m_readoutTimer;
    bool m_pinchEndedByKey = false;
    std::optional<double> m_pinchBaseScale;
    double m_pinchMagnification = 0;

    // An edge drag in progress: its edges, the content frame and the pointer when it began.
    struct EdgeDrag {
        KestruneKit::PinResizeEdge edges;
        QRectF start;
        QPointF pointer;
    };
    std::optional<EdgeDrag> m_edgeDrag;
    // A press that moves the pin once the pointer moves: where it was pressed.
    std::optional<QPointF> m_pendingMove;
    // A move in progress: the grab point's offset from the window's origin.
    std::optional<QPointF> m_manualMove;
};

} // namespace Kestrune
