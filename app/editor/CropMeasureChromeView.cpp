/*
 * Turns an optional mode into placed parts, then paints from those parts alone. update() chooses
 * the crop or measure branch, the layout steps write frames, paths and hidden flags into the
 * members, and paintEvent reads them back without measuring the geometry again. Parts outlive an
 * update, so the measure branch must hide what a crop left behind, and the crop branch hides the
 * measure path. Each layout step asks for its own repaint and so also works when called alone. The
 * request is spelled QWidget::update() because the class's own update(mode) hides the inherited
 * name.
 */
#include "app/editor/CropMeasureChromeView.h"

#include "app/common/InstrumentTheme.h"
#include "kit/image/CornerTickGeometry.h"
#include "kit/overlay/ReadoutPlacement.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QRegularExpression>

#include <cmath>

namespace Kestrune {

namespace {

// Clamps each extent at zero, so no frame handed out by dimLayers has a negative width or height.
QRectF nonNegative(double x, double y, double width, double height)
{
    return {x, y, std::max(0.0, width), std::max(0.0, height)};
}

} // namespace

QString CropMeasureChromeView::StyledText::plain() const
{
    QString text;
    for (const Run& run : runs) {
        text += run.text;
    }
    return text;
}

QSizeF CropMeasureChromeView::StyledText::size() const
{
    // The height is the font's line height and does not depend on the text, so an empty readout
    // still has one line of height.
    const QFontMetricsF metrics(readoutFont());
    return {metrics.horizontalAdvance(plain()), metrics.height()};
}

CropMeasureChromeView::CropMeasureChromeView(QWidget* parent)
    : QWidget(parent)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // Without a system background, whatever lies below the view stays visible wherever no part is
    // painted.
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
    hideAll();
}

QFont CropMeasureChromeView::readoutFont()
{
    return InstrumentTheme::monoFont(11);
}

// Cuts the readout into alternating runs without losing a character. "12.5 × -3" gives "12.5" in
// optic, " × " in the plate colour and "-3" in optic. A minus directly before a digit belongs to
// the number, so "3-4" splits into "3" and "-4".
CropMeasureChromeView::StyledText CropMeasureChromeView::readoutText(const QString& readout)
{
    static const QRegularExpression number(QStringLiteral("-?[0-9]+(?:\\.[0-9]+)?"));
    StyledText styled;
    qsizetype at = 0;
    for (auto matches = number.globalMatch(readout); matches.hasNext();) {
        const QRegularExpressionMatch match = matches.next();
        // Two numbers can touch, as in "3-4"; the test then avoids an empty run between them.
        if (match.capturedStart() > at) {
            styled.runs.append({readout.mid(at, match.capturedStart() - at), InstrumentTheme::plateText});
        }
        styled.runs.append({match.captured(), InstrumentTheme::optic});
        at = match.capturedEnd();
    }
    if (at < readout.size()) {
        styled.runs.append({readout.mid(at), InstrumentTheme::plateText});
    }
    return styled;
}

void CropMeasureChromeView::update(const std::optional<Mode>& mode)
{
    if (!mode) {
        hideAll();
    } else if (const auto* crop = std::get_if<Crop>(&*mode)) {
        m_measureHidden = true;
        layoutDimming(crop->image, crop->crop);
        // The outline, ticks and plate follow the crop as given, while layoutDimming clips it to
        // the image first.
        m_edge = {crop->crop, false};
        layoutTicks(crop->crop);
        placePlate(readoutText(crop->readout), crop->crop);
    } else {
        const auto& measure = std::get<Measure>(*mode);
        for (Band& band : m_dim) {
            band.hidden = true;
        }
        m_edge.hidden = true;
        for (Part& tick : m_ticks) {
            tick.hidden = true;
        }
        layoutMeasureShape(measure.anchor, measure.point);
        if (measure.readout) {
            // The second point may lie left of or above the anchor, so the rectangle is
            // normalized: anchor (50, 40) and point (20, 60) give left 20, top 40, width 30,
            // height 20. Without a second point it is an empty rectangle at the anchor.
            placePlate(readoutText(*measure.readout),
                       QRectF(measure.anchor, measure.point.value_or(measure.anchor)).normalized());
        } else {
            m_plate.hidden = true;
        }
    }
    QWidget::update();
}

void CropMeasureChromeView::hideAll()
{
    for (Band& band : m_dim) {
        band.hidden = true;
    }
    m_edge.hidden = true;
    for (Part& tick : m_ticks) {
        tick.hidden = true;
    }
    m_measureHidden = true;
    m_plate.hidden = true;
    QWidget::update();
}

// Surrounds the crop with four bands that do not overlap, since a translucent colour would look
// darker where two met. Top and bottom take the image's full width, left and right only the crop's
// height. For an image of 100 × 80 at the origin and a crop of 50 × 40 at (20, 10), they are 100 ×
// 10, 100 × 30, 20 × 40 and 30 × 40.
void CropMeasureChromeView::layoutDimming(const QRectF& image, const QRectF& crop)
{
    const QColor color = InstrumentTheme::reduceTransparency() ? InstrumentTheme::scrim80 : InstrumentTheme::scrim55;
    const QRectF r = crop.intersected(image);
    std::array<QRectF, 4> bands;
    if (r.isEmpty()) {
        // A crop that is empty or misses the image dims the whole image with the first band; the
        // other three are empty and therefore hidden.
        bands = {image, QRectF(), QRectF(), QRectF()};
    } else {
        bands = {nonNegative(image.left(), image.top(), image.width(), r.top() - image.top()),
                 nonNegative(image.left(), r.bottom(), image.width(), image.bottom() - r.bottom()),
                 nonNegative(image.left(), r.top(), r.left() - image.left(), r.height()),
                 nonNegative(r.right(), r.top(), image.right() - r.right(), r.height())};
    }
    for (std::size_t i = 0; i < bands.size(); ++i) {
        m_dim[i].color = color;
        m_dim[i].frame = bands[i];
        m_dim[i].hidden = bands[i].isEmpty();
    }
    QWidget::update();
}

void CropMeasureChromeView::layoutTicks(const QRectF& around)
{
    const auto rects = KestruneKit::CornerTickGeometry::rects(around, 14, 2, 1);
    // The loop runs over the returned rectangles, so there must be no more of them than the eight
    // slots of m_ticks.
    for (std::size_t i = 0; i < rects.size(); ++i) {
        m_ticks[i] = {rects[i], false};
    }
    QWidget::update();
}

void CropMeasureChromeView::placePlate(const StyledText& text, const QRectF& around)
{
    const QSizeF textSize = text.size();
    // 16 is twice the padding of 8 that paintEvent leaves beside the text. Rounding up keeps the
    // text inside: a width of 61.3 gives a plate 78 wide.
    const QSizeF size(std::ceil(textSize.width() + 16), std::ceil(textSize.height() + 16));
    const QPointF origin = KestruneKit::ReadoutPlacement::origin(size, around, QRectF(rect()));
    m_plate = {QRectF(QPointF(std::round(origin.x()), std::round(origin.y())), size), false};
    m_plateText = text;
    QWidget::update();
}

void CropMeasureChromeView::layoutMeasureShape(QPointF a, const std::optional<QPointF>& point)
{
    QPainterPath path;
    // The cross reaches 5 to each side of the anchor and is drawn even while there is no second
    // point.
    path.moveTo(a.x() - 5, a.y());
    path.lineTo(a.x() + 5, a.y());
    path.moveTo(a.x(), a.y() - 5);
    path.lineTo(a.x(), a.y() + 5);
    if (point) {
        path.moveTo(a);
        path.lineTo(*point);
    }
    m_measurePath = path;
    m_measureHidden = false;
    QWidget::update();
}

void CropMeasureChromeView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    // Later parts cover earlier ones, so the plate is painted last to keep the readout legible.
    for (const Band& band : m_dim) {
        if (!band.hidden) {
            painter.fillRect(band.frame, band.color);
        }
    }
    if (!m_edge.hidden) {
        // A one-point border drawn inside the frame, as a layer's border is.
        painter.setPen(QPen(InstrumentTheme::optic, 1));
        painter.setBrush(Qt::NoBrush);
        // The pen is centred on its path, so half its width of inset keeps the whole stroke inside
        // the frame.
        painter.drawRect(m_edge.frame.adjusted(0.5, 0.5, -0.5, -0.5));
    }
    for (const Part& tick : m_ticks) {
        if (!tick.hidden) {
            painter.fillRect(tick.frame, InstrumentTheme::paper);
        }
    }
    if (!m_measureHidden) {
        // Switched on only after the bands, edge and ticks, which are painted without smoothing.
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(InstrumentTheme::optic, 1));
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(m_measurePath);
    }
    if (!m_plate.hidden) {
        const QRectF plate = m_plate.frame;
        painter.fillRect(plate, InstrumentTheme::plate);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(InstrumentTheme::hairline.resolve(*this), 1));
        painter.drawRect(plate.adjusted(0.5, 0.5, -0.5, -0.5));
        const QFont font = readoutFont();
        painter.setFont(font);
        const QFontMetricsF metrics(font);
        const QSizeF textSize = m_plateText.size();
        double x = plate.left() + 8;
        // drawText expects a baseline, so the line is centred in the plate first and the ascent
        // added. With a plate 31 high and text 14.5 high, the line starts 8.25 below the plate's
        // top.
        const double baseline = plate.top() + (plate.height() - textSize.height()) / 2 + metrics.ascent();
        for (const Run& run : m_plateText.runs) {
            painter.setPen(run.color);
            painter.drawText(QPointF(x, baseline), run.text);
            x += metrics.horizontalAdvance(run.text);
        }
    }
}

} // namespace Kestrune
