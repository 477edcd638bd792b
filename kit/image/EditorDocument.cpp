/*
 * Holds an annotated capture's layers, crop and frame, and decides which layer lies under a point.
 * Edits follow one order: find the target, leave early if nothing would differ, call record() to
 * push the present state, then write, with renumber() last wherever the set or kind of layers can
 * change. undo() and redo() bypass record() and swap whole snapshots between the two stacks.
 * Picking is separate and read-only: layerID() walks the layers from the top and asks hits(),
 * which measures the distance to each kind's own geometry.
 */
#include "kit/image/EditorDocument.h"

#include "kit/core/RectMath.h"
#include "kit/core/Rounding.h"
#include "kit/image/FrameGeometry.h"
#include "kit/image/InstrumentRender.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace KestruneKit {

namespace {

// Compares coordinates exactly because QRectF's own == is fuzzy and would take a tiny crop change
// for no change. Two absent crops are equal.
bool equalCrops(const std::optional<QRectF>& a, const std::optional<QRectF>& b)
{
    if (a.has_value() != b.has_value()) {
        return false;
    }
    return !a || RectMath::exactlyEqual(*a, *b);
}

double distance(QPointF a, QPointF b)
{
    return std::hypot(a.x() - b.x(), a.y() - b.y());
}

// Twice the signed area of the triangle o, a, b. The sign tells on which side of the line from o
// to a the point b lies, and zero means on it: (0,0), (1,0), (0,1) gives 1.
double cross(QPointF o, QPointF a, QPointF b)
{
    return (a.x() - o.x()) * (b.y() - o.y()) - (a.y() - o.y()) * (b.x() - o.x());
}

// Tries the filled head first, then the head's edges, then the shaft. The edges allow only the
// tolerance t, while the shaft adds half the stroke width w.
bool hitsArrow(const AnnotationKind::Arrow& arrow, QPointF p, double t, double w)
{
    const double length = distance(arrow.from, arrow.to);
    // An arrow without length has no direction, and the division below would yield NaN, so it is
    // picked like a dot.
    if (length == 0) {
        return distance(p, arrow.from) <= t + w / 2;
    }
    // The head as it is drawn: a triangle of length L whose tip is the arrow's end.
    const double headLength = std::min(std::max(8.0, 4 * w), length);
    // From (0,0) to (100,0) with w = 4 the head length is 16, so the base is (84,0), the normal
    // (0,1), and the head's other corners are (84,8) and (84,-8).
    const QPointF unit = (arrow.to - arrow.from) / length;
    const QPointF base = arrow.to - headLength * unit;
    const QPointF normal(-unit.y(), unit.x());
    const QPointF first = base + 0.5 * headLength * normal;
    const QPointF second = base - 0.5 * headLength * normal;

    const double d1 = cross(arrow.to, first, p);
    const double d2 = cross(first, second, p);
    const double d3 = cross(second, arrow.to, p);
    const bool anyNegative = d1 < 0 || d2 < 0 || d3 < 0;
    const bool anyPositive = d1 > 0 || d2 > 0 || d3 > 0;
    // NaN compares false with everything, so without this check a NaN point would show no opposing
    // signs and count as inside the head.
    const bool allNumbers = !std::isnan(d1) && !std::isnan(d2) && !std::isnan(d3);
    // Inside or on the edge, no two signs oppose each other. This holds whichever way round the
    // triangle's corners run.
    if (allNumbers && !(anyNegative && anyPositive)) {
        return true;
    }
    if (RectMath::distanceToSegment(p, arrow.to, first) <= t || RectMath::distanceToSegment(p, first, second) <= t
        || RectMath::distanceToSegment(p, second, arrow.to) <= t) {
        return true;
    }
    // When the head takes up the whole length, base coincides with the start and there is no shaft
    // left to test.
    return length > headLength && RectMath::distanceToSegment(p, arrow.from, base) <= t + w / 2;
}

bool hitsPen(const AnnotationKind::Pen& pen, QPointF p, double reach)
{
    if (pen.points.isEmpty()) {
        return false;
    }
    // A single point forms no segment, so the loop below would never run; it is tested as a dot
    // instead.
    if (pen.points.size() == 1) {
        return distance(p, pen.points.front()) <= reach;
    }
    for (qsizetype i = 1; i < pen.points.size(); ++i) {
        if (RectMath::distanceToSegment(p, pen.points[i - 1], pen.points[i]) <= reach) {
            return true;
        }
    }
    return false;
}

// The outline is walked as a polygon of about one vertex every 3 pixels. The vertex count is
// bounded so that an enormous ellipse costs at most a few milliseconds instead of hanging the
// pointer; outlines beyond about 196,000 pixels get coarser vertices.
constexpr double maxEllipseVertices = 65536;

double distanceToEllipseOutline(const QRectF& rect, QPointF p)
{
    const QRectF s = RectMath::standardized(rect);
    const double a = s.width() / 2;
    const double b = s.height() / 2;
    const QPointF c(s.x() + a, s.y() + b);
    // Two zero radii would make the quotient below 0/0. One zero radius may pass: the polygon then
    // runs back and forth along a line.
    if (!(a > 0) && !(b > 0)) {
        return distance(p, c);
    }
    // Ramanujan's approximation of the perimeter. For a circle of radius 30, h is 0 and the
    // perimeter about 188.5, which gives 63 vertices.
    const double h = std::pow((a - b) / (a + b), 2);
    const double perimeter = std::numbers::pi * (a + b) * (1 + 3 * h / (10 + std::sqrt(4 - 3 * h)));
    // Infinity lies beyond any finite tolerance, so such an ellipse is not hit. A NaN would also
    // survive the clamp and make the cast to int undefined.
    if (!std::isfinite(perimeter) || !std::isfinite(c.x()) || !std::isfinite(c.y())) {
        return std::numeric_limits<double>::infinity();
    }
    const auto n = static_cast<int>(std::clamp(std::ceil(perimeter / 3), 32.0, maxEllipseVertices));
    double best = std::numeric_limits<double>::infinity();
    // Starts at angle 0. The last step, i == n, comes back to the full turn, which closes the
    // polygon without an extra segment.
    QPointF previous(c.x() + a, c.y());
    for (int i = 1; i <= n; ++i) {
        const double theta = double(i) / n * 2 * std::numbers::pi;
        const QPointF vertex(c.x() + a * std::cos(theta), c.y() + b * std::sin(theta));
        best = std::min(best, RectMath::distanceToSegment(p, previous, vertex));
        previous = vertex;
    }
    return best;
}

// The reach depends on the kind: arrow shafts, boxes, pens, ellipses and lines add half the stroke
// width to the tolerance, the others do not. A box is hit anywhere in its interior, an ellipse
// only near its outline.
bool hits(const AnnotationLayer& layer, QPointF p, double t)
{
    const double w = layer.strokeWidth;
    const AnnotationKind& kind = layer.kind;
    if (const auto* arrow = kind.as<AnnotationKind::Arrow>()) {
        return hitsArrow(*arrow, p, t, w);
    }
    if (const auto* box = kind.as<AnnotationKind::Box>()) {
        return RectMath::containsInclusive(RectMath::grownBy(box->rect, t + w / 2), p);
    }
    if (const auto* text = kind.as<AnnotationKind::Text>()) {
        const QRectF bounds = InstrumentRender::textBounds(text->string, text->origin, text->fontSize);
        return RectMath::containsInclusive(RectMath::grownBy(bounds, t), p);
    }
    if (const auto* pen = kind.as<AnnotationKind::Pen>()) {
        return hitsPen(*pen, p, t + w / 2);
    }
    if (const auto* highlight = kind.as<AnnotationKind::Highlight>()) {
        return RectMath::containsInclusive(RectMath::grownBy(highlight->rect, t), p);
    }
    if (const auto* spotlight = kind.as<AnnotationKind::Spotlight>()) {
        return RectMath::containsInclusive(RectMath::grownBy(spotlight->rect, t), p);
    }
    if (kind.is<AnnotationKind::Redaction>()) {
        return false;
    }
    if (const auto* number = kind.as<AnnotationKind::Number>()) {
        // The radius follows the font size and is rounded: size 18 gives 22.5, hence 23.
        return distance(p, number->center) <= t + roundHalfAwayFromZero(1.25 * number->fontSize);
    }
    if (const auto* ellipse = kind.as<AnnotationKind::Ellipse>()) {
        return distanceToEllipseOutline(ellipse->rect, p) <= t + w / 2;
    }
    if (const auto* line = kind.as<AnnotationKind::Line>()) {
        return RectMath::distanceToSegment(p, line->from, line->to) <= t + w / 2;
    }
    if (const auto* magnifier = kind.as<AnnotationKind::Magnifier>()) {
        return distance(p, magnifier->center) <= t + magnifier->radius;
    }
    return false;
}

} // namespace

bool operator==(const EditorDocument::Snapshot& a, const EditorDocument::Snapshot& b)
{
    return a.layers == b.layers && equalCrops(a.cropRect, b.cropRect) && a.frame == b.frame;
}

// Width and height are compared one by one because QSizeF's == is fuzzy. The histories count too,
// so documents that look alike but were edited differently are unequal.
bool operator==(const EditorDocument& a, const EditorDocument& b)
{
    return a.m_imagePixelSize.width() == b.m_imagePixelSize.width()
        && a.m_imagePixelSize.height() == b.m_imagePixelSize.height() && a.snapshot() == b.snapshot()
        && a.m_undoStack == b.m_undoStack && a.m_redoStack == b.m_redoStack;
}

EditorDocument::EditorDocument(QSizeF imagePixelSize)
    : m_imagePixelSize(imagePixelSize)
{
}

// QList shares its data implicitly, so the copy is cheap until the live list is next written to.
EditorDocument::Snapshot EditorDocument::snapshot() const
{
    return {m_layers, m_cropRect, m_frame};
}

// Leaves both stacks to the caller. No renumbering is needed, since snapshots are taken only of
// states whose numbers are already settled.
void EditorDocument::restore(Snapshot snapshot)
{
    m_layers = std::move(snapshot.layers);
    m_cropRect = snapshot.cropRect;
    m_frame = std::move(snapshot.frame);
}

// Must run before the first write of an edit, or undo would bring back a half-changed state.
// Clearing the redo stack drops the states that the new edit branches away from.
void EditorDocument::record()
{
    m_undoStack.append(snapshot());
    m_redoStack.clear();
}

// Does not record, so the new numbers belong to the caller's undo step. With badges 1, 2, 3,
// removing the second turns the third into 2.
void EditorDocument::renumber()
{
    qint64 counter = 1;
    for (auto& layer : m_layers) {
        if (auto* number = layer.kind.as<AnnotationKind::Number>()) {
            number->value = counter++;
        }
    }
}

// Gives -1 when no layer has the identity; callers check for that before they record.
qsizetype EditorDocument::indexOf(const QUuid& id) const
{
    const auto found = std::find_if(m_layers.cbegin(), m_layers.cend(),
                                    [&](const AnnotationLayer& layer) { return layer.id == id; });
    return found == m_layers.cend() ? -1 : found - m_layers.cbegin();
}

void EditorDocument::add(AnnotationLayer layer)
{
    record();
    m_layers.append(std::move(layer));
    renumber();
}

void EditorDocument::add(AnnotationLayer layer, const std::function<bool(const AnnotationLayer&)>& replacingWhere)
{
    record();
    // Runs before the append, so the predicate is never asked about the new layer. Removal and
    // append undo together as one step.
    m_layers.removeIf(replacingWhere);
    m_layers.append(std::move(layer));
    renumber();
}

void EditorDocument::setKind(const AnnotationKind& kind, const QUuid& forLayer)
{
    const qsizetype index = indexOf(forLayer);
    if (index < 0) {
        return;
    }
    AnnotationKind next = kind;
    const auto* current = m_layers[index].kind.as<AnnotationKind::Number>();
    // The present number is copied in before the comparison below, so a kind that differs only in
    // its number counts as unchanged and records nothing.
    if (auto* number = next.as<AnnotationKind::Number>(); number && current) {
        number->value = current->value;
    }
    if (next == m_layers[index].kind) {
        return;
    }
    record();
    m_layers[index].kind = std::move(next);
    // The layer may have become a badge or stopped being one, which shifts the numbers of those
    // above it.
    renumber();
}

void EditorDocument::setColor(AnnotationColor color, const QUuid& forLayer)
{
    const qsizetype index = indexOf(forLayer);
    if (index < 0 || m_layers[index].color == color) {
        return;
    }
    record();
    m_layers[index].color = color;
}

void EditorDocument::setStrokeWidth(double width, const QUuid& forLayer)
{
    const qsizetype index = indexOf(forLayer);
    if (index < 0 || !std::isfinite(width) || m_layers[index].strokeWidth == width) {
        return;
    }
    record();
    m_layers[index].strokeWidth = width;
}

void EditorDocument::removeLayer(const QUuid& id)
{
    // An unknown identity returns before record(), so the redo stack survives as well.
    const qsizetype index = indexOf(id);
    if (index < 0) {
        return;
    }
    record();
    m_layers.removeAt(index);
    renumber();
}

void EditorDocument::setCropRect(const std::optional<QRectF>& rect)
{
    if (equalCrops(m_cropRect, rect)) {
        return;
    }
    record();
    m_cropRect = rect;
}

void EditorDocument::setFrame(const std::optional<FrameStyle>& frame)
{
    if (m_frame == frame) {
        return;
    }
    record();
    m_frame = frame;
}

void EditorDocument::undo()
{
    if (m_undoStack.isEmpty()) {
        return;
    }
    Snapshot previous = m_undoStack.takeLast();
    // The present state is saved before restore() overwrites it. record() would not do here, as it
    // clears the redo stack this step has to fill.
    m_redoStack.append(snapshot());
    restore(std::move(previous));
}

void EditorDocument::redo()
{
    if (m_redoStack.isEmpty()) {
        return;
    }
    Snapshot next = m_redoStack.takeLast();
    // Pushed directly, because record() would discard the remaining redo states: after three
    // undos, one redo must leave two.
    m_undoStack.append(snapshot());
    restore(std::move(next));
}

// Returns a copy; changing it does not change the document.
std::optional<AnnotationLayer> EditorDocument::layer(const QUuid& id) const
{
    const qsizetype index = indexOf(id);
    if (index < 0) {
        return std::nullopt;
    }
    return m_layers[index];
}

QList<AnnotationLayer> EditorDocument::numberLayers() const
{
    QList<AnnotationLayer> result;
    std::copy_if(m_layers.cbegin(), m_layers.cend(), std::back_inserter(result),
                 [](const AnnotationLayer& layer) { return layer.kind.is<AnnotationKind::Number>(); });
    return result;
}

QList<AnnotationLayer> EditorDocument::redactionLayers() const
{
    QList<AnnotationLayer> result;
    std::copy_if(m_layers.cbegin(), m_layers.cend(), std::back_inserter(result),
                 [](const AnnotationLayer& layer) { return layer.kind.is<AnnotationKind::Redaction>(); });
    return result;
}

std::optional<QUuid> EditorDocument::layerID(QPointF at, double tolerance) const
{
    // Layers are stored bottom first, so the reverse walk meets the topmost hit first.
    for (auto layer = m_layers.crbegin(); layer != m_layers.crend(); ++layer) {
        if (hits(*layer, at, tolerance)) {
            return layer->id;
        }
    }
    return std::nullopt;
}

QSizeF EditorDocument::outputPixelSize() const
{
    const QSizeF content = m_cropRect ? RectMath::integral(*m_cropRect).size() : m_imagePixelSize;
    return canvasSize(content);
}

QSizeF EditorDocument::canvasSize(QSizeF forContent) const
{
    if (!m_frame) {
        return forContent;
    }
    // When passesPixelCap holds for the chosen ratio, the automatic one is used for this
    // calculation with the same padding; the stored frame keeps its ratio.
    const FrameRatio ratio = FrameGeometry::passesPixelCap(m_frame->padding, m_frame->ratio, forContent)
        ? FrameRatio::automatic
        : m_frame->ratio;
    return FrameGeometry::canvasSize(m_frame->padding, ratio, forContent);
}

} // namespace KestruneKit
