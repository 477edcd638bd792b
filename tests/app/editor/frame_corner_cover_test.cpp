// The frame corner cover on the stage: its corner radius and shadow at the magnification, its fill
// for each kind of ground, hiding without a frame, what it paints and where it sits among the
// stage's overlays.
#include "app/editor/CropMeasureChromeView.h"
#include "app/editor/EditorSelectionChromeView.h"
#include "app/editor/FrameCornerCoverView.h"
#include "app/editor/MagnifyingScrollArea.h"
#include "app/editor/StageCanvasView.h"
#include "app/editor/StageView.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QScrollBar>
#include <QPainter>

using namespace Kestrune;
using KestruneKit::EditorDocument;
using KestruneKit::FrameBackground;
using KestruneKit::FrameGradient;
using KestruneKit::FrameGround;
using KestruneKit::FramePadding;
using KestruneKit::FrameRatio;
using KestruneKit::FrameStyle;

namespace {

// Checks the cover's computed layers and its painted pixels on a shown 900 × 700 stage that holds
// a plain blue picture. FramedStage puts the frame into the canvas's document before it sets the
// magnification. The tests then compare cover() with the capture's place on the stage, or look at
// what rendered() paints. Frames change through the canvas's document and zoom through the stage,
// and the cover is read straight afterwards, so it must be up to date by the time those calls
// return.
struct FramedStage {
    FramedStage(QSize imageSize, std::optional<FrameStyle> frame, double magnification = 1)
        : view(picture(imageSize), 1)
    {
        view.resize(900, 700);
        view.show();
        EditorDocument document{QSizeF(imageSize)};
        document.setFrame(frame);
        view.canvas()->setDocument(document);
        view.scrollArea()->setMagnification(magnification);
    }

    static QImage picture(QSize size)
    {
        QImage image(size, QImage::Format_RGBA8888_Premultiplied);
        image.fill(QColor(40, 120, 200));
        return image;
    }

    // Edits a copy of the document and hands it back through setDocument, so the cover learns of
    // the new frame by the same route as in the constructor. A nullopt takes the frame away.
    void setFrame(std::optional<FrameStyle> frame)
    {
        EditorDocument document = view.canvas()->document();
        document.setFrame(frame);
        view.canvas()->setDocument(document);
    }

    const FrameCornerCoverLayer& cover() const { return view.frameCornerCover()->cover(); }
    // Worked out afresh on each call, so it has to be read again after a zoom or a scroll.
    QRectF captureOnStage() const { return view.stageRect(view.canvas()->captureRect()); }

    // What the cover view alone paints, over transparency.
    QImage rendered() const
    {
        FrameCornerCoverView& coverView = *view.frameCornerCover();
        QImage image(coverView.size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        // DrawChildren without DrawWindowBackground leaves the transparent fill in place, so alpha
        // 0 means that the cover painted nothing there. The empty region stands for the whole
        // widget.
        coverView.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        return image;
    }

    StageView view;
};

} // namespace

TEST(FrameCornerCoverTest, TheCornerRadiusFollowsTheShorterSideWithinItsLimitsTimesTheMagnification)
{
    struct Case {
        int shorter;
        double radius;
    };
    // The cases fit a fiftieth of the shorter side held between 8 and 24: 399 gives 7.98 and is
    // raised to 8, 1000 gives 20, and 1500 gives 30 and is cut to 24.
    for (const Case c : {Case{399, 8}, Case{400, 8}, Case{1000, 20}, Case{1200, 24}, Case{1500, 24}}) {
        FramedStage stage(QSize(c.shorter + 100, c.shorter), FrameStyle(FrameBackground::red), 0.25);
        ASSERT_TRUE(stage.cover().shadowLayer.shadowPath.has_value());
        EXPECT_DOUBLE_EQ(stage.cover().shadowLayer.shadowPath->radius, c.radius * 0.25) << c.shorter;
        // The cover lies on the capture as the stage shows it now.
        EXPECT_EQ(stage.cover().frame, stage.captureOnStage()) << c.shorter;
        // The cover's width isn't rounded to whole pixels: 499 × 0.25 stays 124.75.
        EXPECT_DOUBLE_EQ(stage.cover().frame.width(), (c.shorter + 100) * 0.25);
    }
}

TEST(FrameCornerCoverTest, TheShadowFallsDownScaledByTheMagnificationAndFollowsZoom)
{
    // Large padding for 1000 × 600 is 100 pixels: blur round(100 / 3) = 33, offset round(100 / 6) = 17.
    FramedStage stage(QSize(1000, 600), FrameStyle(FrameGround::fill(FrameBackground::paper), FramePadding::large,
                                                   FrameRatio::automatic),
                      0.5);
    const auto& shadow = stage.cover().shadowLayer;
    EXPECT_DOUBLE_EQ(shadow.shadowOpacity, 0.4);
    // Rounding comes before the magnification: 33 × 0.5 is 16.5, where scaling 100 / 3 directly
    // would give about 16.67. The offset below is 17 × 0.5 in the same way.
    EXPECT_DOUBLE_EQ(shadow.shadowRadius, 16.5);
    EXPECT_EQ(shadow.shadowOffset, QPointF(0, 8.5)) << "down the screen";
    EXPECT_EQ(shadow.shadowColor, QColor(Qt::black));
    // The shadow layer's frame starts at the cover's own origin, not at the capture's place on the
    // stage; its size is 1000 × 600 halved.
    EXPECT_EQ(shadow.frame, QRectF(0, 0, 500, 300));

    stage.view.zoom(StageView::zoomInFactor);
    const double m = stage.view.scrollArea()->magnification();
    EXPECT_NEAR(stage.cover().shadowLayer.shadowRadius, 33 * m, 1e-9);
    // 12 is a fiftieth of the shorter side, 600.
    EXPECT_NEAR(stage.cover().shadowLayer.shadowPath->radius, 12 * m, 1e-9);
    EXPECT_EQ(stage.cover().frame, stage.captureOnStage()) << "the overlay pass moves the cover with the zoom";
}

TEST(FrameCornerCoverTest, TheFillIsTheColourOfAPlainGroundOrTheSeatOfARenderedOne)
{
    FramedStage stage(QSize(400, 300), FrameStyle(FrameBackground::optic));
    FrameCornerCoverView& coverView = *stage.view.frameCornerCover();
    EXPECT_TRUE(coverView.isVisible());
    const QWidget* viewport = stage.view.scrollArea()->viewport();
    // The overlay spans the scroll area's viewport, not the whole stage; its geometry is in the
    // stage's coordinates, hence the mapping.
    EXPECT_EQ(coverView.geometry(), QRect(viewport->mapTo(&stage.view, QPoint(0, 0)), viewport->size()));
    EXPECT_EQ(stage.cover().fillLayer.backgroundColor, QColor(87, 199, 212));
    EXPECT_FALSE(stage.cover().fillLayer.contents.has_value());

    stage.setFrame(FrameStyle(FrameGround::gradient(FrameGradient::dawn), FramePadding::medium, FrameRatio::automatic));
    const auto& cache = stage.view.canvas()->groundCache();
    // Both the cache and its seat must be there before the comparison below dereferences them.
    ASSERT_TRUE(cache && cache->seat);
    ASSERT_TRUE(stage.cover().fillLayer.contents.has_value());
    EXPECT_EQ(*stage.cover().fillLayer.contents, *cache->seat);
    EXPECT_FALSE(stage.cover().fillLayer.backgroundColor.isValid()) << "no colour under the seat";

    // Taking the frame away hides the cover and lets go of the seat.
    stage.setFrame(std::nullopt);
    EXPECT_FALSE(coverView.isVisible());
    EXPECT_FALSE(stage.cover().fillLayer.contents.has_value());
    // A view of no size renders to a null image, which has no pixel to ask for, so that case is
    // let through first.
    EXPECT_TRUE(stage.rendered().isNull() || stage.rendered().pixelColor(0, 0).alpha() == 0);
}

TEST(FrameCornerCoverTest, OnlyTheCornerPiecesArePaintedAndClicksReachTheCanvas)
{
    // 600 × 500 at magnification 2: a corner radius of 10 pixels, 20 points on the stage.
    FramedStage stage(QSize(600, 500), FrameStyle(FrameBackground::red), 2);
    // At magnification 2 the capture is 1200 × 1000, larger than the stage, so its corner has to
    // be scrolled into view before its position is read.
    stage.view.reveal(QRectF(0, 0, 10, 10)); // the capture's top-left corner in view
    const QRectF capture = stage.captureOnStage();
    const double r = 20;
    ASSERT_DOUBLE_EQ(stage.cover().shadowLayer.shadowPath->radius, r);
    const QImage painted = stage.rendered();
    // The points are in stage coordinates but the image is in the cover view's own; the two agree
    // as long as that view starts at the stage's top left.
    const auto at = [&](double x, double y) { return painted.pixelColor(QPointF(x, y).toPoint()); };
    const QPointF corner = capture.topLeft();
    ASSERT_TRUE(stage.view.rect().contains(corner.toPoint() + QPoint(2, 2))) << "corner not on the stage";

    // Right in the corner: the red ground, darkened a little by the shadow.
    const QColor cornerColour = at(corner.x() + 1, corner.y() + 1);
    // The point lies about 27 from the arc's centre at (20, 20), well outside the radius of 20, so
    // smoothing along the arc can't thin its alpha.
    EXPECT_EQ(cornerColour.alpha(), 255);
    EXPECT_GT(cornerColour.red(), 2 * cornerColour.green());
    EXPECT_LE(cornerColour.red(), 229);
    EXPECT_GT(cornerColour.red(), 150);
    // Inside the rounded corner, along the edges and in the middle: nothing.
    for (const QPointF point : {corner + QPointF(r * 0.5, r * 0.5), corner + QPointF(r + 4, 1), corner + QPointF(1, r + 4),
                                QPointF(corner.x() + 150, corner.y() + 1), QPointF(corner.x() + 1, corner.y() + 150)}) {
        // The first point, (10, 10) from the corner, is about 14 from the arc's centre and so
        // inside it; the points at r + 4 lie just past where the arc meets each edge.
        EXPECT_EQ(at(point.x(), point.y()).alpha(), 0) << point.x() - corner.x() << "," << point.y() - corner.y();
    }
    // The middle of the visible part, since the middle of the whole capture may lie off the stage.
    const QRectF shown = capture.intersected(QRectF(stage.view.rect()));
    EXPECT_EQ(at(shown.center().x(), shown.center().y()).alpha(), 0);

    EXPECT_TRUE(stage.view.frameCornerCover()->testAttribute(Qt::WA_TransparentForMouseEvents));
    // childAt passes over widgets that are transparent for mouse events, so getting the canvas
    // here shows that a click would reach it through the cover.
    EXPECT_EQ(stage.view.childAt((corner + QPointF(1, 1)).toPoint()), stage.view.canvas());
}

TEST(FrameCornerCoverTest, OverlaysStackCoverThenHandlesThenInstrumentChrome)
{
    FramedStage stage(QSize(400, 300), FrameStyle(FrameBackground::bench));
    // Qt keeps child widgets in stacking order, the bottom one first, so a higher index is drawn
    // on top.
    const QObjectList order = stage.view.children();
    const auto index = [&](const QObject* child) { return order.indexOf(const_cast<QObject*>(child)); };
    const qsizetype scroll = index(stage.view.scrollArea());
    const qsizetype cover = index(stage.view.frameCornerCover());
    const qsizetype handles = index(stage.view.selectionChrome());
    const qsizetype chrome = index(stage.view.instrumentChrome());
    // indexOf gives -1 for an object that isn't a child. With scroll at 0 or more, the rising
    // order below also proves that the others are direct children of the stage.
    ASSERT_GE(scroll, 0);
    EXPECT_LT(scroll, cover);
    EXPECT_LT(cover, handles);
    EXPECT_LT(handles, chrome) << "crop and measure chrome draws over the selection handles";

    // Zoomed in, the scroll bars take room beside the canvas: no overlay reaches over them.
    stage.view.zoom(4);
    // Four times 400 × 300 is 1600 × 1200, which overflows the stage both ways.
    const QWidget* bar = stage.view.scrollArea()->verticalScrollBar();
    ASSERT_TRUE(bar->isVisible());
    const QRect barOnStage(bar->mapTo(&stage.view, QPoint(0, 0)), bar->size());
    for (const QWidget* overlay : {static_cast<const QWidget*>(stage.view.frameCornerCover()),
                                   static_cast<const QWidget*>(stage.view.selectionChrome()),
                                   static_cast<const QWidget*>(stage.view.instrumentChrome())}) {
        EXPECT_FALSE(overlay->geometry().intersects(barOnStage)) << overlay->metaObject()->className();
        // An empty rectangle intersects nothing, so without this the check above could pass for an
        // overlay with no size.
        EXPECT_FALSE(overlay->geometry().isEmpty());
    }

    // A text edit's host goes in above the canvas and under every overlay.
    stage.view.interaction()->onTextEditRequested({std::nullopt, QString(), QPointF(50, 60), 24,
                                                   KestruneKit::AnnotationColor::optic});
    ASSERT_NE(stage.view.textEditorClip(), nullptr);
    // The list is read again because the earlier copy was taken before the host existed.
    const QObjectList withHost = stage.view.children();
    const qsizetype host = withHost.indexOf(stage.view.textEditorClip());
    EXPECT_GT(host, withHost.indexOf(stage.view.scrollArea()));
    EXPECT_LT(host, withHost.indexOf(stage.view.frameCornerCover()));
}
