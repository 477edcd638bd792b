#pragma once

#include <QImage>
#include <QPointer>
#include <QRectF>

class QPainter;

namespace Kestrune {

class StageCanvasView;

// The annotations of the stage as one cached picture of the visible part of the capture. The
// canvas decides its frame (capture-layer coordinates, canvas units) and its scale (pixels per
// canvas unit, at most 1); the picture is drawn again only when it was marked, so repaints for
// scrolling, the scan line or the chrome above reuse it. Without its canvas it draws nothing.
// Main thread only.
class AnnotationOverlayLayer final {
public:
    explicit AnnotationOverlayLayer(StageCanvasView* canvas);

    const QRectF& frame() const { return m_frame; }
    void setFrame(const QRectF& frame) { m_frame = frame; }
    double contentsScale() const { return m_contentsScale; }
    void setContentsScale(double scale) { m_contentsScale = scale; }
    bool isHidden() const { return m_hidden; }
    void setHidden(bool hidden) { m_hidden = hidden; }

    void setNeedsDisplay() { m_needsDisplay = true; }
    bool needsDisplay() const { return m_needsDisplay; }

    // The picture, drawn again first when marked: frame size × scale pixels, transparent where no
    // mark lies.
    const QImage& contents();
    // How many times the picture was drawn.
    int displayCount() const { return m_displayCount; }

private:
    QPointer<StageCanvasView> m_canvas;
    QRectF m_frame;
    double m_contentsScale = 1;
    bool m_hidden = true;
    bool m_needsDisplay = true;
    QImage m_contents;
    int m_displayCount = 0;
};

} // namespace Kestrune
