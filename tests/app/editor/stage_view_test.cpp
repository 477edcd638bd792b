// The editor's stage offscreen: the magnifying scroll area and its overlay pass, the canvas's
// layout and chrome, its annotation picture, the selection handles and the inline text editor.
#include "app/editor/EditorSelectionChromeView.h"
#include "app/editor/InlineTextEditor.h"
#include "app/editor/MagnifyingScrollArea.h"
#include "app/editor/StageCanvasView.h"
#include "app/editor/StageView.h"
#include "kit/image/FrameGeometry.h"
#include "kit/image/InstrumentRender.h"
#include "platform/log/SystemLog.h"
#include "tests/support/ResidentPeak.h"
#include "tests/support/Deadlines.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QFontMetricsF>
#include <QScrollBar>
#include <QKeyEvent>
#include <QMouseEvent>

#include <cmath>
#include <functional>

using namespace Kestrune;
using KestruneKit::AnnotationColor;
using KestruneKit::AnnotationLayer;
using KestruneKit::EditorDocument;
using K = KestruneKit::AnnotationKind;
using Log = KestrunePlatform::SystemLog::Capture;

namespace {

// A capture of distinct quadrants, so a wrong offset shows in the pixels.
QImage capture(int width, int height)
{
    // Only the top-left quarter is light and the rest stays blue. In a 400 × 300 capture the light
    // part ends at (199,149), so tests that expect the blue read points beyond it.
    QImage image(width, height, QImage::Format_RGBA8888_Premultiplied);
    image.fill(QColor(40, 120, 200));
    for (int y = 0; y < height / 2; ++y) {
        for (int x = 0; x < width / 2; ++x) {
            image.setPixelColor(x, y, QColor(230, 230, 230));
        }
    }
    return image;
}

// A shown stage with a capture and a document of the same size, shared by the tests below. They
// change it through the canvas, the scroll area or the interaction and read the result from the
// same objects.
struct Stage {
    explicit Stage(QSize imageSize, QSize stageSize = {800, 600})
        : view(capture(imageSize.width(), imageSize.height()), 1)
    {
        view.resize(stageSize);
        view.show();
        // The document is given the image's size in points, one to a pixel, so image coordinates
        // in the tests are pixel positions of the capture.
        view.canvas()->setDocument(EditorDocument(QSizeF(imageSize)));
    }

    StageCanvasView& canvas() { return *view.canvas(); }
    MagnifyingScrollArea& scroller() { return *view.scrollArea(); }
    AnnotationInteraction& interaction() { return *view.interaction(); }

    // Adds a mark by replacing the whole document with a changed copy, so the canvas goes through
    // its normal document change. The id comes from the local layer and finds the mark in the
    // document later.
    QUuid addMark(const K& kind)
    {
        EditorDocument document = canvas().document();
        AnnotationLayer layer(kind, AnnotationColor::red, 4);
        document.add(layer);
        canvas().setDocument(document);
        return layer.id;
    }

    // The chrome keeps unused handles in its list as hidden, so its length says nothing about how
    // many are on show.
    QList<QRectF> shownHandles() const
    {
        QList<QRectF> frames;
        for (const auto& handle : view.selectionChrome()->handleLayers()) {
            if (!handle.hidden) {
                frames.append(handle.frame);
            }
        }
        return frames;
    }

    StageView view;
};

QPointF centreOf(const QRectF& rect)
{
    return rect.center();
}

// Both events are delivered directly and are handled when this returns. The release uses the same
// pointer, so the widget has to outlive a press that ends it, as Return does to the text field.
void pressKey(QWidget* widget, int key, const QString& text = {})
{
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
    QApplication::sendEvent(widget, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
    QApplication::sendEvent(widget, &release);
}

void typeText(QWidget* widget, const QString& text)
{
    for (const QChar c : text) {
        pressKey(widget, c.toUpper().unicode(), QString(c));
    }
}

// A press and release of the left button at a point of the widget.
void click(QWidget* widget, QPointF at)
{
    const QPointF global = widget->mapToGlobal(at);
    QMouseEvent press(QEvent::MouseButtonPress, at, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(widget, &press);
    // On a release the set of buttons still held no longer includes the released one, hence no
    // button in second place.
    QMouseEvent release(QEvent::MouseButtonRelease, at, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(widget, &release);
}

} // namespace

// Scroll area -------------------------------------------------------------------------------------

TEST(StageScrollTest, ASmallCanvasStaysCentredOnBothAxesWhileTheStageIsResized)
{
    // With 80 points around the capture, the canvas is 360 × 260 and fits into the three stage
    // sizes tried.
    Stage stage({200, 100});
    for (const QSize size : {QSize(800, 600), QSize(1000, 500), QSize(500, 700)}) {
        stage.view.resize(size);
        const QRectF capture = stage.view.stageRect(stage.canvas().captureRect());
        const QRectF viewport(stage.scroller().viewport()->geometry());
        // Half a pixel is the most that centring on whole pixels can be off.
        EXPECT_NEAR(capture.center().x(), viewport.center().x(), 0.51) << size.width();
        EXPECT_NEAR(capture.center().y(), viewport.center().y(), 0.51) << size.height();
    }
    // A canvas taller than the viewport is centred across and scrolls down.
    stage.scroller().setMagnification(4);
    // The bounds are in canvas units. At magnification 4 the canvas takes 1440 × 1040 on the
    // screen, so a stage 500 wide shows at most 125 of its 360 units.
    const QRectF bounds = stage.scroller().bounds();
    EXPECT_LT(bounds.width(), stage.canvas().canvasSize().width());
    EXPECT_GE(bounds.left(), 0);
    EXPECT_LE(bounds.right(), stage.canvas().canvasSize().width() + 1e-9);
}

TEST(StageScrollTest, BoundsNeverLeaveTheCanvasAndMagnificationIsClamped)
{
    Stage stage({2000, 1500});
    // One coordinate is too small and the other far too large, so both ends of the clamping are
    // tried in one call.
    stage.scroller().scrollToBoundsOrigin(QPointF(-500, 99999));
    const QRectF bounds = stage.scroller().bounds();
    EXPECT_EQ(bounds.left(), 0);
    EXPECT_DOUBLE_EQ(bounds.bottom(), stage.canvas().canvasSize().height());
    stage.scroller().setMagnification(100);
    // Values beyond the range are brought to its ends, 0.02 and 16, and not refused.
    EXPECT_EQ(stage.scroller().magnification(), 16);
    stage.scroller().setMagnification(0.001);
    EXPECT_EQ(stage.scroller().magnification(), 0.02);
}

TEST(StageScrollTest, ScrollingAndZoomingRunTheOverlayPass)
{
    Stage stage({2000, 1500});
    const QUuid id = stage.addMark(K::Box{QRectF(300, 200, 100, 80)});
    stage.interaction().select(id);
    // Works out where the handles belong from the current scroll position and zoom: squares of 8 ×
    // 8 around the selection's points. As it is computed anew at each call, a handle left behind
    // by a missed overlay pass shows as a difference.
    const auto expected = [&] {
        QList<QRectF> frames;
        for (const QPointF& point : stage.interaction().selectionHandlePoints()) {
            const QPointF centre = stage.view.stagePoint(point);
            frames.append(QRectF(centre.x() - 4, centre.y() - 4, 8, 8));
        }
        return frames;
    };
    ASSERT_EQ(stage.shownHandles().size(), 4);
    const QList<QRectF> before = stage.shownHandles();
    EXPECT_EQ(before, expected());

    stage.scroller().scrollToBoundsOrigin(stage.scroller().bounds().topLeft() + QPointF(120, 60));
    EXPECT_EQ(stage.shownHandles(), expected());
    // At magnification 1, scrolling right by 120 moves the handles left by the same 120. This ties
    // the result to a known number, where the comparison above relies on the view's own mapping.
    EXPECT_NEAR(stage.shownHandles()[0].left(), before[0].left() - 120, 1e-9);

    // Dragging the scroll bar moves the handles too.
    stage.scroller().horizontalScrollBar()->setValue(stage.scroller().horizontalScrollBar()->value() + 40);
    EXPECT_EQ(stage.shownHandles(), expected());

    // Zooming about a point changes scale and scroll position together, so the handles have to
    // follow both.
    stage.scroller().setMagnification(2, QPointF(430, 320));
    EXPECT_EQ(stage.shownHandles(), expected());
    const QRectF box = stage.view.stageRect(QRectF(stage.canvas().canvasPoint({300, 200}), QSizeF(100, 80)));
    // A box 100 wide is 200 on the stage at magnification 2, while its handles stay 8 × 8; the
    // first one is still centred on the box's left edge.
    EXPECT_DOUBLE_EQ(box.width(), 200);
    EXPECT_DOUBLE_EQ(centreOf(stage.shownHandles()[0]).x(), box.left());
}

// Canvas layout and chrome --------------------------------------------------------------------------

// Processes events until `done` holds, for at most `timeoutMs` (stretched in slow builds).
bool eventually(const std::function<bool()>& done, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    // The condition is tested before the clock, so one that already holds returns at once, and it
    // runs at least once whatever the timeout.
    while (!done()) {
        if (timer.elapsed() > KestruneTest::deadline(timeoutMs)) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        // The short sleep leaves the processor to worker threads instead of spinning through empty
        // event loops.
        QThread::msleep(5);
    }
    return true;
}

TEST(StageCanvasTest, ALargeImageZoomedOutKeepsOnlySmallHalvedCopies)
{
    // 324 MB of opaque pixels with a straight alpha channel, as an opened PNG with alpha has: all
    // its halved copies would be a third of that again, the first alone 81 MB.
    QImage image(9000, 9000, QImage::Format_ARGB32);
    image.fill(QColor(40, 120, 200));
    // The peak is reset after the image has been made, so its own 324 MB are in the starting value
    // and only growth is measured.
    KestruneTest::resetResidentPeak();
    const qint64 before = KestruneTest::residentPeak();
    // A reading of zero would mean that the peak could not be measured, and the limit below would
    // say nothing.
    ASSERT_GT(before, 0);
    StageView view(image, 1);
    view.resize(800, 600);
    view.show();
    view.canvas()->setDocument(EditorDocument(QSizeF(image.size())));
    // At 0.05 the image is 450 pixels wide on the stage, so the pixel read in the middle of the
    // view lies well inside it.
    view.scrollArea()->setMagnification(0.05, QPointF(4500, 4500));
    // The reduced copy is made on a worker, and drawn once it is there.
    EXPECT_TRUE(eventually([&] { return view.grab().toImage().pixelColor(400, 300) == QColor(40, 120, 200); },
                                        30000));
    if (KestruneTest::peaksCountOnlyLiveMemory) {
        // The limit is 64 × 1048576 = 67108864 bytes, below the 81 MB of the first halved copy:
        // keeping that one alone fails the test.
        EXPECT_LT(KestruneTest::residentPeak() - before, qint64(64) << 20);
    }
    // Zoomed in again, the image is drawn at its own pixels.
    view.scrollArea()->setMagnification(1, QPointF(4500, 4500));
    EXPECT_EQ(view.grab().toImage().pixelColor(400, 300), QColor(40, 120, 200));
}

TEST(StageCanvasTest, AZoomedOutFrameDrawsWhatItHasWhileTheReducedCopyIsMadeOffTheInterfaceThread)
{
    // Columns of black and white pixels: a smooth reduction is grey, a sampled one is not.
    QImage image(4096, 4096, QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y) {
        // Writing whole lines is far quicker than setting 16 million pixels one by one. The cast
        // fits because this format holds one QRgb per pixel.
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            line[x] = x % 2 == 0 ? qRgb(0, 0, 0) : qRgb(255, 255, 255);
        }
    }
    // The mean of 0 and 255 is 127.5, so a smooth copy gives about 128. A sampled pixel is 0 or
    // 255, far outside the margin of 8.
    const auto grey = [](QColor colour) { return std::abs(colour.red() - 128) <= 8 && colour.red() == colour.blue(); };
    StageView view(image, 1);
    view.resize(800, 600);
    view.canvas()->setDocument(EditorDocument(QSizeF(image.size())));
    view.scrollArea()->setMagnification(0.05, QPointF(2048, 2048));
    // The frame painted at once has no smooth copy yet: the paint never waits for one.
    const QColor first = view.grab().toImage().pixelColor(400, 300);
    EXPECT_FALSE(grey(first)) << first.name().toStdString();
    // Each try grabs the view again, because the finished copy shows only in a new paint.
    EXPECT_TRUE(eventually([&] { return grey(view.grab().toImage().pixelColor(400, 300)); }, 30000));
    // Zoomed further out, the copy made is drawn until the smaller one is ready, never nothing.
    view.scrollArea()->setMagnification(0.02, QPointF(2048, 2048));
    EXPECT_TRUE(grey(view.grab().toImage().pixelColor(400, 300)));
}

TEST(StageCanvasTest, ChromeKeepsItsScreenSizeWithoutAFrameAndFollowsTheFrameWithOne)
{
    Stage stage({400, 300});
    stage.scroller().setMagnification(2);
    // The values are in canvas units and are divided by the magnification. At 2, a radius of 12.5
    // is 25 on the screen, the offset 9 is 18, the ring 0.5 is 1 and the halo 11 is 22.
    const auto& chrome = stage.canvas().chrome();
    EXPECT_DOUBLE_EQ(chrome.shadowRadius, 12.5);
    EXPECT_DOUBLE_EQ(chrome.shadowOffset.y(), 9);
    EXPECT_DOUBLE_EQ(chrome.ringWidth, 0.5);
    EXPECT_DOUBLE_EQ(chrome.haloRadius, 11);
    EXPECT_DOUBLE_EQ(chrome.shadowOpacity, 0.55);

    EditorDocument framed = stage.canvas().document();
    framed.setFrame(KestruneKit::FrameStyle(KestruneKit::FrameBackground::paper));
    stage.canvas().setDocument(framed);
    // Taken as a copy, since the chrome changes with the next magnification and the two states are
    // compared.
    const auto atTwo = stage.canvas().chrome();
    stage.scroller().setMagnification(0.5);
    const auto atHalf = stage.canvas().chrome();
    // With a frame the shadow belongs to the picture: it depends on the frame's padding, a third
    // of it for the radius and a sixth for the offset, and not on the zoom.
    EXPECT_DOUBLE_EQ(atTwo.shadowRadius, atHalf.shadowRadius);
    EXPECT_EQ(atTwo.shadowOffset, atHalf.shadowOffset);
    EXPECT_DOUBLE_EQ(atTwo.shadowOpacity, 0.4);
    const double p = KestruneKit::FrameGeometry::padding(KestruneKit::FramePadding::medium, 400, 300);
    EXPECT_DOUBLE_EQ(atTwo.shadowRadius, std::round(p / 3));
    EXPECT_DOUBLE_EQ(atTwo.shadowOffset.y(), std::round(p / 6));
    // The ring still keeps its width on the screen even with a frame: 2 canvas units at 0.5 are
    // one pixel.
    EXPECT_DOUBLE_EQ(atHalf.ringWidth, 2);
}

TEST(StageCanvasTest, ShadowsAreBlurredOncePerRadiusNotPerPaint)
{
    Stage stage({400, 300});
    stage.canvas().grab();
    // The first paint has to blur, so its count is the baseline. The exact number does not matter,
    // only that later paints add nothing.
    const int blurred = stage.canvas().shadows().blurCount();
    EXPECT_GE(blurred, 1);
    stage.scroller().setMagnification(2);
    stage.canvas().grab();
    stage.scroller().setMagnification(1);
    stage.canvas().grab();
    stage.canvas().grab();
    // The shadow's radius on the screen does not change with the magnification.
    EXPECT_EQ(stage.canvas().shadows().blurCount(), blurred);
}

// The largest difference of any channel between two pictures of one size.
int largestDifference(const QImage& a, const QImage& b)
{
    // Both pictures are brought to one format, so that bytes at the same place are the same
    // channel and can be compared directly.
    const QImage x = a.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const QImage y = b.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    if (x.size() != y.size()) {
        // One more than the largest possible difference of 255, so pictures of unequal size fail
        // whatever limit the caller sets.
        return 256;
    }
    int largest = 0;
    for (int row = 0; row < x.height(); ++row) {
        const uchar* p = x.constScanLine(row);
        const uchar* q = y.constScanLine(row);
        for (int i = 0; i < x.width() * 4; ++i) {
            largest = std::max(largest, std::abs(int(p[i]) - int(q[i])));
        }
    }
    return largest;
}

TEST(StageCanvasTest, TheLayersUnderTheMarksAreKeptWhileStillAndMovedWhileScrolling)
{
    // The step is in canvas units; multiplied by the magnification it gives the movement in view
    // pixels that decides between moving and redrawing.
    struct Case {
        double magnification;
        bool framed;
        QPointF step;
    };
    // The first case moves by 37.5 pixels across, not a whole number. The others do: 2 ×
    // (-15.5,20) is (-31,40), 0.5 × (40,-30) is (20,-15) and 4 × (10.25,0) is (41,0).
    for (const Case& c : {Case{1, false, {37.5, 23}}, Case{2, true, {-15.5, 20}}, Case{0.5, true, {40, -30}},
                          Case{4, false, {10.25, 0}}}) {
        SCOPED_TRACE(testing::Message() << "magnification " << c.magnification << (c.framed ? ", framed" : ""));
        // The scrolled stage and the fresh ones pass through this same setup, so a difference
        // between their pictures can come only from the scrolling.
        const auto prepared = [&](Stage& stage) {
            EditorDocument document = stage.canvas().document();
            if (c.framed) {
                document.setFrame(KestruneKit::FrameStyle(KestruneKit::FrameBackground::paper));
            }
            // Marks along the whole scroll path, so that strips drawn again cut through them.
            for (int i = 0; i < 12; ++i) {
                const QPointF at(700 + i * 60, 550 + i * 45);
                document.add(AnnotationLayer(K::Box{QRectF(at, QSizeF(120, 90))}, AnnotationColor::red, 6));
                document.add(AnnotationLayer(K::Arrow{at, at + QPointF(150, 70)}, AnnotationColor::yellow, 4));
                document.add(AnnotationLayer(K::Text{QStringLiteral("Note %1").arg(i), at + QPointF(10, 100), 28},
                                             AnnotationColor::green, 4));
            }
            stage.canvas().setDocument(document);
            stage.scroller().setMagnification(c.magnification, QPointF(1000, 800));
        };
        // Zoomed out, the first frames draw a stand-in while the reduced copy is made on a worker:
        // the pictures compared are those drawn once it is there.
        const auto settled = [](Stage& stage) {
            stage.canvas().grab();
            ASSERT_TRUE(eventually([&] { return !stage.canvas().reductionsUnderWay(); }, 30000));
            stage.canvas().grab();
        };
        Stage stage({2000, 1500});
        prepared(stage);
        ASSERT_NO_FATAL_FAILURE(settled(stage));
        // The counters are copied here as a starting point, while the overlay below is a reference
        // whose count keeps running.
        const StageCanvasView::BaseRedraws first = stage.canvas().baseRedraws();
        const AnnotationOverlayLayer& overlay = stage.canvas().annotationOverlay();
        const int drawn = overlay.displayCount();
        stage.canvas().grab();

        stage.canvas().update();
        // Nothing has changed, so this repaint must use the kept layers: neither the base nor the
        // marks may be drawn again.
        stage.canvas().grab();
        EXPECT_EQ(stage.canvas().baseRedraws().whole, first.whole);
        EXPECT_EQ(stage.canvas().baseRedraws().scrolled, first.scrolled);
        EXPECT_EQ(overlay.displayCount(), drawn);

        // Each scrolled picture is the one a new stage draws at that place.
        for (int n = 0; n < 4; ++n) {
            stage.scroller().scrollToBoundsOrigin(stage.scroller().bounds().topLeft() + c.step);
            const QImage moved = stage.canvas().grab().toImage();
            Stage fresh({2000, 1500});
            prepared(fresh);
            // The fresh stage goes to where the first one really ended up, not to the requested
            // place, since scrolling stops at the canvas's edge.
            fresh.scroller().scrollToBoundsOrigin(stage.scroller().bounds().topLeft());
            // Without equal bounds the pictures would show different parts, and comparing them
            // would be meaningless.
            ASSERT_EQ(fresh.scroller().bounds(), stage.scroller().bounds());
            ASSERT_NO_FATAL_FAILURE(settled(fresh));
            // One step per channel is allowed for rounding in the blending; a shifted or missing
            // strip gives far more.
            EXPECT_LE(largestDifference(moved, fresh.canvas().grab().toImage()), 1) << "after step " << n + 1;
        }
        // Steps of whole view pixels move the kept picture; others draw it again.
        const bool whole = std::fmod(c.step.x() * c.magnification, 1) == 0
            && std::fmod(c.step.y() * c.magnification, 1) == 0;
        // A case takes part in moving with all four of its steps or with none, so a mixture of
        // moved and redrawn frames fails too.
        EXPECT_EQ(stage.canvas().baseRedraws().scrolled - first.scrolled, whole ? 4 : 0);
    }
}

TEST(StageCanvasTest, ScrollingWithinTheCaptureDrawsOnlyTheUncoveredStripsOfTheMarks)
{
    Stage stage({3000, 2000});
    for (int i = 0; i < 20; ++i) {
        stage.addMark(K::Ellipse{QRectF(900 + i * 50, 700 + i * 30, 200, 120)});
    }
    // The canvas is much larger than the stage and its middle is shown, so none of the short steps
    // below runs into an edge.
    stage.scroller().setMagnification(1, QPointF(1500, 1000));
    stage.canvas().grab();
    const AnnotationOverlayLayer& overlay = stage.canvas().annotationOverlay();
    // Whole and partial drawings are counted apart. This tells a strip that was added from a
    // picture made again, which would look the same.
    const int whole = overlay.displayCount();
    const int strips = overlay.partialDisplayCount();
    for (const QPointF step : {QPointF(40, 30), QPointF(-25, 0), QPointF(0, -35)}) {
        stage.scroller().scrollToBoundsOrigin(stage.scroller().bounds().topLeft() + step);
        stage.canvas().grab();
    }
    EXPECT_EQ(overlay.displayCount(), whole);
    // Three scrolls add three partial drawings. The first goes both across and down and uncovers
    // two edges, yet counts as one.
    EXPECT_EQ(overlay.partialDisplayCount(), strips + 3);
    // A zoom changes the picture's scale: it is drawn whole.
    stage.scroller().setMagnification(0.5);
    stage.canvas().grab();
    EXPECT_EQ(overlay.displayCount(), whole + 1);
}

TEST(StageCanvasTest, AnUnchangedCropAndFrameKeepSizeAndScrollButRedrawAndNotify)
{
    Stage stage({2000, 1500});
    stage.scroller().scrollToBoundsOrigin(QPointF(300, 200));
    int notified = 0;
    int geometry = 0;
    // The callbacks are attached after the scrolling, so the counts start with the mark added
    // below.
    stage.canvas().onDocumentChanged = [&] { ++notified; };
    stage.canvas().onCaptureGeometryChanged = [&] { ++geometry; };
    const QSizeF size = stage.canvas().canvasSize();
    const QRectF bounds = stage.scroller().bounds();
    stage.canvas().grab();
    const int drawn = stage.canvas().annotationOverlay().displayCount();

    stage.addMark(K::Box{QRectF(10, 10, 50, 50)});
    EXPECT_EQ(stage.canvas().canvasSize(), size);
    EXPECT_EQ(stage.scroller().bounds(), bounds);
    EXPECT_EQ(notified, 1);
    EXPECT_EQ(geometry, 0);
    // The change only marks the picture; it is drawn with the next paint, which the count after
    // the grab confirms.
    EXPECT_TRUE(stage.canvas().annotationOverlay().needsDisplay());
    stage.canvas().grab();
    EXPECT_EQ(stage.canvas().annotationOverlay().displayCount(), drawn + 1);
}

TEST(StageCanvasTest, ACropOutsideTheImageShowsAllOfIt)
{
    Stage stage({400, 300});
    // The first crop lies beyond the image, the second ends at x = -50 before it begins, and the
    // third starts exactly on the right edge 400, where it touches the image without covering any
    // of it.
    for (const QRectF crop : {QRectF(500, 500, 50, 50), QRectF(-90, 10, 40, 40), QRectF(400, 0, 30, 300)}) {
        EditorDocument document = stage.canvas().document();
        document.setCropRect(crop);
        stage.canvas().setDocument(document);
        EXPECT_EQ(stage.canvas().visibleImageRect(), QRectF(0, 0, 400, 300)) << crop.x();
        EXPECT_EQ(stage.canvas().captureRect(), QRectF(80, 80, 400, 300));
        // The canvas adds 80 on all sides of the capture: 400 + 160 = 560 and 300 + 160 = 460.
        EXPECT_EQ(stage.canvas().canvasSize(), QSizeF(560, 460));
    }
    EditorDocument document = stage.canvas().document();
    document.setCropRect(QRectF(350, 250, 100, 100));
    stage.canvas().setDocument(document);
    // A crop that is partly outside is cut to the image: from 350 to 400 across and from 250 to
    // 300 down, leaving 50 × 50.
    EXPECT_EQ(stage.canvas().visibleImageRect(), QRectF(350, 250, 50, 50));
    EXPECT_EQ(stage.canvas().visibleImage().size(), QSize(50, 50));
}

TEST(StageCanvasTest, CroppingKeepsTheCentrePointAndElseShowsTheCrop)
{
    Stage stage({3000, 2000});
    // The image point (1200, 900) in the middle of the view.
    stage.view.reveal(QRectF(1200, 900, 0, 0));
    const auto imageAtCentre = [&] { return stage.canvas().imagePoint(stage.scroller().bounds().center()); };
    EXPECT_NEAR(imageAtCentre().x(), 1200, 0.5);

    EditorDocument document = stage.canvas().document();
    // The crop holds the centre point but moves the canvas's origin. With the margin of 80 the
    // point goes from (1280,980) to (480,480) in canvas units, so an unchanged scroll position
    // would show another part of the image.
    document.setCropRect(QRectF(800, 500, 1500, 1000));
    stage.canvas().setDocument(document);
    EXPECT_NEAR(imageAtCentre().x(), 1200, 0.5);
    EXPECT_NEAR(imageAtCentre().y(), 900, 0.5);

    // The centre point cut away: the crop is scrolled into view.
    document.setCropRect(QRectF(2500, 1600, 300, 200));
    stage.canvas().setDocument(document);
    const QRectF crop(stage.canvas().canvasPoint({2500, 1600}), QSizeF(300, 200));
    // The crop of 300 × 200 fits into the 800 × 600 stage, so it can be demanded whole.
    EXPECT_TRUE(stage.scroller().bounds().contains(crop));
}

TEST(StageCanvasTest, AMagnifierOverARedactionShowsTheRedactionInk)
{
    Stage stage({400, 300});
    // Without redactions the source is the image itself. Equal cache keys mean shared pixels, so
    // no copy was made.
    EXPECT_EQ(stage.canvas().magnifierSource().cacheKey(), stage.canvas().image().cacheKey());
    stage.addMark(K::Magnifier{QPointF(300, 225), 40});
    // The plate covers 280 to 320 across and 205 to 245 down, with the lens's middle (300,225) at
    // its centre.
    stage.addMark(K::Redaction{QRectF(280, 205, 40, 40), std::nullopt});
    const QImage source = stage.canvas().magnifierSource();
    const QColor plate = source.pixelColor(300, 225);
    EXPECT_LT(plate.red() + plate.green() + plate.blue(), 60) << plate.name().toStdString();
    // The ink goes into a copy: the canvas's own image keeps its colour under the plate.
    EXPECT_EQ(stage.canvas().image().pixelColor(300, 225), QColor(40, 120, 200));
    // Cached for the same plates.
    EXPECT_EQ(stage.canvas().magnifierSource().cacheKey(), source.cacheKey());

    // On the stage the lens's middle shows the ink (the magnifier enlarges the redacted pixels).
    const QImage shown = stage.canvas().grab().toImage();
    const QPointF lens = stage.canvas().canvasTransform().map(stage.canvas().canvasPoint({300, 225}));
    // The grab is in device pixels while the mapped point is in view units, so the ratio is needed
    // to read the right pixel on a scaled display.
    const QColor pixel = shown.pixelColor((lens * shown.devicePixelRatio()).toPoint());
    EXPECT_LT(pixel.red() + pixel.green() + pixel.blue(), 60) << pixel.name().toStdString();
}

TEST(StageCanvasTest, AMovedMarkIsDrawnOnceAndAnEditedTextNotAtAll)
{
    Stage stage({400, 300});
    const QUuid box = stage.addMark(K::Box{QRectF(10, 10, 50, 50)});
    const QUuid text = stage.addMark(K::Text{QStringLiteral("Hi"), QPointF(100, 100), 24});
    const QUuid plate = stage.addMark(K::Redaction{QRectF(200, 200, 30, 30), std::nullopt});

    AnnotationLayer moved = *stage.canvas().document().layer(box);
    moved.kind = K::Box{QRectF(40, 40, 50, 50)};
    // A drag hides the stored mark and shows a preview instead. With only one of the two set, the
    // mark would be missing or be drawn twice.
    stage.canvas().setHiddenLayerID(box);
    stage.canvas().setPreviewAnnotation(moved);
    QList<AnnotationLayer> list = stage.canvas().drawList();
    ASSERT_EQ(list.size(), 3);
    // The preview takes the place of the hidden mark in the list, so moving a mark does not change
    // what it is drawn above or below.
    EXPECT_EQ(list[0], moved);
    EXPECT_EQ(list[2].id, plate);

    // The drag's state is cleared first, so that the next list shows the effect of the text
    // editing alone.
    stage.canvas().setHiddenLayerID(std::nullopt);
    stage.canvas().setPreviewAnnotation(std::nullopt);
    // The text field shows the words while they are edited, so the mark drawn beneath would double
    // them.
    stage.canvas().setTextEditingLayerID(text);
    list = stage.canvas().drawList();
    ASSERT_EQ(list.size(), 2);
    EXPECT_EQ(list[0].id, box);
    EXPECT_EQ(list[1].id, plate);
}

TEST(StageCanvasTest, TheAnnotationPictureCoversTheVisiblePartAtMostOnePixelPerImagePixel)
{
    Stage stage({4000, 3000});
    auto& overlay = stage.canvas().annotationOverlay();
    stage.scroller().setMagnification(4);
    // At 4 the picture still has one pixel per image pixel, so zooming in does not enlarge its
    // memory.
    EXPECT_EQ(overlay.contentsScale(), 1);
    // The picture covers the visible part, with up to 2 points more to allow for rounding
    // outwards.
    EXPECT_LE(overlay.frame().width(), stage.scroller().bounds().width() + 2);
    stage.scroller().setMagnification(0.1);
    // Zoomed out to 0.1 the whole image is visible but needs fewer pixels, so the scale falls with
    // the magnification, times the display's pixel ratio.
    EXPECT_NEAR(overlay.contentsScale(), 0.1 * stage.canvas().devicePixelRatioF(), 1e-9);
    EXPECT_EQ(overlay.frame(), QRectF(0, 0, 4000, 3000));

    // Repaints that did not mark it reuse the picture.
    stage.canvas().grab();
    const int drawn = overlay.displayCount();
    stage.canvas().update();
    stage.canvas().grab();
    stage.canvas().grab();
    EXPECT_EQ(overlay.displayCount(), drawn);
}

// Selection handles ---------------------------------------------------------------------------------

TEST(SelectionChromeTest, TheHandlePoolOnlyGrows)
{
    EditorSelectionChromeView chrome;
    QList<QPointF> points{{10, 10}, {20, 20}, {30, 30}, {40, 40}, {50, 50}};
    // The source reads the list by reference at each layout, so assigning new points below is
    // enough to change the handles.
    chrome.handleSource = [&] { return points; };
    chrome.layoutHandles();
    ASSERT_EQ(chrome.handleLayers().size(), 5);
    // The handle is centred on its point: (50,50) less 4 is (46,46).
    EXPECT_EQ(chrome.handleLayers()[4].frame, QRectF(46, 46, 8, 8));
    points = {{1, 2}, {3, 4}};
    chrome.layoutHandles();
    ASSERT_EQ(chrome.handleLayers().size(), 5);
    for (int i = 0; i < 5; ++i) {
        // Two points use the first two handles; the three left over are hidden and kept for a
        // later, larger selection.
        EXPECT_EQ(chrome.handleLayers()[i].hidden, i >= 2) << i;
    }
    EXPECT_EQ(chrome.handleLayers()[1].frame, QRectF(-1, 0, 8, 8));
    // The chrome lies over the canvas, so presses have to pass through it to reach the marks.
    EXPECT_TRUE(chrome.testAttribute(Qt::WA_TransparentForMouseEvents));
    chrome.handleSource = nullptr;
    // A missing source is allowed, and the handles made so far are kept.
    chrome.layoutHandles();
    EXPECT_EQ(chrome.handleLayers().size(), 5);
}

// Inline text editor ----------------------------------------------------------------------------------

namespace {

// A request for a new text: the empty first field means that no existing mark is being edited. The
// fields are filled by position, so their order has to match the structure's.
AnnotationInteraction::TextEditRequest request(QPointF origin, QString string = {})
{
    return {std::nullopt, std::move(string), origin, 24, AnnotationColor::optic};
}

} // namespace

TEST(InlineTextEditorTest, ReturnThenFocusLossReportOneEnd)
{
    Stage stage({400, 300});
    stage.view.activateWindow();
    Log log;
    stage.interaction().setActiveTool(EditorTool::text);
    // The click is sent to the canvas widget, so the image point goes to canvas units first and
    // then through the canvas's transform to the widget.
    const QPointF at = stage.canvas().canvasTransform().map(stage.canvas().canvasPoint({50, 60}));
    click(stage.view.canvas(), at.toPoint());
    ASSERT_NE(stage.view.textEditor(), nullptr);
    typeText(stage.view.textEditor(), QStringLiteral("Hi"));
    // The pointer is taken before Return, as the view gives up its own once the edit ends. The
    // field has to stay alive for the checks that follow.
    InlineTextEditor* editor = stage.view.textEditor();
    pressKey(editor, Qt::Key_Return);
    EXPECT_EQ(stage.view.textEditor(), nullptr);
    EXPECT_TRUE(editor->finished());
    // Two more endings reach a field that has already finished, as happens when closing it takes
    // the focus away. Both must be ignored, or the text would be added again or reported twice.
    editor->finish(false);
    QFocusEvent focusOut(QEvent::FocusOut, Qt::MouseFocusReason);
    QApplication::sendEvent(editor, &focusOut);
    ASSERT_EQ(stage.canvas().document().layers().size(), 1);
    EXPECT_EQ(log.lines().filter(QStringLiteral("added text 2 chars")).size(), 1) << log.lines().join('\n').toStdString();
    EXPECT_FALSE(stage.canvas().textEditingLayerID());
    QCoreApplication::processEvents();
}

TEST(InlineTextEditorTest, EscapeChangesNothing)
{
    Stage stage({400, 300});
    // The request is made directly, without a tool or a click, so the test depends on the text
    // field alone.
    stage.interaction().onTextEditRequested(request({50, 60}, QStringLiteral("")));
    InlineTextEditor* editor = stage.view.textEditor();
    ASSERT_NE(editor, nullptr);
    typeText(editor, QStringLiteral("typed"));
    // Taken after the typing, so the comparison shows what Escape itself does to the document.
    const EditorDocument before = stage.canvas().document();
    pressKey(editor, Qt::Key_Escape);
    EXPECT_TRUE(editor->finished());
    EXPECT_EQ(stage.canvas().document(), before);
    // The widget that clips the field goes with it; left behind, it would lie over the canvas.
    EXPECT_EQ(stage.view.textEditorClip(), nullptr);
}

TEST(InlineTextEditorTest, ANewEditCommitsTheRunningOne)
{
    Stage stage({400, 300});
    stage.interaction().onTextEditRequested(request({50, 60}));
    InlineTextEditor* first = stage.view.textEditor();
    typeText(first, QStringLiteral("one"));
    // The second request arrives while the first field is open, and that field's text must be in
    // the document before the new one opens.
    stage.interaction().onTextEditRequested(request({150, 160}));
    EXPECT_TRUE(first->finished());
    ASSERT_EQ(stage.canvas().document().layers().size(), 1);
    EXPECT_EQ(stage.canvas().document().layers()[0].kind.as<K::Text>()->string, QStringLiteral("one"));
    ASSERT_NE(stage.view.textEditor(), nullptr);
    EXPECT_NE(stage.view.textEditor(), first);
    EXPECT_FALSE(stage.view.textEditor()->finished());

    // A press on the stage beside the canvas commits too.
    typeText(stage.view.textEditor(), QStringLiteral("two"));
    // The canvas is 560 × 460 in the middle of 800 × 600 and starts at (120,70), so (1,1) is on
    // the stage but outside it.
    click(&stage.view, QPoint(1, 1));
    EXPECT_EQ(stage.canvas().document().layers().size(), 2);
}

TEST(InlineTextEditorTest, TheEmptyFieldIsASpaceWideAndGrowsToTheRight)
{
    Stage stage({400, 300});
    stage.scroller().setMagnification(1.5);
    stage.interaction().onTextEditRequested(request({50, 60}));
    InlineTextEditor* editor = stage.view.textEditor();
    ASSERT_NE(editor, nullptr);
    const double inset = editor->textInset();
    // The mark's size of 24 appears as 36 on the stage, so the field is measured at the zoomed
    // size.
    const double pointSize = 24 * 1.5;
    const QFontMetricsF metrics(editor->font());
    // The width is both insets, one space and 0.6 × 36 = 21.6 of room, rounded up.
    const double expected = std::ceil(2 * inset + metrics.horizontalAdvance(QStringLiteral(" ")) + 0.6 * pointSize);
    EXPECT_NEAR(editor->width(), expected, 1);
    const QPoint left = editor->mapTo(&stage.view, QPoint(0, 0));
    const QPointF origin = stage.view.stagePoint(stage.canvas().canvasPoint({50, 60}));
    // The field starts one inset left of the mark's origin, which puts the text itself on the
    // origin.
    EXPECT_NEAR(left.x(), origin.x() - inset, 1);
    // The text's baseline lies on the mark's baseline.
    const double baseline =
        stage.view.stagePoint(stage.canvas().canvasPoint({50, 60 + KestruneKit::InstrumentRender::ascent(24)})).y();
    EXPECT_NEAR(left.y() + editor->firstBaselineOffsetFromTop(), baseline, 1);

    typeText(editor, QStringLiteral("wider"));
    EXPECT_GT(editor->width(), expected);
    // The left edge stays exactly where it was, so the text does not shift under the user while
    // the field widens.
    EXPECT_EQ(editor->mapTo(&stage.view, QPoint(0, 0)).x(), left.x());
}

TEST(InlineTextEditorTest, TheFieldIsCutAtTheCapturesEdgeAndHiddenWhollyOutside)
{
    Stage stage({400, 300});
    // The text starts at 380 in an image 400 wide, which leaves 20 points before the edge.
    stage.interaction().onTextEditRequested(request({380, 100}));
    QWidget* host = stage.view.textEditorClip();
    ASSERT_NE(host, nullptr);
    const QRectF capture = stage.view.stageRect(stage.canvas().captureRect());
    // QRect's right edge is the last pixel inside, left + width - 1, hence the 1 added before
    // comparing it with the capture's QRectF.
    EXPECT_NEAR(host->geometry().right() + 1, capture.right(), 1);
    // The field keeps its full width and the host cuts it, so it is clipped and not squeezed.
    EXPECT_GT(stage.view.textEditor()->width(), host->width());

    // Cropped so the field lies wholly outside the capture: a zero host, back when the next layout
    // brings them together.
    EditorDocument document = stage.canvas().document();
    document.setCropRect(QRectF(0, 0, 200, 150));
    stage.canvas().setDocument(document);
    // The size differs by ten from the one before, because resizing to the same size would cause
    // no layout. Going back to 800 below serves the same purpose.
    stage.view.resize(810, 600);
    EXPECT_TRUE(host->geometry().isEmpty());
    document.setCropRect(std::nullopt);
    stage.canvas().setDocument(document);
    stage.view.resize(800, 600);
    EXPECT_FALSE(host->geometry().isEmpty());
}

// Focus and reveal ------------------------------------------------------------------------------------

TEST(StageViewTest, FocusingAFindingOutsideTheListDoesNothing)
{
    Stage stage({2000, 1500});
    Log log;
    const QRectF before = stage.scroller().bounds();
    stage.view.focusFinding(-1);
    // No findings were given, so 0 is outside the list as well as -1; neither scrolls nor logs.
    stage.view.focusFinding(0);
    EXPECT_EQ(stage.scroller().bounds(), before);
    EXPECT_TRUE(log.lines().isEmpty());

    // The centre of the rectangle is what the log reports: 1900 + 10 and 1400 + 20.
    stage.view.focusRedaction(QRectF(1900, 1400, 20, 40));
    EXPECT_TRUE(log.contains(QStringLiteral("Kestrune editor: focused redaction at (1910,1420)")))
        << log.lines().join('\n').toStdString();
    // At the image's edge it scrolls only as far as the canvas allows.
    EXPECT_DOUBLE_EQ(stage.scroller().bounds().right(), stage.canvas().canvasSize().width());
}

// Keys, moves and previews of the canvas -------------------------------------------------------------

TEST(StageCanvasTest, DeleteKeysRemoveTheSelectedMarkAndUnusedKeysGoUp)
{
    Stage stage({400, 300});
    // A second, unselected mark stays in the document throughout, so a key that removed more than
    // the selection would show in the count.
    stage.addMark(K::Box{QRectF(200, 200, 20, 20)});
    for (const int key : {Qt::Key_Backspace, Qt::Key_Delete}) {
        const QUuid id = stage.addMark(K::Box{QRectF(10, 10, 50, 50)});
        stage.interaction().select(id);
        const qsizetype before = stage.canvas().document().layers().size();
        // The press is sent here and not through pressKey, because the test has to read afterwards
        // whether the event was accepted.
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
        QApplication::sendEvent(stage.view.canvas(), &press);
        EXPECT_TRUE(press.isAccepted());
        EXPECT_EQ(stage.canvas().document().layers().size(), before - 1) << key;
        EXPECT_FALSE(stage.canvas().document().layer(id)) << key;
    }
    // Nothing selected and no gesture: Escape and Return are not used and go to the parent.
    for (const int key : {Qt::Key_Escape, Qt::Key_Return}) {
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
        QApplication::sendEvent(stage.view.canvas(), &press);
        // A key event starts out accepted, so this holds only if the canvas and the widgets above
        // it explicitly passed it on.
        EXPECT_FALSE(press.isAccepted()) << key;
    }
}

TEST(StageCanvasTest, TheMeasureLineFollowsThePointerOnceAnchored)
{
    Stage stage({400, 300});
    stage.interaction().setActiveTool(EditorTool::measure);
    const auto onView = [&](QPointF image) {
        return stage.canvas().canvasTransform().map(stage.canvas().canvasPoint(image));
    };
    const auto move = [&](QPointF image) {
        const QPointF at = onView(image);
        // A move with no button held: the line follows plain hovering between the two clicks, not
        // a drag.
        QMouseEvent moved(QEvent::MouseMove, at, stage.view.canvas()->mapToGlobal(at), Qt::NoButton, Qt::NoButton,
                          Qt::NoModifier);
        QApplication::sendEvent(stage.view.canvas(), &moved);
    };
    move({50, 50});
    // Without an anchor, hovering must leave no measuring point behind.
    EXPECT_FALSE(stage.interaction().measurePoint());
    click(stage.view.canvas(), onView({20, 30}));
    ASSERT_TRUE(stage.interaction().measureAnchor());
    move({120, 90});
    ASSERT_TRUE(stage.interaction().measurePoint());
    // The point comes back through the same mapping that placed the pointer, so it is compared
    // exactly.
    EXPECT_EQ(*stage.interaction().measurePoint(), QPointF(120, 90));
}

TEST(StageCanvasTest, TheAnnotatedPreviewDrawsMarksButNoRedactions)
{
    Stage stage({400, 300});
    stage.addMark(K::Box{QRectF(300, 20, 60, 60)});
    stage.addMark(K::Redaction{QRectF(20, 200, 60, 60), std::nullopt});
    // A width of zero gives no preview instead of an empty image.
    EXPECT_FALSE(stage.canvas().annotatedPreview(0, 10));
    const std::optional<QImage> preview = stage.canvas().annotatedPreview(200, 150);
    ASSERT_TRUE(preview);
    EXPECT_EQ(preview->size(), QSize(200, 150));
    // The box's red edge at half size; the redaction's place shows the capture.
    const QColor edge = preview->pixelColor(150, 20);
    // The box's left edge at x = 300 falls on 150 at half size, and y = 20 stands for 40 in the
    // image, between the box's corners at 20 and 80.
    EXPECT_GT(edge.red(), 150) << edge.name().toStdString();
    // The redaction covers 10 to 40 across and 100 to 130 down in the preview, so (25,115) is its
    // middle and would be dark if the plate were drawn.
    EXPECT_EQ(preview->pixelColor(25, 115), QColor(40, 120, 200));
}
