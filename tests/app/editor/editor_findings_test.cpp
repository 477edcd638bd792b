// The editor window's findings and redactions: rendering the scan state, accepting and
// unaccepting finding rows as redaction layers, redact all, relinking after a scan, removing hand
// redactions from the column, and the scan-now path.
#include "app/capture/CaptureSessionStore.h"
#include "app/common/InstrumentControls.h"
#include "app/editor/RedactAllControl.h"
#include "app/editor/EditorStatusBar.h"
#include "app/editor/EditorWindow.h"
#include "app/editor/EditorWindowController.h"
#include "app/editor/FindingBoxesView.h"
#include "app/editor/FindingsPanelView.h"
#include "app/editor/ScanLineView.h"
#include "app/editor/StageCanvasView.h"
#include "app/editor/StageView.h"
#include "platform/log/SystemLog.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QColorSpace>

using namespace Kestrune;
using KestruneKit::AnnotationKind;
using KestruneKit::AnnotationLayer;
using KestruneKit::EditorDocument;
using KestruneKit::Finding;
using KestruneKit::FindingType;

namespace {

// Opens an editor window on a small white capture and drives it by scan states, row actions and
// document edits, then checks layers, rows and log lines. Findings enter through the session and
// become rows. Accepting a row adds a redaction layer and records a link from the layer's id to
// the row, while the accepted flag follows whether that layer is in the document. Whether the scan
// state is set before or after opening matters, because boxes stagger in only when a pending state
// was rendered first. Tests that expect silence or an exact number of log lines clear the shared
// log beforehand.
constexpr int imageWidth = 512;
constexpr int imageHeight = 256;

// A finding whose top-left pixel rectangle is (x, y, w, h) in the 512 × 256 capture; every
// coordinate is exact in binary, so padded rectangles compare exactly.
Finding findingAt(FindingType type, double x, double y, double w, double h, double confidence = 0.9,
                  QString text = QStringLiteral("t"))
{
    Finding finding;
    finding.type = type;
    finding.confidence = confidence;
    // Bounding boxes are fractions of the capture measured from its bottom edge, so the top-based
    // y is flipped. For y 24 and height 32 the result is (256 - 24 - 32) / 256 = 0.78125.
    finding.boundingBox = QRectF(x / imageWidth, (imageHeight - y - h) / imageHeight, w / imageWidth, h / imageHeight);
    finding.matchedText = std::move(text);
    return finding;
}

// The result can be null for a layer of another kind, so assert on it before reading through it.
const AnnotationKind::Redaction* redactionOf(const AnnotationLayer& layer)
{
    return layer.kind.as<AnnotationKind::Redaction>();
}

class EditorFindingsTest : public testing::Test {
protected:
    void SetUp() override
    {
        // Boxes stagger in only where the desktop allows motion.
        motionBefore = QApplication::isEffectEnabled(Qt::UI_General);
        QApplication::setEffectEnabled(Qt::UI_General, true);
        QImage image(imageWidth, imageHeight, QImage::Format_RGBA8888_Premultiplied);
        image.fill(Qt::white);
        image.setColorSpace(QColorSpace(QColorSpace::SRgb));
        session = CaptureSession::make(image, CaptureKind::still);
        CaptureSessionStore::shared().registerSession(session);
        // Balanced by the release in TearDown; the two must stay paired.
        CaptureSessionStore::shared().retain(session->id());
    }

    void TearDown() override
    {
        // Looked up by id and not through the editor member, which is still null if a test stopped
        // before opening one.
        if (EditorWindowController* editor = EditorWindowController::openEditor(session->id())) {
            editor->window()->close();
        }
        CaptureSessionStore::shared().release(session->id());
        // Objects handed to deleteLater go only when their deferred delete events are delivered.
        // No event loop runs between tests, so they are delivered here and the next test starts
        // without the old window.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QApplication::setEffectEnabled(Qt::UI_General, motionBefore);
    }

    // Returns the controller, which the test must store in editor before it calls document(),
    // setDocument() or rows(), as those read through that member.
    EditorWindowController* open()
    {
        EditorWindowController::open(session);
        return EditorWindowController::openEditor(session->id());
    }

    // This is the canvas's own document and is read-only here. A test that edits takes a copy,
    // changes it and gives it to setDocument, so the window sees the edit as one document change.
    const EditorDocument& document() const { return editor->stage()->canvas()->document(); }
    void setDocument(EditorDocument document) { editor->stage()->canvas()->setDocument(std::move(document)); }
    std::vector<FindingsPanelView::Row> rows() const { return editor->findingsPanel()->currentRows(); }

    // Rows 0 and 1 e-mail addresses, row 2 a phone number whose padded box is 120 × 40 at (10, 20).
    std::vector<Finding> threeFindings() const
    {
        // The phone number is first in this list but last in the panel, so an index into the list
        // is not a row number. Padding adds 4 pixels on each side: 14 - 4 = 10, 24 - 4 = 20, 112 +
        // 8 = 120 and 32 + 8 = 40.
        return {findingAt(FindingType::phone, 14, 24, 112, 32, 0.8), findingAt(FindingType::email, 200, 100, 64, 16, 0.9),
                findingAt(FindingType::email, 300, 150, 32, 8, 0.7)};
    }

    bool motionBefore = false;
    std::shared_ptr<CaptureSession> session;
    EditorWindowController* editor = nullptr;
    // As a member it exists before SetUp runs, so it also catches the lines logged while the
    // window opens.
    KestrunePlatform::SystemLog::Capture log;
};

} // namespace

TEST_F(EditorFindingsTest, AcceptingARowAddsAnOpticRedactionAndTheRowActionAgainRemovesIt)
{
    // The result is in place before the window opens, so the first rendering is already complete
    // and the boxes are composed without a stagger.
    session->setScanState(CaptureSession::ScanState::completed(threeFindings(), 1.25));
    editor = open();
    ASSERT_NE(editor, nullptr);
    EXPECT_TRUE(log.contains(QStringLiteral("Kestrune editor: scan state completed rendered (3 findings, composed)")));
    EXPECT_EQ(editor->statusBar()->scanStatus->text(), QStringLiteral("PROCESSED LOCALLY \u00B7 00:00:01.25"));
    ASSERT_EQ(rows().size(), 3U);
    EXPECT_EQ(rows()[2].model.tag, QStringLiteral("PHONE"));

    editor->performRowAction(2);
    EXPECT_TRUE(log.contains(QStringLiteral("Kestrune editor: finding row 2 accepted (redaction 120x40 at (10,20))")))
        << log.lines().join('\n').toStdString();
    ASSERT_EQ(document().layers().size(), 1);
    // A copy, because the layer leaves the document further down while its id is still needed for
    // the log line and the link.
    const AnnotationLayer layer = document().layers().front();
    ASSERT_NE(redactionOf(layer), nullptr);
    EXPECT_EQ(redactionOf(layer)->rect, QRectF(10, 20, 120, 40));
    EXPECT_EQ(redactionOf(layer)->source, FindingType::phone);
    EXPECT_EQ(layer.color, KestruneKit::AnnotationColor::optic);
    EXPECT_EQ(layer.strokeWidth, 2);
    EXPECT_TRUE(rows()[2].kind.accepted);
    EXPECT_FALSE(rows()[0].kind.accepted);
    // The control counts the findings still open: three less the one just accepted.
    EXPECT_EQ(editor->findingsPanel()->redactAllControl()->count(), 2);
    EXPECT_EQ(editor->currentRedactionIDs(), std::set<QUuid>{layer.id});

    editor->performRowAction(2);
    EXPECT_TRUE(log.contains(
        QStringLiteral("Kestrune editor: finding row 2 unaccepted (redaction %1 removed)").arg(sessionId8(layer.id))));
    EXPECT_TRUE(document().layers().isEmpty());
    EXPECT_FALSE(rows()[2].kind.accepted);
    // The link stays for undo.
    EXPECT_EQ(editor->acceptedRowByLayerID().at(layer.id), 2);
}

TEST_F(EditorFindingsTest, UndoAndRedoFlipTheRowWithoutTouchingTheLinks)
{
    session->setScanState(CaptureSession::ScanState::completed(threeFindings(), 1));
    editor = open();
    editor->performRowAction(0);
    // Copied by value, so the later comparisons are against the links as they were before the
    // undo.
    const std::map<QUuid, int> links = editor->acceptedRowByLayerID();
    ASSERT_TRUE(rows()[0].kind.accepted);
    const auto before = editor->findingsPanel()->rowViews();

    // The undo goes through the stage and not through a row action, so the row can learn of it
    // only from the changed document.
    editor->stage()->interaction()->undo();
    EXPECT_FALSE(rows()[0].kind.accepted);
    EXPECT_EQ(editor->acceptedRowByLayerID(), links);
    // Only the accepted flag changed: the row views were updated in place.
    EXPECT_EQ(editor->findingsPanel()->rowViews(), before);

    editor->stage()->interaction()->redo();
    EXPECT_TRUE(rows()[0].kind.accepted);
    EXPECT_EQ(editor->acceptedRowByLayerID(), links);

    // Deleting the layer on the stage unaccepts the row; redact all accepts it again, anew.
    EditorDocument changed = document();
    changed.removeLayer(links.begin()->first);
    setDocument(changed);
    EXPECT_FALSE(rows()[0].kind.accepted);
    editor->redactAllFindings();
    EXPECT_TRUE(rows()[0].kind.accepted);
    // With row 0 open again all three rows were open, so three layers come out. The old link to
    // the deleted layer did not make row 0 count as done.
    EXPECT_EQ(document().redactionLayers().size(), 3);
}

TEST_F(EditorFindingsTest, RedactAllAddsTheOpenFindingsInOneChangeWithOneUndoStepEach)
{
    std::vector<Finding> five = threeFindings();
    five.push_back(findingAt(FindingType::apiKey, 40, 120, 64, 16, 0.9));
    // Wholly outside the capture: nothing to redact.
    Finding outside = findingAt(FindingType::barcode, 0, 0, 10, 10);
    // Fractions from 0 to 1 cover the capture, so a box starting at 1.5 does not overlap it and
    // leaves no area to redact.
    outside.boundingBox = QRectF(1.5, 1.5, 0.1, 0.1);
    five.push_back(outside);
    session->setScanState(CaptureSession::ScanState::completed(five, 1));
    editor = open();
    // Accepting rows 0 and 3 first leaves rows 1, 2 and 4 open. Row 4 is the finding outside the
    // capture, so redact all has exactly two layers to add.
    editor->performRowAction(0);
    editor->performRowAction(3);
    ASSERT_EQ(document().layers().size(), 2);

    int changes = 0;
    // The handler already installed is kept and called from the counting one. Without that call
    // the editor would not hear of new layers and the rows would not turn accepted.
    const auto wire = editor->stage()->onDocumentChanged;
    editor->stage()->onDocumentChanged = [&] {
        ++changes;
        wire();
    };
    log.clear();
    editor->redactAllFindings();
    // Both layers arrive in a single document change, although each has its own undo step.
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(document().layers().size(), 4);
    EXPECT_EQ(log.lines().count(QStringLiteral("Kestrune editor: redact all accepted 2 findings")), 1);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_TRUE(rows()[i].kind.accepted) << i;
    }
    EXPECT_FALSE(rows()[4].kind.accepted);

    // Two undo steps take both back.
    EditorDocument undone = document();
    // The undo runs on a copy, so the window keeps its four layers and the next redact all really
    // has nothing left to do.
    undone.undo();
    EXPECT_EQ(undone.layers().size(), 3);
    undone.undo();
    EXPECT_EQ(undone.layers().size(), 2);

    // Nothing left: no change, no line.
    log.clear();
    editor->redactAllFindings();
    EXPECT_EQ(changes, 1);
    EXPECT_TRUE(log.lines().isEmpty());
    // Redact all passes over such a finding silently, while acting on its row directly logs the
    // reason.
    editor->performRowAction(4);
    EXPECT_TRUE(log.contains(QStringLiteral("Kestrune editor: finding row 4 has no redactable area")));
}

TEST_F(EditorFindingsTest, ARescanRelinksMatchingLayersAndKeepsAnUnmatchedOneWithItsLine)
{
    session->setScanState(CaptureSession::ScanState::completed(threeFindings(), 1));
    editor = open();
    editor->performRowAction(1);
    EditorDocument changed = document();
    // The source is set, so this layer counts as coming from a finding and not as made by hand,
    // yet its rectangle fits none of the three padded boxes. It enters through the document, so it
    // has no link either.
    const AnnotationLayer stray(AnnotationKind::Redaction{QRectF(1, 1, 5, 5), FindingType::email},
                                KestruneKit::AnnotationColor::optic, 2);
    changed.add(stray);
    setDocument(changed);
    const QUuid linked = editor->acceptedRowByLayerID().begin()->first;

    // A new scan makes the row numbers meaningless, so links and entries are dropped at once. The
    // redactions themselves stay, and the capture remains covered while the scan runs.
    session->setScanState(CaptureSession::ScanState::pending());
    EXPECT_TRUE(editor->acceptedRowByLayerID().empty());
    EXPECT_TRUE(editor->findingEntries().empty());
    EXPECT_TRUE(editor->stage()->scanLine()->isScanning());
    EXPECT_EQ(editor->statusBar()->scanStatus->text(), QStringLiteral("SCANNING LOCALLY"));
    EXPECT_EQ(document().redactionLayers().size(), 2);

    session->setScanState(CaptureSession::ScanState::completed(threeFindings(), 1));
    // The map was emptied by the pending state, so this link can only come from matching the
    // layers against the new findings. The same layer id leads to row 1 again.
    EXPECT_EQ(editor->acceptedRowByLayerID(), (std::map<QUuid, int>{{linked, 1}}));
    EXPECT_TRUE(log.contains(
        QStringLiteral("Kestrune editor: redaction layer %1 matches no finding row (stays on stage)").arg(sessionId8(stray.id))));
    EXPECT_EQ(document().redactionLayers().size(), 2);
    EXPECT_TRUE(editor->currentRedactionIDs().contains(stray.id));
    EXPECT_TRUE(rows()[1].kind.accepted);
    EXPECT_TRUE(log.contains(QStringLiteral("Kestrune editor: scan state completed rendered (3 findings, staggered)")));
}

TEST_F(EditorFindingsTest, StaggerStepsFollowTheNumberOfBoxes)
{
    // No scan state is set before opening, so this also shows that a fresh session starts as
    // pending.
    editor = open();
    EXPECT_TRUE(log.contains(QStringLiteral("Kestrune editor: scan state pending rendered (session %1)").arg(session->id8())));
    struct Case {
        std::size_t count;
        QString line;
    };
    // More boxes get a shorter step: with five the last one starts after 4 × 70 = 280 ms, with two
    // after 120 ms, and a single box has nothing to wait for. The counts go up and then down, so a
    // step kept from the previous round would show.
    for (const Case& c : {Case{1, "Kestrune editor: findings staggered in (1 boxes, step 0ms)"},
                          Case{5, "Kestrune editor: findings staggered in (5 boxes, step 70ms)"},
                          Case{2, "Kestrune editor: findings staggered in (2 boxes, step 120ms)"}}) {
        // Every round has to pass through pending again, since a completed state that follows a
        // completed one is composed without a stagger.
        session->setScanState(CaptureSession::ScanState::pending());
        log.clear();
        std::vector<Finding> findings;
        for (std::size_t i = 0; i < c.count; ++i) {
            // The boxes start at x 10, 50, 90, 130 and 170 and are 32 wide, so they stay separate
            // findings inside the capture.
            findings.push_back(findingAt(FindingType::email, 10 + 40 * double(i), 10, 32, 8));
        }
        session->setScanState(CaptureSession::ScanState::completed(findings, 1));
        EXPECT_TRUE(log.contains(c.line)) << log.lines().join('\n').toStdString();
        EXPECT_EQ(editor->stage()->findingBoxes()->boxes().size(), c.count);
        // The waiting intro must be used up by the rendering itself, or a later one could play it
        // again.
        EXPECT_FALSE(editor->stage()->pendingFindingsIntro);
    }
    // A second completed rendering composes the boxes at once.
    log.clear();
    session->setScanState(session->scanState());
    EXPECT_TRUE(log.contains(QStringLiteral("Kestrune editor: scan state completed rendered (2 findings, composed)")));
    EXPECT_FALSE(log.lines().join('\n').contains(QStringLiteral("staggered in")));

    // Zero findings after pending: staggered mode, no intro.
    session->setScanState(CaptureSession::ScanState::pending());
    session->setScanState(CaptureSession::ScanState::completed({}, 1));
    EXPECT_TRUE(log.contains(QStringLiteral("Kestrune editor: scan state completed rendered (0 findings, staggered)")));
    EXPECT_TRUE(editor->findingsPanel()->redactByHandButton()->isVisible());
}

TEST_F(EditorFindingsTest, ManualRedactionsFollowTheFindingRowsAndTheirActionRemovesThem)
{
    session->setScanState(CaptureSession::ScanState::completed(threeFindings(), 1));
    editor = open();
    EditorDocument changed = document();
    // An empty source is what marks a redaction as made by hand and gives it a row of its own.
    const AnnotationLayer first(AnnotationKind::Redaction{QRectF(5, 5, 30, 20), std::nullopt},
                                KestruneKit::AnnotationColor::optic, 2);
    const AnnotationLayer second(AnnotationKind::Redaction{QRectF(100, 60, 50, 40), std::nullopt},
                                 KestruneKit::AnnotationColor::optic, 2);
    changed.add(first);
    changed.add(second);
    setDocument(changed);
    // Three finding rows come first, then the hand redactions in the order they were added, which
    // puts them at rows 3 and 4.
    ASSERT_EQ(rows().size(), 5U);
    EXPECT_EQ(rows()[3].model.value, QStringLiteral("30 x 20 px"));
    EXPECT_TRUE(rows()[4].kind.isManual());
    EXPECT_EQ(editor->manualRedactionLayer(3)->id, first.id);
    EXPECT_EQ(editor->manualRedactionLayer(4)->id, second.id);
    EXPECT_FALSE(editor->manualRedactionLayer(5));

    // Focusing reports the centre of the box. For the redaction that is 5 + 30 / 2 = 20 and 5 + 20
    // / 2 = 15, and for the finding in row 0 it is 200 + 32 = 232 and 100 + 8 = 108.
    editor->focusRow(3);
    EXPECT_TRUE(log.contains(QStringLiteral("Kestrune editor: focused redaction at (20,15)")));
    editor->focusRow(0);
    EXPECT_TRUE(log.contains(QStringLiteral("Kestrune editor: focused finding 0 at (232,108)")));

    // On a hand redaction the action deletes the layer, and the row disappears with it. A finding
    // row would stay and only change its flag.
    editor->performRowAction(4);
    EXPECT_TRUE(log.contains(QStringLiteral("Kestrune editor: manual redaction %1 removed via panel").arg(sessionId8(second.id))));
    EXPECT_EQ(document().redactionLayers().size(), 1);
    EXPECT_EQ(rows().size(), 4U);
    log.clear();
    // Four rows are left, so 5 and -1 are both out of range and must be ignored without a log line
    // or a change to the document.
    editor->performRowAction(5);
    editor->performRowAction(-1);
    EXPECT_TRUE(log.lines().isEmpty());
    EXPECT_EQ(document().redactionLayers().size(), 1);
}

TEST_F(EditorFindingsTest, ASkippedScanShowsNotScannedAndScanNowRequestsARescan)
{
    session->setScanState(CaptureSession::ScanState::skipped());
    editor = open();
    EXPECT_EQ(editor->statusBar()->scanStatus->text(), QStringLiteral("NOT SCANNED"));
    EXPECT_TRUE(editor->findingsPanel()->scanNowButton()->isVisible());
    // The request puts the session back to pending, and the scan line and the button follow from
    // that state. The test then supplies the result itself by setting the completed state.
    editor->scanNow();
    EXPECT_TRUE(log.contains(QStringLiteral("Kestrune editor: scan now requested (session %1)").arg(session->id8())));
    EXPECT_EQ(session->scanState().state, CaptureSession::ScanState::Case::pending);
    EXPECT_TRUE(editor->stage()->scanLine()->isScanning());
    EXPECT_FALSE(editor->findingsPanel()->scanNowButton()->isVisible());
    session->setScanState(CaptureSession::ScanState::completed(threeFindings(), 1));
    EXPECT_FALSE(editor->stage()->scanLine()->isScanning());
    EXPECT_EQ(rows().size(), 3U);
}

TEST_F(EditorFindingsTest, CopyPayloadReplacesTheClipboardText)
{
    editor = open();
    // A known text goes in first, so a value left on the clipboard from elsewhere cannot make the
    // check pass.
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    editor->copyPayload(QStringLiteral("AKIAEXAMPLE"));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("AKIAEXAMPLE"));
}
