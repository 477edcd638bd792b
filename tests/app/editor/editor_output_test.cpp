// The edited image leaving the editor: flatten approval for the set of redactions, the receipt
// bar, the copy's clipboard hand-over and the export dialog with its format row and the writer.
#include "app/capture/CaptureSessionStore.h"
#include "app/common/InstrumentControls.h"
#include "app/common/Preferences.h"
#include "app/delivery/ExportConfirmSheet.h"
#include "app/delivery/ExportWriter.h"
#include "app/delivery/ReceiptBarView.h"
#include "app/editor/EditorWindow.h"
#include "app/editor/EditorWindowController.h"
#include "app/editor/ExportFormatPopUp.h"
#include "app/editor/StageCanvasView.h"
#include "app/editor/StageView.h"
#include "kit/image/CaptureOutput.h"
#include "tests/app/delivery/DeliveryFixture.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QClipboard>
#include <QComboBox>
#include <QColorSpace>
#include <QAbstractItemView>
#include <QCompleter>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QGuiApplication>
#include <QImageReader>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QMouseEvent>
#include <QPushButton>
#include <QThreadPool>
#include <QTimer>
#include <QWindow>

#include <cerrno>
#include <condition_variable>
#include <mutex>

using namespace Kestrune;
using KestruneKit::AnnotationColor;
using KestruneKit::AnnotationKind;
using KestruneKit::AnnotationLayer;
using KestruneKit::EditorDocument;
using KestruneKit::ExportEncoder::Container;
using KestruneTest::waitFor;
using Action = EditorWindowController::OutputAction;

namespace {

// Export, and its dialog once the capture folder has answered; none when no new one came up.
QFileDialog* openedExportPanel(EditorWindowController& editor)
{
    // The dialog known before the call is remembered, because an earlier one may still be reported
    // by exportPanel(). A pointer that differs from it counts as the new dialog, and the result is
    // null when the wait runs out.
    const QFileDialog* before = editor.exportPanel();
    // Calls beginExport() directly, not beginCopyOrExport(), so a document with redactions gets
    // its dialog here without the flatten sheet coming first.
    editor.beginExport();
    waitFor([&] { return editor.exportPanel() != nullptr && editor.exportPanel() != before; });
    return editor.exportPanel() != before ? editor.exportPanel() : nullptr;
}

// Names the file in the dialog's name field, as the user does: the dialog comes up with the
// keyboard, and its selectFile leaves a field that has the keyboard as it is.
void nameFile(QFileDialog& panel, const QString& path)
{
    // "fileNameEdit" is the object name Qt gives the name field of its own file dialog, so this
    // finds nothing in a native one. A failed ASSERT leaves just this helper, and the calling test
    // goes on.
    auto* nameField = panel.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    ASSERT_NE(nameField, nullptr);
    nameField->setText(path);
}

// Holds every render until the test opens it (or 10 s pass, so a failing test cannot hang).
struct RenderGate {
    // Guards `open`, which the test thread sets while render threads wait on it.
    std::mutex mutex;
    std::condition_variable opened;
    // Once true it stays true, so a test that wants to hold renders a second time needs a new
    // gate.
    bool open = false;

    void wait()
    {
        std::unique_lock lock(mutex);
        // The predicate covers a release that came before the wait as well as spurious wake-ups.
        // The result is ignored: after 10 s the render simply goes on as if released.
        opened.wait_for(lock, std::chrono::seconds(10), [this] { return open; });
    }
    void release()
    {
        {
            // The lock ends with the inner block, so the threads woken by notify_all() do not run
            // straight into a mutex that is still held.
            const std::lock_guard lock(mutex);
            open = true;
        }
        opened.notify_all();
    }
};

// A redaction layer over the rectangle. The tests rely on separate calls giving layers with
// different ids, since approvals are compared by id.
AnnotationLayer redaction(QRectF rect)
{
    return AnnotationLayer(AnnotationKind::Redaction{rect, std::nullopt}, AnnotationColor::optic, 0);
}

// Opens editors on registered sessions and remembers the sessions, so that TearDown can find and
// close whatever a test left open, even one that stopped at a failed ASSERT.
class EditorOutputTest : public KestruneTest::DeliveryFixture {
protected:
    // The order matters: renders are let go and finished first, then the writer's tickets, then
    // the windows. The replaced renderer is taken away after no pool thread can be inside it any
    // more, and the base fixture goes last.
    void TearDown() override
    {
        // A test that failed before its own release() would otherwise leave pool threads waiting
        // for the gate's 10 s limit.
        gate->release();
        QThreadPool::globalInstance()->waitForDone(10000);
        // A finished render may still have a file to write. Waiting for the ticket count to reach
        // 0 keeps that write from running into the next test.
        waitFor([] { return ExportWriter::shared().openTicketCount() == 0; });
        for (const auto& session : sessions) {
            // Null for an editor the test has closed itself, as the tests that loop over cases do.
            if (EditorWindowController* editor = EditorWindowController::openEditor(session->id())) {
                editor->window()->close();
            }
        }
        // Outside a running event loop, objects passed to deleteLater() are not freed by
        // processEvents(). Sending their DeferredDelete events here destroys them before the next
        // test starts.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // The renderer is a static setting and would outlive the test. Null brings back the real
        // rendering that other tests decode as images.
        EditorWindowController::setOutputRenderer(nullptr);
        DeliveryFixture::TearDown();
    }

    // Registers the session before opening, then looks the editor up by the session's id. The
    // check is an EXPECT because ASSERT cannot be used in a function that returns a value, so a
    // failed open hands null to the caller.
    EditorWindowController* opened(QImage image, CaptureKind kind = CaptureKind::still)
    {
        auto session = CaptureSession::make(image, kind);
        CaptureSessionStore::shared().registerSession(session);
        sessions.push_back(session);
        EditorWindowController::open(session);
        EditorWindowController* editor = EditorWindowController::openEditor(session->id());
        EXPECT_NE(editor, nullptr);
        return editor;
    }

    // An opaque 300 x 200 image of one colour. Other tests depend on these values: the render
    // failure text names 300 x 200, and the copied pixels are compared with (0, 139, 139).
    EditorWindowController* opened(CaptureKind kind = CaptureKind::still)
    {
        QImage image(300, 200, QImage::Format_RGBA8888_Premultiplied);
        image.fill(QColor(0, 139, 139));
        image.setColorSpace(QColorSpace(QColorSpace::SRgb));
        return opened(image, kind);
    }

    // The change works on a copy of the canvas's document, which is then set back in one step. The
    // undo history travels with it, so document.undo() in one edit takes back what an earlier edit
    // added.
    static void edit(EditorWindowController& editor, const std::function<void(EditorDocument&)>& change)
    {
        EditorDocument document = editor.stage()->canvas()->document();
        change(document);
        editor.stage()->canvas()->setDocument(std::move(document));
    }

    // Renders through the gate: the bytes name how many layers the document had.
    void holdRenders()
    {
        // The gate is captured by value as a shared pointer, so a render still waiting keeps its
        // own gate when the test puts a new one in the member. The bytes are no image: "layers 0"
        // is 8 bytes, the length the copy log lines are checked for.
        EditorWindowController::setOutputRenderer([gate = gate](const QImage&, const EditorDocument& document, Container) {
            gate->wait();
            return std::optional<QByteArray>(QByteArray("layers ") + QByteArray::number(document.layers().size()));
        });
    }

    // Hidden sheets are left out, so one that was dismissed but is still a child of the window
    // does not count.
    static QList<ExportConfirmSheet*> sheets(EditorWindowController& editor)
    {
        QList<ExportConfirmSheet*> visible;
        for (ExportConfirmSheet* sheet : editor.window()->findChildren<ExportConfirmSheet*>()) {
            if (sheet->isVisible()) {
                visible.push_back(sheet);
            }
        }
        return visible;
    }

    // Visibility is not looked at here, unlike in sheets(), so an alert raised earlier in the test
    // and still a child of the window is counted with the later ones.
    static QList<QMessageBox*> alertsOn(EditorWindowController& editor)
    {
        return editor.window()->findChildren<QMessageBox*>();
    }

    // Accepts the export dialog with the file, as its Export button does.
    static void exportTo(EditorWindowController& editor, const QString& path)
    {
        QFileDialog* panel = openedExportPanel(editor);
        ASSERT_NE(panel, nullptr);
        nameFile(*panel, path);
        // QFileDialog declares accept() protected, while QDialog has it public. The cast makes the
        // call possible, and as the function is virtual it still runs the file dialog's own
        // version.
        static_cast<QDialog*>(panel)->accept(); // as the dialog's Export button does
    }

    // Matches whole log lines, so the text given must be the complete line. countContaining()
    // below takes any part of a line, for lines whose end varies.
    int count(const QString& line) const { return static_cast<int>(log.lines().count(line)); }
    int countContaining(const QString& text) const { return static_cast<int>(log.lines().filter(text).size()); }

    std::shared_ptr<RenderGate> gate = std::make_shared<RenderGate>();
    QTemporaryDir folder;
    std::vector<std::shared_ptr<CaptureSession>> sessions;
};

} // namespace

// With nothing to flatten the action runs inside requestFlattenApproval() itself: the count is 3
// before any event has been processed.
TEST_F(EditorOutputTest, WithoutRedactionsEveryOutputGoesOnWithoutSheetOrApprovalLine)
{
    EditorWindowController* editor = opened();
    int ran = 0;
    for (const Action action : {Action::copy, Action::exportImage, Action::drag}) {
        editor->requestFlattenApproval(action, [&] { ++ran; });
    }
    EXPECT_EQ(ran, 3);
    EXPECT_TRUE(editor->allowsDragOut());
    // A refused drag brings its sheet up after the call returns, so pending events are run before
    // the absence of a sheet is checked.
    QCoreApplication::processEvents();
    EXPECT_TRUE(sheets(*editor).isEmpty());
    EXPECT_EQ(countContaining(QStringLiteral("flatten")), 0) << log.lines().join('\n').toStdString();
}

// The approval is tied to the ids of the redactions, not to their positions, their number or the
// action. The test goes from {a, b} approved, through a move, a third redaction that is cancelled
// and undone, to {a} alone, which has to be asked for again.
TEST_F(EditorOutputTest, AnApprovalHoldsForExactlyTheSetOfRedactionsItWasGivenFor)
{
    EditorWindowController* editor = opened();
    const AnnotationLayer a = redaction(QRectF(10, 10, 40, 20));
    const AnnotationLayer b = redaction(QRectF(100, 60, 50, 30));
    edit(*editor, [&](EditorDocument& document) {
        document.add(a);
        document.add(b);
    });
    int copies = 0;
    int exports = 0;
    const auto copy = [&] { editor->requestFlattenApproval(Action::copy, [&] { ++copies; }); };
    const auto exportImage = [&] { editor->requestFlattenApproval(Action::exportImage, [&] { ++exports; }); };

    // The first copy asks, window-modal on the editor, in the copy's words.
    copy();
    // ASSERT rather than EXPECT, because front() on an empty list is undefined.
    ASSERT_EQ(sheets(*editor).size(), 1);
    ExportConfirmSheet* sheet = sheets(*editor).front();
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    EXPECT_EQ(sheet->sheetParent(), editor->window());
    EXPECT_EQ(sheet->confirmButton()->title(), QStringLiteral("Flatten and copy"));
    EXPECT_EQ(count(QStringLiteral("Kestrune editor: flatten confirm presented (copy)")), 1);
    // The action is held back while the sheet is up; the counter moves when the confirm button is
    // pressed.
    EXPECT_EQ(copies, 0);
    sheet->confirmButton()->accessibilityPerformPress();
    EXPECT_EQ(copies, 1);
    EXPECT_EQ(count(QStringLiteral("Kestrune editor: flatten approved (2 redactions, copy)")), 1);
    EXPECT_EQ(editor->approvedRedactionIDs(), (std::set<QUuid>{a.id, b.id}));

    // Moving a redaction keeps its identity and the approval.
    edit(*editor, [&](EditorDocument& document) { document.setKind(AnnotationKind::Redaction{QRectF(20, 30, 40, 20), std::nullopt}, a.id); });
    // The approval was given for a copy and holds for an export too, so this one runs at once and
    // logs that the set was already approved.
    exportImage();
    EXPECT_EQ(exports, 1);
    EXPECT_EQ(count(QStringLiteral("Kestrune editor: flatten already approved for this redaction set (export)")), 1);
    EXPECT_TRUE(sheets(*editor).isEmpty());

    // A third one asks again; cancelling logs and nothing follows, the next export asks again.
    edit(*editor, [&](EditorDocument& document) { document.add(redaction(QRectF(200, 100, 20, 20))); });
    // Three ids are now compared with the approved two. The sets differ, so the export waits for
    // an answer.
    exportImage();
    ASSERT_EQ(sheets(*editor).size(), 1);
    EXPECT_EQ(sheets(*editor).front()->confirmButton()->title(), QStringLiteral("Flatten and export"));
    sheets(*editor).front()->cancelButton()->accessibilityPerformPress();
    EXPECT_EQ(count(QStringLiteral("Kestrune editor: flatten cancelled (export)")), 1);
    EXPECT_EQ(exports, 1);
    // Cancelling leaves the earlier approval in place, which the undo step further down depends
    // on.
    EXPECT_EQ(editor->approvedRedactionIDs(), (std::set<QUuid>{a.id, b.id}));
    exportImage();
    ASSERT_EQ(sheets(*editor).size(), 1);
    sheets(*editor).front()->cancelButton()->accessibilityPerformPress();
    // One line for the cancelled sheet and one for the repeated export. The export that ran under
    // the existing approval added none.
    EXPECT_EQ(count(QStringLiteral("Kestrune editor: flatten confirm presented (export)")), 2);

    // Undoing the addition brings back the approved set.
    edit(*editor, [](EditorDocument& document) { document.undo(); });
    // The ids are {a, b} again, so the copy runs without a sheet and the count goes from 1 to 2.
    copy();
    EXPECT_EQ(copies, 2);
    EXPECT_EQ(count(QStringLiteral("Kestrune editor: flatten already approved for this redaction set (copy)")), 1);

    // {A} is not {A, B}, though it is smaller.
    edit(*editor, [&](EditorDocument& document) { document.removeLayer(b.id); });
    // Fewer redactions are still another set: the copy count stays at 2 until the sheet is
    // confirmed, and the approval logged then is for 1 redaction.
    copy();
    EXPECT_EQ(copies, 2);
    ASSERT_EQ(sheets(*editor).size(), 1);
    EXPECT_EQ(count(QStringLiteral("Kestrune editor: flatten confirm presented (copy)")), 2);
    sheets(*editor).front()->confirmButton()->accessibilityPerformPress();
    EXPECT_EQ(copies, 3);
    EXPECT_EQ(count(QStringLiteral("Kestrune editor: flatten approved (1 redactions, copy)")), 1);
}

TEST_F(EditorOutputTest, ARefusedDragAsksRightAfterAndTheNextDragGoesAhead)
{
    EditorWindowController* editor = opened();
    edit(*editor, [](EditorDocument& document) { document.add(redaction(QRectF(10, 10, 40, 20))); });
    // The answer to a drag has to be given at once, so it is no, and the question is put to the
    // user from a later event.
    EXPECT_FALSE(editor->allowsDragOut());
    EXPECT_TRUE(sheets(*editor).isEmpty()); // not inside the refused drag's event
    ASSERT_TRUE(waitFor([&] { return sheets(*editor).size() == 1; }));
    // A drag borrows the export's button text, while its log lines say "drag".
    EXPECT_EQ(sheets(*editor).front()->confirmButton()->title(), QStringLiteral("Flatten and export"));
    EXPECT_EQ(count(QStringLiteral("Kestrune editor: flatten confirm presented (drag)")), 1);
    sheets(*editor).front()->confirmButton()->accessibilityPerformPress();
    EXPECT_EQ(count(QStringLiteral("Kestrune editor: flatten approved (1 redactions, drag)")), 1);
    // Confirming opens the way for a new drag of the same set; the refused one is not taken up
    // again.
    EXPECT_TRUE(editor->allowsDragOut());
}

TEST_F(EditorOutputTest, TwoReceiptsShowOneBarThatGoesOneCountAfterTheSecond)
{
    EditorWindowController* editor = opened();
    editor->showReceipt();
    // A QPointer turns null when the bar is destroyed, so the test can wait for the bar's end
    // without touching freed memory.
    QPointer<ReceiptBarView> bar = editor->receiptBar();
    ASSERT_NE(bar, nullptr);
    const QSize size = editor->window()->size();
    // The bar starts 46 from the left, is 28 high and leaves 28 below it and 246 to its right. In
    // a 1000 x 700 window that is QRect(46, 644, 708, 28): it ends at x 754 and y 672.
    EXPECT_EQ(bar->geometry(), QRect(46, size.height() - 56, size.width() - 292, 28));
    QTimer* timer = editor->receiptTimer();
    ASSERT_NE(timer, nullptr);
    EXPECT_TRUE(timer->isActive());
    EXPECT_TRUE(timer->isSingleShot());
    EXPECT_EQ(timer->interval(), 2500);

    // Some of the first count passes; the second delivery starts it again.
    ASSERT_TRUE(waitFor([&] { return timer->remainingTime() < 2200; }));
    editor->showReceipt();
    // The second receipt uses the bar that is already there, though each call logs its own
    // "receipt shown" line.
    EXPECT_EQ(editor->receiptBar(), bar.data());
    EXPECT_EQ(editor->window()->findChildren<ReceiptBarView*>().size(), 1);
    EXPECT_GT(timer->remainingTime(), 2300);
    EXPECT_EQ(count(QStringLiteral("Kestrune editor: receipt shown")), 2);

    // The bar grows with the window and keeps its distance to the bottom.
    editor->window()->resize(size + QSize(100, 50));
    // The gap on the right stays 246, so a window 100 wider makes the bar 100 wider. Its height
    // stays 28 and its top moves down by the 50 the window grew.
    EXPECT_EQ(bar->geometry(), QRect(46, size.height() + 50 - 56, size.width() + 100 - 292, 28));

    // When the count ends the bar goes.
    timer->start(0);
    // Started with 0 ms, the timer fires as soon as events are processed, so the test need not
    // wait out the real count.
    ASSERT_TRUE(waitFor([&] { return bar.isNull(); }));
    EXPECT_EQ(editor->receiptBar(), nullptr);
    EXPECT_FALSE(timer->isActive());
    EXPECT_EQ(count(QStringLiteral("Kestrune editor: receipt dismissed")), 1);
    editor->dismissReceipt(); // nothing left to dismiss
    EXPECT_EQ(count(QStringLiteral("Kestrune editor: receipt dismissed")), 1);
}

// The action word goes into the advice, and the kind of capture picks the wording: a still is a
// "capture" with a smaller area to take, an opened file is an "image" with a smaller one to open.
TEST(EditorOutputTexts, RenderFailuresNameTheSizeAndTheRemedy)
{
    EXPECT_EQ(EditorWindowController::renderFailureMessage(QStringLiteral("copy"), CaptureKind::still, 3000, 2000),
              QStringLiteral("This capture is 3000 x 2000 pixels and could not be rendered at full size. Close other "
                             "apps and copy again, or capture a smaller area."));
    EXPECT_EQ(EditorWindowController::renderFailureMessage(QStringLiteral("export"), CaptureKind::opened, 640, 480),
              QStringLiteral("This image is 640 x 480 pixels and could not be rendered at full size. Close other "
                             "apps and export again, or open a smaller image."));
}

TEST(EditorOutputTexts, ExtensionsAreReplacedOrAdded)
{
    struct Case {
        QString name;
        Container container;
        QString replaced;
    };
    // A known image extension is replaced unless it already belongs to the format, and other
    // endings count as part of the name. So "my.shot" and "Shot 10.00.00" get theirs added,
    // "Shot.final.png" loses just its last part, "x.JPEG" keeps its case, and ".png" has nothing
    // before the dot and is taken as a name.
    for (const Case& test : std::vector<Case>{
             {"Shot.final.png", Container::jpeg, "Shot.final.jpg"},
             {".png", Container::heic, ".png.heic"},
             {"Shot", Container::webp, "Shot.webp"},
             {"my.shot", Container::webp, "my.shot.webp"},
             {"Shot 10.00.00", Container::png, "Shot 10.00.00.png"},
             {"x.JPEG", Container::jpeg, "x.JPEG"},
             {"x.tif", Container::heic, "x.heic"},
             {"Kestrune Capture 2026-12-16 10.00.00 edited.png", Container::jpeg,
              "Kestrune Capture 2026-12-16 10.00.00 edited.jpg"},
         }) {
        EXPECT_EQ(EditorWindowController::replacingExtension(test.name, test.container), test.replaced)
            << test.name.toStdString();
    }
    // The same rule on full paths. Both spellings of a format are accepted, such as .jpeg for JPEG
    // and .tif for TIFF. In "/tmp/a.jpg/shot" the dot belongs to the folder, so the file has no
    // extension and gets .jpg.
    for (const Case& test : std::vector<Case>{
             {"/tmp/shot.txt", Container::png, "/tmp/shot.txt.png"},
             {"/tmp/shot.PNG", Container::png, "/tmp/shot.PNG"},
             {"/tmp/shot.png", Container::jpeg, "/tmp/shot.jpg"},
             {"/tmp/a.jpg/shot", Container::jpeg, "/tmp/a.jpg/shot.jpg"},
             {"/tmp/x.jpeg", Container::jpeg, "/tmp/x.jpeg"},
             {"/tmp/x.JPEG", Container::jpeg, "/tmp/x.JPEG"},
             {"/tmp/x.tif", Container::tiff, "/tmp/x.tif"},
             {"/tmp/x.jpeg", Container::png, "/tmp/x.png"},
             {"/tmp/x.tif", Container::heic, "/tmp/x.heic"},
             {"/tmp/my.shot", Container::webp, "/tmp/my.shot.webp"},
             {"/tmp/.png", Container::heic, "/tmp/.png.heic"},
         }) {
        EXPECT_EQ(EditorWindowController::withContainerExtension(test.name, test.container), test.replaced)
            << test.name.toStdString();
    }
}

TEST(EditorOutputTexts, AFullVolumeAdvisesFreeingSpace)
{
    struct Case {
        ExportWriter::WriteError error;
        QString message;
    };
    const QString space = QStringLiteral("Free space on that volume or export to another one.");
    const QString elsewhere = QStringLiteral("Choose another location and export again.");
    // The error number picks the advice: ENOSPC and EDQUOT speak of space, the others of another
    // location. The system's text is trimmed and gets a full stop only when it has no closing
    // mark, so "Permission denied!" stays as it is. A blank text leaves the advice alone.
    for (const Case& test : std::vector<Case>{
             {{"No space left on device", ENOSPC}, "No space left on device. " + space},
             {{"Disk quota exceeded", EDQUOT}, "Disk quota exceeded. " + space},
             {{"  Permission denied!\n", EACCES}, "Permission denied! " + elsewhere},
             {{"No such file or directory.", ENOENT}, "No such file or directory. " + elsewhere},
             {{" \n", 0}, elsewhere},
         }) {
        EXPECT_EQ(EditorWindowController::exportFailureMessage(test.error), test.message);
    }
}

TEST_F(EditorOutputTest, FloatingPointPixelsCopyAndExportAsTiffWithoutAFormatChoice)
{
    // 32-bit floating-point channels are what makes this image TIFF: the dialog has a single
    // filter and no format menu, and the copy uses the same format.
    QImage image(64, 48, QImage::Format_RGBA32FPx4_Premultiplied);
    image.fill(QColor(10, 200, 90));
    EditorWindowController* editor = opened(image);
    QFileDialog* panel = openedExportPanel(*editor);
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->nameFilters(), QStringList{QStringLiteral("TIFF image (*.tiff *.tif)")});
    EXPECT_TRUE(panel->selectedFiles().value(0).endsWith(QStringLiteral(" edited.tiff")));
    EXPECT_EQ(panel->findChild<ExportFormatPopUp*>(), nullptr);
    panel->reject();

    editor->copyFlattened();
    ASSERT_TRUE(waitFor([&] { return countContaining(QStringLiteral("Kestrune editor: copy flattened ")) == 1; }));
    // Splitting "Kestrune editor: copy flattened tiff ..." at spaces gives "Kestrune", "editor:",
    // "copy", "flattened" and then the format, which is field 4 counted from 0.
    EXPECT_EQ(log.lines().filter(QStringLiteral("copy flattened")).front().section(QLatin1Char(' '), 4, 4),
              QStringLiteral("tiff"));
    EXPECT_TRUE(QGuiApplication::clipboard()->mimeData()->hasFormat(QStringLiteral("image/tiff")));
}

TEST_F(EditorOutputTest, TheExportDialogStartsInTheCaptureFolderWithTheSettingsFormatForCapturesOnly)
{
    const auto& available = KestruneKit::CaptureOutput::availableContainers();
    // Two formats are needed because the fallback below takes the one at index 1.
    ASSERT_GE(available.size(), 2u);
    // HEIC where this machine writes it, else another format than PNG.
    const Container setting = std::find(available.begin(), available.end(), Container::heic) != available.end()
                                  ? Container::heic
                                  : available.at(1);
    Preferences::setCaptureContainer(setting);
    // Read back before use: if the preference did not take the format, the comparisons below would
    // fail for a misleading reason.
    ASSERT_EQ(Preferences::captureContainer(), setting);

    // The setting is something other than PNG here, so PNG in this dialog shows that an opened
    // image does not follow it.
    EditorWindowController* image = opened(CaptureKind::opened);
    QFileDialog* panel = openedExportPanel(*image);
    ASSERT_NE(panel, nullptr);
    auto* popUp = panel->findChild<ExportFormatPopUp*>();
    ASSERT_NE(popUp, nullptr);
    EXPECT_EQ(popUp->currentText(), QStringLiteral("PNG"));
    EXPECT_EQ(panel->nameFilters(), QStringList{QStringLiteral("PNG image (*.png)")});
    EXPECT_EQ(panel->windowModality(), Qt::WindowModal);
    // The format row and the name field are reached as child widgets, which works with Qt's own
    // dialog and not with a native one.
    EXPECT_TRUE(panel->testOption(QFileDialog::DontUseNativeDialog));
    // Canonical paths resolve symbolic links, so a temporary folder reached through a link still
    // compares equal.
    EXPECT_EQ(QDir(panel->directory()).canonicalPath(), QDir(desktop()).canonicalPath());
    panel->reject();

    EditorWindowController* capture = opened(CaptureKind::still);
    panel = openedExportPanel(*capture);
    ASSERT_NE(panel, nullptr);
    popUp = panel->findChild<ExportFormatPopUp*>();
    ASSERT_NE(popUp, nullptr);
    EXPECT_EQ(popUp->currentText(), KestruneKit::ExportEncoder::displayName(setting));
    QStringList offered;
    for (int index = 0; index < popUp->count(); ++index) {
        offered.push_back(popUp->itemText(index));
    }
    // TIFF is kept for floating-point images; this capture has 8-bit channels.
    EXPECT_FALSE(offered.contains(QStringLiteral("TIFF")));
    // The "Format:" row sits in the dialog's own layout.
    auto* label = panel->findChild<QLabel*>();
    bool labelled = false;
    // The dialog brings labels of its own, so they are searched for the one with this text whose
    // buddy is the format menu.
    for (QLabel* candidate : panel->findChildren<QLabel*>()) {
        labelled = labelled || (candidate->text() == QStringLiteral("Format:") && candidate->buddy() == popUp);
    }
    // The printed value tells on failure whether the dialog had any label at all (1) or none (0).
    EXPECT_TRUE(labelled) << (label != nullptr);
    // indexOf() gives -1 for a widget this layout does not hold directly, such as one in a
    // separate container.
    EXPECT_NE(panel->layout()->indexOf(popUp), -1);

    // Picking JPEG changes the filter and the name's extension.
    const auto jpeg = std::find(available.begin(), available.end(), Container::jpeg);
    ASSERT_NE(jpeg, available.end());
    auto* nameField = panel->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    ASSERT_NE(nameField, nullptr);
    nameField->setText(QStringLiteral("Shot.final.") + KestruneKit::ExportEncoder::fileExtension(setting));
    // The menu lists the formats in the order of availableContainers(), so the position there is
    // the index to pick. With HEIC set, "Shot.final.heic" becomes "Shot.final.jpg": ".final" is
    // left alone.
    popUp->picked(static_cast<int>(jpeg - available.begin()));
    EXPECT_EQ(nameField->text(), QStringLiteral("Shot.final.jpg"));
    EXPECT_EQ(panel->nameFilters(), QStringList{QStringLiteral("JPEG image (*.jpg *.jpeg)")});
    panel->reject();
}

TEST_F(EditorOutputTest, AnOlderCopyFinishingLaterNeverWritesAndARefusedOneAlerts)
{
    EditorWindowController* editor = opened();
    // Both copies have to be waiting in their render before either can finish; without the gate
    // the first might be done before the second is asked for.
    holdRenders();
    editor->copyFlattened();
    editor->copyFlattened();
    gate->release();
    // Each of the two copies logs one line with its outcome. Which render ends first is open, but
    // the older copy is already superseded when the gate opens.
    ASSERT_TRUE(waitFor([&] { return countContaining(QStringLiteral("Kestrune editor: copy flattened ")) == 2; }));
    EXPECT_EQ(count(QStringLiteral("Kestrune editor: copy flattened png 8 bytes, supersededByLaterCopy")), 1);
    // The offscreen clipboard never confirms that it took the data: the newer copy is refused, and
    // the user is told.
    EXPECT_EQ(count(QStringLiteral("Kestrune editor: copy flattened png 8 bytes, pasteboardRefusedIt")), 1);
    // Exactly one alert: the superseded copy ends silently, the refused one speaks up.
    ASSERT_TRUE(waitFor([&] { return alertsOn(*editor).size() == 1; }));
    QMessageBox* alert = alertsOn(*editor).front();
    EXPECT_EQ(alert->text(), QStringLiteral("Copy failed"));
    EXPECT_EQ(alert->informativeText(), QStringLiteral("The image could not be copied to the clipboard."));
    EXPECT_EQ(alert->windowModality(), Qt::WindowModal);
    EXPECT_EQ(editor->receiptBar(), nullptr);
}

TEST_F(EditorOutputTest, AFailedRenderIsLoggedWithItsSizeAndAlerts)
{
    EditorWindowController* editor = opened();
    // An empty optional is how a renderer reports failure. No gate is needed, as the order of
    // events does not matter here.
    EditorWindowController::setOutputRenderer(
        [](const QImage&, const EditorDocument&, Container) { return std::optional<QByteArray>(); });
    // A known text on the clipboard shows afterwards that the failed copy did not clear or replace
    // it.
    QGuiApplication::clipboard()->setText(QStringLiteral("kept"));
    editor->copyFlattened();
    ASSERT_TRUE(waitFor([&] { return alertsOn(*editor).size() == 1; }));
    EXPECT_EQ(count(QStringLiteral("Kestrune editor: copy could not render the image (300x200)")), 1);
    EXPECT_EQ(alertsOn(*editor).front()->text(), QStringLiteral("Copy failed"));
    EXPECT_EQ(alertsOn(*editor).front()->informativeText(),
              EditorWindowController::renderFailureMessage(QStringLiteral("copy"), CaptureKind::still, 300, 200));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("kept"));

    const QString path = folder.filePath(QStringLiteral("shot.png"));
    exportTo(*editor, path);
    // The copy's alert was not closed, so the export's is the second one on the window.
    ASSERT_TRUE(waitFor([&] { return alertsOn(*editor).size() == 2; }));
    EXPECT_EQ(count(QStringLiteral("Kestrune editor: export could not render the image (300x200)")), 1);
    EXPECT_FALSE(QFile::exists(path));
    // A failed render must not leave a ticket open; TearDown waits for the count to reach 0.
    EXPECT_EQ(ExportWriter::shared().openTicketCount(), 0);
}

TEST_F(EditorOutputTest, TheCopyPutsTheFlattenedImageWithItsRedactionBurntIn)
{
    EditorWindowController* editor = opened();
    edit(*editor, [](EditorDocument& document) { document.add(redaction(QRectF(40, 30, 100, 60))); });
    editor->copyFlattened();
    // Waits for the start of the line, since its end names the outcome, which is a refusal on the
    // offscreen platform. The data can be read back from the clipboard all the same.
    ASSERT_TRUE(waitFor([&] { return countContaining(QStringLiteral("Kestrune editor: copy flattened png ")) == 1; }));
    const QByteArray png = QGuiApplication::clipboard()->mimeData()->data(QStringLiteral("image/png"));
    QImage copied;
    ASSERT_TRUE(copied.loadFromData(png, "PNG"));
    EXPECT_EQ(copied.size(), QSize(300, 200));
    const QRgb capture = qRgb(0, 139, 139);
    EXPECT_EQ(copied.pixel(5, 5), capture);
    // The redaction covers x 40 to 140 and y 30 to 90. Staying 5 pixels inside it keeps softened
    // edges out of the comparison.
    for (int y = 35; y < 85; ++y) {
        for (int x = 45; x < 135; ++x) {
            // The mask drops the alpha byte, so only the colours are compared. ASSERT stops at the
            // first pixel that shows the capture instead of reporting up to 4500 of them.
            ASSERT_NE(copied.pixel(x, y) & 0xFFFFFF, capture & 0xFFFFFF) << x << "," << y;
        }
    }
}

TEST_F(EditorOutputTest, TwoExportsToOneFileWriteOnlyTheLaterOne)
{
    EditorWindowController* editor = opened();
    holdRenders();
    const QString path = folder.filePath(QStringLiteral("shot.png"));
    // This export is taken with no layers and would write "layers 0". The box added before the
    // second one makes its bytes "layers 1", so the file's content tells which export wrote it.
    exportTo(*editor, path);
    edit(*editor, [](EditorDocument& document) {
        document.add(AnnotationLayer(AnnotationKind::Box{QRectF(1, 1, 5, 5)}, AnnotationColor::red, 2));
    });
    // The first render is still held, so no file exists yet and the dialog has nothing to ask
    // about overwriting.
    exportTo(*editor, path);
    gate->release();
    // A superseded export closes its ticket too, so 0 means both have come to an end.
    ASSERT_TRUE(waitFor([] { return ExportWriter::shared().openTicketCount() == 0; }));
    EXPECT_EQ(count(QStringLiteral("Kestrune export: wrote ") + path), 1);
    EXPECT_EQ(count(QStringLiteral("Kestrune export: ") + path + QStringLiteral(" superseded before writing, discarded")), 1);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("layers 1"));
    // Lets an alert that was queued after the write appear before the test checks that there is
    // none, neither on the editor nor from the application.
    QCoreApplication::processEvents();
    EXPECT_TRUE(alertsOn(*editor).isEmpty());
    EXPECT_TRUE(alerts.shown.empty());
}

TEST_F(EditorOutputTest, ANameKeepsAnExtensionOfTheFormatHasAnotherFormatsReplacedAndGetsItAddedOtherwise)
{
    // The dialog of a still capture starts with the format of the settings, so no case has to pick
    // JPEG in the menu.
    Preferences::setCaptureContainer(Container::jpeg);
    ASSERT_EQ(Preferences::captureContainer(), Container::jpeg);
    struct Case {
        QString typed;
        QString written;
    };
    for (const Case& test : std::vector<Case>{
             {"notes.txt", "notes.txt.jpg"},
             {"x.jpeg", "x.jpeg"},
             {"y.JPG", "y.JPG"},
             {"z.png", "z.jpg"},
         }) {
        SCOPED_TRACE(test.typed.toStdString());
        EditorWindowController* editor = opened();
        QFileDialog* panel = openedExportPanel(*editor);
        ASSERT_NE(panel, nullptr);
        nameFile(*panel, folder.filePath(test.typed));
        static_cast<QDialog*>(panel)->accept();
        const QString written = folder.filePath(test.written);
        ASSERT_TRUE(waitFor([&] { return QFile::exists(written); }));
        // The whole folder is listed, so a second file left under the typed name would be noticed.
        EXPECT_EQ(QDir(folder.path()).entryList(QDir::Files), QStringList{test.written});
        QImageReader reader(written);
        EXPECT_EQ(reader.format(), QByteArray("jpeg"));
        EXPECT_EQ(reader.size(), QSize(300, 200));
        // The next case expects to find its own file alone in the folder.
        QFile::remove(written);
        editor->window()->close();
    }
}

namespace {

// Keys as the window system delivers them to the dialog's window: the focused widget gets them
// first and hands on what it leaves (Return goes on from the name field to the dialog).
void typeKeys(QWidget* dialog, const QString& text)
{
    for (const QChar character : text) {
        for (const QEvent::Type type : {QEvent::KeyPress, QEvent::KeyRelease}) {
            // The key code comes from the character, but the field inserts the event's text.
            // Capitals therefore arrive as typed without a Shift modifier.
            QKeyEvent event(type, QKeySequence(QString(character))[0].key(), Qt::NoModifier, QString(character));
            // Sent to the native window rather than to a widget, so Qt's own focus handling
            // decides who gets the key. The dialog must be shown, or it has no window handle.
            QCoreApplication::sendEvent(dialog->windowHandle(), &event);
        }
    }
}

void pressKey(QWidget* dialog, int key)
{
    for (const QEvent::Type type : {QEvent::KeyPress, QEvent::KeyRelease}) {
        // Return carries the text "\r" as a real key press does; other keys are sent without text.
        QKeyEvent event(type, key, Qt::NoModifier, key == Qt::Key_Return ? QStringLiteral("\r") : QString());
        QCoreApplication::sendEvent(dialog->windowHandle(), &event);
    }
}

// A press and release of the left button in the middle of the widget, sent to its window.
void clickInWindow(QWidget* widget)
{
    // The event goes to the window, so the position is in window coordinates, and Qt finds the
    // widget under it. A widget covering the button would get the click instead.
    const QPointF at(widget->mapTo(widget->window(), widget->rect().center()));
    const QPointF global(widget->mapToGlobal(widget->rect().center()));
    QMouseEvent press(QEvent::MouseButtonPress, at, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(widget->window()->windowHandle(), &press);
    // For a release, the buttons still held no longer include the one let go, hence NoButton.
    QMouseEvent release(QEvent::MouseButtonRelease, at, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(widget->window()->windowHandle(), &release);
}

// The name field of the editor's export dialog, opened now and shown in `folder`, emptied and
// with the keyboard; none when the dialog did not come up so.
QLineEdit* exportNameField(EditorWindowController& editor, const QString& folder)
{
    QFileDialog* panel = openedExportPanel(editor);
    // The dialog has to be on screen first: a hidden one cannot take the keyboard and may have no
    // window handle for the key events.
    if (panel == nullptr || !waitFor([&] { return panel->isVisible(); })) {
        return nullptr;
    }
    panel->setDirectory(folder);
    // hasFocus() is true only in the active window, so the dialog is activated before the field is
    // given the focus and waited for.
    panel->activateWindow();
    auto* nameField = panel->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    if (nameField == nullptr) {
        return nullptr;
    }
    nameField->setFocus(Qt::OtherFocusReason);
    if (!waitFor([&] { return nameField->hasFocus(); })) {
        return nullptr;
    }
    // Emptied last, so the suggested name is gone and what is typed becomes the whole name.
    nameField->clear();
    return nameField;
}

} // namespace

TEST_F(EditorOutputTest, TheFileHoldsTheChosenFormatUnderOneOfItsExtensionsWhetherReturnOrExportAccepts)
{
    // A PNG file begins with this 8-byte signature and a JPEG file with FF D8 FF. The first bytes
    // show what was really encoded, whatever the name says.
    const QByteArray pngMagic("\x89PNG\r\n\x1a\n", 8);
    const QByteArray jpegMagic("\xFF\xD8\xFF", 3);
    struct Case {
        Container format;
        QString typed;
        bool byReturn; // else the Export button
        QString written;
    };
    // "x.jpeg" under PNG is run with both ways of accepting, which have to agree on "x.png". Under
    // JPEG the same name is kept, since .jpeg is one of that format's extensions.
    for (const Case& test : std::vector<Case>{
             {Container::png, "x.jpeg", true, "x.png"},
             {Container::png, "x.jpeg", false, "x.png"},
             {Container::jpeg, "x.jpeg", true, "x.jpeg"},
             {Container::jpeg, "y.png", true, "y.jpg"},
             {Container::png, "my.shot", true, "my.shot.png"},
             {Container::jpeg, "shot", true, "shot.jpg"},
             {Container::png, "Z.PNG", false, "Z.PNG"},
         }) {
        SCOPED_TRACE((test.typed + (test.byReturn ? " Return " : " Export ") +
                      KestruneKit::ExportEncoder::displayName(test.format)).toStdString());
        Preferences::setCaptureContainer(test.format);
        ASSERT_EQ(Preferences::captureContainer(), test.format);
        EditorWindowController* editor = opened();
        QLineEdit* nameField = exportNameField(*editor, folder.path());
        ASSERT_NE(nameField, nullptr);
        QFileDialog* panel = editor->exportPanel();

        typeKeys(panel, test.typed);
        // Checked before accepting, so that keys that went astray show up here and not as a wrong
        // file name later.
        ASSERT_EQ(nameField->text(), test.typed);
        if (test.byReturn) {
            pressKey(panel, Qt::Key_Return);
        } else {
            QPushButton* exportButton = nullptr;
            // The button is looked up by its text among the visible ones, because the dialog has
            // several other buttons.
            for (QPushButton* button : panel->findChildren<QPushButton*>()) {
                if (button->text() == QStringLiteral("Export") && button->isVisible()) {
                    exportButton = button;
                }
            }
            ASSERT_NE(exportButton, nullptr);
            clickInWindow(exportButton);
        }
        const QString written = folder.filePath(test.written);
        // The file can exist for a moment before its bytes are in it, so the wait also asks for a
        // size above 0.
        ASSERT_TRUE(waitFor([&] { return QFile::exists(written) && QFileInfo(written).size() > 0; }))
            << QDir(folder.path()).entryList(QDir::Files).join(QLatin1Char(' ')).toStdString();
        EXPECT_EQ(QDir(folder.path()).entryList(QDir::Files), QStringList{test.written});
        QFile file(written);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray head = file.read(8);
        EXPECT_TRUE(head.startsWith(test.format == Container::png ? pngMagic : jpegMagic)) << head.toHex().toStdString();
        // Closed before removal, as some platforms do not delete a file that is still open.
        file.close();
        QFile::remove(written);
        editor->window()->close();
    }
}

// A folder's name typed into the name field and Return open the folder, wherever Kestrune was
// started: the name is looked for in the dialog's folder, not in the working folder. A file of
// that name in the working folder changes nothing.
TEST_F(EditorOutputTest, AFoldersNameAndReturnOpenTheFolderOfTheDialogNotTheWorkingFolder)
{
    Preferences::setCaptureContainer(Container::png);
    ASSERT_TRUE(QDir(folder.path()).mkdir(QStringLiteral("Shots")));
    QTemporaryDir elsewhere;
    ASSERT_TRUE(elsewhere.isValid());
    // The working folder is put back however the test ends.
    const std::unique_ptr<const QString, void (*)(const QString*)> started(new QString(QDir::currentPath()),
                                                                         [](const QString* path) {
                                                                             // The pointer serves as a scope guard: its deleter
                                                                             // changes back to the folder noted at the start,
                                                                             // also when an ASSERT returns early. It is declared
                                                                             // after `elsewhere` and so destroyed before it,
                                                                             // which means the working folder is left before that
                                                                             // temporary folder is deleted.
                                                                             QDir::setCurrent(*path);
                                                                             delete path;
                                                                         });
    // The case without a file has to come first, because the file made for the second pass stays
    // in `elsewhere`.
    for (const bool fileInWorkingFolder : {false, true}) {
        SCOPED_TRACE(fileInWorkingFolder ? "a file Shots in the working folder" : "nothing in the working folder");
        if (fileInWorkingFolder) {
            QFile file(QDir(elsewhere.path()).filePath(QStringLiteral("Shots")));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        }
        ASSERT_TRUE(QDir::setCurrent(elsewhere.path()));
        EditorWindowController* editor = opened();
        QLineEdit* nameField = exportNameField(*editor, folder.path());
        ASSERT_NE(nameField, nullptr);
        QFileDialog* panel = editor->exportPanel();
        auto* listing = panel->findChild<QFileSystemModel*>();
        ASSERT_NE(listing, nullptr);
        QStringList loaded;
        // Connected before Return is pressed, so the signal for the opened folder cannot be
        // missed, however early it comes.
        QObject::connect(listing, &QFileSystemModel::directoryLoaded, panel, [&](const QString& path) { loaded << path; });
        typeKeys(panel, QStringLiteral("Shots"));
        pressKey(panel, Qt::Key_Return);
        QCoreApplication::processEvents();
        // Return on a folder's name moves the dialog there and does not accept it. Had it
        // exported, the dialog would be gone and the message would list the file written.
        ASSERT_TRUE(panel->isVisible()) << QDir(folder.path()).entryList(QDir::Files).join(QLatin1Char(' ')).toStdString();
        EXPECT_EQ(QDir(panel->directory()).canonicalPath(), QDir(folder.filePath(QStringLiteral("Shots"))).canonicalPath());
        // Folders are not listed with QDir::Files, so "Shots" itself does not count; any entry
        // would be an export made under its name.
        EXPECT_EQ(QDir(folder.path()).entryList(QDir::Files), QStringList());
        // The field has to be empty again, or the folder's name would become part of the next file
        // name.
        EXPECT_EQ(nameField->text(), QString());
        // Once the folder's listing is in, no list of the typing is left over the format row.
        const QString shots = QDir(folder.filePath(QStringLiteral("Shots"))).absolutePath();
        EXPECT_TRUE(waitFor([&] { return loaded.contains(shots); })) << loaded.join(QLatin1Char(' ')).toStdString();
        // Gives the completer a chance to react to the new listing before its list is checked to
        // be closed.
        QCoreApplication::processEvents();
        ASSERT_NE(nameField->completer(), nullptr);
        EXPECT_FALSE(nameField->completer()->popup()->isVisible());

        // The next name is written in the folder opened.
        nameField->setFocus(Qt::OtherFocusReason);
        nameField->clear();
        typeKeys(panel, QStringLiteral("inside"));
        pressKey(panel, Qt::Key_Return);
        const QString written = folder.filePath(QStringLiteral("Shots/inside.png"));
        // The typed name has no extension, so PNG adds .png, and the file lands in "Shots" because
        // the dialog is now there.
        EXPECT_TRUE(waitFor([&] { return QFile::exists(written) && QFileInfo(written).size() > 0; }))
            << QDir(folder.filePath(QStringLiteral("Shots"))).entryList(QDir::Files).join(QLatin1Char(' ')).toStdString();
        EXPECT_EQ(QDir(folder.path()).entryList(QDir::Files), QStringList());
        QFile::remove(written);
        editor->window()->close();
    }
}

// The name and the format come to the same file whichever is chosen first: a name typed and
// then a format picked in the menu, or the format picked and then the name typed, with Return.
TEST_F(EditorOutputTest, TheNameAndTheFormatFollowOneRuleWhicheverComesFirst)
{
    // Starting from PNG makes the later choice of JPEG a real change in either order.
    Preferences::setCaptureContainer(Container::png);
    const auto& available = KestruneKit::CaptureOutput::availableContainers();
    const auto jpeg = std::find(available.begin(), available.end(), Container::jpeg);
    ASSERT_NE(jpeg, available.end());
    struct Case {
        QString typed;
        QString written;
    };
    // In one order the name is already there when the format changes, in the other it is completed
    // on accepting. "my.png" must give "my.jpg" both ways, and "x.jpeg" must stay as typed.
    for (const Case& test : std::vector<Case>{
             {"my.shot", "my.shot.jpg"},
             {"my.png", "my.jpg"},
             {"Shot 10.00.00", "Shot 10.00.00.jpg"},
             {"x.jpeg", "x.jpeg"},
         }) {
        for (const bool formatFirst : {false, true}) {
            SCOPED_TRACE((test.typed + (formatFirst ? " after JPEG" : " before JPEG")).toStdString());
            EditorWindowController* editor = opened();
            QLineEdit* nameField = exportNameField(*editor, folder.path());
            ASSERT_NE(nameField, nullptr);
            QFileDialog* panel = editor->exportPanel();
            auto* popUp = panel->findChild<ExportFormatPopUp*>();
            ASSERT_NE(popUp, nullptr);
            if (formatFirst) {
                popUp->picked(static_cast<int>(jpeg - available.begin()));
                // Picking from the menu can move the focus and touch the name, so the field gets
                // the keyboard back and is emptied before typing.
                nameField->setFocus(Qt::OtherFocusReason);
                nameField->clear();
            }
            typeKeys(panel, test.typed);
            if (!formatFirst) {
                popUp->picked(static_cast<int>(jpeg - available.begin()));
                // The focus returns to the field without clearing it: the name as the format
                // change left it is what Return accepts.
                nameField->setFocus(Qt::OtherFocusReason);
            }
            pressKey(panel, Qt::Key_Return);
            const QString written = folder.filePath(test.written);
            ASSERT_TRUE(waitFor([&] { return QFile::exists(written) && QFileInfo(written).size() > 0; }))
                << QDir(folder.path()).entryList(QDir::Files).join(QLatin1Char(' ')).toStdString();
            EXPECT_EQ(QDir(folder.path()).entryList(QDir::Files), QStringList{test.written});
            QImageReader reader(written);
            EXPECT_EQ(reader.format(), QByteArray("jpeg"));
            QFile::remove(written);
            editor->window()->close();
        }
    }
}

TEST_F(EditorOutputTest, TheDialogOffersOneFormatChoice)
{
    // Counts the visible combo boxes that offer formats: the editor's own menu, and any box with
    // an entry such as "PNG image (*.png)", which is how the file dialog's own type list would
    // show.
    const auto visibleFormatChoices = [](QFileDialog* panel) {
        int choices = 0;
        for (QComboBox* combo : panel->findChildren<QComboBox*>()) {
            bool offersFormats = qobject_cast<ExportFormatPopUp*>(combo) != nullptr;
            for (int index = 0; index < combo->count(); ++index) {
                offersFormats = offersFormats || combo->itemText(index).contains(QStringLiteral(" image ("));
            }
            // isVisibleTo() asks whether the box would show if the dialog did, so the result does
            // not depend on the dialog already being on screen.
            choices += combo->isVisibleTo(panel) && offersFormats ? 1 : 0;
        }
        return choices;
    };
    EditorWindowController* editor = opened();
    QFileDialog* panel = openedExportPanel(*editor);
    ASSERT_NE(panel, nullptr);
    auto* popUp = panel->findChild<ExportFormatPopUp*>();
    ASSERT_NE(popUp, nullptr);
    EXPECT_EQ(visibleFormatChoices(panel), 1);
    EXPECT_TRUE(popUp->isVisibleTo(panel));
    // Still one once another format is picked (the dialog refills its own list then).
    popUp->picked(1);
    EXPECT_EQ(visibleFormatChoices(panel), 1);
    panel->reject();

    // An image of floating-point pixels stays TIFF: no choice at all.
    QImage deep(64, 48, QImage::Format_RGBA32FPx4_Premultiplied);
    deep.fill(QColor(10, 200, 90));
    EditorWindowController* floating = opened(deep);
    panel = openedExportPanel(*floating);
    ASSERT_NE(panel, nullptr);
    // The dialog still has its TIFF filter, so 0 also means that the list holding it is hidden.
    EXPECT_EQ(visibleFormatChoices(panel), 0);
    panel->reject();
}

TEST_F(EditorOutputTest, ASecondExportWhileASheetIsUpBringsThatSheetForward)
{
    const auto exportDialogs = [](EditorWindowController& editor) {
        QList<QFileDialog*> visible;
        for (QFileDialog* dialog : editor.window()->findChildren<QFileDialog*>()) {
            if (dialog->isVisible()) {
                visible.push_back(dialog);
            }
        }
        return visible;
    };
    EditorWindowController* editor = opened();
    // This entry point looks for an open sheet and asks for flatten approval. The helper used by
    // the other tests calls beginExport() and passes both by.
    editor->beginCopyOrExport(Action::exportImage);
    ASSERT_TRUE(waitFor([&] { return editor->exportPanel() != nullptr; }));
    QFileDialog* first = editor->exportPanel();
    ASSERT_NE(first, nullptr);
    editor->beginCopyOrExport(Action::exportImage);
    // The second request changes nothing but the log: the dialog is the same object and there is
    // still one.
    EXPECT_EQ(editor->exportPanel(), first);
    EXPECT_EQ(exportDialogs(*editor).size(), 1);
    EXPECT_EQ(count(QStringLiteral("Kestrune editor: a sheet is already open, brought forward")), 1);
    first->reject();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    // The flatten sheet is one of the editor's sheets too.
    edit(*editor, [](EditorDocument& document) { document.add(redaction(QRectF(40, 30, 100, 60))); });
    editor->beginCopyOrExport(Action::exportImage);
    // Stopped by the sheet of the call before it, so "flatten confirm presented" is logged once
    // and not twice.
    editor->beginCopyOrExport(Action::exportImage);
    EXPECT_EQ(sheets(*editor).size(), 1);
    EXPECT_EQ(count(QStringLiteral("Kestrune editor: flatten confirm presented (export)")), 1);
    ASSERT_FALSE(sheets(*editor).isEmpty());
    sheets(*editor).front()->confirmButton()->accessibilityPerformPress();
    // Confirming carries on with the export that was waiting, and its dialog comes up once the
    // capture folder has answered.
    EXPECT_TRUE(waitFor([&] { return exportDialogs(*editor).size() == 1; }));
}

TEST_F(EditorOutputTest, AfterTheEditorClosedAWrittenExportIsSilentAndAFailedOneAlerts)
{
    struct Case {
        const char* name;
        bool fails;
    };
    for (const Case test : {Case{"written", false}, Case{"failed", true}}) {
        SCOPED_TRACE(test.name);
        alerts.shown.clear();
        // The gate of the pass before is open for good, so a new one is made. holdRenders() has to
        // follow, as the renderer keeps the gate it was given.
        gate = std::make_shared<RenderGate>();
        holdRenders();
        EditorWindowController* editor = opened();
        // With a redaction, a written export would show the receipt if the editor were still open,
        // so its absence below says something.
        edit(*editor, [](EditorDocument& document) { document.add(redaction(QRectF(10, 10, 40, 20))); });
        // No folder "missing" exists, so the writer cannot create the file there.
        const QString path = test.fails ? folder.filePath(QStringLiteral("missing/shot.png"))
                                        : folder.filePath(QStringLiteral("shot.png"));
        exportTo(*editor, path);
        // The export was accepted, but its render is still held. Closing and destroying the editor
        // now leaves the result with no window to report to, and the lookup below confirms that it
        // is gone.
        editor->window()->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        ASSERT_EQ(EditorWindowController::openEditor(sessions.back()->id()), nullptr);
        gate->release();
        ASSERT_TRUE(waitFor([] { return ExportWriter::shared().openTicketCount() == 0; }));
        QCoreApplication::processEvents();
        EXPECT_EQ(QFile::exists(path), !test.fails);
        EXPECT_EQ(count(QStringLiteral("Kestrune editor: receipt shown")), 0);
        if (test.fails) {
            // Without an editor window the failure goes to the application's alerts, which the
            // fixture records in `alerts.shown`.
            ASSERT_EQ(alerts.shown.size(), 1u);
            EXPECT_EQ(alerts.shown.front().title, QStringLiteral("Export failed"));
            EXPECT_TRUE(alerts.shown.front().detail.endsWith(QStringLiteral("Choose another location and export again.")))
                << alerts.shown.front().detail.toStdString();
        } else {
            EXPECT_TRUE(alerts.shown.empty());
        }
    }
}

TEST_F(EditorOutputTest, ARedactedExportThatWasWrittenShowsTheReceiptAndAFailedOneAlertsInTheEditor)
{
    EditorWindowController* editor = opened();
    edit(*editor, [](EditorDocument& document) { document.add(redaction(QRectF(10, 10, 40, 20))); });
    exportTo(*editor, folder.filePath(QStringLiteral("shot.png")));
    // The receipt appears after the write has succeeded, not when the dialog is accepted.
    ASSERT_TRUE(waitFor([&] { return editor->receiptBar() != nullptr; }));
    EXPECT_EQ(count(QStringLiteral("Kestrune editor: receipt shown")), 1);

    exportTo(*editor, folder.filePath(QStringLiteral("missing/shot.png")));
    // While the editor is open the failure is shown on its window, and the application's own
    // alerts stay empty.
    ASSERT_TRUE(waitFor([&] { return alertsOn(*editor).size() == 1; }));
    EXPECT_EQ(alertsOn(*editor).front()->text(), QStringLiteral("Export failed"));
    EXPECT_EQ(alertsOn(*editor).front()->windowModality(), Qt::WindowModal);
    EXPECT_TRUE(alerts.shown.empty());
}
