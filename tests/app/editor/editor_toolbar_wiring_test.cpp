// The toolbar inside a real editor window: what the controller does with inks, weights, frames,
// Copy and measurements, and the frame-picture flow with its dialog answered by the test.
#include "app/capture/CaptureGate.h"
#include "app/capture/CaptureSessionStore.h"
#include "app/common/InstrumentControls.h"
#include "app/common/Preferences.h"
#include "app/editor/EditorStatusBar.h"
#include "app/editor/EditorToolbarView.h"
#include "app/editor/EditorWindow.h"
#include "app/editor/EditorWindowController.h"
#include "app/editor/StageCanvasView.h"
#include "app/editor/StageView.h"
#include "app/editor/ToolRailView.h"
#include "kit/image/FrameGeometry.h"
#include "tests/app/delivery/DeliveryFixture.h"
#include "tests/app/delivery/WrittenFile.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QClipboard>
#include <QColorSpace>
#include <QFileDialog>
#include <QGuiApplication>
#include <QMimeData>
#include <QTemporaryDir>

using namespace Kestrune;
using KestruneKit::AnnotationColor;
using KestruneKit::AnnotationWeight;
using KestruneKit::FrameGround;
using KestruneKit::FramePadding;
using KestruneKit::FrameRatio;
using KestruneKit::FrameStyle;
using KestruneTest::waitFor;

namespace {

// What frameFillPicked(0) gives on an editor without a frame: fill 0 is Bench, and padding and
// ratio start at Medium and Auto. The tests also compare against it after an undo.
const FrameStyle bench(FrameGround::fill(KestruneKit::FrameBackground::bench), FramePadding::medium,
                       FrameRatio::automatic);
// count() compares whole log lines, so the text here has to match the logged line exactly.
const QString closedLine = QStringLiteral("Kestrune editor: the frame picture arrived after its editor closed, dropped");
const QString newerLine = QStringLiteral("Kestrune editor: the frame picture arrived after a newer pick, dropped");

// Builds the PNG in memory, so a test chooses the pixel size of its picture file without a stored
// fixture. The size decides whether the picture is drawn down: 6000 by 3000 is, and 64 by 48
// serves where the picture is dropped.
QByteArray png(QSize size)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(QColor(200, 120, 40));
    QByteArray bytes;
    // QBuffer writes straight into bytes, so the encoded data is complete when save() returns,
    // with the buffer still open.
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Runs the toolbar inside real editor windows. A test gets its editor from opened(), presses
// toolbar methods directly and reads the outcome from the document, the log, the alerts and the
// releases count that the base fixture keeps. Picture choices go through answerPicturePanel(),
// after which the picture arrives later and is waited for. TearDown closes what is left and fails
// a test that still holds the gate or has a panel open.
class EditorToolbarWiringTest : public KestruneTest::DeliveryFixture {
protected:
    void TearDown() override
    {
        // A test may have closed its window already. openEditor() then finds nothing for that
        // session and the loop moves on.
        for (const auto& session : sessions) {
            if (EditorWindowController* editor = EditorWindowController::openEditor(session->id())) {
                editor->window()->close();
            }
        }
        // Closing leaves the controller and window to deferred deletion, which plain event
        // handling in a test would not reach. Delivering these events for all receivers destroys
        // them now, before the next test starts.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_FALSE(CaptureGate::isBusy());
        EXPECT_FALSE(EditorToolbarView::framePicturePanelOpen());
        // The base goes last, so the windows close while the base fixture is still set up.
        DeliveryFixture::TearDown();
    }

    // Registers a new session, opens it and looks its controller up. The pointer is borrowed: it
    // is valid until the window is closed and the deferred deletes have run.
    EditorWindowController* opened(QSize size = QSize(300, 200))
    {
        QImage image(size, QImage::Format_RGBA8888_Premultiplied);
        image.fill(Qt::darkCyan);
        image.setColorSpace(QColorSpace(QColorSpace::SRgb));
        auto session = CaptureSession::make(image, CaptureKind::still);
        CaptureSessionStore::shared().registerSession(session);
        // Recorded before the window opens, so TearDown can close it whatever happens next.
        sessions.push_back(session);
        EditorWindowController::open(session);
        EditorWindowController* editor = EditorWindowController::openEditor(session->id());
        // ASSERT_NE needs a function returning void, so a failed open is reported here and the
        // null pointer still goes back to the caller.
        EXPECT_NE(editor, nullptr);
        return editor;
    }

    // Counts since the test began or since the last log.clear(), matching whole lines and not
    // parts of them.
    int count(const QString& line) const { return static_cast<int>(log.lines().count(line)); }

    // Opens the picture dialog of the editor's toolbar and answers it with the file, or cancels it
    // without one.
    static void answerPicturePanel(EditorToolbarView& toolbar, std::optional<QString> path)
    {
        // The call returns with the dialog still open, which is what lets the code below inspect
        // and answer it.
        toolbar.frameImagePicked();
        QFileDialog* panel = toolbar.framePicturePanel();
        // A failure here leaves this helper but not the test that called it, which runs on.
        ASSERT_NE(panel, nullptr);
        EXPECT_EQ(panel->windowTitle(), QStringLiteral("Choose a picture for the frame's ground"));
        EXPECT_EQ(panel->labelText(QFileDialog::Accept), QStringLiteral("Use as ground"));
        EXPECT_EQ(panel->windowModality(), Qt::WindowModal);
        // Qt's own dialog is a widget the test can fill in and accept from code, with no desktop
        // dialog in between.
        EXPECT_TRUE(panel->testOption(QFileDialog::DontUseNativeDialog));
        // The gate is taken as soon as the dialog opens, before a file is chosen, and so a capture
        // cannot start behind it.
        EXPECT_TRUE(CaptureGate::isBusy());
        EXPECT_TRUE(EditorToolbarView::framePicturePanelOpen());
        if (path) {
            panel->selectFile(*path);
            // QFileDialog::accept() is protected, while QDialog::accept() is public. The cast
            // makes the call legal, and since the method is virtual the file dialog's version
            // still runs.
            static_cast<QDialog*>(panel)->accept(); // as the dialog's own button does
        } else {
            panel->reject();
        }
    }

    // Refers to the frame inside the canvas's current document. The tests call it again after each
    // step, so they read the new state and do not keep a reference across a change.
    static const std::optional<FrameStyle>& frameOf(EditorWindowController& editor)
    {
        return editor.stage()->canvas()->document().frame();
    }

    // Both halves matter: the gate covers the whole picture flow, and the panel flag is shared by
    // all editor windows, as both are asked without naming an editor.
    static bool released() { return !CaptureGate::isBusy() && !EditorToolbarView::framePicturePanelOpen(); }

    QTemporaryDir files;
    // Lets TearDown find the editors by session id.
    std::vector<std::shared_ptr<CaptureSession>> sessions;
};

} // namespace

TEST_F(EditorToolbarWiringTest, AFrameChoiceSetsTheDocumentsFrameAndLogsIt)
{
    EditorWindowController* editor = opened();
    EditorToolbarView* toolbar = editor->toolbar();
    ASSERT_NE(toolbar, nullptr);
    EXPECT_EQ(toolbar->geometry(), QRect(0, 0, editor->window()->width(), 46));
    const KestruneKit::EditorDocument& document = editor->stage()->canvas()->document();

    // "No frame" without a frame: the line, and no undo step.
    toolbar->frameNonePicked();
    EXPECT_EQ(count(QStringLiteral("Kestrune editor: frame none")), 1);
    EXPECT_FALSE(document.canUndo());

    // Only the ground is picked here. Medium and Auto in the log line are the values a first frame
    // starts with.
    toolbar->frameFillPicked(0);
    EXPECT_EQ(frameOf(*editor), bench);
    EXPECT_EQ(count(QStringLiteral("Kestrune editor: frame Bench, Medium, Auto")), 1);
    // The same fill again: the line again, no second undo step.
    toolbar->frameFillPicked(0);
    EXPECT_EQ(count(QStringLiteral("Kestrune editor: frame Bench, Medium, Auto")), 2);
    // One undo brings back the state without a frame and leaves nothing more to undo. Had the
    // repeated pick added a step, Bench would still be there.
    editor->stage()->interaction()->undo();
    EXPECT_EQ(frameOf(*editor), std::nullopt);
    EXPECT_FALSE(editor->stage()->canvas()->document().canUndo());

    // Dawn at 16:9: the status bar shows the framed canvas.
    toolbar->frameGradientPicked(3);
    // Changes the ratio and keeps the Dawn ground picked just before, so the log line names both.
    toolbar->frameRatioPicked(3);
    EXPECT_EQ(count(QStringLiteral("Kestrune editor: frame Dawn, Medium, 16:9")), 1);
    // The expected size comes from the same geometry code that frames are laid out with, for the
    // 300 by 200 capture. The label shows whole pixels, hence the casts to qint64 below.
    const QSizeF canvas = KestruneKit::FrameGeometry::canvasSize(FramePadding::medium, FrameRatio::sixteenNine,
                                                                QSizeF(300, 200));
    EXPECT_EQ(editor->statusBar()->dimensions,
              QStringLiteral("%1 \u00D7 %2").arg(qint64(canvas.width())).arg(qint64(canvas.height())));
    EXPECT_EQ(EditorWindowController::frameDescription(
                  FrameStyle(FrameGround::fill(KestruneKit::FrameBackground::paper), FramePadding::small,
                             FrameRatio::square)),
              QStringLiteral("Paper, Small, 1:1"));
}

TEST_F(EditorToolbarWiringTest, UndoingAFrameMovesTheChecksAndOutdatesAPictureStillLoading)
{
    EditorWindowController* editor = opened();
    EditorToolbarView* toolbar = editor->toolbar();
    toolbar->frameFillPicked(0);
    toolbar->frameGradientPicked(3);
    const qint64 before = toolbar->framePickGeneration;
    EXPECT_EQ(before, 2); // the menu's own choices are not counted twice

    // Steps from Dawn back to Bench. The toolbar's own selection has to follow, or its menu would
    // check a style the document no longer has.
    editor->stage()->interaction()->undo();
    EXPECT_EQ(toolbar->selectedFrameStyle, bench);
    // An undo or redo that changes the frame counts like a pick: the generation goes from 2 to 3
    // here and to 4 with the redo below.
    EXPECT_EQ(toolbar->framePickGeneration, before + 1);
    editor->stage()->interaction()->redo();
    EXPECT_EQ(toolbar->selectedFrameStyle->ground, FrameGround::gradient(KestruneKit::FrameGradient::dawn));
    EXPECT_EQ(toolbar->framePickGeneration, before + 2);

    // A picture chosen, then an undo while it loads: the picture is dropped.
    const QString path = KestruneTest::writtenFile(files, QStringLiteral("ground.png"), png(QSize(64, 48)));
    answerPicturePanel(*toolbar, path);
    // No events have been handled since the dialog was accepted, so the undo comes before the
    // picture is delivered. It also takes the redone Dawn back to Bench, the ground expected once
    // the picture is dropped.
    editor->stage()->interaction()->undo();
    ASSERT_TRUE(waitFor([&] { return count(newerLine) == 1; })) << log.lines().join('\n').toStdString();
    EXPECT_EQ(frameOf(*editor), bench);
    EXPECT_TRUE(released());
    // A dropped picture still gives the gate back, once.
    EXPECT_EQ(releases, 1);
}

TEST_F(EditorToolbarWiringTest, APictureBecomesTheGroundDrawnDownWithItsOwnUndoStepEachTime)
{
    EditorWindowController* editor = opened();
    EditorToolbarView* toolbar = editor->toolbar();
    // Wider than the 4096 pixels a ground is kept at. The long side goes from 6000 to 4096 and the
    // short one by the same factor, 3000 × 4096 / 6000 = 2048.
    const QString path = KestruneTest::writtenFile(files, QStringLiteral("wide.png"), png(QSize(6000, 3000)));

    answerPicturePanel(*toolbar, path);
    ASSERT_TRUE(waitFor([&] { return frameOf(*editor).has_value(); }));
    const auto* first = std::get_if<KestruneKit::FrameImage>(&frameOf(*editor)->ground.value);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->image.size(), QSize(4096, 2048));
    EXPECT_EQ(count(QStringLiteral("Kestrune editor: frame Image, Medium, Auto")), 1);
    EXPECT_TRUE(released());
    EXPECT_EQ(releases, 1);
    // Copied now, because the next picture replaces the ground that first points into.
    const QUuid firstToken = first->token;

    answerPicturePanel(*toolbar, path);
    // Waits on the second log line. A frame is already set, so waiting for has_value() would
    // succeed at once, before the second picture arrived.
    ASSERT_TRUE(waitFor([&] { return count(QStringLiteral("Kestrune editor: frame Image, Medium, Auto")) == 2; }));
    const auto* second = std::get_if<KestruneKit::FrameImage>(&frameOf(*editor)->ground.value);
    ASSERT_NE(second, nullptr);
    // The same file gets a new token, so the two grounds differ and the second pick is an undo
    // step of its own, unlike a repeated fill.
    EXPECT_NE(second->token, firstToken);
    EXPECT_EQ(releases, 2);
    // The first undo returns to the earlier picture, the second to no frame, which makes two steps
    // for two picks.
    editor->stage()->interaction()->undo();
    EXPECT_EQ(std::get<KestruneKit::FrameImage>(frameOf(*editor)->ground.value).token, firstToken);
    editor->stage()->interaction()->undo();
    EXPECT_EQ(frameOf(*editor), std::nullopt);
    // The menu checks "Image..." for a picture ground.
    editor->stage()->interaction()->redo();
    EXPECT_TRUE(std::holds_alternative<KestruneKit::FrameImage>(toolbar->selectedFrameStyle->ground.value));
}

TEST_F(EditorToolbarWiringTest, CancellingFreesTheGateAtOnceAndChangesNothing)
{
    EditorWindowController* editor = opened();
    EditorToolbarView* toolbar = editor->toolbar();
    // Drops the lines logged while the editor opened, so the empty log at the end speaks for the
    // cancelled dialog alone.
    log.clear();
    answerPicturePanel(*toolbar, std::nullopt);
    // Checked without waiting: rejecting the dialog frees the gate within the call.
    EXPECT_TRUE(released());
    EXPECT_EQ(releases, 1);
    // A cancelled dialog is no pick, so it would not outdate a picture that is still loading.
    EXPECT_EQ(toolbar->framePickGeneration, 0);
    EXPECT_EQ(frameOf(*editor), std::nullopt);
    EXPECT_TRUE(log.lines().isEmpty()) << log.lines().join('\n').toStdString();
}

TEST_F(EditorToolbarWiringTest, APictureArrivingAfterANewerPickOrAClosedWindowIsDropped)
{
    EditorWindowController* editor = opened();
    const QString path = KestruneTest::writtenFile(files, QStringLiteral("late.png"), png(QSize(64, 48)));
    answerPicturePanel(*editor->toolbar(), path);
    // Choosing "No frame" counts as a newer pick even though the document has no frame to remove.
    editor->toolbar()->frameNonePicked();
    ASSERT_TRUE(waitFor([&] { return count(newerLine) == 1; }));
    EXPECT_EQ(frameOf(*editor), std::nullopt);
    EXPECT_TRUE(released());

    answerPicturePanel(*editor->toolbar(), path);
    editor->window()->close();
    // Destroys the controller while the picture is still on its way. From here on editor dangles,
    // so the checks below use the log, the shared gate state and the fixture's counter.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_TRUE(waitFor([&] { return count(closedLine) == 1; }));
    EXPECT_TRUE(released());
    // One release for each of the two flows, whatever became of the picture.
    EXPECT_EQ(releases, 2);
}

TEST_F(EditorToolbarWiringTest, ASecondWindowsImageChoiceIsRefusedWhileTheFirstPanelIsOpen)
{
    EditorWindowController* first = opened();
    EditorWindowController* second = opened(QSize(120, 90));
    first->toolbar()->frameImagePicked();
    ASSERT_NE(first->toolbar()->framePicturePanel(), nullptr);
    // Leaves just the lines of the refusal, so the comparison below can cover the whole log and
    // its order: the gate's own line comes before the editor's.
    log.clear();
    second->toolbar()->frameImagePicked();
    EXPECT_EQ(second->toolbar()->framePicturePanel(), nullptr);
    EXPECT_EQ(log.lines(), (QStringList{QStringLiteral("Kestrune capture: gate busy, ignored"),
                                        QStringLiteral("Kestrune editor: frame picture panel refused, a capture is "
                                                       "in flight")}));
    first->toolbar()->framePicturePanel()->reject();
    EXPECT_TRUE(released());
    // The refused choice did not take the gate and so adds no release. Only the first window's
    // cancelled panel counts.
    EXPECT_EQ(releases, 1);

    // A window closed while its panel is open ends the flow too.
    first->toolbar()->frameImagePicked();
    ASSERT_NE(first->toolbar()->framePicturePanel(), nullptr);
    // Closes the window with the dialog unanswered. The deferred deletes follow, after which first
    // must not be used.
    first->window()->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(released());
    EXPECT_EQ(releases, 2);
}

TEST_F(EditorToolbarWiringTest, AFileThatIsNoImageIsLoggedAndReportedAndTheGateFreedAfterTheAlert)
{
    EditorWindowController* editor = opened();
    // The name ends in .png but the content is text, so decoding fails. The %s in it must come out
    // unchanged in the alert and the log, which it would not if the name were used as a format
    // string.
    const QString path = KestruneTest::writtenFile(files, QStringLiteral("%s notes.png"), "just some words");
    answerPicturePanel(*editor->toolbar(), path);
    ASSERT_TRUE(waitFor([&] { return !alerts.shown.empty(); }));
    // A second wait, because the gate is held while the alert is up and freed after it.
    ASSERT_TRUE(waitFor([&] { return released(); }));
    EXPECT_EQ(alerts.shown.front().title, QStringLiteral("The picture could not be read"));
    EXPECT_EQ(alerts.shown.front().detail, QStringLiteral("%s notes.png is not an image this computer can decode. The "
                                                          "frame is unchanged; choose another picture."));
    EXPECT_TRUE(alerts.gateBusyWhileShown.front());
    // The line ends with a reason that is not compared, so it is found by a fragment and checked
    // up to the colon after the file name.
    const QStringList lines = log.lines().filter(QStringLiteral("could not be read, "));
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.front().startsWith(
        QStringLiteral("Kestrune editor: the frame picture could not be read, %s notes.png: ")));
    EXPECT_EQ(frameOf(*editor), std::nullopt);
    // A file that fails to decode leaves the generation alone, as a cancelled dialog does.
    EXPECT_EQ(editor->toolbar()->framePickGeneration, 0);
    EXPECT_EQ(releases, 1);
}

TEST_F(EditorToolbarWiringTest, InksAndWeightsGoToTheActiveToolAndIntoTheSettings)
{
    EditorWindowController* editor = opened();
    EditorToolbarView* toolbar = editor->toolbar();
    AnnotationInteraction& interaction = *editor->stage()->interaction();
    // The settings below are looked up under the box tool, so the test stops if another tool is
    // active.
    ASSERT_EQ(interaction.activeTool(), EditorTool::box);
    toolbar->swatches().at(3)->accessibilityPerformPress(); // red
    toolbar->weightDots().at(2)->accessibilityPerformPress(); // bold
    EXPECT_EQ(interaction.currentInk(), AnnotationColor::red);
    EXPECT_EQ(interaction.currentWeight(), AnnotationWeight::bold);
    // Stored per tool: the choice is filed under box, the tool active when the swatch was pressed.
    EXPECT_EQ(Preferences::annotationInks().at(EditorTool::box), AnnotationColor::red);
    EXPECT_EQ(Preferences::annotationWeights().at(EditorTool::box), AnnotationWeight::bold);

    // The rail's tool brings the toolbar in line.
    editor->toolRail()->select(EditorTool::crop);
    // Crop has no use for an ink, so the swatches go. Text, next, shows them again but hides the
    // weights.
    EXPECT_TRUE(toolbar->swatches().front()->isHidden());
    editor->toolRail()->select(EditorTool::text);
    EXPECT_FALSE(toolbar->swatches().front()->isHidden());
    EXPECT_TRUE(toolbar->weightDots().front()->isHidden());
    editor->toolRail()->select(EditorTool::box);
    // Returning to box selects red and bold again, so visiting crop and text did not overwrite the
    // choice for box.
    EXPECT_TRUE(toolbar->swatches().at(3)->isSelected());
    EXPECT_TRUE(toolbar->weightDots().at(2)->isSelected());

    // A new editor starts the box tool with the stored ink.
    EditorWindowController* next = opened(QSize(80, 60));
    EXPECT_TRUE(next->toolbar()->swatches().at(3)->isSelected());
    EXPECT_FALSE(next->toolbar()->swatches().at(0)->isSelected());
    EXPECT_TRUE(next->toolbar()->weightDots().at(2)->isSelected());
}

TEST_F(EditorToolbarWiringTest, CopyDuringACropCommitsItAndOpensAFreshSessionBeforeTheApproval)
{
    EditorWindowController* editor = opened();
    AnnotationInteraction& interaction = *editor->stage()->interaction();
    // Choosing the tool on the rail opens the crop session that the drag below works on.
    editor->toolRail()->select(EditorTool::crop);
    ASSERT_TRUE(interaction.cropSession().has_value());
    // The crop's top-left handle, dragged 40 by 30 pixels inwards.
    const QPointF corner = editor->stage()->canvas()->captureRect().topLeft();
    interaction.mouseDown(1, corner, corner);
    // Positions are absolute, not steps: the second drag event replaces the first, so the handle
    // ends at 40, 30 and not at 60, 40.
    interaction.mouseDragged(corner + QPointF(20, 10), corner + QPointF(20, 10));
    interaction.mouseDragged(corner + QPointF(40, 30), corner + QPointF(40, 30));
    interaction.mouseUp(corner + QPointF(40, 30));
    ASSERT_TRUE(interaction.cropSession().has_value());
    const QRectF dragged = interaction.cropSession()->geometry.rect();
    // The bottom-right corner stays put: 300 - 40 = 260 wide and 200 - 30 = 170 high.
    ASSERT_EQ(dragged, QRectF(40, 30, 260, 170));
    // The drag lives in the crop session. The document has no crop until it is committed.
    EXPECT_EQ(editor->stage()->canvas()->document().cropRect(), std::nullopt);

    std::vector<std::pair<EditorWindowController::OutputAction, std::optional<QRectF>>> asked;
    bool sessionOpen = false;
    // Stands in for the approval step and notes the document's crop and the session state at the
    // moment of asking. Reading them after the press would not show that the commit came first.
    editor->flattenApprovalRequested = [&](EditorWindowController::OutputAction action) {
        asked.emplace_back(action, editor->stage()->canvas()->document().cropRect());
        sessionOpen = interaction.cropSession().has_value();
    };
    editor->toolbar()->copyButton()->accessibilityPerformPress();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked.front().first, EditorWindowController::OutputAction::copy);
    EXPECT_EQ(asked.front().second, dragged);
    // The committed session has been replaced by a new one, so the crop tool stays usable while
    // the output goes ahead.
    EXPECT_TRUE(sessionOpen);
    EXPECT_EQ(interaction.activeTool(), EditorTool::crop);

    editor->toolbar()->exportButton()->accessibilityPerformPress();
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked.back().first, EditorWindowController::OutputAction::exportImage);
}

TEST_F(EditorToolbarWiringTest, AMeasurementReplacesTheClipboardAndIsLoggedOnlyWhenItTook)
{
    EditorWindowController* editor = opened();
    // Gives the clipboard earlier content, so the check shows that it was replaced.
    QGuiApplication::clipboard()->setText(QStringLiteral("older"));
    editor->stage()->interaction()->onMeasureCopyRequested(QStringLiteral("DX 3  DY 4  D 5.0"));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("DX 3  DY 4  D 5.0"));
    // Plain text is the sole format on offer, so nothing of the older content remains beside it.
    EXPECT_EQ(QGuiApplication::clipboard()->mimeData()->formats(), QStringList{QStringLiteral("text/plain")});
    // The offscreen platform's clipboard never tells that it owns the selection, so the copy
    // cannot be confirmed and is not reported as done (the X11 test sees it succeed).
    ASSERT_FALSE(QGuiApplication::clipboard()->ownsClipboard());
    EXPECT_EQ(count(QStringLiteral("Kestrune editor: measure copied")), 0);
    EXPECT_EQ(count(QStringLiteral("Kestrune editor: measure not copied, the clipboard did not take it")), 1);
}
