/*
 * Ties the canvas's drag-out to the editor, so that the status bar's file tag starts the same drag
 * as the canvas object, under the same redaction approval.
 */
#include "app/editor/CanvasDragOut.h"
#include "app/editor/CaptureFileTagView.h"
#include "app/editor/EditorStatusBar.h"
#include "app/editor/EditorWindowController.h"
#include "app/editor/StageCanvasView.h"
#include "app/editor/StageView.h"

#include <QMouseEvent>
#include <QTimer>

namespace Kestrune {

void EditorWindowController::installDragOut(KestruneKit::ExportEncoder::Container container)
{
    CanvasDragOut& dragOut = *m_stage->canvas()->dragOut();
    dragOut.output = {m_session->kind(), m_session->capturedAt(), container};

    // The tag stores these callbacks itself and can be captured raw; the stage may go first, so it
    // is guarded.
    QPointer<StageView> weakStage = m_stage;
    CaptureFileTagView* tag = m_statusBar->dragHandle();
    tag->onDragRequest = [weakStage, tag](QMouseEvent* event) {
        if (weakStage) {
            weakStage->canvas()->dragOut()->beginDragOut(event->position(), tag);
        }
    };
    tag->onPressEnded = [weakStage] {
        if (weakStage) {
            weakStage->cancelPendingDragOut();
        }
    };

    QPointer<EditorWindowController> weak(this);
    // Once the controller is gone, the gate answers false and refuses the drag.
    dragOut.gate = [weak] { return weak && weak->allowsDragOut(); };
    // The receipt comes before the signal, so directly connected slots run after showReceipt.
    dragOut.onRedactedOutputDelivered = [weak] {
        if (weak) {
            weak->showReceipt();
            emit weak->dragDelivered();
        }
    };
}

} // namespace Kestrune
