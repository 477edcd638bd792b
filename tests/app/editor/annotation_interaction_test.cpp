#include "app/editor/AnnotationInteraction.h"
#include "kit/image/InstrumentRender.h"
#include "platform/log/SystemLog.h"

#include <gtest/gtest.h>

#include <QRandomGenerator>

#include <cmath>
#include <vector>

using namespace Kestrune;
using KestruneKit::AnnotationColor;
using KestruneKit::AnnotationKind;
using KestruneKit::AnnotationLayer;
using KestruneKit::AnnotationWeight;
using KestruneKit::EditorDocument;
using K = KestruneKit::AnnotationKind;
using Log = KestrunePlatform::SystemLog::Capture;

namespace {

// The stage canvas as far as the tool logic sees it: a real document, the image placed at
// (100, 50) on the canvas, the crop shown unless the whole image is asked for.
class FakeCanvas : public AnnotationCanvas {
public:
    // The 400 × 300 default is the size behind the edges the tests expect, such as a 50-wide box
    // stopping at x 350 (400 - 50).
    explicit FakeCanvas(QSizeF size = {400, 300})
        : doc(size)
    {
    }

    const EditorDocument& document() const override { return doc; }
    void setDocument(EditorDocument document) override
    {
        doc = std::move(document);
        ++assignments;
    }
    // The origin stays at (100, 50) whatever is cropped, so an image point lands elsewhere on the
    // canvas once a crop is set: (120, 120) is at (220, 170) uncropped and at (100, 50) under a
    // crop starting at (120, 120).
    QRectF captureRect() const override { return QRectF(QPointF(100, 50), visibleImageRect().size()); }
    QRectF visibleImageRect() const override
    {
        const QRectF image(QPointF(0, 0), doc.imagePixelSize());
        // The full-image flag wins over the crop. A crop session depends on this, as it has to
        // reach pixels outside the crop already set.
        if (fullImage || !doc.cropRect()) {
            return image;
        }
        // The crop is normalized first, so one with a negative width or height still intersects
        // properly, then cut to the image.
        const QRectF clipped = doc.cropRect()->normalized() & image;
        // A crop with no area inside the image shows the whole image, so the canvas never has an
        // empty visible part unless the image itself is empty.
        return clipped.isEmpty() ? image : clipped;
    }
    bool showsFullImage() const override { return fullImage; }
    void setShowsFullImage(bool shows) override { fullImage = shows; }
    void setPreviewAnnotation(std::optional<AnnotationLayer> layer) override { preview = std::move(layer); }
    // Names the layer that must not be drawn while its preview stands in for it; it has to be
    // empty again when the gesture ends.
    void setHiddenLayerID(std::optional<QUuid> id) override { hidden = id; }
    void redrawAnnotationOverlay() override { ++redraws; }

    EditorDocument doc;
    bool fullImage = false;
    std::optional<AnnotationLayer> preview;
    std::optional<QUuid> hidden;
    int redraws = 0;
    int assignments = 0;
};

// Joins the canvas and the interaction and keeps what the interaction reports. GoogleTest builds a
// new one for each test, so a test starts with an empty document and no selection.
class AnnotationInteractionTest : public testing::Test {
protected:
    // Magnification is passed as a function, not a number, so a test can change the member later
    // and the next press works with the new value.
    AnnotationInteractionTest()
        : interaction(canvas, [this] { return magnification; })
    {
        // Text is not typed here. The request is stored, and a test plays the text editor's part
        // by handing it back to finishTextEdit.
        interaction.onTextEditRequested = [this](const AnnotationInteraction::TextEditRequest& r) {
            textRequests.append(r);
        };
        interaction.onInstrumentChanged = [this] { ++instrumentChanges; };
    }

    // Canvas point of an image point (the image is not cropped unless a test crops it).
    QPointF at(QPointF image) const
    {
        // Takes the image point relative to the visible part, then adds where that part sits on
        // the canvas: uncropped, (10, 10) becomes (110, 60). The visible part is read at the time
        // of the call, so compute the point after changing the crop or starting a crop session,
        // not before.
        return image - canvas.visibleImageRect().topLeft() + canvas.captureRect().topLeft();
    }
    // Press at image point a, drag in one step to b (window points move the same), release at b.
    void drag(QPointF a, QPointF b, int clicks = 1)
    {
        // The last argument is the window point. The image point serves for it because what counts
        // there is how far the pointer travels, not where it starts.
        interaction.mouseDown(clicks, at(a), a);
        interaction.mouseDragged(at(b), b);
        interaction.mouseUp(at(b));
    }
    // No drag event is sent between press and release, unlike a drag of zero length.
    void click(QPointF a, int clicks = 1)
    {
        interaction.mouseDown(clicks, at(a), a);
        interaction.mouseUp(at(a));
    }
    // Goes straight to the document: it adds one undo step but selects nothing. Red is not the
    // default ink, so a later check for red shows that a gesture kept the mark's own colour.
    QUuid addLayer(AnnotationKind kind)
    {
        AnnotationLayer layer(std::move(kind), AnnotationColor::red, 4);
        canvas.doc.add(layer);
        return layer.id;
    }
    qsizetype undoSteps() const { return canvas.doc.undoStack().size(); }

    // Must stay above the interaction, as must the magnification: members are built in the order
    // they are declared, and the interaction is constructed from both.
    FakeCanvas canvas;
    double magnification = 1;
    AnnotationInteraction interaction;
    QList<AnnotationInteraction::TextEditRequest> textRequests;
    int instrumentChanges = 0;
    Log log;
};

// Ink and weight belong to the tool: the first checks see the starting tool's optic ink and width
// 4, and switching to the highlighter brings its own yellow. Thin is 2 pixels wide.
TEST_F(AnnotationInteractionTest, InkWeightAndWidthDefaultPerTool)
{
    EXPECT_EQ(interaction.currentInk(), AnnotationColor::optic);
    EXPECT_EQ(interaction.strokeWidth(), 4);
    interaction.setActiveTool(EditorTool::highlight);
    EXPECT_EQ(interaction.currentInk(), AnnotationColor::yellow);
    interaction.setWeight(AnnotationWeight::thin);
    EXPECT_EQ(interaction.strokeWidth(), 2);
    EXPECT_TRUE(log.contains("Kestrune editor: weight thin for Highlight"));
}

// A choice of weight or ink changes the selected mark when the mark can show it, and is remembered
// either way. Repeating a choice is logged again but must not add an undo step.
TEST_F(AnnotationInteractionTest, BoldOnASelectedBoxIsOneUndoStepAndRedOnARedactionOnlyStoresTheChoice)
{
    const QUuid box = addLayer(K::Box{QRectF(10, 10, 50, 50)});
    const QUuid redaction = addLayer(K::Redaction{QRectF(100, 100, 20, 20), std::nullopt});
    // Taken after both layers are added, because those additions are steps themselves.
    const auto steps = undoSteps();
    interaction.select(box);
    interaction.setWeight(AnnotationWeight::bold);
    interaction.setWeight(AnnotationWeight::bold);
    EXPECT_EQ(canvas.doc.layer(box)->strokeWidth, 8);
    EXPECT_EQ(undoSteps(), steps + 1);
    // The count compares whole lines, so both calls have to log exactly this text although the
    // second changed nothing.
    EXPECT_EQ(log.lines().count("Kestrune editor: weight bold for Box"), 2);

    interaction.select(redaction);
    interaction.setInk(AnnotationColor::green);
    // The redaction keeps its red and no step is added, yet green becomes the current ink for what
    // is drawn next.
    EXPECT_EQ(canvas.doc.layer(redaction)->color, AnnotationColor::red);
    EXPECT_EQ(interaction.currentInk(), AnnotationColor::green);
    EXPECT_EQ(undoSteps(), steps + 1);
}

// Selecting is idempotent: the second call neither fires the chrome callback nor logs. The log
// names a layer by the first eight hex digits of its id in upper case.
TEST_F(AnnotationInteractionTest, SelectingTheSelectedMarkAgainIsSilent)
{
    const QUuid id = addLayer(K::Box{QRectF(10, 10, 50, 50)});
    int chrome = 0;
    interaction.onChromeChanged = [&] { ++chrome; };
    interaction.select(id);
    interaction.select(id);
    EXPECT_EQ(chrome, 1);
    EXPECT_EQ(log.lines().count(QStringLiteral("Kestrune editor: selected layer %1")
                                    .arg(id.toString(QUuid::WithoutBraces).toUpper().left(8))),
              1);
}

// The limit is inclusive. At magnification 1 a pointer that travels exactly 4 still counts as a
// click, while 4.1 is a drag.
TEST_F(AnnotationInteractionTest, FourPointsIsAClickAndMoreIsADrag)
{
    interaction.setActiveTool(EditorTool::magnifier);
    drag({100, 100}, {100, 104});
    ASSERT_EQ(canvas.doc.layers().size(), 1);
    EXPECT_EQ(canvas.doc.layers()[0].kind, AnnotationKind(K::Magnifier{{100, 100}, 80}));

    interaction.setActiveTool(EditorTool::arrow);
    interaction.mouseDown(1, at({200, 200}), {200, 200});
    interaction.mouseDragged(at({200, 204.1}), {200, 204.1});
    interaction.mouseUp(at({200, 204.1}));
    ASSERT_EQ(canvas.doc.layers().size(), 2);
    // The travel is judged on the unrounded 4.1, but the arrow is stored in whole pixels, so it
    // ends at 204.
    EXPECT_EQ(canvas.doc.layers()[1].kind, AnnotationKind(K::Arrow{{200, 200}, {200, 204}}));
}

// Tools differ in what a bare click means: the box adds nothing, the text tool asks for an editor,
// and the magnifier, pen and number each place a mark and select it.
TEST_F(AnnotationInteractionTest, ClickEffectsPerTool)
{
    addLayer(K::Number{{300, 250}, 1, 16});
    struct Case {
        EditorTool tool;
        std::optional<AnnotationKind> added;
    };
    // Picked to show the rounding: 20.5 goes up to 21 and 30.4 goes down to 30.
    const QPointF press(20.5, 30.4);
    const std::vector<Case> cases = {
        {EditorTool::box, std::nullopt},
        {EditorTool::magnifier, K::Magnifier{{21, 30}, 80}},
        {EditorTool::pen, K::Pen{{{21, 30}}}},
        {EditorTool::number, K::Number{{21, 30}, 2, 16}},
        {EditorTool::text, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(editorToolTitle(c.tool).toStdString());
        // Each tool starts from one numbered mark alone. That keeps the expected layer count at 2
        // and makes the next number 2, whatever the earlier passes added.
        canvas.doc = EditorDocument(canvas.doc.imagePixelSize());
        addLayer(K::Number{{300, 250}, 1, 16});
        interaction.setActiveTool(c.tool);
        click(press);
        if (c.added) {
            ASSERT_EQ(canvas.doc.layers().size(), 2);
            EXPECT_EQ(canvas.doc.layers()[1].kind, *c.added);
            EXPECT_EQ(interaction.selectedLayerID(), canvas.doc.layers()[1].id);
        } else {
            EXPECT_EQ(canvas.doc.layers().size(), 1);
        }
    }
    // Checked after the loop, so it also proves that none of the other tools asked for a text
    // editor.
    ASSERT_EQ(textRequests.size(), 1);
    EXPECT_EQ(textRequests[0].origin, QPointF(21, 30));
    EXPECT_FALSE(textRequests[0].layerID);
    EXPECT_TRUE(log.contains("Kestrune editor: placing text editor at (21,30)"));
}

// The drag's length becomes the lens radius, but a drag of 10 is too short and gives the 80 of a
// plain click, while 30 is used as it is. Resizing follows another rule: a radius that gets too
// small stops at 16.
TEST_F(AnnotationInteractionTest, MagnifierDragRadiusAndLensHandle)
{
    interaction.setActiveTool(EditorTool::magnifier);
    drag({100, 100}, {110, 100});
    drag({200, 200}, {230, 200});
    ASSERT_EQ(canvas.doc.layers().size(), 2);
    EXPECT_EQ(canvas.doc.layers()[0].kind, AnnotationKind(K::Magnifier{{100, 100}, 80}));
    EXPECT_EQ(canvas.doc.layers()[1].kind, AnnotationKind(K::Magnifier{{200, 200}, 30}));
    EXPECT_TRUE(log.contains("Kestrune editor: added magnifier r30 at (200,200)"));

    // The second lens is selected; its handle points toward the image's middle.
    const QList<QPointF> handles = interaction.selectionHandlePoints();
    ASSERT_EQ(handles.size(), 1);
    // Handles come back in canvas points, while the drag helper wants image points, so this one is
    // converted first.
    const QPointF handle = interaction.imagePoint(handles[0]);
    // The new radius is the distance from the centre, here 5 pixels from (200, 200), which is
    // raised to 16.
    drag(handle, {205, 200});
    EXPECT_EQ(canvas.doc.layers()[1].kind, AnnotationKind(K::Magnifier{{200, 200}, 16}));
}

// The distance is measured from the last point kept, not from the last event. After 20, x 21 is
// dropped, 22 is kept (2 away), 23 is dropped and 25 is kept. Measured between events, 22 would be
// lost.
TEST_F(AnnotationInteractionTest, PenKeepsPointsTwoPixelsApart)
{
    interaction.setActiveTool(EditorTool::pen);
    interaction.mouseDown(1, at({10, 10}), {10, 10});
    for (const QPointF p : {QPointF(20, 10), QPointF(21, 10), QPointF(22, 10), QPointF(23, 10), QPointF(25, 10)}) {
        interaction.mouseDragged(at(p), p);
    }
    interaction.mouseUp(at({25, 10}));
    ASSERT_EQ(canvas.doc.layers().size(), 1);
    EXPECT_EQ(canvas.doc.layers()[0].kind, AnnotationKind(K::Pen{{{10, 10}, {20, 10}, {22, 10}, {25, 10}}}));
}

// A box with no width is still a visible line and is kept, 0 × 70. A highlight with no width
// covers nothing and is dropped, so the layer count stays at 1.
TEST_F(AnnotationInteractionTest, DegenerateMarks)
{
    interaction.setActiveTool(EditorTool::box);
    drag({50, 50}, {50, 120});
    ASSERT_EQ(canvas.doc.layers().size(), 1);
    EXPECT_EQ(canvas.doc.layers()[0].kind, AnnotationKind(K::Box{QRectF(50, 50, 0, 70)}));
    interaction.setActiveTool(EditorTool::highlight);
    drag({150, 50}, {150, 120});
    EXPECT_EQ(canvas.doc.layers().size(), 1);
}

// A document holds one spotlight at a time when they are drawn with the tool. The old one is
// hidden during the drag so that two are not shown together, and removing it and adding the new
// one must undo as a single step.
TEST_F(AnnotationInteractionTest, SecondSpotlightHidesTheFirstAndReplacesItInOneStep)
{
    const QUuid first = addLayer(K::Spotlight{QRectF(10, 10, 50, 50)});
    const auto steps = undoSteps();
    interaction.setActiveTool(EditorTool::spotlight);
    interaction.mouseDown(1, at({200, 200}), {200, 200});
    interaction.mouseDragged(at({260, 240}), {260, 240});
    EXPECT_EQ(canvas.hidden, first);
    ASSERT_TRUE(canvas.preview);
    interaction.mouseUp(at({260, 240}));
    ASSERT_EQ(canvas.doc.layers().size(), 1);
    EXPECT_EQ(canvas.doc.layers()[0].kind, AnnotationKind(K::Spotlight{QRectF(200, 200, 60, 40)}));
    EXPECT_EQ(undoSteps(), steps + 1);
    EXPECT_FALSE(canvas.hidden);
    EXPECT_FALSE(canvas.preview);
}

// A redaction drawn by hand has no finding type, which the log gives as manual. Unlike the marks a
// click places, it is not selected after it is added.
TEST_F(AnnotationInteractionTest, RedactionLeavesNothingSelected)
{
    interaction.setActiveTool(EditorTool::redact);
    drag({10, 10}, {60, 40});
    ASSERT_EQ(canvas.doc.layers().size(), 1);
    EXPECT_FALSE(interaction.selectedLayerID());
    EXPECT_TRUE(log.contains("Kestrune editor: added redaction (10,10 50x30, manual)"));
}

// A move is limited so the mark stays inside the visible image and keeps its size. In the first
// row the pointer moves by (100, 10), which would put the box at x 400; it stops at 350 while y
// still follows to 110.
TEST_F(AnnotationInteractionTest, MovesStopAtTheVisibleImageEdge)
{
    struct Case {
        QRectF box;
        QPointF grab;
        QPointF to;
        QRectF expected;
    };
    const QList<Case> cases = {
        {QRectF(300, 100, 50, 50), {320, 120}, {420, 130}, QRectF(350, 110, 50, 50)}, // stopped at the right
        {QRectF(10, 10, 50, 50), {30, 30}, {0, 0}, QRectF(0, 0, 50, 50)},              // stopped at the top left
        // Already sticking out on the left: it may not go further out but may come back.
        {QRectF(-20, 100, 50, 50), {10, 120}, {0, 120}, QRectF(-20, 100, 50, 50)},
        {QRectF(-20, 100, 50, 50), {10, 120}, {25, 120}, QRectF(-5, 100, 50, 50)},
    };
    for (const Case& c : cases) {
        canvas.doc = EditorDocument(canvas.doc.imagePixelSize());
        interaction.deselect();
        const QUuid id = addLayer(K::Box{c.box});
        interaction.mouseDown(1, at(c.grab), c.grab);
        // Two drag events, so the result has to come from the total travel since the press and not
        // add up the steps.
        interaction.mouseDragged(at((c.grab + c.to) / 2), (c.grab + c.to) / 2);
        interaction.mouseDragged(at(c.to), c.to);
        EXPECT_EQ(canvas.hidden, id);
        interaction.mouseUp(at(c.to));
        EXPECT_EQ(canvas.doc.layer(id)->kind, AnnotationKind(K::Box{c.expected})) << c.expected.x();
        // Moving must not repaint the mark in the current ink.
        EXPECT_EQ(canvas.doc.layer(id)->color, AnnotationColor::red);
    }
}

// The corner opposite the handle stays fixed at (150, 140). Dragging the top-left to (170, 160)
// therefore spans from there to the pointer, giving a normalized 20 × 20 box.
TEST_F(AnnotationInteractionTest, TopLeftDraggedPastTheOppositeCornerFlips)
{
    const QUuid id = addLayer(K::Box{QRectF(100, 100, 50, 40)});
    interaction.select(id);
    drag({100, 100}, {170, 160});
    EXPECT_EQ(canvas.doc.layer(id)->kind, AnnotationKind(K::Box{QRectF(150, 140, 20, 20)}));
    // One step for adding the box and one for the whole resize.
    EXPECT_EQ(undoSteps(), 2);
}

// A press is tried against the selected mark's handles before the marks themselves. At (101, 101)
// the later box lies on top, yet the selected box's corner at (100, 100) wins.
TEST_F(AnnotationInteractionTest, HandleBeatsAMarkUnderItAndHandlesOutsideTheVisibleImageDoNotCount)
{
    const QUuid box = addLayer(K::Box{QRectF(100, 100, 50, 50)});
    const QUuid other = addLayer(K::Box{QRectF(90, 90, 20, 20)});
    interaction.select(box);
    interaction.mouseDown(1, at({101, 101}), {101, 101});
    const auto* pending = std::get_if<AnnotationInteraction::Pending>(&interaction.gesture());
    ASSERT_TRUE(pending);
    EXPECT_TRUE(std::holds_alternative<AnnotationInteraction::Pending::Resize>(pending->intent));
    interaction.mouseUp(at({101, 101}));
    EXPECT_EQ(interaction.selectedLayerID(), box);
    (void)other;

    // Crop so that the box's top-left corner lies outside what is shown.
    canvas.doc.setCropRect(QRectF(120, 120, 200, 150));
    // The crop shows x 120 to 320 and y 120 to 270, so of the box's corners just (150, 150) is in
    // view.
    EXPECT_EQ(interaction.selectionHandlePoints().size(), 1); // only the bottom-right corner
    interaction.mouseDown(1, at({120, 120}), {120, 120});
    // Fetched again because the earlier pointer led into the gesture that ended with the release.
    pending = std::get_if<AnnotationInteraction::Pending>(&interaction.gesture());
    ASSERT_TRUE(pending);
    EXPECT_TRUE(std::holds_alternative<AnnotationInteraction::Pending::Move>(pending->intent));
}

// Under another tool, a double click on text edits it instead of drawing. The request carries the
// layer's id, string, place, size and colour, which is what finishTextEdit needs to update that
// layer and not add a new one.
TEST_F(AnnotationInteractionTest, DoubleClickReEditsTextUnderAnyTool)
{
    const QUuid id = addLayer(K::Text{"hello", {50, 60}, 24});
    const auto steps = undoSteps();
    interaction.setActiveTool(EditorTool::arrow);
    const QPointF inside = KestruneKit::InstrumentRender::textBounds("hello", {50, 60}, 24).center();
    click(inside, 2);
    ASSERT_EQ(textRequests.size(), 1);
    const auto request = textRequests[0];
    EXPECT_EQ(request.layerID, id);
    EXPECT_EQ(request.string, "hello");
    EXPECT_EQ(request.origin, QPointF(50, 60));
    EXPECT_EQ(request.fontSize, 24);
    EXPECT_EQ(request.color, AnnotationColor::red);

    // Unchanged text is logged as an update but leaves no undo step.
    interaction.finishTextEdit(request, "hello", false);
    EXPECT_EQ(undoSteps(), steps);
    EXPECT_TRUE(log.contains(QStringLiteral("Kestrune editor: updated text layer %1 (5 chars)")
                                 .arg(id.toString(QUuid::WithoutBraces).toUpper().left(8))));
    // The last argument marks the edit as cancelled, so the new string is thrown away.
    interaction.finishTextEdit(request, "changed", true);
    EXPECT_EQ(canvas.doc.layer(id)->kind.as<K::Text>()->string, "hello");
    interaction.finishTextEdit(request, "changed", false);
    EXPECT_EQ(canvas.doc.layer(id)->kind.as<K::Text>()->string, "changed");
    EXPECT_EQ(undoSteps(), steps + 1);
}

// Text made of spaces counts as empty and adds no layer. The same request can then be finished
// with real text, which adds the layer and selects it.
TEST_F(AnnotationInteractionTest, NewTextIsAddedAndSelected)
{
    interaction.setActiveTool(EditorTool::text);
    click({30, 40});
    ASSERT_EQ(textRequests.size(), 1);
    interaction.finishTextEdit(textRequests[0], "  ", false);
    EXPECT_TRUE(canvas.doc.layers().isEmpty());
    EXPECT_TRUE(log.contains("Kestrune editor: text edit empty, cancelled (no document change)"));
    interaction.finishTextEdit(textRequests[0], "Hi", false);
    ASSERT_EQ(canvas.doc.layers().size(), 1);
    EXPECT_EQ(interaction.selectedLayerID(), canvas.doc.layers()[0].id);
    EXPECT_TRUE(log.contains("Kestrune editor: added text 2 chars (30,40) at (30,40)"));
}

// The selection must never name a layer that is gone, and an undo that brings a layer back does
// not select it again. With nothing selected, deleting answers false; with nothing to undo, undo
// logs nothing.
TEST_F(AnnotationInteractionTest, DeleteUndoAndRedoKeepTheSelectionHonest)
{
    EXPECT_FALSE(interaction.deleteSelection());
    interaction.undo();
    EXPECT_TRUE(log.lines().filter("undo").isEmpty());

    interaction.setActiveTool(EditorTool::box);
    drag({10, 10}, {60, 60});
    const QUuid id = canvas.doc.layers()[0].id;
    interaction.mouseDown(1, at({10, 30}), {10, 30});
    interaction.mouseDragged(at({40, 30}), {40, 30});
    // Deleted while the move is still under way, so the preview and the hidden id have to be
    // cleared here; no release follows to do it.
    EXPECT_TRUE(interaction.deleteSelection());
    EXPECT_FALSE(canvas.preview);
    EXPECT_FALSE(canvas.hidden);
    EXPECT_TRUE(canvas.doc.layers().isEmpty());

    interaction.undo();
    EXPECT_EQ(canvas.doc.layers().size(), 1);
    EXPECT_FALSE(interaction.selectedLayerID());
    EXPECT_TRUE(log.contains("Kestrune editor: undo (layers 1, canUndo true, canRedo true)"));
    interaction.select(id);
    // This takes back the adding of the box while it is selected, so the selection has to go with
    // it.
    interaction.undo();
    EXPECT_FALSE(interaction.selectedLayerID());
    EXPECT_TRUE(log.contains("Kestrune editor: undo (layers 0, canUndo false, canRedo true)"));
}

// --- crop ----------------------------------------------------------------------------------------

TEST_F(AnnotationInteractionTest, WholeImageCropCommitsAsNoCrop)
{
    // Choosing the crop tool opens a session over the full image, and leaving it commits. A
    // rectangle equal to the whole image is stored as no crop, so opening and leaving without a
    // change adds no undo step.
    interaction.setActiveTool(EditorTool::crop);
    EXPECT_TRUE(canvas.fullImage);
    EXPECT_TRUE(log.contains("Kestrune editor: crop session began 400x300 at (0,0)"));
    interaction.setActiveTool(EditorTool::box);
    EXPECT_TRUE(log.contains("Kestrune editor: crop committed full image"));
    EXPECT_EQ(undoSteps(), 0);
    EXPECT_FALSE(canvas.fullImage);

    // From an earlier crop, the whole image is one step back to none.
    canvas.doc.setCropRect(QRectF(10, 10, 100, 100));
    interaction.setActiveTool(EditorTool::crop);
    // The press lies outside the 10 to 110 crop, so it starts a new band instead of moving the old
    // one. The band is cut to the image, giving (0, 0) to (200, 200), which puts a corner under
    // the next press.
    drag({200, 200}, {-50, -50}); // a band from outside the crop
    drag({200, 200}, {500, 400}); // its bottom-right corner pulled to the image's
    EXPECT_EQ(interaction.cropSession()->geometry.rect(), QRectF(0, 0, 400, 300));
    interaction.setActiveTool(EditorTool::box);
    EXPECT_FALSE(canvas.doc.cropRect());
    // The first step is the crop set directly, the second its removal.
    EXPECT_EQ(undoSteps(), 2);
}

// A band without area is allowed while the session is open but is not committed: the earlier crop
// stays, and the log reports that one.
TEST_F(AnnotationInteractionTest, BandsCommitAndAZeroWidthBandKeepsThePriorCrop)
{
    canvas.doc.setCropRect(QRectF(10, 10, 100, 100));
    interaction.setActiveTool(EditorTool::crop);
    drag({200.4, 150}, {200.4, 250});
    EXPECT_EQ(interaction.cropSession()->geometry.rect(), QRectF(200, 150, 0, 100));
    interaction.setActiveTool(EditorTool::box);
    EXPECT_EQ(canvas.doc.cropRect(), QRectF(10, 10, 100, 100));
    EXPECT_TRUE(log.contains("Kestrune editor: crop committed 100x100 at (10,10)"));

    interaction.setActiveTool(EditorTool::crop);
    // The right edge at 260.5 rounds up to 261, which makes the width 61.
    drag({200, 150}, {260.5, 190});
    EXPECT_TRUE(log.contains("Kestrune editor: crop session rect 61x40 at (200,150)"));
    // With no commit handler set, confirming commits at once and ends the session, but the crop
    // tool stays active.
    EXPECT_TRUE(interaction.confirm());
    EXPECT_FALSE(interaction.cropSession());
    EXPECT_EQ(canvas.doc.cropRect(), QRectF(200, 150, 61, 40));
    EXPECT_EQ(interaction.activeTool(), EditorTool::crop);
}

TEST_F(AnnotationInteractionTest, CropPressOutsideTheImageIsSwallowedAndHandlesFlip)
{
    canvas.doc.setCropRect(QRectF(100, 100, 100, 100));
    interaction.setActiveTool(EditorTool::crop);
    const auto before = interaction.cropSession()->geometry;
    // The press decides: it is outside the image, so the drag stays without effect even after the
    // pointer enters the image.
    drag({-30, 100}, {100, 100});
    EXPECT_EQ(interaction.cropSession()->geometry, before);
    // topLeft dragged past the bottom-right corner continues as bottomRight.
    interaction.mouseDown(1, at({100, 100}), {100, 100});
    interaction.mouseDragged(at({250, 260}), {250, 260});
    // The corner at (200, 200) is the fixed one, so the rectangle now runs from it to the pointer
    // at (250, 260).
    EXPECT_EQ(interaction.cropSession()->geometry.rect(), QRectF(200, 200, 50, 60));
    const auto* cropping = std::get_if<AnnotationInteraction::Gesture::Cropping>(&interaction.gesture());
    ASSERT_TRUE(cropping);
    ASSERT_TRUE(std::holds_alternative<AnnotationInteraction::CropDrag::Resize>(cropping->mode));
    // The gesture has to take over the new handle's name; the next move is then measured as a
    // bottom-right drag and gives 20 × 30.
    EXPECT_EQ(std::get<AnnotationInteraction::CropDrag::Resize>(cropping->mode).handle,
              KestruneKit::SelectionGeometry::Handle::bottomRight);
    interaction.mouseDragged(at({220, 230}), {220, 230});
    interaction.mouseUp(at({220, 230}));
    EXPECT_EQ(interaction.cropSession()->geometry.rect(), QRectF(200, 200, 20, 30));
}

// A handle flips on an axis once the pointer is strictly past the opposite edge, here 30 on the
// right and bottom and 10 on the left and top. At (30, 31) the top-left handle flips vertically
// alone and becomes bottom-left. Side handles ignore the other axis, and inside and outside never
// flip.
TEST_F(AnnotationInteractionTest, FlippedCropHandleTable)
{
    using H = KestruneKit::SelectionGeometry::Handle;
    const QRectF r(10, 10, 20, 20);
    struct Case {
        H handle;
        QPointF at;
        H expected;
    };
    const QList<Case> cases = {
        {H::topLeft, {31, 31}, H::bottomRight}, {H::topLeft, {30, 31}, H::bottomLeft},
        {H::topLeft, {31, 20}, H::topRight},    {H::topRight, {9, 20}, H::topLeft},
        {H::bottomRight, {9, 9}, H::topLeft},   {H::bottomLeft, {31, 9}, H::topRight},
        {H::top, {50, 31}, H::bottom},          {H::bottom, {50, 9}, H::top},
        {H::left, {31, 50}, H::right},          {H::right, {9, 50}, H::left},
        {H::right, {10, 50}, H::right},         {H::inside, {50, 50}, H::inside},
        {H::outside, {0, 0}, H::outside},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(AnnotationInteraction::flippedCropHandle(c.handle, c.at, r), c.expected)
            << int(c.handle) << " at " << c.at.x() << "," << c.at.y();
    }
}

// Escape undoes the innermost thing first: the running drag, then the session's changes, then the
// selection. When none is left it answers false and the session stays open, so the caller can tell
// that the key was not used.
TEST_F(AnnotationInteractionTest, EscapeOrderInACropSession)
{
    canvas.doc.setCropRect(QRectF(10, 10, 100, 100));
    const QUuid id = addLayer(K::Box{QRectF(300, 200, 20, 20)});
    interaction.setActiveTool(EditorTool::crop);
    drag({50, 50}, {70, 80}); // moves the rectangle by (20, 30)
    EXPECT_EQ(interaction.cropSession()->geometry.rect(), QRectF(30, 40, 100, 100));
    interaction.mouseDown(1, at({60, 60}), {60, 60});
    interaction.mouseDragged(at({90, 60}), {90, 60});
    EXPECT_EQ(interaction.cropSession()->geometry.rect(), QRectF(60, 40, 100, 100));

    EXPECT_TRUE(interaction.cancel()); // the drag's start
    EXPECT_EQ(interaction.cropSession()->geometry.rect(), QRectF(30, 40, 100, 100));
    EXPECT_TRUE(interaction.cancel()); // the baseline
    EXPECT_EQ(interaction.cropSession()->geometry.rect(), QRectF(10, 10, 100, 100));
    EXPECT_TRUE(log.contains("Kestrune editor: crop session reverted to prior crop"));
    interaction.select(id);
    EXPECT_TRUE(interaction.cancel()); // deselect
    EXPECT_FALSE(interaction.selectedLayerID());
    EXPECT_FALSE(interaction.cancel());
    EXPECT_TRUE(interaction.cropSession());
}

// With a handler set, confirming just asks. It answers true, but the session stays open and
// committing is left to the handler.
TEST_F(AnnotationInteractionTest, ReturnAsksTheHandlerWhenOneIsSet)
{
    int requests = 0;
    interaction.onCropCommitRequested = [&] { ++requests; };
    interaction.setActiveTool(EditorTool::crop);
    EXPECT_TRUE(interaction.confirm());
    EXPECT_EQ(requests, 1);
    EXPECT_TRUE(interaction.cropSession());
}

// An open session has to follow the document when undo changes the crop. The baseline moves as
// well; otherwise reverting would bring back the rectangle that was just undone.
TEST_F(AnnotationInteractionTest, UndoOfAnEarlierCropMovesTheOpenSession)
{
    canvas.doc.setCropRect(QRectF(10, 10, 100, 100));
    canvas.doc.setCropRect(QRectF(20, 20, 50, 50));
    interaction.setActiveTool(EditorTool::crop);
    interaction.undo();
    EXPECT_EQ(interaction.cropSession()->geometry.rect(), QRectF(10, 10, 100, 100));
    EXPECT_EQ(interaction.cropSession()->baseline, QRectF(10, 10, 100, 100));
}

// Leaving the crop tool in mid-drag commits the band as it stands, (100, 100) to (200, 180). The
// button is still down, so the later events must neither stretch the crop nor draw with the box
// tool.
TEST_F(AnnotationInteractionTest, ToolChangeMidCropDragCommitsAndTheRestOfTheDragDoesNothing)
{
    canvas.doc.setCropRect(QRectF(10, 10, 50, 50));
    interaction.setActiveTool(EditorTool::crop);
    interaction.mouseDown(1, at({100, 100}), {100, 100});
    interaction.mouseDragged(at({200, 180}), {200, 180});
    interaction.setActiveTool(EditorTool::box);
    EXPECT_EQ(canvas.doc.cropRect(), QRectF(100, 100, 100, 80));
    const auto steps = undoSteps();
    interaction.mouseDragged(at({250, 250}), {250, 250});
    interaction.mouseUp(at({250, 250}));
    EXPECT_EQ(canvas.doc.cropRect(), QRectF(100, 100, 100, 80));
    EXPECT_EQ(undoSteps(), steps);
    EXPECT_TRUE(canvas.doc.layers().isEmpty());
}

// --- measure -------------------------------------------------------------------------------------

TEST_F(AnnotationInteractionTest, MeasureReadoutFollowsThePointerAndConfirmCopiesIt)
{
    QStringList copied;
    interaction.setActiveTool(EditorTool::measure);
    canvas.doc.setCropRect(QRectF(10, 10, 100, 100));
    interaction.onMeasureCopyRequested = [&](const QString& text) { copied.append(text); };
    click({20, 20});
    EXPECT_TRUE(log.contains("Kestrune editor: measure anchor (20,20)"));
    EXPECT_TRUE(interaction.confirm());
    interaction.updateMeasurePoint({23, 24});
    EXPECT_TRUE(interaction.confirm());
    EXPECT_EQ(copied, (QStringList{"DX 0  DY 0  D 0.0", "DX 3  DY 4  D 5.0"}));

    // The visible part ends at x 110, so 500 is pinned there while y 15 is kept.
    interaction.updateMeasurePoint({500, 15}); // pinned to the visible part
    EXPECT_EQ(interaction.measurePoint(), QPointF(110, 15));

    interaction.onMeasureCopyRequested = nullptr;
    // Still answers true without a handler: the key counts as used, though nothing is copied.
    EXPECT_TRUE(interaction.confirm());
    EXPECT_TRUE(log.contains("Kestrune editor: measure copy refused, no gated route wired"));

    EXPECT_TRUE(interaction.cancel());
    EXPECT_TRUE(log.contains("Kestrune editor: measure reset"));
    // After the reset there is no measurement to copy, so confirming answers false.
    EXPECT_FALSE(interaction.confirm());

    // A press outside the visible part changes nothing.
    click({5, 5});
    EXPECT_FALSE(interaction.measureAnchor());
}

// --- undo bookkeeping ----------------------------------------------------------------------------

TEST_F(AnnotationInteractionTest, RandomGesturesLeaveNoPreviewAndAddStepsOnlyForChanges)
{
    // The fixed seed makes a failure repeatable; the round printed with it tells which gesture to
    // look at.
    QRandomGenerator random(20261216);
    const QList<EditorTool> tools = {EditorTool::arrow, EditorTool::box, EditorTool::number, EditorTool::pen,
                                     EditorTool::highlight, EditorTool::ellipse, EditorTool::line,
                                     EditorTool::spotlight, EditorTool::magnifier, EditorTool::redact};
    // Reaches up to 40 pixels beyond the image on each side, so presses and releases outside it
    // are covered too.
    const auto point = [&] { return QPointF(random.bounded(-40, 440), random.bounded(-40, 340)); };
    for (int round = 0; round < 400; ++round) {
        interaction.setActiveTool(tools[random.bounded(int(tools.size()))]);
        const EditorDocument before = canvas.doc;
        const auto steps = undoSteps();
        const QPointF a = point();
        interaction.mouseDown(1, at(a), a);
        // From none to three drag events, so plain clicks are among the gestures.
        const int moves = random.bounded(4);
        QPointF b = a;
        for (int i = 0; i < moves; ++i) {
            b = point();
            interaction.mouseDragged(at(b), b);
        }
        if (random.bounded(10) == 0) {
            interaction.cancel();
        }
        // Sent even after a cancel, as the real button would still come up; that release must not
        // add a mark.
        interaction.mouseUp(at(b));
        ASSERT_FALSE(canvas.preview) << round;
        ASSERT_FALSE(canvas.hidden) << round;
        const bool changed = canvas.doc.layers() != before.layers();
        ASSERT_EQ(undoSteps(), steps + (changed ? 1 : 0)) << round;
        // Done after the checks and about once in eight rounds, so later gestures also start with
        // steps waiting to be redone.
        if (random.bounded(8) == 0) {
            interaction.undo();
        }
    }
}

} // namespace

namespace {

// Numbers are cut toward zero, not rounded as placed marks are: 1.9 gives 1 and -3.7 gives -3. A
// rectangle is normalized first, so x 50 with width -20 reads as 30 and 20. -0.5 has to read as 0,
// without a minus sign.
TEST(AnnotationInteractionLogDescription, DescribesEveryKindWithWholeNumbers)
{
    const std::vector<std::pair<AnnotationKind, QString>> cases = {
        {K::Arrow{{1.9, 2}, {-3.7, 4}}, "arrow (1,2)->(-3,4)"},
        {K::Line{{0, 0}, {10, 5}}, "line (0,0)->(10,5)"},
        {K::Box{QRectF(50, 60, -20, 10.5)}, "box (30,60 20x10)"},
        {K::Highlight{QRectF(1, 2, 3, 4)}, "highlight (1,2 3x4)"},
        {K::Ellipse{QRectF(1, 2, 3, 4)}, "ellipse (1,2 3x4)"},
        {K::Spotlight{QRectF(1, 2, 3, 4)}, "spotlight (1,2 3x4)"},
        {K::Redaction{QRectF(1, 2, 3, 4), KestruneKit::FindingType::creditCard}, "redaction (1,2 3x4, creditCard)"},
        {K::Text{"abc", {7, 8}, 16}, "text 3 chars (7,8)"},
        {K::Pen{{{0, 0}, {1, 1}}}, "pen 2 points"},
        {K::Number{{5, 6}, 3, 16}, "number 3 at (5,6)"},
        {K::Magnifier{{5, 6}, 80.6}, "magnifier r80 at (5,6)"},
        {K::Arrow{{-0.5, 0}, {0, 0}}, "arrow (0,0)->(0,0)"},
    };
    for (const auto& [kind, text] : cases) {
        EXPECT_EQ(AnnotationInteraction::logDescription(kind), text);
    }
}

// The tolerance is 6 pixels divided by the magnification. Used as it is, zero would make it
// endless and the click 10 pixels away would hit; a negative or undefined value would make the
// click 5 pixels away miss.
TEST_F(AnnotationInteractionTest, MagnificationThatIsNotAPositiveNumberCountsAsOne)
{
    // A line 5 and 10 pixels from the presses: inside the mark tolerance at magnification 1 only (6 px).
    const QUuid id = addLayer(K::Line{{100, 100}, {200, 100}});
    for (const double m : {std::nan(""), 0.0, -2.0}) {
        magnification = m;
        interaction.deselect();
        click({150, 105});
        EXPECT_EQ(interaction.selectedLayerID(), id) << m;
        // Clears the hit just made, so the next check depends on its own click.
        interaction.deselect();
        click({150, 110});
        EXPECT_FALSE(interaction.selectedLayerID()) << m;
    }
    magnification = 0.25; // tolerance 24
    click({150, 120});
    EXPECT_EQ(interaction.selectedLayerID(), id);
}

// Unlike a crop, a measurement is not kept when the tool changes. The rest of the drag must not
// draw a box, and no reset line is logged, since that line goes with cancelling.
TEST_F(AnnotationInteractionTest, ToolChangeMidMeasureDragClearsTheMeasurement)
{
    interaction.setActiveTool(EditorTool::measure);
    interaction.mouseDown(1, at({10, 10}), {10, 10});
    interaction.mouseDragged(at({40, 10}), {40, 10});
    EXPECT_EQ(interaction.measurePoint(), QPointF(40, 10));
    interaction.setActiveTool(EditorTool::box);
    interaction.mouseDragged(at({60, 10}), {60, 10});
    interaction.mouseUp(at({60, 10}));
    EXPECT_FALSE(interaction.measureAnchor());
    EXPECT_FALSE(interaction.measureModel().readout());
    EXPECT_TRUE(canvas.doc.layers().isEmpty());
    EXPECT_FALSE(log.contains("Kestrune editor: measure reset"));
}

} // namespace
