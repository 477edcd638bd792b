/*
 * Turns pointer input and commands on the annotation canvas into document edits. mouseDown chooses
 * a gesture, often a Pending one that waits to see whether the press becomes a drag; mouseDragged
 * starts the real gesture, dragStep recomputes it and its preview, and mouseUp commits the result
 * before endGesture clears up. The document is edited through changeDocument, one finished change
 * at a time. Crop and measure keep state of their own that outlives a single gesture, and
 * callbacks tell the owner when handles or instruments have changed.
 */
#include "app/editor/AnnotationInteraction.h"

#include "kit/core/RawValue.h"
#include "kit/core/RectMath.h"
#include "kit/core/Rounding.h"
#include "kit/image/InstrumentRender.h"
#include "platform/log/SystemLog.h"

#include <QLineF>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace Kestrune {

using KestruneKit::AnnotationColor;
using KestruneKit::AnnotationKind;
using KestruneKit::AnnotationLayer;
using KestruneKit::AnnotationWeight;
using KestruneKit::EditorDocument;
using KestruneKit::SelectionGeometry;
using KestruneKit::roundHalfAwayFromZero;
using K = AnnotationKind;

namespace {

constexpr double dragThreshold = 4;     // window points a press travels before it is a drag
constexpr double markFontSize = 16;     // badges and text, image pixels
// The radius for a click, and for a drag shorter than smallestLensRadius.
constexpr double defaultLensRadius = 80;
// Image pixels; also the floor when an existing lens is resized.
constexpr double smallestLensRadius = 16;
// Image pixels between a pen stroke's last kept point and the next one.
constexpr double penSpacing = 2;

void log(const QString& message)
{
    KestrunePlatform::SystemLog::write(u"editor", message);
}

QString id8(const QUuid& id)
{
    // The first group of a UUID has eight digits, so the cut comes before the first dash.
    return id.toString(QUuid::WithoutBraces).toUpper().left(8);
}

// Whole number with the fraction dropped; never "-0".
QString whole(double value)
{
    // trunc(-0.4) is negative zero, and adding positive zero makes it a plain zero.
    return QString::number(std::trunc(value) + 0.0, 'f', 0);
}

QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

QPointF rounded(QPointF p)
{
    return {roundHalfAwayFromZero(p.x()), roundHalfAwayFromZero(p.y())};
}

QPointF clampedInto(QPointF p, const QRectF& rect)
{
    // std::clamp needs its low bound at or below its high one. The inner max ensures that for a
    // rectangle of negative size: left 10 and right 4 give 10.
    return {std::clamp(p.x(), rect.left(), std::max(rect.left(), rect.right())),
            std::clamp(p.y(), rect.top(), std::max(rect.top(), rect.bottom()))};
}

bool sameCrop(const std::optional<QRectF>& a, const std::optional<QRectF>& b)
{
    if (!a || !b) {
        // Two missing crops are the same; a missing one and a present one are not.
        return a.has_value() == b.has_value();
    }
    // Compared number by number, because QRectF's own == is approximate and would miss a tiny
    // change.
    return a->x() == b->x() && a->y() == b->y() && a->width() == b->width() && a->height() == b->height();
}

QRectF spanned(QPointF a, QPointF b)
{
    // Takes two opposite corners in any order: (10,8) and (4,20) give 4,8 with size 6x12, so width
    // and height do not come out negative.
    return QRectF(QPointF(std::min(a.x(), b.x()), std::min(a.y(), b.y())),
                  QPointF(std::max(a.x(), b.x()), std::max(a.y(), b.y())));
}

QString rectText(const QRectF& r)
{
    const QRectF s = KestruneKit::RectMath::standardized(r);
    return QStringLiteral("%1,%2 %3x%4").arg(whole(s.x()), whole(s.y()), whole(s.width()), whole(s.height()));
}

QString pointText(QPointF p)
{
    return QStringLiteral("(%1,%2)").arg(whole(p.x()), whole(p.y()));
}

QString sizeAtText(const QRectF& r)
{
    return QStringLiteral("%1x%2 at (%3,%4)").arg(whole(r.width()), whole(r.height()), whole(r.x()), whole(r.y()));
}

// Joins lambdas into one visitor for std::visit. A lambda for the exact type wins over a generic
// one, which then serves as the fallback.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};

// The rectangle of the kinds that are one.
std::optional<QRectF> rectOf(const AnnotationKind& kind)
{
    // Arrow, line, text, pen, number and magnifier fall to the generic lambda and give none.
    return std::visit(
        Overloaded{[](const K::Box& k) -> std::optional<QRectF> { return k.rect; },
                   [](const K::Highlight& k) -> std::optional<QRectF> { return k.rect; },
                   [](const K::Ellipse& k) -> std::optional<QRectF> { return k.rect; },
                   [](const K::Spotlight& k) -> std::optional<QRectF> { return k.rect; },
                   [](const K::Redaction& k) -> std::optional<QRectF> { return k.rect; },
                   [](const auto&) -> std::optional<QRectF> { return std::nullopt; }},
        kind.payload);
}

AnnotationKind withRect(const AnnotationKind& kind, const QRectF& rect)
{
    // Works on a copy, so the other fields of the payload, such as a redaction's source, stay as
    // they were. A kind without a rectangle comes back unchanged.
    AnnotationKind result = kind;
    std::visit(Overloaded{[&](K::Box& k) { k.rect = rect; }, [&](K::Highlight& k) { k.rect = rect; },
                          [&](K::Ellipse& k) { k.rect = rect; }, [&](K::Spotlight& k) { k.rect = rect; },
                          [&](K::Redaction& k) { k.rect = rect; }, [](auto&) {}},
               result.payload);
    return result;
}

AnnotationKind numberAt(QPointF center, qint64 value)
{
    return K::Number{center, value, markFontSize};
}

} // namespace

AnnotationInteraction::AnnotationInteraction(AnnotationCanvas& canvas, std::function<double()> magnification)
    : m_canvas(canvas)
    , m_magnification(std::move(magnification))
{
}

// --- tools, inks and weights ---------------------------------------------------------------------

void AnnotationInteraction::setActiveTool(EditorTool tool)
{
    const EditorTool old = m_activeTool;
    if (tool == old) {
        return;
    }
    // Set before the old tool is wound up, so the callbacks fired on the way already see the new
    // tool.
    m_activeTool = tool;
    if (old == EditorTool::measure && m_measureAnchor) {
        clearMeasurement();
        instrumentChanged();
    }
    // Leaving the crop tool keeps the crop as framed. commitCrop() does nothing if confirm() has
    // already closed the session.
    if (old == EditorTool::crop) {
        commitCrop();
    }
    log(QStringLiteral("tool %1").arg(editorToolTitle(tool)));
    if (tool == EditorTool::crop) {
        beginCropSession();
    }
}

AnnotationColor AnnotationInteraction::currentInk() const
{
    // Each tool remembers its own ink; one that was never given any uses the defaults below.
    if (const auto found = inks.find(m_activeTool); found != inks.end()) {
        return found->second;
    }
    return m_activeTool == EditorTool::highlight ? AnnotationColor::yellow : AnnotationColor::optic;
}

AnnotationWeight AnnotationInteraction::currentWeight() const
{
    const auto found = weights.find(m_activeTool);
    return found != weights.end() ? found->second : AnnotationWeight::regular;
}

double AnnotationInteraction::strokeWidth() const
{
    const auto found = weights.find(m_activeTool);
    return found != weights.end() ? KestruneKit::strokeWidth(found->second) : 4;
}

void AnnotationInteraction::setInk(AnnotationColor color)
{
    inks[m_activeTool] = color;
    log(QStringLiteral("ink %1 for %2").arg(KestruneKit::rawValue(color), editorToolTitle(m_activeTool)));
    // A selected redaction or spotlight keeps its colour, but the ink is stored for the tool all
    // the same.
    changeSelectedLayer([](const AnnotationKind& kind) { return !kind.is<K::Redaction>() && !kind.is<K::Spotlight>(); },
                        [&](EditorDocument& document, const QUuid& id) { document.setColor(color, id); });
}

void AnnotationInteraction::setWeight(AnnotationWeight weight)
{
    weights[m_activeTool] = weight;
    log(QStringLiteral("weight %1 for %2").arg(KestruneKit::rawValue(weight), editorToolTitle(m_activeTool)));
    // The weight is stored for the tool in any case. A selected mark takes it only if it is one of
    // the stroked kinds listed here.
    changeSelectedLayer(
        [](const AnnotationKind& kind) {
            return kind.is<K::Arrow>() || kind.is<K::Box>() || kind.is<K::Pen>() || kind.is<K::Ellipse>()
                || kind.is<K::Line>();
        },
        [&](EditorDocument& document, const QUuid& id) {
            document.setStrokeWidth(KestruneKit::strokeWidth(weight), id);
        });
}

void AnnotationInteraction::changeSelectedLayer(
    const std::function<bool(const AnnotationKind&)>& carries,
    const std::function<void(EditorDocument&, const QUuid&)>& change)
{
    if (!m_selectedLayerID) {
        return;
    }
    const auto layer = m_canvas.document().layer(*m_selectedLayerID);
    // Asked before changeDocument(), so a mark that does not take the change causes no document
    // update at all.
    if (layer && carries(layer->kind)) {
        changeDocument([&](EditorDocument& document) { change(document, layer->id); });
    }
}

// --- selection, keys, undo -----------------------------------------------------------------------

void AnnotationInteraction::select(const QUuid& id)
{
    // Selecting the same layer again sends no callback and writes no log line.
    if (m_selectedLayerID == id) {
        return;
    }
    m_selectedLayerID = id;
    log(QStringLiteral("selected layer %1").arg(id8(id)));
    chromeChanged();
}

void AnnotationInteraction::deselect()
{
    if (!m_selectedLayerID) {
        return;
    }
    m_selectedLayerID.reset();
    log(QStringLiteral("deselected"));
    chromeChanged();
}

void AnnotationInteraction::abandonGesture()
{
    if (std::holds_alternative<Gesture::Idle>(m_gesture)) {
        return;
    }
    // A move or resize lives in the gesture and its preview, so dropping it leaves the document
    // alone. A crop drag edits the session's frame directly and has to be put back to where it
    // began.
    if (const auto* cropping = std::get_if<Gesture::Cropping>(&m_gesture); cropping && m_cropSession) {
        m_cropSession->geometry = cropping->initial;
        instrumentChanged();
    }
    m_gesture = Gesture::Idle{};
    setPreview(std::nullopt);
    // The layer hidden for a move or resize is shown again, unchanged.
    m_canvas.setHiddenLayerID(std::nullopt);
    chromeChanged();
}

void AnnotationInteraction::endGesture()
{
    // Unlike abandonGesture(), this leaves a dragged crop frame where it is, and it sends the
    // callback even when the gesture was already idle. addLayer() relies on that for announcing
    // the new selection.
    m_gesture = Gesture::Idle{};
    setPreview(std::nullopt);
    m_canvas.setHiddenLayerID(std::nullopt);
    chromeChanged();
}

bool AnnotationInteraction::deleteSelection()
{
    if (!m_selectedLayerID) {
        return false;
    }
    // Copied, because the selection is reset before the id is last used.
    const QUuid id = *m_selectedLayerID;
    // Goes first, so no preview or hidden id of the layer is left behind when it is removed.
    abandonGesture();
    changeDocument([&](EditorDocument& document) { document.removeLayer(id); });
    m_selectedLayerID.reset();
    log(QStringLiteral("removed layer %1").arg(id8(id)));
    chromeChanged();
    return true;
}

bool AnnotationInteraction::cancel()
{
    // Each call undoes one step, the most recent kind of state first: the gesture, then the
    // measurement, then changes to the crop frame, then the selection. False tells the caller that
    // there was nothing to cancel.
    if (!std::holds_alternative<Gesture::Idle>(m_gesture)) {
        abandonGesture();
        log(QStringLiteral("gesture cancelled"));
        return true;
    }
    if (m_measureAnchor) {
        clearMeasurement();
        instrumentChanged();
        log(QStringLiteral("measure reset"));
        return true;
    }
    // False also when the frame already equals the earlier crop, so the call goes on to the
    // selection.
    if (revertCropSession()) {
        return true;
    }
    if (m_selectedLayerID) {
        deselect();
        return true;
    }
    return false;
}

bool AnnotationInteraction::confirm()
{
    if (m_cropSession) {
        // An owner that sets the callback takes over the commit; here the session then stays open
        // until commitCrop() runs or the tool changes.
        if (onCropCommitRequested) {
            onCropCommitRequested();
        } else {
            commitCrop();
        }
        return true;
    }
    if (m_activeTool != EditorTool::measure) {
        return false;
    }
    // Without a finished reading there is nothing to copy, and the caller is told that the command
    // was not used.
    const auto text = m_measureModel.readout();
    if (!text) {
        return false;
    }
    if (onMeasureCopyRequested) {
        onMeasureCopyRequested(*text);
    } else {
        log(QStringLiteral("measure copy refused, no gated route wired"));
    }
    return true;
}

void AnnotationInteraction::undo()
{
    undoOrRedo(false);
}

void AnnotationInteraction::redo()
{
    undoOrRedo(true);
}

void AnnotationInteraction::undoOrRedo(bool redo)
{
    // Comes before the check below, so undo during a drag drops the drag even when the history is
    // empty.
    abandonGesture();
    const EditorDocument& current = m_canvas.document();
    if (redo ? !current.canRedo() : !current.canUndo()) {
        return;
    }
    changeDocument([&](EditorDocument& document) { redo ? document.redo() : document.undo(); });
    // Undoing an add can take the selected layer away, and undoing a crop changes what an open
    // crop session started from. Both are brought in line with the document now in place.
    dropVanishedSelection();
    resyncCropSession();
    // Fetched again, since changeDocument() has replaced the one read above.
    const EditorDocument& document = m_canvas.document();
    log(QStringLiteral("%1 (layers %2, canUndo %3, canRedo %4)")
            .arg(redo ? QStringLiteral("redo") : QStringLiteral("undo"))
            .arg(document.layers().size())
            .arg(boolText(document.canUndo()), boolText(document.canRedo())));
    chromeChanged();
    instrumentChanged();
}

void AnnotationInteraction::dropVanishedSelection()
{
    if (m_selectedLayerID && !m_canvas.document().layer(*m_selectedLayerID)) {
        m_selectedLayerID.reset();
        chromeChanged();
    }
}

void AnnotationInteraction::resyncCropSession()
{
    const auto& crop = m_canvas.document().cropRect();
    // The session restarts only if the document's crop has changed. Undoing a change to a mark
    // therefore keeps a frame the user is still adjusting.
    if (!m_cropSession || sameCrop(crop, m_cropSession->baseline)) {
        return;
    }
    m_cropSession = CropSession{geometryFrom(effectiveCropRect(crop)), crop};
    instrumentChanged();
}

// --- helpers -------------------------------------------------------------------------------------

double AnnotationInteraction::currentMagnification() const
{
    // The canvas treats a magnification that is not a positive finite number as 1; so do we.
    const double m = m_magnification ? m_magnification() : 1;
    return std::isfinite(m) && m > 0 ? m : 1;
}

double AnnotationInteraction::handleTolerance() const
{
    const double m = currentMagnification();
    // Eight points on screen, expressed in image pixels: magnification 1 gives 8, and 2 gives 4.
    // The limits keep handles within reach at the extremes: at 0.1 the 80 is cut to 32, and at 10
    // the 0.8 is raised to 2.
    return m <= 0.001 ? 32 : std::clamp(8 / m, 2.0, 32.0);
}

double AnnotationInteraction::markTolerance() const
{
    const double m = currentMagnification();
    // Works as for handles, with a shorter reach of 6 points: at magnification 1 a mark is hit
    // within 6 pixels, a handle within 8.
    return m <= 0.001 ? 24 : std::clamp(6 / m, 2.0, 24.0);
}

QPointF AnnotationInteraction::roundedClamped(QPointF p) const
{
    // Rounded first and clamped after, so the result stays inside even when the visible edge is
    // fractional: 100.7 rounds to 101 and is brought back to an edge at 100.5.
    return clampedInto(rounded(p), m_canvas.visibleImageRect());
}

QPointF AnnotationInteraction::imagePoint(QPointF canvasPoint) const
{
    // The capture's top left on the canvas shows the top left of the visible part of the image.
    // With the capture at (40,30) and the visible part starting at (100,50), canvas point (45,32)
    // is image point (105,52).
    return canvasPoint - m_canvas.captureRect().topLeft() + m_canvas.visibleImageRect().topLeft();
}

QPointF AnnotationInteraction::toCanvas(QPointF imagePoint) const
{
    // The exact inverse of imagePoint(), used to hand handle positions to the owner.
    return imagePoint - m_canvas.visibleImageRect().topLeft() + m_canvas.captureRect().topLeft();
}

QRectF AnnotationInteraction::imageBounds() const
{
    // The whole image whatever the crop, unlike visibleImageRect().
    return QRectF(QPointF(0, 0), m_canvas.document().imagePixelSize());
}

void AnnotationInteraction::changeDocument(const std::function<void(EditorDocument&)>& change)
{
    // The canvas is handed a complete changed copy, so it does not see a half-made edit. Code that
    // needs the result asks the canvas for its document again instead of using what it read
    // before.
    EditorDocument copy = m_canvas.document();
    change(copy);
    m_canvas.setDocument(std::move(copy));
}

void AnnotationInteraction::setPreview(std::optional<AnnotationLayer> preview)
{
    m_canvas.setPreviewAnnotation(std::move(preview));
    m_canvas.redrawAnnotationOverlay();
}

void AnnotationInteraction::chromeChanged()
{
    if (onChromeChanged) {
        onChromeChanged();
    }
}

void AnnotationInteraction::instrumentChanged()
{
    if (onInstrumentChanged) {
        onInstrumentChanged();
    }
}

// --- geometry of marks ---------------------------------------------------------------------------

QString AnnotationInteraction::logDescription(const AnnotationKind& kind)
{
    return std::visit(
        Overloaded{
            [](const K::Arrow& k) { return QStringLiteral("arrow %1->%2").arg(pointText(k.from), pointText(k.to)); },
            [](const K::Line& k) { return QStringLiteral("line %1->%2").arg(pointText(k.from), pointText(k.to)); },
            [](const K::Box& k) { return QStringLiteral("box (%1)").arg(rectText(k.rect)); },
            [](const K::Highlight& k) { return QStringLiteral("highlight (%1)").arg(rectText(k.rect)); },
            [](const K::Ellipse& k) { return QStringLiteral("ellipse (%1)").arg(rectText(k.rect)); },
            [](const K::Spotlight& k) { return QStringLiteral("spotlight (%1)").arg(rectText(k.rect)); },
            [](const K::Redaction& k) {
                // Redactions drawn by hand here carry no source, which is logged as manual.
                const QString source = k.source ? KestruneKit::rawValue(*k.source) : QStringLiteral("manual");
                return QStringLiteral("redaction (%1, %2)").arg(rectText(k.rect), source);
            },
            [](const K::Text& k) {
                // Only the length goes to the log, not what the user typed.
                return QStringLiteral("text %1 chars %2").arg(k.string.size()).arg(pointText(k.origin));
            },
            [](const K::Pen& k) { return QStringLiteral("pen %1 points").arg(k.points.size()); },
            [](const K::Number& k) { return QStringLiteral("number %1 at %2").arg(k.value).arg(pointText(k.center)); },
            [](const K::Magnifier& k) {
                return QStringLiteral("magnifier r%1 at %2").arg(whole(k.radius), pointText(k.center));
            },
        },
        kind.payload);
}

QList<std::pair<AnnotationInteraction::Handle, QPointF>> AnnotationInteraction::handles(const AnnotationKind& kind,
                                                                                       const QRectF& within)
{
    if (const auto* arrow = kind.as<K::Arrow>()) {
        return {{Handle::arrowFrom, arrow->from}, {Handle::arrowTo, arrow->to}};
    }
    if (const auto* line = kind.as<K::Line>()) {
        return {{Handle::lineFrom, line->from}, {Handle::lineTo, line->to}};
    }
    if (const auto* lens = kind.as<K::Magnifier>()) {
        // A lens has a single handle, on its rim; its centre is moved by dragging the lens itself.
        return {{Handle::lensRadius, lensHandlePoint(lens->center, lens->radius, within)}};
    }
    if (kind.is<K::Box>() || kind.is<K::Highlight>() || kind.is<K::Ellipse>() || kind.is<K::Spotlight>()) {
        // Standardized first, so each handle's name matches the corner seen on screen even if the
        // stored rectangle has a negative size.
        const QRectF r = KestruneKit::RectMath::standardized(*rectOf(kind));
        return {{Handle::boxTopLeft, r.topLeft()},
                {Handle::boxTopRight, QPointF(r.right(), r.top())},
                {Handle::boxBottomLeft, QPointF(r.left(), r.bottom())},
                {Handle::boxBottomRight, r.bottomRight()}};
    }
    // Text, pen, number and redaction have no handles: they can be moved but not resized.
    return {};
}

QPointF AnnotationInteraction::lensHandlePoint(QPointF center, double radius, const QRectF& within)
{
    const QPointF mid = within.center();
    // The handle sits on the rim towards the middle of the visible area, where it is most likely
    // to be in view. A lens at (10,10) with radius 80 in a 400x300 view points to (200,150), which
    // puts the handle at (74,57). A lens exactly in the middle has no such direction and uses the
    // right-hand side.
    const double theta = (mid == center) ? 0 : std::atan2(mid.y() - center.y(), mid.x() - center.x());
    // Fans out from the preferred direction to both sides in steps of 22.5 degrees. With k from -8
    // to +7 the sixteen tries go round the circle once.
    for (int step = 0; step < 16; ++step) {
        // 0, -1, +1, -2, +2, ... -8
        const int k = (step % 2 == 1) ? -(step + 1) / 2 : step / 2;
        const double angle = theta + k * std::numbers::pi / 8;
        const QPointF candidate = rounded(center + radius * QPointF(std::cos(angle), std::sin(angle)));
        if (KestruneKit::RectMath::containsInclusive(within, candidate)) {
            return candidate;
        }
    }
    // No point tried on the rim is in view, as with a lens much larger than the visible area, so
    // the handle goes to the middle of the view.
    return rounded(mid);
}

AnnotationKind AnnotationInteraction::resized(const AnnotationKind& kind, Handle handle, QPointF to)
{
    AnnotationKind result = kind;
    // The last branch of the conditional assigns the parameter to itself, so a handle that does
    // not belong to an arrow changes nothing. Lines work the same way.
    if (auto* arrow = result.as<K::Arrow>()) {
        (handle == Handle::arrowFrom ? arrow->from : handle == Handle::arrowTo ? arrow->to : to) = to;
        return result;
    }
    if (auto* line = result.as<K::Line>()) {
        (handle == Handle::lineFrom ? line->from : handle == Handle::lineTo ? line->to : to) = to;
        return result;
    }
    if (auto* lens = result.as<K::Magnifier>()) {
        if (handle == Handle::lensRadius) {
            // The radius is the distance from the centre to the pointer, with a floor: a pointer
            // 30 across and 40 down gives 50, one 3 across and 4 down gives 5 and is raised to 16.
            lens->radius = std::max(smallestLensRadius, roundHalfAwayFromZero(QLineF(lens->center, to).length()));
        }
        return result;
    }
    const auto rect = rectOf(kind);
    // Redactions have a rectangle but are deliberately left out, matching handles(), which offers
    // none for them.
    if (!rect || result.is<K::Redaction>()) {
        return result;
    }
    const QRectF r = KestruneKit::RectMath::standardized(*rect);
    // The corner opposite the handle stays put, and the new rectangle spans from it to the
    // pointer. Dragging the top left of 10,10 20x20 to (50,40) keeps (30,30) and gives 30,30
    // 20x10, so a corner may be pulled past its opposite.
    QPointF fixed;
    switch (handle) {
    case Handle::boxTopLeft: fixed = r.bottomRight(); break;
    case Handle::boxTopRight: fixed = QPointF(r.left(), r.bottom()); break;
    case Handle::boxBottomLeft: fixed = QPointF(r.right(), r.top()); break;
    case Handle::boxBottomRight: fixed = r.topLeft(); break;
    default: return result;
    }
    return withRect(kind, spanned(fixed, to));
}

AnnotationKind AnnotationInteraction::offset(const AnnotationKind& kind, QPointF by)
{
    AnnotationKind result = kind;
    // Handles the kinds made of points. The rectangular ones pass through the generic lambda
    // untouched and are shifted below.
    std::visit(Overloaded{[&](K::Arrow& k) { k.from += by, k.to += by; },
                          [&](K::Line& k) { k.from += by, k.to += by; },
                          [&](K::Text& k) { k.origin += by; },
                          [&](K::Pen& k) {
                              for (QPointF& point : k.points) {
                                  point += by;
                              }
                          },
                          [&](K::Number& k) { k.center += by; },
                          [&](K::Magnifier& k) { k.center += by; },
                          [&](auto&) {}},
               result.payload);
    if (const auto rect = rectOf(kind)) {
        // Only the position changes; translated() keeps the size.
        return withRect(result, rect->translated(by));
    }
    return result;
}

QRectF AnnotationInteraction::bounds(const AnnotationKind& kind)
{
    // The box that dragStep() keeps inside the view during a move. It follows the geometry of the
    // mark and leaves out the stroke's width. The generic branch may dereference rectOf() because
    // the kinds left over are the ones that have a rectangle.
    return std::visit(
        Overloaded{[](const K::Arrow& k) { return spanned(k.from, k.to); },
                   [](const K::Line& k) { return spanned(k.from, k.to); },
                   [](const K::Text& k) { return KestruneKit::InstrumentRender::textBounds(k.string, k.origin, k.fontSize); },
                   [](const K::Pen& k) {
                       // first() must not be called on an empty list.
                       if (k.points.isEmpty()) {
                           return QRectF();
                       }
                       QRectF r(k.points.first(), k.points.first());
                       for (QPointF p : k.points) {
                           r = spanned(QPointF(std::min(r.left(), p.x()), std::min(r.top(), p.y())),
                                       QPointF(std::max(r.right(), p.x()), std::max(r.bottom(), p.y())));
                       }
                       return r;
                   },
                   [](const K::Number& k) {
                       // A badge takes a square around its centre: font size 16 gives a half side
                       // of 20, so 40x40.
                       const double half = roundHalfAwayFromZero(k.fontSize * 1.25);
                       return QRectF(k.center.x() - half, k.center.y() - half, 2 * half, 2 * half);
                   },
                   [](const K::Magnifier& k) {
                       return QRectF(k.center.x() - k.radius, k.center.y() - k.radius, 2 * k.radius, 2 * k.radius);
                   },
                   [&](const auto&) { return KestruneKit::RectMath::standardized(*rectOf(kind)); }},
        kind.payload);
}

bool AnnotationInteraction::isDegenerate(const AnnotationKind& kind)
{
    // Decides which marks are too small to add. A box or ellipse may be flat in one direction,
    // while a highlight, redaction or spotlight needs an area. The test for the lens is written as
    // a negation so that a radius that is not a number is refused too. There is no generic branch,
    // so a new kind does not compile until it has a rule here.
    return std::visit(
        Overloaded{[](const K::Arrow& k) { return KestruneKit::RectMath::exactlyEqual(k.from, k.to); },
                   [](const K::Line& k) { return KestruneKit::RectMath::exactlyEqual(k.from, k.to); },
                   [](const K::Box& k) { return k.rect.width() == 0 && k.rect.height() == 0; },
                   [](const K::Ellipse& k) { return k.rect.width() == 0 && k.rect.height() == 0; },
                   [](const K::Highlight& k) { return k.rect.width() == 0 || k.rect.height() == 0; },
                   [](const K::Redaction& k) { return k.rect.width() == 0 || k.rect.height() == 0; },
                   [](const K::Spotlight& k) { return k.rect.width() == 0 || k.rect.height() == 0; },
                   [](const K::Text& k) { return k.string.isEmpty(); },
                   [](const K::Pen& k) { return k.points.isEmpty(); },
                   [](const K::Number&) { return false; },
                   [](const K::Magnifier& k) { return !(k.radius > 0); }},
        kind.payload);
}

// --- pointer -------------------------------------------------------------------------------------

void AnnotationInteraction::mouseDown(int clickCount, QPointF canvasPoint, QPointF windowPoint)
{
    // A press that arrives while a gesture is still open drops that gesture without committing it.
    abandonGesture();
    const QPointF p = imagePoint(canvasPoint);
    const QRectF visible = m_canvas.visibleImageRect();
    const EditorDocument& document = m_canvas.document();
    // Keeps the start in both systems: window points for the drag threshold, which should not
    // depend on the zoom, and image pixels for the geometry.
    const auto pending = [&](Pending::Intent intent) {
        m_gesture = Pending{std::move(intent), windowPoint, p};
    };
    // Measuring responds to the press itself and does not wait for the drag threshold.
    if (m_activeTool == EditorTool::measure) {
        measurePress(p);
        return;
    }
    // While a session is open, presses go to the frame and marks cannot be hit. After confirm()
    // has closed it with the tool still active, presses are treated like any others and may end as
    // NoopTool below.
    if (m_activeTool == EditorTool::crop && m_cropSession) {
        cropPress(p, Pending{Pending::CropPress{}, windowPoint, p});
        return;
    }
    const bool insideVisible = KestruneKit::RectMath::containsInclusive(visible, p);
    // Double clicks outside the visible part are left out, as a text mark there may be cropped
    // away.
    if (clickCount >= 2 && insideVisible) {
        const auto id = document.layerID(p, markTolerance());
        const auto layer = id ? document.layer(*id) : std::nullopt;
        if (layer && layer->kind.is<K::Text>()) {
            const auto& text = *layer->kind.as<K::Text>();
            select(layer->id);
            // The rest of this press must not move the text or place another one while its editor
            // is open.
            m_gesture = Gesture::Swallowed{};
            log(QStringLiteral("re-editing text layer %1").arg(id8(layer->id)));
            if (onTextEditRequested) {
                onTextEditRequested(TextEditRequest{layer->id, text.string, text.origin, text.fontSize, layer->color});
            }
            return;
        }
    }
    // Tried before the marks under the pointer and before the test for the visible area. A handle
    // thus wins over another mark lying beneath it, and one on the edge can still be grabbed from
    // slightly outside.
    if (m_selectedLayerID) {
        if (const auto selected = document.layer(*m_selectedLayerID)) {
            std::optional<Handle> best;
            double bestDistance = handleTolerance();
            for (const auto& [handle, point] : handles(selected->kind, visible)) {
                // Handles that are cropped away are not shown by selectionHandlePoints() either,
                // so they cannot be grabbed.
                if (!KestruneKit::RectMath::containsInclusive(visible, point)) {
                    continue;
                }
                // The larger of the two axis distances, which makes the reach a square: with
                // tolerance 8, a press 8 across and 8 down still counts.
                const double distance = std::max(std::abs(p.x() - point.x()), std::abs(p.y() - point.y()));
                // A handle exactly at the tolerance is accepted. After that only a strictly nearer
                // one replaces it, so on a tie the earlier in the list stays.
                if (distance <= bestDistance && (!best || distance < bestDistance)) {
                    best = handle;
                    bestDistance = distance;
                }
            }
            if (best) {
                pending(Pending::Resize{selected->id, *selected, *best});
                return;
            }
        }
    }
    if (!insideVisible) {
        // A click out here clears the selection on release; a drag does nothing.
        pending(Pending::Bench{});
        return;
    }
    // An existing mark takes the press whatever drawing tool is active, so a new mark has to be
    // started beside it.
    if (const auto id = document.layerID(p, markTolerance())) {
        if (const auto layer = document.layer(*id)) {
            // Selected on the press, so a plain click needs no further work on release.
            select(layer->id);
            pending(Pending::Move{layer->id, *layer});
            return;
        }
    }
    switch (m_activeTool) {
    case EditorTool::text: pending(Pending::PlaceText{}); break;
    case EditorTool::number: pending(Pending::PlaceNumber{}); break;
    case EditorTool::measure:
    // Measure has returned above; crop gets here only when no session is open.
    case EditorTool::crop: pending(Pending::NoopTool{m_activeTool}); break;
    default: pending(Pending::Draw{}); break;
    }
}

void AnnotationInteraction::mouseDragged(QPointF canvasPoint, QPointF windowPoint)
{
    const QPointF p = imagePoint(canvasPoint);
    if (const auto* pending = std::get_if<Pending>(&m_gesture)) {
        // Strictly more than the threshold: a travel of exactly 4 is still a click, while 3 across
        // and 4 down makes 5 and starts the drag.
        if (QLineF(pending->windowStart, windowPoint).length() > dragThreshold) {
            // Passed as a copy, because beginGesture() assigns m_gesture and would destroy the
            // Pending it is reading.
            beginGesture(Pending(*pending));
            // Catches up with the pointer at once, so the distance spent on the threshold is not
            // lost.
            dragStep(p);
        }
        return;
    }
    if (std::holds_alternative<Gesture::Idle>(m_gesture) || std::holds_alternative<Gesture::Swallowed>(m_gesture)) {
        return;
    }
    dragStep(p);
}

void AnnotationInteraction::beginGesture(const Pending& pending)
{
    // Gestures start where the button went down, not where the threshold was crossed.
    const QPointF s = roundedClamped(pending.imageStart);
    const EditorDocument& document = m_canvas.document();
    std::visit(
        Overloaded{
            [&](const Pending::Move& move) {
                // The preview stands in for the layer while it is dragged; without hiding it, both
                // would be seen.
                m_canvas.setHiddenLayerID(move.id);
                // The original and the unrounded grab point are kept so that each step can be
                // worked out from the start, without adding up rounding errors.
                m_gesture = Gesture::Moving{move.id, move.original, pending.imageStart, move.original.kind};
            },
            [&](const Pending::Resize& resize) {
                m_canvas.setHiddenLayerID(resize.id);
                m_gesture = Gesture::Resizing{resize.id, resize.original, resize.handle, resize.original.kind};
            },
            [&](const Pending::NoopTool& noop) {
                log(QStringLiteral("tool %1 has no canvas interaction yet").arg(editorToolTitle(noop.tool)));
                // Later drag steps and the release have no effect on a swallowed gesture.
                m_gesture = Gesture::Swallowed{};
            },
            [&](const Pending::Draw&) {
                deselect();
                if (m_activeTool == EditorTool::pen) {
                    // The stroke already holds its first point, so the later steps may read the
                    // last one without a check for an empty list.
                    m_gesture = Gesture::Penning{{s}};
                    setPreview(AnnotationLayer(K::Pen{{s}}, currentInk(), strokeWidth()));
                    return;
                }
                // Hides an existing spotlight while a new one is being drawn, so the preview is
                // not shown next to it. endGesture() lifts the hiding.
                if (m_activeTool == EditorTool::spotlight) {
                    for (const AnnotationLayer& layer : document.layers()) {
                        if (layer.kind.is<K::Spotlight>()) {
                            m_canvas.setHiddenLayerID(layer.id);
                            break;
                        }
                    }
                }
                // There is no shape until the first step; mouseUp() checks for that before adding
                // one.
                m_gesture = Gesture::Drawing{s, std::nullopt};
            },
            [&](const Pending::PlaceText&) {
                deselect();
                // dragStep() does nothing for this state, so the editor opens at the press point
                // however far the pointer travels.
                m_gesture = Gesture::PlacingText{s};
            },
            [&](const Pending::PlaceNumber&) {
                deselect();
                m_gesture = Gesture::PlacingNumber{s};
                // The next number in line: with three badges in the document the preview shows 4.
                setPreview(AnnotationLayer(numberAt(s, document.numberLayers().size() + 1), currentInk(), 2));
            },
            [&](const Pending::CropPress&) { beginCropDrag(pending); },
            [&](const Pending::Bench&) { m_gesture = Gesture::Swallowed{}; },
        },
        pending.intent);
}

void AnnotationInteraction::dragStep(QPointF p)
{
    const QRectF visible = m_canvas.visibleImageRect();
    // Copied: the step replaces the gesture it reads.
    const Gesture::State state = m_gesture;
    std::visit(
        Overloaded{
            [&](const Gesture::Drawing& drawing) {
                const QPointF s = drawing.start;
                // Both ends are clamped, so a mark cannot be drawn beyond the visible part of the
                // image.
                const QPointF q = roundedClamped(p);
                const QRectF r = spanned(s, q);
                const AnnotationKind kind = [&]() -> AnnotationKind {
                    switch (m_activeTool) {
                    case EditorTool::box: return K::Box{r};
                    case EditorTool::highlight: return K::Highlight{r};
                    case EditorTool::ellipse: return K::Ellipse{r};
                    case EditorTool::spotlight: return K::Spotlight{r};
                    case EditorTool::redact: return K::Redaction{r, std::nullopt};
                    case EditorTool::line: return K::Line{s, q};
                    case EditorTool::magnifier: {
                        // The press is the lens's centre and the pointer sets its radius. A drag
                        // of 50 gives 50, but anything under 16, say 10, gives the default 80
                        // instead of a tiny lens.
                        const double length = roundHalfAwayFromZero(QLineF(s, q).length());
                        return K::Magnifier{s, length < smallestLensRadius ? defaultLensRadius : length};
                    }
                    // Also the fallback for a drawing tool without a case of its own.
                    default: return K::Arrow{s, q};
                    }
                }();
                m_gesture = Gesture::Drawing{s, kind};
                setPreview(AnnotationLayer(kind, currentInk(), strokeWidth()));
            },
            [&](const Gesture::Penning& penning) {
                const QPointF q = roundedClamped(p);
                // Skips points closer than 2 pixels to the last kept one, which keeps the list
                // short on slow strokes: from (10,10), (11,11) is 1.41 away and dropped, (12,10)
                // is kept.
                if (QLineF(penning.points.last(), q).length() < penSpacing) {
                    return;
                }
                QList<QPointF> points = penning.points;
                points.append(q);
                m_gesture = Gesture::Penning{points};
                setPreview(AnnotationLayer(K::Pen{points}, currentInk(), strokeWidth()));
            },
            [&](const Gesture::PlacingNumber&) {
                const QPointF q = roundedClamped(p);
                m_gesture = Gesture::PlacingNumber{q};
                setPreview(AnnotationLayer(numberAt(q, m_canvas.document().numberLayers().size() + 1), currentInk(), 2));
            },
            [&](const Gesture::Moving& moving) {
                const QRectF b = bounds(moving.original.kind);
                // Limits a shift so that the box stays in view. A box from 10 to 30 in a view from
                // 0 to 100 may shift by -10 to +70. Taking zero into the range keeps the bounds in
                // order for a box already hanging out: from -5 to 20 the range is 0 to 80, so it
                // may come back in but not go further out.
                const auto clampAxis = [](double d, double vMin, double bMin, double vMax, double bMax) {
                    return std::clamp(d, std::min(0.0, vMin - bMin), std::max(0.0, vMax - bMax));
                };
                // The shift is rounded, not the resulting position, so a mark with fractional
                // coordinates keeps its exact shape.
                const QPointF d = rounded(p - moving.grab);
                const QPointF clamped(clampAxis(d.x(), visible.left(), b.left(), visible.right(), b.right()),
                                      clampAxis(d.y(), visible.top(), b.top(), visible.bottom(), b.bottom()));
                const AnnotationKind kind = offset(moving.original.kind, clamped);
                m_gesture = Gesture::Moving{moving.id, moving.original, moving.grab, kind};
                // Uses the layer's own colour and width, which may differ from those of the active
                // tool.
                setPreview(AnnotationLayer(kind, moving.original.color, moving.original.strokeWidth));
                // The handles follow the shape held in the gesture, so the owner has to ask for
                // them again after each step.
                chromeChanged();
            },
            [&](const Gesture::Resizing& resizing) {
                // Starts from the original each time, so dragging a corner past its opposite and
                // back returns to the first shape.
                const AnnotationKind kind = resized(resizing.original.kind, resizing.handle, roundedClamped(p));
                m_gesture = Gesture::Resizing{resizing.id, resizing.original, resizing.handle, kind};
                setPreview(AnnotationLayer(kind, resizing.original.color, resizing.original.strokeWidth));
                chromeChanged();
            },
            [&](const Gesture::Cropping& cropping) { cropDragStep(cropping, p); },
            [&](const Gesture::Measuring&) { updateMeasurePoint(p); },
            [](const auto&) {},
        },
        state);
}

void AnnotationInteraction::mouseUp(QPointF canvasPoint)
{
    const QPointF p = imagePoint(canvasPoint);
    // Copied, since the final dragStep() below replaces m_gesture while this state is being
    // visited.
    const Gesture::State state = m_gesture;
    std::visit(Overloaded{
                   [&](const Pending& pending) { releasePending(pending); },
                   [&](const Gesture::Drawing&) {
                       // The button may be released away from the last reported drag position, so
                       // a last step takes the release point in.
                       dragStep(p);
                       // Read from m_gesture again, because the visited copy is from before that
                       // step.
                       if (const auto* drawing = std::get_if<Gesture::Drawing>(&m_gesture); drawing && drawing->kind) {
                           addLayer(*drawing->kind);
                       }
                   },
                   [&](const Gesture::Penning&) {
                       dragStep(p);
                       // The get cannot fail: a pen step either leaves the state alone or stores
                       // another Penning.
                       addLayer(K::Pen{std::get<Gesture::Penning>(m_gesture).points});
                   },
                   [&](const Gesture::PlacingText& placing) { requestTextEditor(placing.origin); },
                   [&](const Gesture::PlacingNumber&) {
                       dragStep(p);
                       addLayer(numberAt(std::get<Gesture::PlacingNumber>(m_gesture).center,
                                         m_canvas.document().numberLayers().size() + 1));
                   },
                   [&](const Gesture::Moving&) {
                       dragStep(p);
                       // Runs while the gesture still holds the result; endGesture() clears it.
                       commitLayerEdit();
                   },
                   [&](const Gesture::Resizing&) {
                       dragStep(p);
                       commitLayerEdit();
                   },
                   [&](const Gesture::Cropping&) {
                       dragStep(p);
                       if (m_cropSession) {
                           // Only logged. The frame stays in the session until commitCrop() writes
                           // it to the document.
                           log(QStringLiteral("crop session rect %1").arg(sizeAtText(m_cropSession->geometry.rect())));
                       }
                   },
                   [&](const Gesture::Measuring&) { updateMeasurePoint(p); },
                   [](const auto&) {},
               },
               state);
    // Comes after the commit, so the preview goes away only once the document holds the new state.
    endGesture();
}

void AnnotationInteraction::releasePending(const Pending& pending)
{
    const QPointF s = roundedClamped(pending.imageStart);
    std::visit(Overloaded{
                   [&](const Pending::Draw&) {
                       deselect();
                       // Only the lens and the pen make something of a click: a lens of default
                       // radius, or a stroke of one point. With the other drawing tools a click
                       // just clears the selection.
                       if (m_activeTool == EditorTool::magnifier) {
                           addLayer(K::Magnifier{s, defaultLensRadius});
                       } else if (m_activeTool == EditorTool::pen) {
                           addLayer(K::Pen{{s}});
                       }
                   },
                   [&](const Pending::PlaceText&) {
                       deselect();
                       requestTextEditor(s);
                   },
                   [&](const Pending::PlaceNumber&) {
                       deselect();
                       addLayer(numberAt(s, m_canvas.document().numberLayers().size() + 1));
                   },
                   [&](const Pending::NoopTool&) { deselect(); },
                   [&](const Pending::Bench&) { deselect(); },
                   [](const auto&) {},
               },
               pending.intent);
}

void AnnotationInteraction::addLayer(const AnnotationKind& kind)
{
    // Drops what a drag that returned to its start leaves behind, such as an arrow of no length.
    if (isDegenerate(kind)) {
        return;
    }
    AnnotationLayer layer(kind, currentInk(), strokeWidth());
    // Kept so that the layer can be selected and looked up after the document has taken it in.
    const QUuid id = layer.id;
    changeDocument([&](EditorDocument& document) {
        if (kind.is<K::Spotlight>()) {
            // Gives the document a test that picks out the spotlights it already has, so the new
            // one is not added like an ordinary mark.
            document.add(layer, [](const AnnotationLayer& existing) { return existing.kind.is<K::Spotlight>(); });
        } else {
            document.add(layer);
        }
    });
    // A new redaction is left unselected, whereas other new marks are selected at once and can be
    // adjusted.
    if (kind.is<K::Redaction>()) {
        m_selectedLayerID.reset();
    } else {
        m_selectedLayerID = id;
    }
    // The document renumbers badges, so describe what it holds.
    const auto added = m_canvas.document().layer(id);
    log(QStringLiteral("added %1").arg(logDescription(added ? added->kind : kind)));
}

void AnnotationInteraction::commitLayerEdit()
{
    // Takes the id, the kind before and the kind after from either gesture; for any other state
    // there is nothing to commit.
    const auto edit = std::visit(
        Overloaded{[](const Gesture::Moving& g) { return std::optional(std::tuple(g.id, g.original.kind, g.kind)); },
                   [](const Gesture::Resizing& g) { return std::optional(std::tuple(g.id, g.original.kind, g.kind)); },
                   [](const auto&) -> std::optional<std::tuple<QUuid, AnnotationKind, AnnotationKind>> {
                       return std::nullopt;
                   }},
        m_gesture);
    if (!edit) {
        return;
    }
    const auto& [id, original, kind] = *edit;
    // A mark dragged back to where it was leaves the document untouched.
    if (kind == original) {
        return;
    }
    // The whole drag becomes one change to the document, however many steps it had.
    changeDocument([&](EditorDocument& document) { document.setKind(kind, id); });
    log(QStringLiteral("updated layer %1 to %2").arg(id8(id), logDescription(kind)));
}

void AnnotationInteraction::requestTextEditor(QPointF at)
{
    log(QStringLiteral("placing text editor at %1").arg(pointText(at)));
    if (onTextEditRequested) {
        // A request without a layer id stands for new text. The owner hands it back to
        // finishTextEdit(), which adds a layer because the id is missing.
        onTextEditRequested(TextEditRequest{std::nullopt, QString(), at, markFontSize, currentInk()});
    }
}

void AnnotationInteraction::finishTextEdit(const TextEditRequest& request, const QString& text, bool cancelled)
{
    // Text of blanks alone counts as empty. Clearing an existing text therefore does not delete
    // the layer but leaves it as it was.
    if (cancelled || text.trimmed().isEmpty()) {
        log(QStringLiteral("text edit %1 (no document change)")
                .arg(cancelled ? QStringLiteral("cancelled") : QStringLiteral("empty, cancelled")));
        return;
    }
    // The text is stored as typed; the trimmed form serves only the test above.
    const AnnotationKind kind = K::Text{text, request.origin, request.fontSize};
    if (!request.layerID) {
        AnnotationLayer layer(kind, request.color, 2);
        m_selectedLayerID = layer.id;
        changeDocument([&](EditorDocument& document) { document.add(layer); });
        log(QStringLiteral("added %1 at %2").arg(logDescription(kind), pointText(request.origin)));
    } else {
        const QUuid id = *request.layerID;
        // The layer may have gone while the editor was open, for instance through an undo.
        if (m_canvas.document().layer(id)) {
            changeDocument([&](EditorDocument& document) { document.setKind(kind, id); });
        }
        log(QStringLiteral("updated text layer %1 (%2 chars)").arg(id8(id)).arg(text.size()));
    }
    chromeChanged();
}

QList<QPointF> AnnotationInteraction::selectionHandlePoints() const
{
    if (!m_selectedLayerID) {
        return {};
    }
    const QRectF visible = m_canvas.visibleImageRect();
    std::optional<AnnotationKind> shape;
    // During a drag the document still holds the old shape, so the handles are taken from the
    // gesture. The id is compared because the selection may name another layer.
    if (const auto* moving = std::get_if<Gesture::Moving>(&m_gesture); moving && moving->id == *m_selectedLayerID) {
        shape = moving->kind;
    }
    const auto* resizing = std::get_if<Gesture::Resizing>(&m_gesture);
    if (resizing && resizing->id != *m_selectedLayerID) {
        resizing = nullptr;
    }
    if (resizing) {
        shape = resizing->kind;
    }
    if (!shape) {
        const auto layer = m_canvas.document().layer(*m_selectedLayerID);
        if (!layer) {
            return {};
        }
        shape = layer->kind;
    }
    // While the radius is dragged, the handle keeps the direction it had at the start. Choosing it
    // afresh with lensHandlePoint() could make it jump round the rim as the lens grows towards the
    // edge of the view.
    if (resizing && resizing->handle == Handle::lensRadius) {
        const auto* original = resizing->original.kind.as<K::Magnifier>();
        const auto* current = shape->as<K::Magnifier>();
        if (original && current) {
            const QPointF start = lensHandlePoint(original->center, original->radius, visible);
            const QPointF delta = start - original->center;
            const double length = std::hypot(delta.x(), delta.y());
            // A handle that fell on the centre gives no direction, so the right-hand side is used
            // and a division by zero avoided.
            const QPointF direction = length > 0 ? delta / length : QPointF(1, 0);
            return {toCanvas(rounded(current->center + direction * current->radius))};
        }
    }
    QList<QPointF> points;
    for (const auto& [handle, point] : handles(*shape, visible)) {
        // The same test as in mouseDown(), so the handles shown are the ones that can be grabbed.
        if (KestruneKit::RectMath::containsInclusive(visible, point)) {
            points.append(toCanvas(point));
        }
    }
    return points;
}

// --- crop ----------------------------------------------------------------------------------------

QRectF AnnotationInteraction::effectiveCropRect(const std::optional<QRectF>& crop) const
{
    const QRectF image = imageBounds();
    if (crop) {
        // The stored crop is cut to the image: in an image 1000 wide, 900,0 200x100 becomes 900,0
        // 100x100. One that lies wholly outside is ignored and the full image is used.
        const QRectF clipped = KestruneKit::RectMath::standardized(*crop) & image;
        if (!clipped.isEmpty()) {
            return clipped;
        }
    }
    return image;
}

SelectionGeometry AnnotationInteraction::geometryFrom(const QRectF& rect) const
{
    // Built like a user's own drag, from the top left corner to the bottom right one.
    SelectionGeometry geometry(rect.topLeft());
    geometry.drag(rect.bottomRight());
    return geometry;
}

void AnnotationInteraction::beginCropSession()
{
    deselect();
    const auto& crop = m_canvas.document().cropRect();
    const QRectF r = effectiveCropRect(crop);
    // The baseline keeps the crop exactly as stored, including none, and not the clipped frame. It
    // is what resyncCropSession() compares with and what a failed commit falls back to.
    m_cropSession = CropSession{geometryFrom(r), crop};
    // Shows what an earlier crop cut off, so that the frame can be drawn out over it again.
    m_canvas.setShowsFullImage(true);
    log(QStringLiteral("crop session began %1").arg(sizeAtText(r)));
    instrumentChanged();
}

void AnnotationInteraction::commitCrop()
{
    if (!m_cropSession) {
        return;
    }
    // Both values are copied out because the session is reset next.
    const QRectF rect = m_cropSession->geometry.rect();
    const std::optional<QRectF> baseline = m_cropSession->baseline;
    m_cropSession.reset();
    const QRectF image = imageBounds();
    const QRectF r = rect & image;
    std::optional<QRectF> crop;
    // A frame of less than one pixel in either direction is taken as no frame, and the earlier
    // crop stays.
    if (r.isEmpty() || r.width() < 1 || r.height() < 1) {
        crop = baseline;
    } else if (!KestruneKit::RectMath::exactlyEqual(r, image)) {
        crop = r;
    }
    changeDocument([&](EditorDocument& document) { document.setCropRect(crop); });
    m_canvas.setShowsFullImage(false);
    log(crop ? QStringLiteral("crop committed %1").arg(sizeAtText(KestruneKit::RectMath::standardized(*crop)))
             : QStringLiteral("crop committed full image"));
    instrumentChanged();
}

bool AnnotationInteraction::revertCropSession()
{
    if (!m_cropSession) {
        return false;
    }
    // Back to the crop from before the session, not to the full image. The session itself stays
    // open.
    const SelectionGeometry reverted = geometryFrom(effectiveCropRect(m_cropSession->baseline));
    // An unchanged frame reports false, so cancel() can go on to its next step.
    if (KestruneKit::RectMath::exactlyEqual(m_cropSession->geometry.rect(), reverted.rect())) {
        return false;
    }
    m_cropSession->geometry = reverted;
    log(QStringLiteral("crop session reverted to prior crop"));
    instrumentChanged();
    return true;
}

void AnnotationInteraction::cropPress(QPointF p, const Pending& pending)
{
    // The caller has checked that a session is open.
    const auto handle = m_cropSession->geometry.handle(p, handleTolerance());
    // Outside the frame but on the image, a drag may draw a new frame, so the press is kept.
    // Outside the image as well, it is ignored.
    if (handle == SelectionGeometry::Handle::outside
        && !KestruneKit::RectMath::containsInclusive(imageBounds(), p)) {
        m_gesture = Gesture::Swallowed{};
        return;
    }
    m_gesture = pending;
}

void AnnotationInteraction::beginCropDrag(const Pending& pending)
{
    if (!m_cropSession) {
        m_gesture = Gesture::Swallowed{};
        return;
    }
    using H = SelectionGeometry::Handle;
    // A copy of the frame before the drag, which abandonGesture() puts back and a move starts
    // from.
    const SelectionGeometry before = m_cropSession->geometry;
    // Tested at the press point, as the pointer may have left the handle while crossing the drag
    // threshold.
    const H handle = before.handle(pending.imageStart, handleTolerance());
    if (handle == H::outside) {
        // The old frame shrinks to the press point, and the following steps draw a new one from
        // there.
        m_cropSession->geometry = SelectionGeometry(roundedClamped(pending.imageStart));
        m_gesture = Gesture::Cropping{CropDrag::Band{}, before};
        instrumentChanged();
    } else if (handle == H::inside) {
        m_gesture = Gesture::Cropping{CropDrag::Move{pending.imageStart}, before};
    } else {
        m_gesture = Gesture::Cropping{CropDrag::Resize{handle}, before};
    }
}

void AnnotationInteraction::cropDragStep(Gesture::Cropping cropping, QPointF p)
{
    if (!m_cropSession) {
        return;
    }
    SelectionGeometry& geometry = m_cropSession->geometry;
    const QRectF image = imageBounds();
    std::visit(Overloaded{
                   [&](const CropDrag::Resize& resize) {
                       const QPointF q = roundedClamped(p);
                       // Taken before the resize, since the flip test needs the sides as they
                       // were.
                       const QRectF before = geometry.rect();
                       geometry.resize(resize.handle, q, image);
                       const auto flipped = flippedCropHandle(resize.handle, q, before);
                       // Once the pointer has crossed the opposite side, the drag goes on with the
                       // handle now under it. Otherwise the next step would move the wrong side.
                       // The initial frame is passed along so that cancelling still works.
                       if (flipped != resize.handle) {
                           m_gesture = Gesture::Cropping{CropDrag::Resize{flipped}, cropping.initial};
                       }
                   },
                   [&](const CropDrag::Band&) { geometry.drag(roundedClamped(p)); },
                   [&](const CropDrag::Move& move) {
                       // The distance from the grab point covers the whole drag, so each step
                       // begins again from the initial frame. Applying it to the frame already
                       // moved would count the earlier travel twice.
                       geometry = cropping.initial;
                       geometry.move(p - move.grab, image);
                   },
               },
               cropping.mode);
    instrumentChanged();
}

SelectionGeometry::Handle AnnotationInteraction::flippedCropHandle(SelectionGeometry::Handle handle, QPointF at,
                                                                   const QRectF& from)
{
    using H = SelectionGeometry::Handle;
    const QRectF r = KestruneKit::RectMath::standardized(from);
    // Which sides the handle is on: -1 the min side, +1 the max side, 0 none.
    int horizontal = 0;
    int vertical = 0;
    switch (handle) {
    case H::topLeft: horizontal = -1, vertical = -1; break;
    case H::topRight: horizontal = 1, vertical = -1; break;
    case H::bottomRight: horizontal = 1, vertical = 1; break;
    case H::bottomLeft: horizontal = -1, vertical = 1; break;
    case H::top: vertical = -1; break;
    case H::bottom: vertical = 1; break;
    case H::left: horizontal = -1; break;
    case H::right: horizontal = 1; break;
    default: return handle;
    }
    // A handle changes side only when the pointer is strictly past the opposite edge. With a frame
    // from 10 to 50, the left handle at 60 becomes the right one, while at exactly 50 it stays the
    // left.
    if ((horizontal < 0 && at.x() > r.right()) || (horizontal > 0 && at.x() < r.left())) {
        horizontal = -horizontal;
    }
    if ((vertical < 0 && at.y() > r.bottom()) || (vertical > 0 && at.y() < r.top())) {
        vertical = -vertical;
    }
    // Rows run from top to bottom and columns from left to right, each shifted by one from -1, 0
    // and +1. The top left handle pulled past the right edge has vertical -1 and horizontal +1, so
    // row 0, column 2: the top right. The middle entry is not reached, because each handle let
    // through above lies on at least one side.
    static constexpr H table[3][3] = {
        {H::topLeft, H::top, H::topRight},
        {H::left, H::inside, H::right},
        {H::bottomLeft, H::bottom, H::bottomRight},
    };
    return table[vertical + 1][horizontal + 1];
}

// --- measure -------------------------------------------------------------------------------------

void AnnotationInteraction::measurePress(QPointF p)
{
    const QRectF visible = m_canvas.visibleImageRect();
    // A press outside the view neither starts nor moves a measurement.
    if (!KestruneKit::RectMath::containsInclusive(visible, p)) {
        m_gesture = Gesture::Swallowed{};
        return;
    }
    placeMeasurePoint(roundedClamped(p));
    m_gesture = Gesture::Measuring{};
}

void AnnotationInteraction::placeMeasurePoint(QPointF q)
{
    // The first press fixes the anchor. A later one keeps it and moves the other end, so pressing
    // at (10,10) and then at (40,50) measures between the two.
    if (!m_measureAnchor) {
        m_measureAnchor = q;
        m_measureModel.begin(q);
        log(QStringLiteral("measure anchor %1").arg(pointText(q)));
    }
    if (m_measureModel.anchorPoint()) {
        m_measureModel.update(q);
    }
    // After the first press this equals the anchor, so the measurement starts with no length.
    m_measurePoint = q;
    instrumentChanged();
}

void AnnotationInteraction::updateMeasurePoint(QPointF imagePoint)
{
    if (!m_measureAnchor) {
        return;
    }
    // The moving end stays within the visible part even when the pointer leaves it.
    const QPointF q = roundedClamped(imagePoint);
    // Small movements often round to the same pixel; skipping those spares the owner a needless
    // callback.
    if (m_measurePoint && KestruneKit::RectMath::exactlyEqual(*m_measurePoint, q)) {
        return;
    }
    if (m_measureModel.anchorPoint()) {
        m_measureModel.update(q);
    }
    m_measurePoint = q;
    instrumentChanged();
}

void AnnotationInteraction::clearMeasurement()
{
    // The model and both points are cleared together. The press code looks at m_measureAnchor and
    // the update at the model's own anchor, so one left behind would put the two out of step.
    m_measureModel.reset();
    m_measureAnchor.reset();
    m_measurePoint.reset();
}

} // namespace Kestrune
