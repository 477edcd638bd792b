/*
 * Edits documents made of annotation layers and checks their undo steps, badge numbers, output
 * size and hit testing. Changes go through the document's own methods, which find a layer by its
 * identity, so the tests read identities from layers() or keep the layer they added. A real change
 * adds one undo step and empties the redo stack; undo and redo move steps between the two. Badges
 * are numbered by their order among the layers, whatever value they were given. Hit testing goes
 * by the same order, with later layers on top.
 */
#include "kit/image/EditorDocument.h"
#include "kit/image/FrameGeometry.h"
#include "kit/image/InstrumentRender.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace KestruneKit {

namespace {

// The value is only a starting point, since the document renumbers badges when they are added.
// Tests pass equal or odd values to show this.
AnnotationLayer numberLayer(qint64 value, QPointF center = QPointF(50, 50))
{
    return AnnotationLayer(AnnotationKind::Number{center, value, 20}, AnnotationColor::red, 4);
}

// The colour optic and the width 4 matter to callers: the tests of changes without effect set
// these same values again and expect no step.
AnnotationLayer boxLayer(QRectF rect, double width = 4)
{
    return AnnotationLayer(AnnotationKind::Box{rect}, AnnotationColor::optic, width);
}

// Reads the badge values in the order numberLayers gives them. The pointer from as is used without
// a check, which relies on that list holding number layers only.
QList<qint64> numbers(const EditorDocument& document)
{
    QList<qint64> values;
    for (const auto& layer : document.numberLayers()) {
        values.append(layer.kind.as<AnnotationKind::Number>()->value);
    }
    return values;
}

} // namespace

TEST(EditorDocumentTest, NewDocumentIsEmpty)
{
    const EditorDocument document(QSizeF(800, 600));
    EXPECT_EQ(document.imagePixelSize(), QSizeF(800, 600));
    EXPECT_TRUE(document.layers().isEmpty());
    EXPECT_FALSE(document.cropRect());
    EXPECT_FALSE(document.frame());
    EXPECT_FALSE(document.canUndo());
    EXPECT_FALSE(document.canRedo());
    EXPECT_EQ(document.outputPixelSize(), QSizeF(800, 600));
}

TEST(EditorDocumentTest, NumbersAreRenumberedThroughDeleteUndoAndRedo)
{
    EditorDocument document(QSizeF(800, 600));
    // The three badges all come in as 7 and become 1, 2 and 3. The box between them takes no
    // number.
    document.add(numberLayer(7));
    document.add(boxLayer(QRectF(0, 0, 10, 10)));
    document.add(numberLayer(7));
    document.add(numberLayer(7));
    EXPECT_EQ(numbers(document), (QList<qint64>{1, 2, 3}));
    // A copy, so later edits leave it alone. It serves to find the layers by place and to compare
    // with the state after undo.
    const QList<AnnotationLayer> before = document.layers();

    document.removeLayer(before[0].id);
    EXPECT_EQ(numbers(document), (QList<qint64>{1, 2}));
    // Index 2 of the old list is the second badge, because the box sits at index 1. It now leads
    // and shows 1, but keeps its identity.
    EXPECT_EQ(document.numberLayers()[0].id, before[2].id);

    document.undo();
    EXPECT_EQ(document.layers(), before); // identities, values and order exactly as they were
    document.redo();
    EXPECT_EQ(numbers(document), (QList<qint64>{1, 2}));
    // Four additions and one removal make five steps. Undo moved the last one to the redo stack
    // and redo brought it back, so the renumbering that goes with each edit is no step of its own.
    EXPECT_EQ(document.undoStack().size(), 5);
    EXPECT_TRUE(document.redoStack().isEmpty());
}

TEST(EditorDocumentTest, EachChangeIsOneStepAndNoOpsRecordNothing)
{
    EditorDocument document(QSizeF(800, 600));
    document.add(boxLayer(QRectF(0, 0, 10, 10)));
    const QUuid id = document.layers()[0].id;
    ASSERT_EQ(document.undoStack().size(), 1);

    // Undo then a no-op: the redo stack survives.
    document.setColor(AnnotationColor::red, id);
    document.undo();
    ASSERT_TRUE(document.canRedo());
    // Undo has put the colour back to optic, and the width is still 4, so both calls ask for what
    // is already there.
    document.setColor(AnnotationColor::optic, id);
    document.setStrokeWidth(4, id);
    document.setKind(AnnotationKind::Box{QRectF(10, 10, -10, -10)}, id); // the same rectangle standardized
    document.setCropRect(std::nullopt);
    document.setFrame(std::nullopt);
    // An identity that no layer has is ignored: there is no failure, no step, and no loss of the
    // redo stack.
    document.removeLayer(QUuid::createUuid());
    document.setColor(AnnotationColor::red, QUuid::createUuid());
    EXPECT_EQ(document.undoStack().size(), 1);
    EXPECT_EQ(document.redoStack().size(), 1);

    // A real change records one step and drops the redo stack.
    document.setStrokeWidth(8, id);
    EXPECT_EQ(document.undoStack().size(), 2);
    EXPECT_FALSE(document.canRedo());
    document.setCropRect(QRectF(1, 2, 3, 4));
    document.setCropRect(QRectF(1, 2, 3, 4));
    document.setFrame(FrameStyle(FrameBackground::paper));
    document.setFrame(FrameStyle(FrameBackground::paper));
    // The addition and the new width are two steps, the crop and the frame one each. Their
    // repeated calls add nothing, which makes 4.
    EXPECT_EQ(document.undoStack().size(), 4);

    // The steps come off in reverse order: frame, crop, width, then the addition itself.
    document.undo();
    EXPECT_FALSE(document.frame());
    document.undo();
    EXPECT_FALSE(document.cropRect());
    document.undo();
    EXPECT_EQ(document.layers()[0].strokeWidth, 4);
    document.undo();
    EXPECT_TRUE(document.layers().isEmpty());
    document.undo(); // nothing left: no effect
    EXPECT_EQ(document.redoStack().size(), 4);
    // One redo more than there are steps: the fifth finds an empty redo stack and has no effect,
    // so the undo stack ends at 4.
    for (int i = 0; i < 5; ++i) {
        document.redo();
    }
    EXPECT_EQ(document.frame(), FrameStyle(FrameBackground::paper));
    EXPECT_EQ(document.undoStack().size(), 4);
}

TEST(EditorDocumentTest, NonFiniteStrokeWidthIsRefused)
{
    EditorDocument document(QSizeF(100, 100));
    document.add(boxLayer(QRectF(0, 0, 10, 10)));
    const QUuid id = document.layers()[0].id;
    // NaN is not equal even to itself, so a check for an unchanged value would not stop it. It has
    // to be refused before a step is recorded, and so does infinity.
    document.setStrokeWidth(std::numeric_limits<double>::quiet_NaN(), id);
    document.setStrokeWidth(std::numeric_limits<double>::infinity(), id);
    EXPECT_EQ(document.layers()[0].strokeWidth, 4);
    EXPECT_EQ(document.undoStack().size(), 1);
}

TEST(EditorDocumentTest, NumberKindKeepsItsNumber)
{
    EditorDocument document(QSizeF(800, 600));
    document.add(numberLayer(1));
    document.add(numberLayer(1, QPointF(80, 80)));
    const QUuid second = document.layers()[1].id;
    const auto steps = document.undoStack().size();

    // The 9 is not taken over. Position and size match the present badge, so nothing is left that
    // counts as a change.
    document.setKind(AnnotationKind::Number{QPointF(80, 80), 9, 20}, second); // same geometry
    EXPECT_EQ(document.undoStack().size(), steps);
    document.setKind(AnnotationKind::Number{QPointF(90, 95), 9, 20}, second); // moved
    EXPECT_EQ(document.undoStack().size(), steps + 1);
    // A copy of the layer as it stands after the move. Its number is still 2, its place among the
    // badges, while the new centre has been taken over.
    const AnnotationLayer moved = *document.layer(second);
    EXPECT_EQ(moved.kind.as<AnnotationKind::Number>()->value, 2);
    EXPECT_EQ(moved.kind.as<AnnotationKind::Number>()->center, QPointF(90, 95));

    // A box turned into a badge is numbered by its place.
    document.add(boxLayer(QRectF(0, 0, 5, 5)));
    const QUuid box = document.layers()[2].id;
    // The box lies above both badges, so it becomes number 3 and the 42 is dropped.
    document.setKind(AnnotationKind::Number{QPointF(1, 1), 42, 12}, box);
    EXPECT_EQ(numbers(document), (QList<qint64>{1, 2, 3}));
}

TEST(EditorDocumentTest, AddReplacingWhereRecordsEvenWithoutMatches)
{
    EditorDocument document(QSizeF(800, 600));
    document.add(boxLayer(QRectF(0, 0, 10, 10)));
    document.add(AnnotationLayer(AnnotationKind::Redaction{QRectF(5, 5, 5, 5), FindingType::email},
                                 AnnotationColor::optic, 4));
    document.add(boxLayer(QRectF(20, 20, 10, 10)));
    const auto isRedaction = [](const AnnotationLayer& layer) { return layer.kind.is<AnnotationKind::Redaction>(); };

    const AnnotationLayer replacement(AnnotationKind::Redaction{QRectF(1, 1, 2, 2), std::nullopt},
                                      AnnotationColor::optic, 4);
    // The layers that match are removed and the new one goes on top, at index 2 after the two
    // boxes. It matches the predicate too and still stays, so the predicate picks among the older
    // layers only.
    document.add(replacement, isRedaction);
    ASSERT_EQ(document.layers().size(), 3);
    EXPECT_TRUE(document.layers()[0].kind.is<AnnotationKind::Box>());
    EXPECT_TRUE(document.layers()[1].kind.is<AnnotationKind::Box>());
    EXPECT_EQ(document.layers()[2], replacement);
    EXPECT_EQ(document.redactionLayers().size(), 1);

    const auto nothing = [](const AnnotationLayer&) { return false; };
    const auto steps = document.undoStack().size();
    document.add(boxLayer(QRectF(0, 0, 1, 1)), nothing);
    // With no match the call is a plain addition and still one step, which the undo below takes
    // back.
    EXPECT_EQ(document.undoStack().size(), steps + 1);
    document.undo();
    EXPECT_EQ(document.layers().size(), 3);
}

TEST(EditorDocumentTest, FirstOfEqualIdentitiesIsFound)
{
    EditorDocument document(QSizeF(800, 600));
    AnnotationLayer first = boxLayer(QRectF(0, 0, 10, 10));
    // Copying a layer copies its identity, so the document ends up with two layers that share one.
    AnnotationLayer copy = first;
    copy.color = AnnotationColor::green;
    document.add(first);
    document.add(copy);
    EXPECT_EQ(document.layer(first.id)->color, AnnotationColor::optic);
    // Changes have to reach the same layer that a lookup returns, the lower of the two. If they
    // differed, an edit would seem to have no effect on the layer just read.
    document.setColor(AnnotationColor::yellow, first.id);
    EXPECT_EQ(document.layers()[0].color, AnnotationColor::yellow);
    EXPECT_EQ(document.layers()[1].color, AnnotationColor::green);
    EXPECT_FALSE(document.layer(QUuid::createUuid()));
}

TEST(EditorDocumentTest, OutputSizeWithCropAndFrame)
{
    struct Row {
        std::optional<QRectF> crop;
        std::optional<FrameStyle> frame;
        QSizeF expected;
    };
    const FrameStyle large16x9(FrameGround::fill(FrameBackground::bench), FramePadding::large, FrameRatio::sixteenNine);
    // A crop of negative size is straightened, and fractions grow to whole pixels: 0.5 to 10.5
    // becomes 0 to 11. For the wide frame, 600 plus 80 on each side is 760, and 760 x 16 / 9 =
    // 1351.1 becomes 1352.
    const Row rows[] = {
        {QRectF(10, 10, -5, -5), std::nullopt, QSizeF(5, 5)},
        {QRectF(0.5, 0.5, 10, 10), std::nullopt, QSizeF(11, 11)},
        {std::nullopt, large16x9, QSizeF(1352, 760)},
        {QRectF(0, 0, 400, 300), FrameStyle(FrameBackground::optic), QSizeF(496, 396)}, // medium padding 48
        // A crop bigger than the image is kept as given.
        {QRectF(-100, 0, 1000, 600), std::nullopt, QSizeF(1000, 600)},
    };
    for (const auto& row : rows) {
        // A new document for each row, so no crop or frame carries over from the row before.
        EditorDocument document(QSizeF(800, 600));
        document.setCropRect(row.crop);
        document.setFrame(row.frame);
        EXPECT_EQ(document.outputPixelSize(), row.expected);
    }
    EditorDocument document(QSizeF(800, 600));
    // The crop is straightened when the output size is worked out, not when it is set. Code that
    // reads cropRect has to expect negative sizes.
    document.setCropRect(QRectF(10, 10, -5, -5));
    EXPECT_EQ(document.cropRect()->width(), -5); // stored as given
}

TEST(EditorDocumentTest, PixelCapFallsBackToAutoAndExactCapKeepsTheRatio)
{
    EditorDocument document(QSizeF(12000, 3000));
    document.setFrame(FrameStyle(FrameGround::fill(FrameBackground::bench), FramePadding::medium, FrameRatio::sixteenNine));
    // With 200 of padding the width is 12400, and 16:9 would need a height of 6975, about 86.5
    // million pixels. The cap is 80 million, so the ratio is dropped and just the padding stays:
    // 3000 + 400 = 3400.
    EXPECT_EQ(document.outputPixelSize(), QSizeF(12400, 3400));

    // A 4:5 canvas of exactly 8000 x 10000 = the cap: content 7600 x 9600 with medium padding 200.
    const QSizeF content(7600, 9600);
    const QSizeF canvas = FrameGeometry::canvasSize(FramePadding::medium, FrameRatio::fourFive, content);
    // Checks the premise first: if the padding or the cap changes, the test stops here instead of
    // failing further down for an unclear reason.
    ASSERT_EQ(canvas.width() * canvas.height(), FrameGeometry::pixelCap);
    document.setFrame(FrameStyle(FrameGround::fill(FrameBackground::bench), FramePadding::medium, FrameRatio::fourFive));
    // A canvas of exactly the cap keeps its ratio, so only a larger one falls back. Two more
    // pixels of content width, in the next check, are enough to go over.
    EXPECT_EQ(document.canvasSize(content), canvas);
    EXPECT_EQ(document.canvasSize(QSizeF(7602, 9600)), FrameGeometry::canvasSize(FramePadding::medium, FrameRatio::automatic, QSizeF(7602, 9600)));
}

TEST(EditorDocumentTest, HitTestingPicksTheTopmostLayer)
{
    EditorDocument document(QSizeF(800, 600));
    const AnnotationLayer box = boxLayer(QRectF(100, 100, 200, 100));
    const AnnotationLayer ellipse(AnnotationKind::Ellipse{QRectF(400, 100, 100, 60)}, AnnotationColor::optic, 4);
    const AnnotationLayer redaction(AnnotationKind::Redaction{QRectF(600, 100, 50, 50), std::nullopt},
                                    AnnotationColor::optic, 4);
    const AnnotationLayer overlapping = boxLayer(QRectF(250, 150, 100, 100));
    // With width 2 the shaft reaches 1 to each side. The head runs from x = 192 to the tip at 200
    // and narrows evenly from a half-width of 4, so at x = 195 it is 2.5: a point 2 away is inside
    // and one 3 away is not.
    const AnnotationLayer arrow(AnnotationKind::Arrow{QPointF(100, 400), QPointF(200, 400)}, AnnotationColor::red, 2);
    const AnnotationLayer shortArrow(AnnotationKind::Arrow{QPointF(300, 400), QPointF(306, 400)}, AnnotationColor::red, 2);
    const AnnotationLayer pen(AnnotationKind::Pen{{QPointF(500, 500)}}, AnnotationColor::red, 8);
    // A stroke without points has no place to be hit, and the walk has to pass over it without
    // reading a first point.
    const AnnotationLayer emptyPen(AnnotationKind::Pen{{}}, AnnotationColor::red, 8);
    const AnnotationLayer badge(AnnotationKind::Number{QPointF(700, 500), 1, 20}, AnnotationColor::red, 4);
    const AnnotationLayer lens(AnnotationKind::Magnifier{QPointF(700, 300), 40}, AnnotationColor::red, 4);
    const AnnotationLayer line(AnnotationKind::Line{QPointF(50, 550), QPointF(150, 550)}, AnnotationColor::red, 4);
    const AnnotationLayer highlight(AnnotationKind::Highlight{QRectF(400, 400, 50, 50)}, AnnotationColor::red, 8);
    // The order of this list is the stacking order. The document keeps the identities, so the rows
    // below can name the layers through these local copies.
    for (const auto& layer : {box, ellipse, redaction, overlapping, arrow, shortArrow, pen, emptyPen, badge, lens, line, highlight}) {
        document.add(layer);
    }
    struct Row {
        QPointF point;
        double tolerance;
        std::optional<QUuid> expected;
    };
    // The second value widens the reach around a shape. The ellipse row allows 6 plus half the
    // width of 4, so 8, well short of the 30 to its outline. The redaction row uses 100 so that a
    // redaction would surely be found if it counted, while the other shapes lie farther away than
    // that.
    const Row rows[] = {
        {QPointF(150, 150), 0, box.id},           // inside, far from the outline
        {QPointF(98, 150), 0, box.id},            // on the stroke (w / 2 = 2 outside)
        {QPointF(97.9, 150), 0, std::nullopt},
        {QPointF(95, 150), 3, box.id},
        {QPointF(275, 175), 0, overlapping.id},   // the later of two overlapping layers
        {QPointF(450, 130), 6, std::nullopt},     // centre of the ellipse: about 30 from its outline
        {QPointF(500, 130), 0, ellipse.id},       // on its outline
        {QPointF(625, 125), 100, std::nullopt},   // redactions are never picked
        {QPointF(150, 401), 0, arrow.id},         // on the shaft, within w / 2
        {QPointF(150, 402), 0, std::nullopt},
        {QPointF(195, 402), 0, arrow.id},         // inside the head (L = 8, half-width 4)
        {QPointF(195, 403), 0, std::nullopt},     // beside the head, off the shaft
        {QPointF(192, 404), 0, arrow.id},         // the head's corner: edges count as inside
        {QPointF(301, 402), 0, shortArrow.id},    // a 6-long arrow is all head, 6 wide at its base
        {QPointF(300, 403), 0, shortArrow.id},
        {QPointF(299, 400), 0, std::nullopt},
        {QPointF(504, 500), 0, pen.id},           // one point: within t + w / 2
        {QPointF(504.1, 500), 0, std::nullopt},
        {QPointF(725, 500), 0, badge.id},         // radius round(1.25 x 20) = 25
        {QPointF(725.1, 500), 0, std::nullopt},
        {QPointF(740, 300), 0, lens.id},
        {QPointF(100, 552), 0, line.id},
        {QPointF(455, 455), 5, highlight.id},     // grown by t only, not by the width
        {QPointF(455, 455), 4.9, std::nullopt},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(document.layerID(row.point, row.tolerance), row.expected)
            << row.point.x() << ", " << row.point.y() << " tolerance " << row.tolerance;
    }
}

TEST(EditorDocumentTest, TextIsHitWithinItsMeasuredBounds)
{
    EditorDocument document(QSizeF(800, 600));
    const AnnotationLayer text(AnnotationKind::Text{QStringLiteral("Label"), QPointF(100, 100), 24},
                               AnnotationColor::red, 4);
    document.add(text);
    // The size of the text depends on the fonts present, so the bounds are measured here rather
    // than written as numbers.
    const QRectF bounds = InstrumentRender::textBounds(QStringLiteral("Label"), QPointF(100, 100), 24);
    // Empty bounds would make the checks around the right edge meaningless, so the test stops if
    // nothing could be measured.
    ASSERT_GT(bounds.width(), 0);
    EXPECT_EQ(document.layerID(bounds.center(), 0), text.id);
    EXPECT_EQ(document.layerID(QPointF(bounds.right() + 1.9, bounds.center().y()), 2), text.id);
    EXPECT_EQ(document.layerID(QPointF(bounds.right() + 2.1, bounds.center().y()), 2), std::nullopt);
    EXPECT_EQ(document.layerID(QPointF(100, bounds.bottom() + 1), 0), std::nullopt);
}

TEST(EditorDocumentTest, HitTestingSurvivesNonFiniteAndHugeGeometry)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    EditorDocument document(QSizeF(800, 600));
    // Finite values can fail as well: 1e300 fits in a double, but its square passes the limit of
    // about 1.8e308 and becomes infinite. Dividing or subtracting such results gives NaN, which
    // can also keep a search loop from meeting its end condition.
    const AnnotationKind kinds[] = {
        AnnotationKind::Ellipse{QRectF(0, 0, 1e300, 1e300)},
        AnnotationKind::Ellipse{QRectF(0, 0, inf, 10)},
        AnnotationKind::Ellipse{QRectF(nan, 0, 10, 10)},
        AnnotationKind::Ellipse{QRectF(-1e15, -1e15, 2e15, 3e15)},
        AnnotationKind::Box{QRectF(nan, nan, nan, nan)},
        AnnotationKind::Arrow{QPointF(0, 0), QPointF(inf, inf)},
        AnnotationKind::Arrow{QPointF(nan, 0), QPointF(1, 1)},
        AnnotationKind::Line{QPointF(-inf, 0), QPointF(inf, 0)},
        AnnotationKind::Pen{{QPointF(nan, nan), QPointF(1e308, -1e308)}},
        AnnotationKind::Number{QPointF(0, 0), 1, nan},
        AnnotationKind::Text{QStringLiteral("x"), QPointF(inf, 0), inf},
        AnnotationKind::Magnifier{QPointF(0, 0), nan},
    };
    for (const auto& kind : kinds) {
        // The stroke width is NaN too, so a reach computed from it is NaN even for a shape whose
        // own numbers are finite.
        document.add(AnnotationLayer(kind, AnnotationColor::optic, nan));
    }
    // Every layer is tested (none is hit) and the walk ends.
    EXPECT_EQ(document.layerID(QPointF(400, 300), 6), std::nullopt);
    // Comparisons with NaN are false, so a check has to be written so that a NaN distance or reach
    // ends as a miss.
    EXPECT_EQ(document.layerID(QPointF(nan, nan), nan), std::nullopt);
}

TEST(EditorDocumentTest, HugeEllipseIsStillHitOnItsOutline)
{
    EditorDocument document(QSizeF(800, 600));
    const AnnotationLayer ellipse(AnnotationKind::Ellipse{QRectF(0, 0, 1e6, 1e6)}, AnnotationColor::optic, 4);
    document.add(ellipse);
    // The rightmost point of the ellipse, so its distance is zero. This keeps the handling of
    // extreme sizes honest: a large but usable shape must still be found, while its centre, 500000
    // from the outline, is not.
    EXPECT_EQ(document.layerID(QPointF(1e6, 5e5), 2), ellipse.id);
    EXPECT_EQ(document.layerID(QPointF(5e5, 5e5), 100), std::nullopt);
}

} // namespace KestruneKit
