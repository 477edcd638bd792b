/*
 * Draws one captured image on a canvas that can be zoomed and scrolled, with an optional frame, a
 * shadow, annotation marks and a hairline ring, and routes presses and keys to the drag-out or the
 * interaction. Three coordinate spaces meet here: image pixels, canvas units of the same scale but
 * another origin, and view points reached through canvasTransform. A changed crop or frame goes
 * through relayout, which recomputes the rectangles, drops what was derived from the old ones and
 * restores the scroll position. Painting keeps ground, shadow and capture in m_base, reused or
 * shifted while its key allows, and lays marks and ring over it at each paint. Zoomed-out copies
 * come from a worker and are taken over on the view's own thread.
 */
#include "app/editor/StageCanvasView.h"

#include "app/common/InstrumentTheme.h"
#include "app/editor/MagnifyingScrollArea.h"
#include "kit/core/RectMath.h"
#include "kit/image/CaptureScaler.h"
#include "kit/image/CornerTickGeometry.h"
#include "kit/image/FlattenRenderer.h"
#include "kit/image/FrameGeometry.h"
#include "kit/image/InstrumentRender.h"

#include <QColorSpace>
#include <QKeyEvent>
#include <QLineF>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QRegion>
#include <QThreadPool>
#include <QWindow>
#include <QtConcurrent>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace Kestrune {

namespace {

// Canvas units left free on each side of the capture or its frame. Without a frame, a 1000 x 600
// image gets a canvas of 1160 x 760 and lies at (80, 80).
constexpr double margin = 80;
// The largest halved copy of the visible image kept for drawing zoomed out: every level of an
// image up to 256 MiB (8192 x 8192) is kept.
constexpr qint64 reducedImageLimit = qint64(64) << 20;

// A copy of `size` that takes the nearest pixel of the image for each of its own: its cost follows
// the copy's size, not the image's, so it stands in at once while the smooth copy is made.
QImage sampledImage(const QImage& image, QSize size)
{
    const int bytes = image.depth() / 8;
    // Pixels are copied as whole bytes below, so formats that pack several pixels into a byte are
    // turned away with a null image.
    if (image.isNull() || bytes < 1 || image.depth() % 8 != 0 || size.isEmpty()) {
        return {};
    }
    QImage sampled(size, image.format());
    if (sampled.isNull()) {
        return {};
    }
    sampled.setColorSpace(image.colorSpace());
    for (int y = 0; y < size.height(); ++y) {
        // Takes the source row under the centre of the target row. From 10 rows to 5, row 0 reads
        // 1 * 10 / 10 = 1 and row 4 reads 9 * 10 / 10 = 9, so the index stays below the height.
        // The 64-bit product can't overflow for image sizes.
        const uchar* from = image.constScanLine(int((qint64(y) * 2 + 1) * image.height() / (qint64(size.height()) * 2)));
        uchar* to = sampled.scanLine(y);
        for (int x = 0; x < size.width(); ++x) {
            const qint64 at = (qint64(x) * 2 + 1) * image.width() / (qint64(size.width()) * 2);
            std::memcpy(to + qint64(x) * bytes, from + at * bytes, std::size_t(bytes));
        }
    }
    return sampled;
}

// Separates grounds painted as a plain colour from those that need a rendered picture; groundImage
// keeps no pixels for the former.
bool isFill(const KestruneKit::FrameGround& ground)
{
    return std::holds_alternative<KestruneKit::FrameBackground>(ground.value);
}


} // namespace

StageCanvasView::StageCanvasView(QImage image, QWidget* parent)
    : QWidget(parent)
    , m_image(std::move(image))
    , m_document(QSizeF(m_image.size()))
    , m_overlay(this)
    , m_dragOut(std::make_unique<CanvasDragOut>(*this))
{
    // Reads the size from the member, since the parameter has been moved from. The rectangles
    // match what relayout computes for a document without crop or frame.
    const QSizeF size(m_image.size());
    m_captureRect = QRectF(QPointF(margin, margin), size);
    m_visibleImageRect = QRectF(QPointF(0, 0), size);
    m_visibleImage = m_image;
    m_canvasSize = QSizeF(size.width() + 2 * margin, size.height() + 2 * margin);
    setAttribute(Qt::WA_OpaquePaintEvent, false);
    // Without tracking, Qt sends moves only while a button is down, and the measure line in
    // mouseMoveEvent could not follow a free pointer.
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    layOutLayers();
}

StageCanvasView::~StageCanvasView() = default;

// Document ---------------------------------------------------------------------------------------

void StageCanvasView::setDocument(KestruneKit::EditorDocument document)
{
    m_document = std::move(document);
    relayout();
    // relayout returns early when neither crop nor frame changed, so a change of annotations alone
    // reaches the screen through these two calls.
    m_overlay.setNeedsDisplay();
    update();
    // Called last, so that a listener that asks for geometry gets that of the new document.
    if (onDocumentChanged) {
        onDocumentChanged();
    }
}

void StageCanvasView::setShowsFullImage(bool shows)
{
    if (m_showsFullImage != shows) {
        m_showsFullImage = shows;
        relayout();
    }
}

void StageCanvasView::setPreviewAnnotation(std::optional<KestruneKit::AnnotationLayer> preview)
{
    // The interaction marks the picture after every change of the preview.
    m_previewAnnotation = std::move(preview);
}

// The hidden layer is skipped by drawList, which puts the preview in its place if there is one.
void StageCanvasView::setHiddenLayerID(std::optional<QUuid> id)
{
    if (m_hiddenLayerID != id) {
        m_hiddenLayerID = id;
        redrawAnnotationOverlay();
    }
}

void StageCanvasView::setTextEditingLayerID(std::optional<QUuid> id)
{
    if (m_textEditingLayerID != id) {
        m_textEditingLayerID = id;
        redrawAnnotationOverlay();
    }
}

// Marks the overlay's picture as stale and asks for a paint. The base stays as it is, because its
// key holds nothing about annotations.
void StageCanvasView::redrawAnnotationOverlay()
{
    m_overlay.setNeedsDisplay();
    update();
}

// Layout -----------------------------------------------------------------------------------------

QSizeF StageCanvasView::frameCanvasSize(const KestruneKit::FrameStyle& style, QSizeF content) const
{
    // The result excludes the outer margin; callers that need the full canvas add it on both
    // sides.
    const KestruneKit::FrameStyle fitted = style.fitted(content.width(), content.height());
    return KestruneKit::FrameGeometry::canvasSize(fitted.padding, fitted.ratio, content);
}

void StageCanvasView::relayout()
{
    const QRectF whole(QPointF(0, 0), QSizeF(m_image.size()));
    QRectF visible = whole;
    if (!m_showsFullImage && m_document.cropRect()) {
        // A crop may be stored with a negative width or height, or reach past the image, so it is
        // straightened, clipped and brought to whole pixels before use.
        const QRectF cut = KestruneKit::RectMath::integral(
            KestruneKit::RectMath::standardized(*m_document.cropRect()).intersected(whole));
        // A crop that misses the image leaves the whole image visible instead of an empty canvas.
        if (!cut.isEmpty()) {
            visible = cut;
        }
    }
    // Nothing that shapes the layout changed: caches, scaled copies and scroll position stay.
    if (visible == m_visibleImageRect && m_document.frame() == m_laidOutFrame) {
        return;
    }
    m_laidOutFrame = m_document.frame();

    // The image point at the centre of the view has to be taken now, because imagePoint uses
    // m_captureRect and m_visibleImageRect, which are replaced below.
    std::optional<QPointF> anchor;
    const QRectF shown = visibleRect();
    if (m_scrollArea != nullptr && !shown.isEmpty()) {
        anchor = imagePoint(shown.center());
    }

    m_visibleImageRect = visible;
    const QSizeF size = visible.size();
    if (const auto& frame = m_document.frame()) {
        const QSizeF canvas = frameCanvasSize(*frame, size);
        // Rounding the half gap down keeps the capture on whole canvas units. A canvas 1001 wide
        // around a capture 800 wide gives floor(100.5) + 80 = 180.
        m_captureRect = QRectF(std::floor((canvas.width() - size.width()) / 2) + margin,
                               std::floor((canvas.height() - size.height()) / 2) + margin, size.width(),
                               size.height());
        m_canvasSize = QSizeF(canvas.width() + 2 * margin, canvas.height() + 2 * margin);
    } else {
        m_captureRect = QRectF(QPointF(margin, margin), size);
        m_canvasSize = QSizeF(size.width() + 2 * margin, size.height() + 2 * margin);
    }
    // The cache compares the size of the visible image, not its content. A crop moved without
    // being resized would otherwise keep a ground rendered from the old pixels.
    m_groundCache.reset();
    m_baseKey.reset();
    // The order matters: the layers are cut from the new rectangles, then the view is scrolled,
    // and viewportChanged reads the scrolled position to place the overlay.
    layOutLayers();
    restoreViewport(anchor);
    viewportChanged();
    m_overlay.setNeedsDisplay();
    update();
    if (onCaptureGeometryChanged) {
        onCaptureGeometryChanged();
    }
}

// Keeps the same image point in the centre if it is still visible, else brings the crop into view.
// The anchor is in image pixels, so it outlives the change of canvas origin.
void StageCanvasView::restoreViewport(std::optional<QPointF> anchor)
{
    if (m_scrollArea == nullptr) {
        return;
    }
    // The scroll area has to know the new canvas size before it is asked to scroll within it.
    m_scrollArea->documentSizeChanged();
    if (anchor && KestruneKit::RectMath::containsInclusive(m_visibleImageRect, *anchor)) {
        const QPointF point = canvasPoint(*anchor);
        const QSizeF size = m_scrollArea->bounds().size();
        // The origin lies half a view up and left of the point: for a view of 400 x 300 canvas
        // units and the point (500, 400) it is (300, 250).
        m_scrollArea->scrollToBoundsOrigin(point - QPointF(size.width() / 2, size.height() / 2));
        return;
    }
    const QRectF whole(QPointF(0, 0), QSizeF(m_image.size()));
    // With the full image shown, the crop is just a part of what is visible, so it is worked out
    // again here; without a usable crop the target is the whole visible image.
    QRectF target = m_visibleImageRect;
    if (const auto& crop = m_document.cropRect()) {
        const QRectF cut =
            KestruneKit::RectMath::integral(KestruneKit::RectMath::standardized(*crop).intersected(whole));
        if (!cut.isEmpty()) {
            target = cut;
        }
    }
    m_scrollArea->scrollRectToVisible(QRectF(canvasPoint(target.topLeft()), target.size()));
}

// Rebuilds what depends on the visible image and the rectangles, which the caller must have set
// before. The chrome comes last because it reads m_cornerRadius and m_captureRect.
void StageCanvasView::layOutLayers()
{
    if (m_visibleImageRect == QRectF(QPointF(0, 0), QSizeF(m_image.size()))) {
        // The uncropped image shares its pixels with m_image, so no second copy is held.
        m_visibleImage = m_image;
    } else {
        const QImage cut = m_image.copy(m_visibleImageRect.toAlignedRect());
        m_visibleImage = cut.isNull() ? m_image : cut;
    }
    m_reducedImages.clear();
    m_requestedReductions.clear();
    m_sampledImage = QImage();
    // Workers may still be scaling the previous image. Their results carry the old number and are
    // dropped on arrival.
    ++m_reductionGeneration;
    const QSizeF size = m_captureRect.size();
    if (const auto& frame = m_document.frame()) {
        const QSizeF canvas = frameCanvasSize(*frame, size);
        m_cornerRadius = KestruneKit::FrameGeometry::cornerRadius(size.width(), size.height());
        // Takes back the offset that relayout gave the capture inside the frame, so the frame
        // starts at the margin, at (80, 80).
        m_frameRect = QRectF(m_captureRect.left() - std::floor((canvas.width() - size.width()) / 2),
                             m_captureRect.top() - std::floor((canvas.height() - size.height()) / 2), canvas.width(),
                             canvas.height());
        // Called to fill the cache, with the result ignored: paintCapture later reads the seat
        // straight from m_groundCache.
        groundImage(*frame);
    } else {
        m_frameRect = QRectF();
        m_cornerRadius = 0;
    }
    m_chrome = magnificationChrome(magnification());
}

// Returns the rendered ground, or nothing for a plain fill or a failed rendering. Either outcome
// is cached, so a failure is not tried again until the layout or the style changes.
std::optional<QImage> StageCanvasView::groundImage(const KestruneKit::FrameStyle& style)
{
    const QSizeF size = m_captureRect.size();
    const KestruneKit::FrameStyle fitted = style.fitted(size.width(), size.height());
    if (m_groundCache && m_groundCache->ground == fitted.ground && m_groundCache->padding == fitted.padding
        && m_groundCache->ratio == fitted.ratio && m_groundCache->visible == size) {
        return m_groundCache->pixels;
    }
    GroundCache cache{fitted.ground, fitted.padding, fitted.ratio, size, std::nullopt, std::nullopt};
    if (!isFill(fitted.ground)) {
        const QSizeF canvas = KestruneKit::FrameGeometry::canvasSize(fitted.padding, fitted.ratio, size);
        cache.pixels = KestruneKit::FlattenRenderer::groundImage(fitted, canvas.width(), canvas.height(), &m_visibleImage);
        if (cache.pixels) {
            // The piece of ground behind the capture, cut at the same rounded offset that relayout
            // uses. paintCapture lays it over the shadow, so that see-through pixels of the
            // capture show the ground and not the shadow.
            cache.seat = cache.pixels->copy(int(std::floor((canvas.width() - size.width()) / 2)),
                                            int(std::floor((canvas.height() - size.height()) / 2)),
                                            int(size.width()), int(size.height()));
        }
    }
    m_groundCache = std::move(cache);
    return m_groundCache->pixels;
}

// Draws just the part of an image that falls in the exposed area. The area is mapped to source
// pixels, brought to whole ones and mapped back: with an image 50 wide in a target 100 wide, an
// offset of 30 reads from pixel 15, which is drawn at 30 again.
void StageCanvasView::drawExposed(QPainter& painter, const QRectF& target, const QImage& image, const QRectF& exposed)
{
    const QRectF part = target.intersected(exposed);
    // A null image is expected here while no scaled copy is ready. An empty target would lead to a
    // division by zero below.
    if (part.isEmpty() || image.isNull() || target.isEmpty()) {
        return;
    }
    // Whole source pixels, so that nearest-neighbour magnification keeps its grid.
    const double sx = image.width() / target.width();
    const double sy = image.height() / target.height();
    QRectF source((part.left() - target.left()) * sx, (part.top() - target.top()) * sy, part.width() * sx,
                  part.height() * sy);
    // Clipped again because rounding may carry the rectangle past the image's edge.
    source = KestruneKit::RectMath::integral(source).intersected(QRectF(image.rect()));
    const QRectF drawn(target.left() + source.left() / sx, target.top() + source.top() / sy, source.width() / sx,
                       source.height() / sy);
    painter.drawImage(drawn, image, source);
}

QColor StageCanvasView::fillColor(const KestruneKit::FrameGround& ground)
{
    if (const auto* background = std::get_if<KestruneKit::FrameBackground>(&ground.value)) {
        return KestruneKit::InstrumentRender::qColor(KestruneKit::rgb(*background), 1);
    }
    // Painted source-over, a transparent fill leaves the ground empty when a rendered ground could
    // not be made.
    return Qt::transparent;
}

// Viewport ---------------------------------------------------------------------------------------

double StageCanvasView::magnification() const
{
    const double m = m_scrollArea != nullptr ? m_scrollArea->magnification() : 1;
    // Callers divide by this value, so zero, negative and non-finite zooms are replaced by 1.
    return std::isfinite(m) && m > 0 ? m : 1;
}

double StageCanvasView::pixelRatio() const
{
    // Before the window has a native handle its screen is not known and 2 is assumed. showEvent
    // calls viewportChanged, which then works with the real ratio.
    return window() != nullptr && window()->windowHandle() != nullptr ? devicePixelRatioF() : 2.0;
}

// Leads from canvas units to view points; without a scroll area the two coincide.
QTransform StageCanvasView::canvasTransform() const
{
    return m_scrollArea != nullptr ? m_scrollArea->canvasTransform() : QTransform();
}

// The shown part of the canvas in canvas units. Without a scroll area it is empty, so
// viewportChanged hides the overlay and no marks are painted.
QRectF StageCanvasView::visibleRect() const
{
    if (m_scrollArea == nullptr) {
        return {};
    }
    return m_scrollArea->bounds().intersected(QRectF(QPointF(0, 0), m_canvasSize));
}

// One canvas unit is one image pixel, so only the origin moves. With a crop starting at (200, 100)
// and the capture at (80, 80), the canvas point (90, 85) is the image point (210, 105).
QPointF StageCanvasView::imagePoint(QPointF canvasPoint) const
{
    return canvasPoint - m_captureRect.topLeft() + m_visibleImageRect.topLeft();
}

// The exact inverse of imagePoint; both use the same two origins and must change together.
QPointF StageCanvasView::canvasPoint(QPointF imagePoint) const
{
    return imagePoint - m_visibleImageRect.topLeft() + m_captureRect.topLeft();
}

// Computes the outline and shadow sizes for a zoom, in canvas units. A length divided by m keeps
// its size on screen: at zoom 2 the halo radius is 11 units, which drawBase multiplies back to 22
// view points.
StageCanvasView::MagnificationChrome StageCanvasView::magnificationChrome(double magnification) const
{
    const double m = std::isfinite(magnification) && magnification > 0 ? magnification : 1;
    MagnificationChrome chrome;
    chrome.magnification = m;
    chrome.haloRadius = 22 / m;
    if (const auto& frame = m_document.frame()) {
        const QSizeF size = m_captureRect.size();
        // A frame's shadow follows the padding and is not divided by m, so it grows and shrinks
        // with the picture.
        const double p = KestruneKit::FrameGeometry::padding(frame->fitted(size.width(), size.height()).padding,
                                                             size.width(), size.height());
        chrome.shadowOpacity = KestruneKit::FrameGeometry::shadowOpacity;
        chrome.shadowRadius = KestruneKit::FrameGeometry::shadowBlur(p);
        chrome.shadowOffset = QPointF(0, KestruneKit::FrameGeometry::shadowOffset(p));
        chrome.shadowCornerRadius = m_cornerRadius;
    } else {
        chrome.shadowOpacity = 0.55;
        chrome.shadowRadius = 25 / m;
        chrome.shadowOffset = QPointF(0, 18 / m);
        chrome.shadowCornerRadius = 0;
    }
    chrome.ringWidth = 1 / m;
    QRectF ring = m_captureRect.adjusted(-1 / m, -1 / m, 1 / m, 1 / m);
    if (m_scrollArea != nullptr) {
        // Every edge on the nearest device pixel, so the hairline stays crisp at any zoom.
        const QTransform toView = canvasTransform();
        const double ratio = pixelRatio();
        const QRectF onView = toView.mapRect(ring);
        // At a ratio of 2, an edge at 10.3 points becomes round(20.6) / 2 = 10.5, which is device
        // pixel 21.
        const auto snap = [ratio](double v) { return std::round(v * ratio) / ratio; };
        const QRectF aligned(QPointF(snap(onView.left()), snap(onView.top())),
                             QPointF(snap(onView.right()), snap(onView.bottom())));
        // Mapped back to canvas units because paintRing draws under the canvas transform, which
        // brings the edges onto the snapped pixels again.
        ring = toView.inverted().mapRect(aligned);
    }
    chrome.ringFrame = ring;
    chrome.ticks = KestruneKit::CornerTickGeometry::path(ring, 14 / m, 2 / m, 0);
    return chrome;
}

// Follows a scroll, a zoom or a new layout: the overlay is moved and scaled to cover just the
// visible part of the capture, so its picture need not span the whole image.
void StageCanvasView::viewportChanged()
{
    // Scrolling alone already changes how the ring's edges fall on device pixels, so the chrome is
    // computed again even at an unchanged zoom.
    m_chrome = magnificationChrome(magnification());
    const QRectF v = visibleRect().intersected(m_captureRect);
    if (v.isEmpty()) {
        m_overlay.setHidden(true);
        update();
        return;
    }
    m_overlay.setHidden(false);
    // The overlay's frame is measured from the capture's corner, not the canvas's;
    // paintAnnotations adds that corner back.
    const QRectF target = KestruneKit::RectMath::integral(v.translated(-m_captureRect.topLeft()))
                              .intersected(QRectF(QPointF(0, 0), m_captureRect.size()));
    // Pixels of the overlay per image pixel. Zoom 0.25 at a ratio of 2 gives 0.5, while zoom 3 is
    // held at 1. The lower bound keeps the division in paintAnnotations away from zero.
    const double scale = std::clamp(magnification() * pixelRatio(), 0.01, 1.0);
    if (m_overlay.frame() != target) {
        m_overlay.moveFrame(target);
    }
    // The tolerance keeps rounding noise in the zoom from forcing the marks to be drawn again.
    if (std::abs(m_overlay.contentsScale() - scale) > 0.0001) {
        m_overlay.setContentsScale(scale);
        m_overlay.setNeedsDisplay();
    }
    update();
}

// Annotations ------------------------------------------------------------------------------------

QList<KestruneKit::AnnotationLayer> StageCanvasView::drawList() const
{
    // Builds the marks in drawing order, with redactions after all other marks so that nothing
    // from the document lies above them. Layers A, R, B with R a redaction give A, B, R; with A
    // hidden and a preview P they give P, B, R.
    QList<KestruneKit::AnnotationLayer> list;
    bool previewPlaced = false;
    const auto isRedaction = [](const KestruneKit::AnnotationLayer& layer) {
        return layer.kind.is<KestruneKit::AnnotationKind::Redaction>();
    };
    for (const KestruneKit::AnnotationLayer& layer : m_document.layers()) {
        if (isRedaction(layer) || layer.id == m_textEditingLayerID) {
            continue;
        }
        if (layer.id == m_hiddenLayerID) {
            // The preview takes the hidden layer's place in the order, so a mark being changed
            // does not jump above its neighbours. Without a preview the layer is left out.
            if (m_previewAnnotation) {
                list.append(*m_previewAnnotation);
                previewPlaced = true;
            }
            continue;
        }
        list.append(layer);
    }
    // The preview of a new mark, or of a hidden redaction skipped by the loop above, has no place
    // yet and goes on top of the other marks, below the redactions that follow.
    if (m_previewAnnotation && !previewPlaced) {
        list.append(*m_previewAnnotation);
    }
    for (const KestruneKit::AnnotationLayer& layer : m_document.layers()) {
        if (isRedaction(layer) && layer.id != m_hiddenLayerID && layer.id != m_textEditingLayerID) {
            list.append(layer);
        }
    }
    return list;
}

// Gives the picture that magnifiers enlarge. Redactions are drawn into it first, because a
// magnifier reading the plain image would show what they cover elsewhere.
QImage StageCanvasView::magnifierSource()
{
    QList<KestruneKit::AnnotationLayer> redactions;
    for (const KestruneKit::AnnotationLayer& layer : m_document.redactionLayers()) {
        // The hidden redaction is left out and its preview added below, so magnifiers follow a
        // redaction while it is being changed.
        if (layer.id != m_hiddenLayerID) {
            redactions.append(layer);
        }
    }
    if (m_previewAnnotation && m_previewAnnotation->kind.is<KestruneKit::AnnotationKind::Redaction>()) {
        redactions.append(*m_previewAnnotation);
    }
    if (redactions.isEmpty()) {
        return m_image;
    }
    QList<QRectF> plates;
    for (const KestruneKit::AnnotationLayer& layer : redactions) {
        plates.append(KestruneKit::RectMath::standardized(layer.kind.as<KestruneKit::AnnotationKind::Redaction>()->rect));
    }
    // The straightened rectangles, in layer order, are the whole key. Changes to other marks leave
    // the picture in use.
    if (m_samplingCache && m_samplingCache->plates == plates) {
        return m_samplingCache->image.value_or(m_image);
    }
    m_samplingCache = SamplingCache{plates, KestruneKit::InstrumentRender::drawRedactions(redactions, m_image)};
    return m_samplingCache->image.value_or(m_image);
}

void StageCanvasView::drawAnnotations(QPainter& painter, const AnnotationOverlayLayer& layer)
{
    // Brings image coordinates to the overlay's own corner. With the frame at (50, 0) and a crop
    // starting at (200, 100), the image point (250, 100) lands on the origin.
    painter.translate(-(layer.frame().topLeft() + m_visibleImageRect.topLeft()));
    const QList<KestruneKit::AnnotationLayer> list = drawList();
    std::optional<QImage> source;
    // The magnifier source may need a redacted copy of the full image, so it is made only when a
    // magnifier is in the list.
    if (std::any_of(list.begin(), list.end(), [](const KestruneKit::AnnotationLayer& l) {
            return l.kind.is<KestruneKit::AnnotationKind::Magnifier>();
        })) {
        source = magnifierSource();
    }
    for (const KestruneKit::AnnotationLayer& mark : list) {
        KestruneKit::InstrumentRender::draw(mark, source ? &*source : nullptr, painter);
    }
}

// Renders the visible image with the document's marks into a bitmap of the given size. Redaction
// layers are not drawn as marks here, though magnifiers still read the redacted source. Returns
// nothing for an empty size or when no bitmap can be had.
std::optional<QImage> StageCanvasView::annotatedPreview(int width, int height)
{
    if (width <= 0 || height <= 0 || m_visibleImageRect.isEmpty()) {
        return std::nullopt;
    }
    auto bitmap = KestruneKit::InstrumentRender::workContext(width, height, nullptr);
    if (!bitmap) {
        return std::nullopt;
    }
    QPainter painter(&*bitmap);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    painter.setRenderHint(QPainter::Antialiasing, true);
    // Drawn before the transform is set, as its target is given in bitmap pixels.
    painter.drawImage(QRectF(0, 0, width, height), m_visibleImage);
    // The painter applies the later translation first. With a visible width of 800 shown in 200
    // and a crop starting at 200, the image x 600 becomes 400 and then 100.
    painter.scale(width / m_visibleImageRect.width(), height / m_visibleImageRect.height());
    painter.translate(-m_visibleImageRect.topLeft());
    std::optional<QImage> source;
    const auto& layers = m_document.layers();
    if (std::any_of(layers.begin(), layers.end(), [](const KestruneKit::AnnotationLayer& l) {
            return l.kind.is<KestruneKit::AnnotationKind::Magnifier>();
        })) {
        source = magnifierSource();
    }
    for (const KestruneKit::AnnotationLayer& layer : layers) {
        if (!layer.kind.is<KestruneKit::AnnotationKind::Redaction>()) {
            KestruneKit::InstrumentRender::draw(layer, source ? &*source : nullptr, painter);
        }
    }
    // Painting has to end before the bitmap is handed on, since the painter still refers to it.
    painter.end();
    return bitmap;
}

// Painting ---------------------------------------------------------------------------------------

const QImage& StageCanvasView::reducedVisibleImage(double pixelsPerUnit)
{
    // Halved copies, made once per visible image, so zoomed-out frames never smooth-scale the
    // whole capture. A halving over reducedImageLimit bytes is not kept (on the largest images
    // the first two would cost a third of the image again): it is drawn from the visible image.
    // The copies are made on a worker, since scaling a large picture takes seconds the interface
    // must not wait; until the wanted one is ready, the nearest copy made so far is drawn, or a
    // quickly sampled one, or nothing of the capture.
    QSize size = m_visibleImage.size();
    double factor = 1;
    int level = 0;
    // Stops at the last halving that still has a pixel for each device pixel, so a copy is shrunk
    // further but not enlarged. A scale of 0.3 gives level 1 (factor 0.5), and 0.25 gives level 2.
    while (pixelsPerUnit <= factor / 2 && size.width() > 1 && size.height() > 1) {
        size = QSize(std::max(1, size.width() / 2), std::max(1, size.height() / 2));
        factor /= 2;
        ++level;
    }
    // A 4096 x 4096 copy at 32 bits takes exactly the limit and is kept. On larger images the
    // first levels may be refused while deeper, smaller ones are made.
    if (level == 0 || qint64(size.width()) * size.height() * m_visibleImage.depth() / 8 > reducedImageLimit) {
        return m_visibleImage;
    }
    if (const auto made = m_reducedImages.find(level); made != m_reducedImages.end()) {
        return made->second;
    }
    requestReduction(level, size);
    // The copy nearest in size: the next larger one made, else the next smaller.
    const auto larger = std::find_if(m_reducedImages.rbegin(), m_reducedImages.rend(),
                                     [level](const auto& made) { return made.first < level; });
    if (larger != m_reducedImages.rend()) {
        return larger->second;
    }
    // No lower level exists at this point, so the first entry of the map is the nearest of the
    // smaller copies.
    if (!m_reducedImages.empty()) {
        return m_reducedImages.begin()->second;
    }
    // May still be null; drawExposed then draws nothing, and the worker's arrival triggers the
    // next paint.
    return m_sampledImage;
}

void StageCanvasView::requestReduction(int level, QSize size)
{
    // Each level is asked for once per visible image, although every paint passes here until it is
    // ready. A level whose scaling failed stays in the set and is not tried again before
    // layOutLayers clears it.
    if (!m_requestedReductions.insert(level).second) {
        return;
    }
    // One worker for every stage, kept for the process: a scale that is under way when the
    // application quits ends with the process instead of holding up its exit.
    static QThreadPool* const pool = [] {
        auto* made = new QThreadPool;
        made->setMaxThreadCount(1);
        made->setObjectName(QStringLiteral("kst.stage.scale"));
        return made;
    }();
    // Counted after the insertion above, so a size of 1 means that this is the first request for
    // the image. Later levels already have something to stand in for them.
    const bool sampleFirst = m_sampledImage.isNull() && m_reducedImages.empty() && m_requestedReductions.size() == 1;
    const quint64 generation = m_reductionGeneration;
    // The copy shares its pixels and keeps them alive, so the worker can go on reading after the
    // view has moved to another image.
    const QImage source = m_visibleImage;
    if (sampleFirst) {
        QtConcurrent::run(pool, [source, size] { return sampledImage(source, size); })
            .then(this, [this, generation](QImage sampled) {
                // A sample that arrives for an older image, or after a smooth copy, is of no more
                // use.
                if (generation == m_reductionGeneration && m_reducedImages.empty()) {
                    m_sampledImage = std::move(sampled);
                    // The base's key does not say which scaled copy was drawn. Unless it is
                    // cleared, updateBase would take the old picture as current and the new copy
                    // would not appear.
                    m_baseKey.reset();
                    update();
                }
            });
    }
    QtConcurrent::run(pool, [source, size] { return KestruneKit::CaptureScaler::reducedInBands(source, size.width(), size.height()); })
        .then(this, [this, generation, level](QImage reduced) {
            if (generation != m_reductionGeneration || reduced.isNull()) {
                return;
            }
            m_reducedImages[level] = std::move(reduced);
            // Any smooth copy serves better than the sample from here on, so its memory is
            // released.
            m_sampledImage = QImage();
            m_baseKey.reset();
            update();
        });
}

void StageCanvasView::paintGround(QPainter& painter, const QRectF& exposed)
{
    const auto& frame = m_document.frame();
    if (!frame) {
        return;
    }
    // Must run before paintCapture, which relies on the seat that this call leaves in the cache.
    const std::optional<QImage> ground = groundImage(*frame);
    if (ground) {
        painter.setRenderHint(QPainter::SmoothPixmapTransform, magnification() < 1);
        drawExposed(painter, m_frameRect, *ground, exposed);
    } else {
        painter.fillRect(m_frameRect, fillColor(frame->ground));
    }
}

void StageCanvasView::paintCapture(QPainter& painter, const QRectF& exposed)
{
    // Device pixels per image pixel, which picks both the scaled copy and the kind of sampling.
    const double pixelsPerUnit = magnification() * pixelRatio();
    if (const auto& frame = m_document.frame()) {
        // The seat under the capture, rounded like the frame's corners.
        QPainterPath seat;
        seat.addRoundedRect(m_captureRect, m_cornerRadius, m_cornerRadius);
        if (m_groundCache && m_groundCache->seat) {
            painter.save();
            painter.setClipPath(seat);
            drawExposed(painter, m_captureRect, *m_groundCache->seat, exposed);
            painter.restore();
        } else {
            // A plain fill has no seat picture, so the same rounded shape is filled with its
            // colour, likewise covering the shadow beneath.
            painter.fillPath(seat, fillColor(frame->ground));
        }
    }
    // The reference points into members of this view. The continuations that replace them run on
    // this same thread, so it holds for the length of the paint.
    const QImage& image = reducedVisibleImage(pixelsPerUnit);
    // Shrinking is smoothed; from one device pixel per image pixel upwards, nearest sampling keeps
    // the pixels' edges hard.
    painter.setRenderHint(QPainter::SmoothPixmapTransform, pixelsPerUnit < 1);
    drawExposed(painter, m_captureRect, image, exposed);
}

void StageCanvasView::paintAnnotations(QPainter& painter)
{
    if (m_overlay.isHidden()) {
        return;
    }
    const QImage& picture = m_overlay.contents();
    if (picture.isNull()) {
        return;
    }
    const QRectF target = m_overlay.frame().translated(m_captureRect.topLeft());
    // Pictures are at most one pixel per image pixel: enlarged, they keep their pixels.
    painter.setRenderHint(QPainter::SmoothPixmapTransform, magnification() * pixelRatio() < 1);
    // The size follows from the picture's pixel count, not from the frame. If a frame 101 units
    // wide at scale 0.5 had a picture of 51 pixels, it would be drawn 102 wide, without being
    // squeezed.
    painter.drawImage(QRectF(target.topLeft(), QSizeF(picture.width() / m_overlay.contentsScale(),
                                                      picture.height() / m_overlay.contentsScale())),
                      picture);
}

void StageCanvasView::paintRing(QPainter& painter)
{
    const bool light = InstrumentTheme::isLight(*this);
    QPainterPath band;
    // Under the odd-even rule the inner rectangle cuts a hole in the outer one, which leaves a
    // band of ringWidth.
    band.setFillRule(Qt::OddEvenFill);
    band.addRect(m_chrome.ringFrame);
    band.addRect(m_chrome.ringFrame.adjusted(m_chrome.ringWidth, m_chrome.ringWidth, -m_chrome.ringWidth,
                                             -m_chrome.ringWidth));
    // The edges were snapped to device pixels in magnificationChrome; smoothing could only blur
    // them.
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.fillPath(band, InstrumentTheme::hairlineActive.resolve(light));
    QPainterPath ticks = m_chrome.ticks;
    // Where parts of the path overlap in the same direction, winding fill keeps them solid, while
    // the odd-even rule would open holes.
    ticks.setFillRule(Qt::WindingFill);
    painter.fillPath(ticks, InstrumentTheme::inverseFill.resolve(light));
}

namespace {

// The whole device pixels by which a view moved, when it only moved.
std::optional<QPoint> scrolledBy(const StageCanvasView::BaseKey& before, const StageCanvasView::BaseKey& now)
{
    // With the transform set equal, the comparison below finds a difference in anything else, such
    // as theme, size or image, and then old pixels can't be reused.
    StageCanvasView::BaseKey moved = before;
    moved.toView = now.toView;
    // Shifting pixels works for a pure translation. Rotation, shear or the slightest change of
    // scale asks for a full drawing.
    if (!(moved == now) || before.toView.type() > QTransform::TxScale || now.toView.type() > QTransform::TxScale
        || before.toView.m11() != now.toView.m11() || before.toView.m22() != now.toView.m22()) {
        return std::nullopt;
    }
    const double dx = (now.toView.dx() - before.toView.dx()) * now.ratio;
    const double dy = (now.toView.dy() - before.toView.dy()) * now.ratio;
    const double rx = std::round(dx);
    const double ry = std::round(dy);
    // A move by part of a pixel can't be made by copying: at a ratio of 2, 10.5 points are 21
    // pixels, but 10.25 are 20.5 and are refused. The upper bound keeps the conversion to int in
    // range.
    if (std::abs(dx - rx) > 1e-6 || std::abs(dy - ry) > 1e-6 || std::abs(rx) > 1e6 || std::abs(ry) > 1e6) {
        return std::nullopt;
    }
    return QPoint(int(rx), int(ry));
}

} // namespace

// Moves the picture in place by whole pixels. The strips that open up keep their old content, and
// the caller must draw them again. Pixels are taken to be 4 bytes wide, as in the format of
// m_base.
void StageCanvasView::shiftPixels(QImage& image, QPoint by)
{
    const int width = image.width();
    const int height = image.height();
    const int dx = by.x();
    const int dy = by.y();
    if (std::abs(dx) >= width || std::abs(dy) >= height) {
        return;
    }
    const auto bytes = static_cast<std::size_t>(width - std::abs(dx)) * 4;
    const auto move = [&](int y) {
        // With dx = 3 the row is written from pixel 3 and read from pixel 0; with dx = -3 it is
        // the other way round. In a purely sideways move both ranges lie in one row and overlap,
        // hence memmove.
        std::memmove(image.scanLine(y) + std::max(dx, 0) * 4, image.constScanLine(y - dy) + std::max(-dx, 0) * 4,
                     bytes);
    };
    // Moving down starts at the bottom so that no row is overwritten before it is read: with dy =
    // 2 and 10 rows, row 9 takes row 7, then row 8 takes row 6. Moving up starts at the top for
    // the same reason.
    if (dy > 0) {
        for (int y = height - 1; y >= dy; --y) {
            move(y);
        }
    } else {
        for (int y = 0; y < height + dy; ++y) {
            move(y);
        }
    }
}

void StageCanvasView::drawBase(const QRegion& region, const QTransform& toView, double ratio, bool light)
{
    QPainter painter(&m_base);
    // Set before any transform, because the region is in view points.
    painter.setClipRegion(region);
    // Source mode replaces pixels, so the transparent fill truly clears what a scroll left behind;
    // source-over would leave it in place.
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.fillRect(region.boundingRect(), Qt::transparent);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    const QRectF exposed = toView.inverted().mapRect(QRectF(region.boundingRect()));
    const double m = magnification();

    painter.setTransform(toView);
    paintGround(painter, exposed);

    // Shadows are painted in view points from tiles blurred once per radius.
    painter.resetTransform();
    const QRectF captureOnView = toView.mapRect(m_captureRect);
    // Painted after the ground and before the capture, so the shadow falls on the frame and not on
    // the image. The canvas lengths are multiplied by the zoom because the painter now works in
    // view points.
    m_shadows.paint(painter, captureOnView, m_chrome.shadowRadius * m, m_chrome.shadowCornerRadius * m,
                    m_chrome.shadowOffset * m, Qt::black, m_chrome.shadowOpacity, ratio);
    // The halo belongs to the unframed capture in the dark theme.
    if (!light && !m_document.frame()) {
        m_shadows.paint(painter, captureOnView, m_chrome.haloRadius * m, 0, QPointF(), InstrumentTheme::optic07, 1,
                        ratio);
    }

    painter.setTransform(toView);
    paintCapture(painter, exposed);
}

// Brings m_base up to date by the cheapest way that fits: nothing for an equal key, a shift with
// redrawn strips for a scroll, a full drawing otherwise.
void StageCanvasView::updateBase(const QTransform& toView, double ratio, bool light)
{
    const BaseKey key{toView,        size(), ratio, light, m_visibleImage.cacheKey(), m_document.frame(),
                      m_captureRect, m_frameRect};
    // Rounded up so the last partly covered pixel exists: 333 points at a ratio of 1.5 are 499.5
    // pixels, stored as 500.
    const QSize pixels(int(std::ceil(width() * ratio)), int(std::ceil(height() * ratio)));
    if (m_baseKey && *m_baseKey == key && m_base.size() == pixels) {
        return;
    }
    const QRect whole(QPoint(0, 0), size());
    const std::optional<QPoint> moved =
        m_baseKey && m_base.size() == pixels ? scrolledBy(*m_baseKey, key) : std::nullopt;
    // Stored after the old key was compared and before drawing, as both branches below leave
    // m_base matching the new one.
    m_baseKey = key;
    if (moved && std::abs(moved->x()) < pixels.width() && std::abs(moved->y()) < pixels.height()) {
        // Scrolling: what stays in view moves with it, and only the strips it uncovered are drawn.
        shiftPixels(m_base, *moved);
        const QRect kept = QRect(QPoint(0, 0), pixels).translated(*moved).intersected(QRect(QPoint(0, 0), pixels));
        // A point that holds only part of a kept pixel is drawn again whole.
        const QRect keptPoints(QPoint(int(std::ceil(kept.left() / ratio)), int(std::ceil(kept.top() / ratio))),
                               QPoint(int(std::floor((kept.left() + kept.width()) / ratio)) - 1,
                                      int(std::floor((kept.top() + kept.height()) / ratio)) - 1));
        drawBase(QRegion(whole).subtracted(QRegion(keptPoints)), toView, ratio, light);
        ++m_baseRedraws.scrolled;
        return;
    }
    m_base = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
    // Lets drawBase work in view points on a picture that is stored in device pixels.
    m_base.setDevicePixelRatio(ratio);
    drawBase(QRegion(whole), toView, ratio, light);
    ++m_baseRedraws.whole;
}

void StageCanvasView::paintEvent(QPaintEvent* event)
{
    const QTransform toView = canvasTransform();
    const double ratio = pixelRatio();
    updateBase(toView, ratio, InstrumentTheme::isLight(*this));

    QPainter painter(this);
    const QRectF part(event->rect());
    // The target is in view points but the source rectangle counts pixels of the base, hence the
    // factor.
    painter.drawImage(part, m_base, QRectF(part.topLeft() * ratio, part.size() * ratio));

    // Marks and ring are painted straight to the widget, so editing a mark does not touch the
    // base.
    painter.setTransform(toView);
    paintAnnotations(painter);
    paintRing(painter);
}

// Presses and keys -------------------------------------------------------------------------------

void StageCanvasView::pressAt(QMouseEvent* event, int clickCount)
{
    setFocus(Qt::MouseFocusReason);
    const QPointF point = canvasTransform().inverted().map(event->position());
    // Window points don't scale with the zoom, so the drag threshold feels the same at each
    // magnification.
    const QPointF windowPoint = mapTo(window(), event->position());
    // Control goes before the tool. The route chosen here holds until release, even if the key is
    // let go in between.
    if (event->modifiers().testFlag(Qt::ControlModifier)) {
        m_pressRoute = PressRoute::dragOut;
        // A press beside the capture still takes this route but has no start point, so moving
        // starts no drag and the tool sees nothing of it.
        m_mouseDownWindowPoint = KestruneKit::RectMath::containsInclusive(m_captureRect, point)
                                     ? std::optional<QPointF>(windowPoint)
                                     : std::nullopt;
        return;
    }
    if (m_interaction != nullptr) {
        m_pressRoute = PressRoute::tool;
        m_interaction->mouseDown(clickCount, point, windowPoint);
    } else {
        m_pressRoute = PressRoute::none;
    }
}

void StageCanvasView::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    pressAt(event, 1);
}

void StageCanvasView::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        QWidget::mouseDoubleClickEvent(event);
        return;
    }
    // Qt sends this event in place of the second press, so it has to start a press of its own with
    // a count of 2.
    pressAt(event, 2);
}

void StageCanvasView::mouseMoveEvent(QMouseEvent* event)
{
    const QPointF point = canvasTransform().inverted().map(event->position());
    if (!event->buttons().testFlag(Qt::LeftButton)) {
        // The measure line follows the pointer once its anchor is set.
        if (m_interaction != nullptr && m_interaction->activeTool() == EditorTool::measure
            && m_interaction->measureAnchor()) {
            // The measure point is passed in image pixels, while the press, drag and release calls
            // pass canvas points.
            m_interaction->updateMeasurePoint(imagePoint(point));
        }
        return;
    }
    const QPointF windowPoint = mapTo(window(), event->position());
    switch (m_pressRoute) {
    case PressRoute::none:
        break;
    case PressRoute::tool:
        if (m_interaction != nullptr) {
            m_interaction->mouseDragged(point, windowPoint);
        }
        break;
    case PressRoute::dragOut:
        // A drag begins beyond 4 points of travel: a move by (3, 3) is about 4.24 long and starts
        // it, one by (4, 0) does not.
        if (!m_dragOut->hasPendingDragOut() && m_mouseDownWindowPoint
            && QLineF(*m_mouseDownWindowPoint, windowPoint).length() > 4) {
            // Cleared first, so that further moves of the same press can't start a second drag.
            m_mouseDownWindowPoint.reset();
            // May run the drag's own event loop: nothing of this canvas is touched after it.
            m_dragOut->beginFromCanvas(event->position());
        }
        break;
    }
}

void StageCanvasView::cancelPendingDragOut()
{
    m_dragOut->cancelPendingDragOut();
}

void StageCanvasView::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    const QPointF point = canvasTransform().inverted().map(event->position());
    if (m_pressRoute == PressRoute::dragOut) {
        // Letting go of the button gives up a drag-out that was asked for but is still pending.
        m_dragOut->cancelPendingDragOut();
        m_mouseDownWindowPoint.reset();
    } else if (m_pressRoute == PressRoute::tool && m_interaction != nullptr) {
        m_interaction->mouseUp(point);
    }
    m_pressRoute = PressRoute::none;
}

void StageCanvasView::keyPressEvent(QKeyEvent* event)
{
    bool handled = false;
    // Escape ends a pending drag-out before the interaction sees it, so one press does not also
    // cancel the tool's work.
    if (event->key() == Qt::Key_Escape && m_dragOut->hasPendingDragOut()) {
        m_dragOut->cancelPendingDragOut();
        handled = true;
    } else if (m_interaction != nullptr) {
        switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            handled = m_interaction->confirm();
            break;
        case Qt::Key_Backspace:
        case Qt::Key_Delete:
            handled = m_interaction->deleteSelection();
            break;
        case Qt::Key_Escape:
            handled = m_interaction->cancel();
            break;
        default:
            break;
        }
    }
    if (handled) {
        event->accept();
    } else {
        // Keys that nothing here used go to QWidget, which by default leaves them to the parent.
        QWidget::keyPressEvent(event);
    }
}

void StageCanvasView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    viewportChanged();
}

void StageCanvasView::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange) {
        // The key tells light from dark but holds no other colours, so a new palette or style
        // within the same mode has to force a full drawing.
        m_baseKey.reset();
        update();
    }
}

} // namespace Kestrune
