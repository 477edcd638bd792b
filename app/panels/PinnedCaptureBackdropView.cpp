/*
 * Draws a pinned image with its shadow and ring, and works out which parts of the view react to
 * the pointer. Everything hangs on contentRect(), which is computed from the image size and scale
 * that layout() stores: the plates are placed by it, and hit tests, resize edges and input
 * rectangles are measured against it. Hover and content size together decide whether the close
 * plate shows, and a change of that is reported through onInputChanged. Closing is passed on to
 * the owner through onClose.
 */
#include "app/panels/PinnedCaptureBackdropView.h"

#include "app/common/AccessibleFactory.h"
#include "app/common/InstrumentTheme.h"
#include "app/panels/PinClosePlate.h"
#include "app/panels/PinReadoutPlate.h"

#include <QAccessibleWidget>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace Kestrune {
namespace {

using KestruneKit::PinResizeEdge;

class PinnedCaptureAccessible : public QAccessibleWidget {
public:
    explicit PinnedCaptureAccessible(PinnedCaptureBackdropView* view)
        : QAccessibleWidget(view, QAccessible::Graphic, QStringLiteral("Pinned capture"))
    {
    }
};

// The soft shadow under the content: layers of faint black, each a little smaller, offset
// downwards, so their sum falls off towards the blur radius and reaches the full opacity under
// the content.
void paintShadow(QPainter& painter, const QRectF& content)
{
    constexpr int radius = 20;
    constexpr double offset = 16;
    constexpr double opacity = 0.55;
    painter.save();
    painter.setPen(Qt::NoPen);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF base = content.translated(0, offset);
    for (int i = radius; i > 0; --i) {
        // 255 * 0.55 / 20 is about 7.01, so each of the 20 layers is painted at alpha 7. The
        // layers overlap, and a point nearer the content lies under more of them, which gives the
        // soft edge.
        painter.setBrush(QColor(0, 0, 0, int(std::lround(255 * opacity / radius))));
        const double grow = i;
        painter.drawRoundedRect(base.adjusted(-grow, -grow, grow, grow), grow, grow);
    }
    painter.restore();
}

} // namespace

PinnedCaptureBackdropView::PinnedCaptureBackdropView(const QImage& image, QSizeF imageSize, bool drawsShadow,
                                                     const KestruneKit::WindowShadowFrame::Margin& captureShadow,
                                                     double captureScale, QWidget* parent)
    : QWidget(parent)
    , m_image(image)
    , m_drawsShadow(drawsShadow)
    , m_captureShadow(captureShadow)
    , m_captureScale(captureScale)
{
    installAccessibleInterface<PinnedCaptureBackdropView, PinnedCaptureAccessible>();
    setAccessibleName(QStringLiteral("Pinned capture"));
    // Without tracking, move events arrive only while a button is held, and hover and the edge
    // cursors would not follow a free pointer.
    setMouseTracking(true);
    if (drawsShadow) {
        setAttribute(Qt::WA_TranslucentBackground);
    }
    m_plate = new PinClosePlate(this);
    // onClose is looked up at the time of the press, so the owner can assign it after
    // construction.
    m_plate->onPress = [this] {
        if (onClose) {
            onClose();
        }
    };
    m_readout = new PinReadoutPlate(this);
    m_readout->hide();
    // layout() uses both plates, so it has to run after they are created.
    layout(imageSize, captureScale);
}

void PinnedCaptureBackdropView::layout(QSizeF imageSize, double scale)
{
    // Size and scale are stored first because contentRect(), which the plate placement and
    // visibility below rely on, reads them.
    m_imageSize = imageSize;
    m_captureScale = scale;
    resize(int(std::ceil(imageSize.width() + 2 * margin)), int(std::ceil(imageSize.height() + 2 * margin)));
    placePlates();
    updatePlateVisibility();
    update();
}

QRectF PinnedCaptureBackdropView::imageRect() const
{
    return QRectF(QPointF(margin, margin), m_imageSize);
}

QRectF PinnedCaptureBackdropView::contentRect() const
{
    const QRectF image = imageRect();
    const auto& m = m_captureShadow;
    const double s = m_captureScale;
    // The margins are in points at scale 1. With a 200-point wide image at scale 0.5 and margins
    // of 40 left and right, the content starts at 60 + 20 = 80 and is 200 - 40 = 160 wide.
    const QRectF content = image.adjusted(s * m.left, s * m.top, -s * m.right, -s * m.bottom);
    return content.width() > 0 && content.height() > 0 ? content : image;
}

void PinnedCaptureBackdropView::placePlates()
{
    const QRectF content = contentRect();
    // 8 points in from the content's top-right corner, never past its left or bottom edge.
    const double plateX = std::max(content.right() - 32, content.left());
    // The 32 above is the plate's 24 plus the 8-point inset. For a 20 by 20 content at (60, 60)
    // the plate lands at x = max(48, 60) = 60 and y = min(68, 56) = 56, so it sticks out at the
    // right and the top.
    const double plateY = std::min(content.top() + 8, content.bottom() - PinClosePlate::side);
    m_plate->move(int(std::lround(plateX)), int(std::lround(plateY)));
    // 8 points in from the top-left corner.
    m_readout->move(int(std::lround(content.left() + 8)), int(std::lround(content.top() + 8)));
}

void PinnedCaptureBackdropView::updatePlateVisibility()
{
    const QRectF content = contentRect();
    const bool small = content.width() < minimumSide || content.height() < minimumSide;
    const bool shown = small || m_hovered;
    // isVisibleTo() answers for the plate within this view, even while the window itself is not
    // shown. The callback fires on a change of visibility alone; a caller that moves or resizes
    // the content has to refresh the input region itself.
    if (m_plate->isVisibleTo(this) != shown) {
        m_plate->setVisible(shown);
        if (onInputChanged) {
            onInputChanged();
        }
    }
}

QRectF PinnedCaptureBackdropView::trackingRect() const
{
    // The plate counts even while hidden, since on a small content it can reach beyond the
    // content; this is the bounding box of both.
    return contentRect().united(QRectF(m_plate->geometry()));
}

bool PinnedCaptureBackdropView::hits(QPointF point) const
{
    return contentRect().contains(point) || (m_plate->isVisibleTo(this) && QRectF(m_plate->geometry()).contains(point));
}

QList<QRect> PinnedCaptureBackdropView::inputRectangles() const
{
    // Rounded outwards to whole pixels, so a content edge at a fraction still takes the pointer.
    QList<QRect> rectangles{contentRect().toAlignedRect()};
    if (m_plate->isVisibleTo(this)) {
        rectangles.append(m_plate->geometry());
    }
    return rectangles;
}

PinResizeEdge PinnedCaptureBackdropView::edgesAt(QPointF point) const
{
    const QRectF content = contentRect();
    PinResizeEdge edges;
    if (!content.contains(point)) {
        return edges;
    }
    // On content narrower than 12 points a point can be near both the left and the right edge, and
    // both are then reported.
    if (point.x() - content.left() < edgeBand) {
        edges.insert(PinResizeEdge::left);
    }
    if (content.right() - point.x() < edgeBand) {
        edges.insert(PinResizeEdge::right);
    }
    // The one place where screen directions meet the edge names: y grows downwards here, so the
    // top of the pin on screen is the min-y edge.
    if (point.y() - content.top() < edgeBand) {
        edges.insert(PinResizeEdge::bottom);
    }
    if (content.bottom() - point.y() < edgeBand) {
        edges.insert(PinResizeEdge::top);
    }
    return edges;
}

void PinnedCaptureBackdropView::setHovered(bool hovered)
{
    if (m_hovered == hovered) {
        return;
    }
    m_hovered = hovered;
    updatePlateVisibility();
}

void PinnedCaptureBackdropView::setShadowShown(bool shown)
{
    if (m_shadowShown != shown) {
        m_shadowShown = shown;
        update();
    }
}

void PinnedCaptureBackdropView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const QRectF content = contentRect();
    if (m_drawsShadow && m_shadowShown) {
        paintShadow(painter, content);
    }
    // Enlarged pins show their pixels as they are; reduced ones are smoothed.
    painter.setRenderHint(QPainter::SmoothPixmapTransform, m_captureScale <= 1);
    painter.drawImage(imageRect(), m_image);
    painter.setPen(QPen(InstrumentTheme::hairlineActive.resolve(*this), 1));
    painter.setBrush(Qt::NoBrush);
    // The half-point inset puts the 1-point pen wholly inside the content's outermost points; on
    // the edge itself it would straddle the boundary.
    painter.drawRect(content.adjusted(0.5, 0.5, -0.5, -0.5));
}

void PinnedCaptureBackdropView::mouseMoveEvent(QMouseEvent* event)
{
    const QPointF point = event->position();
    setHovered(trackingRect().contains(point));
    const PinResizeEdge edges = edgesAt(point);
    // A corner reports two edges and gets the horizontal cursor, because left and right are tested
    // first.
    if (edges.contains(PinResizeEdge::left) || edges.contains(PinResizeEdge::right)) {
        setCursor(Qt::SizeHorCursor);
    } else if (!edges.isEmpty()) {
        setCursor(Qt::SizeVerCursor);
    } else {
        unsetCursor();
    }
    QWidget::mouseMoveEvent(event);
}

void PinnedCaptureBackdropView::leaveEvent(QEvent* event)
{
    setHovered(false);
    unsetCursor();
    QWidget::leaveEvent(event);
}

} // namespace Kestrune
