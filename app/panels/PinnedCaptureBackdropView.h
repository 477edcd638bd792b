#pragma once

#include "kit/image/WindowShadowFrame.h"
#include "kit/panels/PinResizeEdge.h"

#include <QImage>
#include <QList>
#include <QRect>
#include <QRectF>
#include <QSizeF>
#include <QWidget>

#include <functional>

namespace Kestrune {

class PinClosePlate;
class PinReadoutPlate;

// The content of a pinned capture's window: the image inside 60 points of room on every side for
// its drop shadow, a thin ring around the captured content (the window without its own shadow),
// the close plate at the content's top-right corner and the readout at its top-left. Only the
// content and the visible close plate take the pointer. Coordinates are the view's own, y down.
class PinnedCaptureBackdropView : public QWidget {
    Q_OBJECT

public:
    static constexpr double margin = 60;
    // Presses this close to a content edge resize the pin.
    static constexpr double edgeBand = 6;
    // Below this content side the close plate shows all the time.
    static constexpr double minimumSide = 48;

    PinnedCaptureBackdropView(const QImage& image, QSizeF imageSize, bool drawsShadow,
                              const KestruneKit::WindowShadowFrame::Margin& captureShadow, double captureScale,
                              QWidget* parent = nullptr);

    // The image at `imageSize` points, whose shadow margins are `scale` times the capture's.
    void layout(QSizeF imageSize, double scale);

    QRectF imageRect() const;
    // The image rectangle less the capture's own shadow margins (scaled); the image rectangle when
    // that leaves nothing.
    QRectF contentRect() const;
    // Where a press is taken: the content and the close plate while it shows.
    bool hits(QPointF point) const;
    QList<QRect> inputRectangles() const;
    // The content edges within 6 points of a point inside the content. `bottom` and `top` are the
    // min-y and max-y edges of this y-down view: the on-screen top edge is `bottom`.
    KestruneKit::PinResizeEdge edgesAt(QPointF point) const;

    QSizeF imageSize() const { return m_imageSize; }
    double captureScale() const { return m_captureScale; }
    bool hovered() const { return m_hovered; }
    void setHovered(bool hovered);
    // A translucent pin casts no shadow.
    void setShadowShown(bool shown);
    bool shadowShown() const { return m_shadowShown; }

    PinClosePlate* plate() const { return m_plate; }
    PinReadoutPlate* readout() const { return m_readout; }

    // The close plate was pressed.
    std::function<void()> onClose;
    // The close plate came or went, so the window's input region must follow.
    std::function<void()> onInputChanged;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void placePlates();
    void updatePlateVisibility();
    QRectF trackingRect() const;

    QImage m_image;
    QSizeF m_imageSize;
    bool m_drawsShadow;
    bool m_shadowShown = true;
    KestruneKit::WindowShadowFrame::Margin m_captureShadow;
    double m_captureScale;
    bool m_hovered = false;
    PinClosePlate* m_plate;
    PinReadoutPlate* m_readout;
};

} // namespace Kestrune
