#pragma once

#include "app/editor/AnnotationInteraction.h"
#include "app/editor/AnnotationOverlayLayer.h"
#include "app/editor/CanvasDragOut.h"
#include "app/editor/StageShadow.h"
#include "kit/image/EditorDocument.h"
#include "kit/image/FrameStyle.h"

#include <QImage>
#include <QPainterPath>
#include <QPointer>
#include <QRectF>
#include <QTransform>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace Kestrune {

class MagnifyingScrollArea;

// The stage's canvas: one capture with its backdrop frame, shadow, halo, hairline ring with corner
// ticks and annotations, measured in image pixels (one canvas unit is one pixel of the capture,
// origin top left, y down). It is the magnifying scroll area's viewport and paints canvas units
// through the scroll area's one transform, in passes from back to front: frame ground, drop
// shadow, halo (dark appearance only), seat, capture, annotations, ring and ticks.
//
// The canvas owns the document: assigning `setDocument` is the one path by which the editor
// changes it. Presses go to the annotation interaction, or with Ctrl held to the drag-out route.
// Main thread only.
class StageCanvasView final : public QWidget, public AnnotationCanvas {
    Q_OBJECT

public:
    enum class PressRoute { none, dragOut, tool };

    // The chrome that keeps its size on the screen at every magnification, in canvas units.
    struct MagnificationChrome {
        double magnification = 1;
        double haloRadius = 22;
        double shadowOpacity = 0.55;
        double shadowRadius = 25;
        QPointF shadowOffset{0, 18};
        double shadowCornerRadius = 0;
        double ringWidth = 1;
        QRectF ringFrame;
        QPainterPath ticks;
    };

    struct GroundCache {
        KestruneKit::FrameGround ground;
        KestruneKit::FramePadding padding;
        KestruneKit::FrameRatio ratio;
        QSizeF visible;
        std::optional<QImage> pixels;
        std::optional<QImage> seat;
    };

    struct SamplingCache {
        QList<QRectF> plates;
        std::optional<QImage> image;
    };

    // What the layers under the marks (ground, shadow, halo, seat and capture) were drawn for: the
    // picture of them is kept between frames while this stays the same, and moved rather than
    // drawn again when only the scroll position changed.
    struct BaseKey {
        QTransform toView;
        QSize size;
        double ratio = 1;
        bool light = true;
        qint64 image = 0;
        std::optional<KestruneKit::FrameStyle> frame;
        QRectF captureRect;
        QRectF frameRect;
        friend bool operator==(const BaseKey&, const BaseKey&) = default;
    };
    // How often the layers under the marks were drawn: whole, or only the strips a scroll uncovered.
    struct BaseRedraws {
        int whole = 0;
        int scrolled = 0;
    };

    explicit StageCanvasView(QImage image, QWidget* parent = nullptr);
    // The colour of a single-colour ground; clear for a gradient or a picture.
    static QColor fillColor(const KestruneKit::FrameGround& ground);
    // Draws only the part of an image stretched over a target that falls in the exposed area, in
    // whole source pixels so that a magnified image keeps its pixel grid.
    static void drawExposed(QPainter& painter, const QRectF& target, const QImage& image, const QRectF& exposed);
    // Moves an image's pixels by whole pixels in place; what moved out is lost, what it uncovered
    // keeps its old pixels for the caller to draw.
    static void shiftPixels(QImage& image, QPoint by);
    ~StageCanvasView() override;

    const QImage& image() const { return m_image; }
    const QImage& visibleImage() const { return m_visibleImage; }
    // The canvas's whole size in canvas units: the capture or its frame with a margin of 80.
    QSizeF canvasSize() const { return m_canvasSize; }

    // AnnotationCanvas
    const KestruneKit::EditorDocument& document() const override { return m_document; }
    // Stores the document, lays out again, redraws the annotations and runs onDocumentChanged.
    void setDocument(KestruneKit::EditorDocument document) override;
    QRectF captureRect() const override { return m_captureRect; }
    QRectF visibleImageRect() const override { return m_visibleImageRect; }
    bool showsFullImage() const override { return m_showsFullImage; }
    void setShowsFullImage(bool shows) override;
    void setPreviewAnnotation(std::optional<KestruneKit::AnnotationLayer> preview) override;
    void setHiddenLayerID(std::optional<QUuid> id) override;
    void redrawAnnotationOverlay() override;

    const std::optional<KestruneKit::AnnotationLayer>& previewAnnotation() const { return m_previewAnnotation; }
    const std::optional<QUuid>& hiddenLayerID() const { return m_hiddenLayerID; }
    const std::optional<QUuid>& textEditingLayerID() const { return m_textEditingLayerID; }
    void setTextEditingLayerID(std::optional<QUuid> id);

    // Recomputes the visible part, the canvas size and the layout; nothing when neither the
    // visible part nor the frame changed.
    void relayout();
    // Re-applies the magnification chrome and fits the annotation picture to the visible part.
    void viewportChanged();
    // The rendered ground of a frame style for the current capture size, cached.
    std::optional<QImage> groundImage(const KestruneKit::FrameStyle& style);
    const std::optional<GroundCache>& groundCache() const { return m_groundCache; }
    // The capture with the redactions (and a redaction being drawn) burnt in, for magnifiers.
    QImage magnifierSource();
    const std::optional<SamplingCache>& samplingCache() const { return m_samplingCache; }
    // The marks to draw, in order: other marks (the edited text left out, the moved one replaced
    // by its preview), a new preview, then the redactions.
    QList<KestruneKit::AnnotationLayer> drawList() const;
    // Draws the annotations into the overlay's picture (painter in canvas units of the overlay).
    void drawAnnotations(QPainter& painter, const AnnotationOverlayLayer& layer);
    // The visible image with the marks other than redactions, at that pixel size.
    std::optional<QImage> annotatedPreview(int width, int height);

    AnnotationOverlayLayer& annotationOverlay() { return m_overlay; }
    const MagnificationChrome& chrome() const { return m_chrome; }
    // The chrome for a magnification (a value that is not a positive number counts as 1).
    MagnificationChrome magnificationChrome(double magnification) const;
    StageShadow& shadows() { return m_shadows; }
    const BaseRedraws& baseRedraws() const { return m_baseRedraws; }
    // Whether a reduced copy asked of the worker has not come back yet, so the picture drawn is
    // still a stand-in for it.
    bool reductionsUnderWay() const { return m_reducedImages.size() < m_requestedReductions.size(); }

    void setScrollArea(MagnifyingScrollArea* scrollArea) { m_scrollArea = scrollArea; }
    MagnifyingScrollArea* scrollArea() const { return m_scrollArea; }
    double magnification() const;
    // Device pixels per point: the window's, or 2 without a window.
    double pixelRatio() const;
    // Canvas units to the canvas widget's own points.
    QTransform canvasTransform() const;
    // The visible part of the canvas, in canvas units (empty outside a scroll area).
    QRectF visibleRect() const;
    // Canvas and image points.
    QPointF imagePoint(QPointF canvasPoint) const;
    QPointF canvasPoint(QPointF imagePoint) const;

    // The backdrop frame on the canvas; empty without one.
    QRectF frameRect() const { return m_frameRect; }

    PressRoute pressRoute() const { return m_pressRoute; }
    // The drag-out of the flattened image, from this canvas or the status bar's file tag.
    CanvasDragOut* dragOut() const { return m_dragOut.get(); }
    // A drag-out waiting for its file.
    bool hasPendingDragOut() const { return m_dragOut->hasPendingDragOut(); }
    // Drops a drag-out still waiting for its file; a running drag is not affected.
    void cancelPendingDragOut();
    void setInteraction(AnnotationInteraction* interaction) { m_interaction = interaction; }
    AnnotationInteraction* interaction() const { return m_interaction; }

    std::function<void()> onDocumentChanged;
    std::function<void()> onCaptureGeometryChanged;
    // Run before a drag-out is prepared; the stage finishes a running text edit.
    std::function<void()> willPrepareDragOut;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void layOutLayers();
    void restoreViewport(std::optional<QPointF> anchor);
    QSizeF frameCanvasSize(const KestruneKit::FrameStyle& style, QSizeF content) const;
    // The visible image, or a halved copy of it small enough for drawing at that many pixels per
    // canvas unit; while that copy is made on a worker, the nearest one there is, which may be
    // an empty image.
    const QImage& reducedVisibleImage(double pixelsPerUnit);
    // Has the worker make the visible image's copy of that many halvings, unless it was asked for.
    void requestReduction(int level, QSize size);
    void paintGround(QPainter& painter, const QRectF& exposed);
    void paintCapture(QPainter& painter, const QRectF& exposed);
    // Brings the kept picture of the layers under the marks up to date for this view.
    void updateBase(const QTransform& toView, double ratio, bool light);
    void drawBase(const QRegion& region, const QTransform& toView, double ratio, bool light);
    void paintAnnotations(QPainter& painter);
    void paintRing(QPainter& painter);
    void pressAt(QMouseEvent* event, int clickCount);

    QImage m_image;
    QRectF m_captureRect;
    QRectF m_visibleImageRect;
    QImage m_visibleImage;
    // The smooth halved copies made so far, by their number of halvings; those asked of the
    // worker; a quickly sampled copy shown until the first of them is made; and the count of
    // visible images, so copies made of an earlier one are dropped.
    std::map<int, QImage> m_reducedImages;
    std::set<int> m_requestedReductions;
    QImage m_sampledImage;
    quint64 m_reductionGeneration = 0;
    bool m_showsFullImage = false;
    KestruneKit::EditorDocument m_document;
    std::optional<KestruneKit::FrameStyle> m_laidOutFrame;
    QSizeF m_canvasSize;
    AnnotationInteraction* m_interaction = nullptr;
    MagnifyingScrollArea* m_scrollArea = nullptr;
    PressRoute m_pressRoute = PressRoute::none;
    std::optional<QPointF> m_mouseDownWindowPoint;
    AnnotationOverlayLayer m_overlay;
    std::optional<KestruneKit::AnnotationLayer> m_previewAnnotation;
    std::optional<QUuid> m_hiddenLayerID;
    std::optional<QUuid> m_textEditingLayerID;
    std::optional<GroundCache> m_groundCache;
    std::optional<SamplingCache> m_samplingCache;
    MagnificationChrome m_chrome;
    StageShadow m_shadows;
    QImage m_base;
    std::optional<BaseKey> m_baseKey;
    BaseRedraws m_baseRedraws;
    QRectF m_frameRect; // the backdrop frame on the canvas, empty without one
    double m_cornerRadius = 0;
    std::unique_ptr<CanvasDragOut> m_dragOut;
};

} // namespace Kestrune
