#pragma once

#include "app/editor/AnnotationInteraction.h"
#include "app/editor/InlineTextEditor.h"
#include "kit/detection/Finding.h"

#include <QImage>
#include <QList>
#include <QPointer>
#include <QRectF>
#include <QWidget>

#include <functional>
#include <memory>

namespace Kestrune {

class CropMeasureChromeView;
class EditorSelectionChromeView;
class FrameCornerCoverView;
class FindingBoxesView;
class MagnifyingScrollArea;
class ScanLineView;
class StageBackgroundView;
class StageCanvasView;

// The middle of the editor window: the capture, magnified and annotated. It owns the magnifying
// scroll area whose viewport is the canvas, the tool logic, and the overlay widgets that sit above
// the scroll area as click-through siblings, back to front: the text editor's host while text is
// typed, then the selection handles. Overlays do not move with the canvas by themselves: every
// scroll, magnification and resize runs one overlay pass that converts the canvas's geometry into
// theirs. Every callback the stage installs holds it weakly. Main thread only.
class StageView final : public QWidget {
    Q_OBJECT

public:
    StageView(QImage image, double nativeScale, QWidget* parent = nullptr);
    ~StageView() override;

    StageBackgroundView* background() const { return m_background; }
    MagnifyingScrollArea* scrollArea() const { return m_scrollArea; }
    StageCanvasView* canvas() const { return m_canvas; }
    EditorSelectionChromeView* selectionChrome() const { return m_selectionChrome; }
    CropMeasureChromeView* instrumentChrome() const { return m_instrumentChrome; }
    FrameCornerCoverView* frameCornerCover() const { return m_frameCornerCover; }
    FindingBoxesView* findingBoxes() const { return m_findingBoxes; }
    ScanLineView* scanLine() const { return m_scanLine; }
    AnnotationInteraction* interaction() const { return m_interaction.get(); }
    InlineTextEditor* textEditor() const { return m_textEditor; }
    QWidget* textEditorClip() const { return m_textEditorClip; }
    double nativeScale() const { return m_nativeScale; }

    // The findings shown on the capture; written by the window controller.
    QList<KestruneKit::Finding> findings;
    // Asks the next scan-chrome update to stagger the boxes in; that update resets it.
    bool pendingFindingsIntro = false;

    static constexpr double zoomInFactor = 1.4142135623730951;
    static constexpr double zoomOutFactor = 0.7071067811865475;

    // Fits the canvas's width into the visible width, never above native size nor below the
    // scroll area's minimum, then shows the top of the canvas, horizontally centred.
    void zoomToFit();
    void scrollToTopAfterFit();
    // Multiplies the magnification, within the scroll area's limits, around the middle of the
    // visible area.
    void zoom(double factor);
    // Drops a Ctrl-press on the capture that has not yet become a drag-out.
    void cancelPendingDragOut();
    // The editor's keys, offered before the focused widget sees them; answers whether the stage
    // used the key.
    bool performKeyEquivalent(QKeyEvent* event);

    // Ends a running text edit, keeping its text.
    void finishTextEdit();
    // Scrolls an image-pixel rectangle to the middle of the visible area, magnification unchanged.
    void reveal(const QRectF& imageRect);
    // Reveals finding n and logs it; an index outside the findings does nothing.
    void focusFinding(qsizetype index);
    // Reveals a redaction's rectangle (image pixels) and logs it.
    void focusRedaction(const QRectF& imageRect);

    // Converts the canvas's geometry into the overlays' and lays them out again.
    void overlayPass();
    // Hands the crop session or the measurement to the instrument chrome in its coordinates; crop
    // edges land on device pixels.
    void updateInstrumentChrome();
    // With a backdrop frame, covers the capture's square corners with the frame's ground and the
    // rounded capture's shadow, so the stage shows the corners an export has; hidden without one.
    void updateFrameCornerCover();
    // Lays the scan line over the capture (telling it only of a new rectangle or a lost sweep)
    // and the finding boxes around the findings.
    void updateScanChrome();
    // Places the running text editor on the text's baseline at the current magnification.
    void layoutTextEditor();

    // Canvas units to the stage's own points.
    QPointF stagePoint(QPointF canvasPoint) const;
    QRectF stageRect(const QRectF& canvasRect) const;

    std::function<void(EditorTool)> onToolShortcut;
    std::function<void()> onInstrumentChanged;
    std::function<void()> onDocumentChanged;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    void beginTextEdit(const AnnotationInteraction::TextEditRequest& request);
    void textEditorDidFinish(InlineTextEditor* editor, const QString& text, bool cancelled);
    void layOutSubviews();
    // Where the overlays lie on the stage: over the scroll area's viewport.
    QRect overlayFrame() const;
    void layOutOverlays();

    StageBackgroundView* m_background = nullptr;
    MagnifyingScrollArea* m_scrollArea = nullptr;
    StageCanvasView* m_canvas = nullptr;
    EditorSelectionChromeView* m_selectionChrome = nullptr;
    CropMeasureChromeView* m_instrumentChrome = nullptr;
    FrameCornerCoverView* m_frameCornerCover = nullptr;
    FindingBoxesView* m_findingBoxes = nullptr;
    ScanLineView* m_scanLine = nullptr;
    double m_nativeScale = 1;
    std::unique_ptr<AnnotationInteraction> m_interaction;
    QPointer<InlineTextEditor> m_textEditor;
    QPointer<QWidget> m_textEditorClip;
};

} // namespace Kestrune
