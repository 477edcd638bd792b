#pragma once

#include "app/editor/StageShadow.h"

#include <QColor>
#include <QImage>
#include <QPainterPath>
#include <QRectF>
#include <QWidget>

#include <optional>

namespace Kestrune {

// What a framed capture's square corners are covered with on the stage: the frame's ground and
// the shadow the rounded capture casts on it, let through only where the slivers' even-odd path
// is filled. With the capture's rectangle followed by its rounded rectangle, that is the four
// corner pieces between the square and the rounded corners, so the capture's middle stays
// visible. The layer is passive: the stage writes every value. Frames of the parts are relative
// to the cover's frame; the cover's frame is in its view's coordinates.
struct FrameCornerCoverLayer {
    struct RoundedRect {
        QRectF rect;
        double radius = 0;
        QPainterPath path() const;
    };
    // The frame's ground under the corners: the seat image stretched over the frame, or a plain
    // colour (none when invalid or the image is there).
    struct FillLayer {
        QRectF frame;
        std::optional<QImage> contents;
        QColor backgroundColor;
    };
    // Carries only the shadow of its rounded shape; the blur radius is the shadow's radius, and
    // a positive offset points down.
    struct ShadowLayer {
        QRectF frame;
        std::optional<RoundedRect> shadowPath;
        QColor shadowColor = Qt::black;
        double shadowOpacity = 0;
        double shadowRadius = 0;
        QPointF shadowOffset;
    };
    // The mask: what its path fills under its fill rule lets the cover's content through.
    struct Slivers {
        QRectF frame;
        QPainterPath path;
        Qt::FillRule fillRule = Qt::OddEvenFill;
    };

    FrameCornerCoverLayer();

    QRectF frame;
    bool masksToBounds = false;
    FillLayer fillLayer;
    ShadowLayer shadowLayer;
    Slivers slivers;
};

// The click-through view above the stage's scroll area that hosts the corner cover; the stage
// shows it while the document has a backdrop frame. Main thread only.
class FrameCornerCoverView final : public QWidget {
    Q_OBJECT

public:
    explicit FrameCornerCoverView(QWidget* parent = nullptr);

    FrameCornerCoverLayer& cover() { return m_cover; }
    const FrameCornerCoverLayer& cover() const { return m_cover; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    FrameCornerCoverLayer m_cover;
    StageShadow m_shadows;
};

} // namespace Kestrune
