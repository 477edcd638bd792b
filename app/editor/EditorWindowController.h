#pragma once

#include "app/capture/CaptureKind.h"
#include "app/capture/CaptureSession.h"
#include "app/common/EditorTool.h"
#include "app/delivery/ExportWriter.h"
#include "kit/image/AnnotationColor.h"
#include "kit/image/AnnotationWeight.h"
#include "app/editor/FindingCorrelation.h"
#include "kit/image/AnnotationLayer.h"
#include "kit/image/EditorDocument.h"
#include "kit/image/ExportEncoder.h"
#include "kit/image/FrameStyle.h"

#include <QDateTime>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QRectF>
#include <QSizeF>
#include <QUuid>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

class QFileDialog;
class QLabel;
class QScreen;
class QTimer;

namespace Kestrune {

class EditorStatusBar;
class EditorToolbarView;
class ExportConfirmSheet;
class ExportFormatPopUp;
class ReceiptBarView;
class FindingsPanelView;
class EditorWindow;
class StageView;
class ToolRailView;

// The annotation editor of one capture session: owns the window "Kestrune", builds its parts and
// wires every event from one part to another (the parts never refer to each other). There is at
// most one editor per session: `open` brings an existing one forward. The registry is the only
// lasting owner of a controller; closing the window removes the entry, detaches the scan observer,
// gives back the session hold and frees the controller on the next turn of the event loop. Every
// callback the controller installs holds it weakly. Main thread only.
class EditorWindowController final : public QObject {
    Q_OBJECT

public:
    ~EditorWindowController() override;

    // Shows the session's editor, building it when none is open. Every way into the editor
    // (the corner card's Edit, a history reopen, an opened image) comes through here.
    static void open(std::shared_ptr<CaptureSession> session);

    // The open editor of a session, if any; how many are open.
    static EditorWindowController* openEditor(const QUuid& sessionID);
    static int openEditorCount();

    // "Kestrune Capture" (still, scrolling) or "Kestrune Image" (opened), the local capture time
    // as "yyyy-MM-dd HH.mm.ss", then " edited." and the container's extension.
    static QString defaultFileName(CaptureKind kind, const QDateTime& capturedAt,
                                   KestruneKit::ExportEncoder::Container container);

    // The screen showing a RandR output: the Qt screen of the output's name; the primary screen
    // when there is no id or no screen matches (none when there is no screen at all).
    static QScreen* screen(std::optional<quint32> displayID);
    // Names RandR outputs by id; the standard one asks the X server. Tests put in their own.
    using DisplayNamer = std::function<std::optional<QString>(quint32 outputID)>;
    static void setDisplayNamer(DisplayNamer namer);

    // The window's content size for an image on a screen with the given pixel scale and
    // available area: the image at screen scale plus the editor's chrome and a margin, at least
    // 760 × 440, at most 85 % of the area.
    static QSizeF contentSize(QSize imagePixels, qreal scale, const QRectF& visible);
    // The top left that centres a window of the size in the area.
    static QPointF centredOrigin(const QRectF& visible, QSizeF windowSize);
    // Without a screen the rule sizes against this area at scale 2.
    static QRectF fallbackVisibleArea() { return {0, 0, 1440, 900}; }

    // "sRGB", "P3", "Adobe RGB", the colour space's own name, or "RGB" without a named one.
    static QString colorSpaceLabel(const QImage& image);
    // Floating-point pixels are kept exactly as TIFF; anything else goes out as PNG.
    static KestruneKit::ExportEncoder::Container outputContainer(const QImage& image);
    // What the editor calls its subject: "capture" (still, scrolling) or "image" (opened).
    static QString subjectNoun(CaptureKind kind);

    // The ways the edited image leaves the editor.
    enum class OutputAction { copy, exportImage, drag };
    // "copy", "export", "drag", as log lines name them.
    static QString outputActionName(OutputAction action);

    // "Bench, Medium, Auto": the ground's, padding's and ratio's labels, as the log writes them.
    static QString frameDescription(const KestruneKit::FrameStyle& style);

    // The toolbar's handlers. An ink or weight chosen on the toolbar becomes the active tool's and
    // is stored for that tool, so the next editor starts with it.
    void inkChosen(KestruneKit::AnnotationColor ink);
    void weightChosen(KestruneKit::AnnotationWeight weight);
    // Ends a text edit and commits a running crop (cropping goes on in a fresh session), so the
    // output is made from what the user sees, then asks for flatten approval.
    void beginCopyOrExport(OutputAction action);
    // Replaces the clipboard with the measurement as plain text.
    void copyMeasurement(const QString& text);
    // Sets the document's frame through the canvas (one undo step when it changed) and logs it.
    void frameChosen(const std::optional<KestruneKit::FrameStyle>& style);
    // Brings the frame the toolbar shows in line with the document's; a change made elsewhere
    // (undo, redo) also outdates a frame picture still loading.
    void syncToolbarFrame(const std::optional<KestruneKit::FrameStyle>& frame);

    // Told of every flatten approval request as it starts, before anything is decided.
    std::function<void(OutputAction)> flattenApprovalRequested;

    // Flatten approval. Redactions are burnt into whatever leaves the editor; the user confirms
    // that once for the set of redactions there is, and is asked again whenever that set changes.
    // Runs `then` at once without redactions or with the approved set, else after the sheet's
    // confirmation (a copy gets the copy wording, the rest the export wording). Nothing happens
    // when the sheet is needed and the window is gone. An editor shows one sheet at a time: while
    // one is up, a request that needs another brings the open one forward instead.
    void requestFlattenApproval(OutputAction action, std::function<void()> then);
    // Whether a drag of the flattened image may start now. When not, the approval is asked for
    // right after the current event, and the next drag goes ahead once it was given.
    bool allowsDragOut();
    const std::set<QUuid>& approvedRedactionIDs() const { return m_approvedRedactionIDs; }

    // The receipt after redacted output left: a bar over the foot of the stage, dismissed 2.5 s
    // after the last delivery.
    static constexpr int receiptMilliseconds = 2500;
    void showReceipt();
    void dismissReceipt();
    ReceiptBarView* receiptBar() const;
    QTimer* receiptTimer() const { return m_receiptTimer; }
    // The bar's frame in a window of the given size: between rail and findings, on the status bar.
    static QRect receiptFrame(QSize window);

    // Copy and export of the flattened image, after approval. Flattening and encoding run on a
    // worker; the clipboard, the dialogs and the file's ticket are handled on the main thread.
    void copyFlattened();
    // Opens the export dialog once the capture folder has answered (or says that it did not), or
    // brings the editor's open sheet forward.
    void beginExport();
    // The export dialog while it is open.
    QFileDialog* exportPanel() const;

    // Flattens and encodes the image with the document; none on failure. Tests put in their own
    // (none: the standard one).
    using OutputRenderer = std::function<std::optional<QByteArray>(
        const QImage& image, const KestruneKit::EditorDocument& document, KestruneKit::ExportEncoder::Container container)>;
    static void setOutputRenderer(OutputRenderer renderer);

    // TIFF for floating-point pixels; else PNG for an opened image and the capture format setting
    // for a capture.
    static KestruneKit::ExportEncoder::Container exportContainer(const QImage& image, CaptureKind kind);
    // "This capture is 3000 x 2000 pixels and could not be rendered at full size. ..."
    static QString renderFailureMessage(const QString& action, CaptureKind kind, qint64 width, qint64 height);
    // The error's text followed by advice: free space when the volume is full, else another place.
    static QString exportFailureMessage(const ExportWriter::WriteError& error);
    // The name under the container's extension, by one rule wherever the name comes from: kept
    // when it ends in an extension of the container ("x.jpeg" for JPEG); another image format's
    // extension replaced ("Shot.final.png" becomes "Shot.final.jpg"); otherwise the extension
    // added ("my.shot" becomes "my.shot.webp", ".png" becomes ".png.heic").
    static QString replacingExtension(const QString& name, KestruneKit::ExportEncoder::Container container);
    // The path with its file name under the container's extension, as replacingExtension.
    static QString withContainerExtension(const QString& path, KestruneKit::ExportEncoder::Container container);
    // "PNG image (*.png)".
    static QString nameFilter(KestruneKit::ExportEncoder::Container container);
    // The "Format:" row of the export dialog: the label and the format menu with `selected` chosen
    // (nothing chosen when it is not offered).
    struct FormatAccessory {
        QLabel* label;
        ExportFormatPopUp* popUp;
    };
    static FormatAccessory makeFormatAccessory(const std::vector<KestruneKit::ExportEncoder::Container>& containers,
                                               KestruneKit::ExportEncoder::Container selected,
                                               std::function<void(KestruneKit::ExportEncoder::Container)> onChange);

    const std::shared_ptr<CaptureSession>& session() const { return m_session; }
    EditorWindow* window() const { return m_window.get(); }
    ToolRailView* toolRail() const { return m_toolRail; }
    EditorToolbarView* toolbar() const;
    StageView* stage() const { return m_stage; }
    EditorStatusBar* statusBar() const { return m_statusBar; }
    FindingsPanelView* findingsPanel() const { return m_findingsPanel; }
    const QString& statusColorSpace() const { return m_statusColorSpace; }
    std::optional<QUuid> scanObserverToken() const { return m_scanObserverToken; }

    // Findings and redactions. The panel's rows, the stage's boxes and the finding entries share
    // one order: finding rows first, then the redactions drawn by hand, so a row index names the
    // same item everywhere.
    const std::vector<FindingCorrelation::Entry>& findingEntries() const { return m_findingEntries; }
    // For each redaction layer made from a finding row, that row. An entry counts only while its
    // layer is in the document, so a row's redacted state follows undo and redo by itself.
    const std::map<QUuid, int>& acceptedRowByLayerID() const { return m_acceptedRowByLayerID; }
    bool lastRenderedPending() const { return m_lastRenderedPending; }

    // Renders the session's scan state into the stage, the status bar and the panel; `live` when
    // the state just changed while the window showed it.
    void renderScanState(bool live);
    // After every document change: the rows, the status bar and the toolbar's frame follow the
    // document.
    void documentDidChange();
    void renderFindingRows();
    void relinkAcceptedRedactions();
    // The ids of every redaction layer of the document, those drawn by hand included.
    std::set<QUuid> currentRedactionIDs() const;
    // The hand-drawn redaction a row index names, if any.
    std::optional<KestruneKit::AnnotationLayer> manualRedactionLayer(int row) const;

    // The panel's actions, by row index.
    void focusRow(int row);
    void performRowAction(int row);
    void toggleFindingRow(int row);
    void redactAllFindings();
    void copyPayload(const QString& text);
    void scanNow();

    // The area and scale the window was sized against.
    QRectF sizedAgainst() const { return m_visible; }
    qreal scale() const { return m_scale; }

signals:
    // A drag-out holding redactions was dropped and accepted, and its file is there.
    void dragDelivered();

private:
    explicit EditorWindowController(std::shared_ptr<CaptureSession> session);

    void bringForward();
    void toolSelected(EditorTool tool);
    // The status bar shows the output's pixel size: a running crop grown to the frame, or the
    // document's output.
    void showOutputDimensions();
    void flattenApprovalEnded(bool confirmed, OutputAction action, const std::function<void()>& then);
    void openExportPanel(const QString& folder);
    // A failure told as a window-modal alert on the editor window.
    void showFailureSheet(const QString& title, const QString& detail);
    void startSizeEstimate();
    // The canvas's drag-out: what it names and encodes its file as, the file tag's drag, the
    // approval gate and the delivery signal.
    void installDragOut(KestruneKit::ExportEncoder::Container container);
    // Renders a running (pending) or skipped scan: no boxes, no finding rows, no links.
    void renderUnscanned(bool pending);
    // The accepted finding rows: those of mapping entries whose layer is in the document.
    std::set<int> acceptedRows() const;
    // The redaction of finding entry i: its box grown by 4 pixels, cut to the image.
    QRectF findingRedactionRect(std::size_t entry) const;
    KestruneKit::AnnotationLayer findingRedaction(std::size_t entry) const;
    void windowWillClose();

    std::shared_ptr<CaptureSession> m_session;
    std::unique_ptr<EditorWindow> m_window;
    EditorStatusBar* m_statusBar = nullptr; // owned by the window
    ToolRailView* m_toolRail = nullptr; // owned by the window
    QPointer<EditorToolbarView> m_toolbar; // owned by the window
    StageView* m_stage = nullptr; // owned by the window
    FindingsPanelView* m_findingsPanel = nullptr; // owned by the window
    std::vector<FindingCorrelation::Entry> m_findingEntries;
    std::map<QUuid, int> m_acceptedRowByLayerID;
    // The redaction layers covered by the last confirmed flatten approval.
    std::set<QUuid> m_approvedRedactionIDs;
    bool m_lastRenderedPending = false;
    QString m_statusColorSpace;
    std::optional<QUuid> m_scanObserverToken;
    QRectF m_visible;
    qreal m_scale = 2;
    QPointer<ReceiptBarView> m_receiptBar;
    QTimer* m_receiptTimer = nullptr; // a child of the controller
    QPointer<QFileDialog> m_exportPanel;
    // The Export is waiting for the capture folder to answer.
    bool m_exportFolderAsking = false;
    QPointer<ExportConfirmSheet> m_flattenSheet;

    // Raises the flatten sheet or export dialog that is up; false when none is.
    bool bringOpenSheetForward();
};

} // namespace Kestrune
