#pragma once

#include <QImage>
#include <QPointer>
#include <QRectF>
#include <QRegion>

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
    // A new frame for a scroll: where it moved by whole picture pixels at an unchanged size, the
    // picture moves with it and only the strips it uncovered are drawn again; else all of it is.
    void moveFrame(const QRectF& frame);
    double contentsScale() const { return m_contentsScale; }
    void setContentsScale(double scale) { m_contentsScale = scale; }
    bool isHidden() const { return m_hidden; }
    void setHidden(bool hidden) { m_hidden = hidden; }

    void setNeedsDisplay()
    {
        m_needsDisplay = true;
        m_dirty = QRegion();
    }
    bool needsDisplay() const { return m_needsDisplay; }

    // The picture, drawn again first when marked: frame size × scale pixels, transparent where no
    // mark lies.
    const QImage& contents();
    // How many times the picture was drawn whole, and how many times only strips of it.
    int displayCount() const { return m_displayCount; }
    int partialDisplayCount() const { return m_partialDisplayCount; }

private:
    // Draws the marks over the picture, only within a region of it when one is given.
    void drawMarks(const QRegion* only);

    QPointer<StageCanvasView> m_canvas;
    QRectF m_frame;
    double m_contentsScale = 1;
    bool m_hidden = true;
    bool m_needsDisplay = true;
    QImage m_contents;
    QRegion m_dirty; // picture pixels to draw again when the whole is not marked
    int m_displayCount = 0;
    int m_partialDisplayCount = 0;
};

} // namespace Kestrune
