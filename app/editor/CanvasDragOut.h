#pragma once

#include "app/capture/CaptureKind.h"
#include "app/delivery/CaptureDragFile.h"
#include "kit/image/ExportEncoder.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QImage>
#include <QObject>
#include <QPixmap>
#include <QPointer>
#include <QRectF>

#include <functional>
#include <memory>
#include <optional>

class QDrag;
class QWidget;

namespace Kestrune {

class StageCanvasView;

// The drag-out of the edited capture, started by a Ctrl-press on the canvas or from the status
// bar's file tag. What is dragged is the flattened image (marks, redactions, crop and frame),
// encoded into a file of its own in the private drag folder and offered as that file's URL
// (text/uri-list) and as PNG. X11 receivers read the file the moment the drop lands, so the drag
// starts only once the file is written: a drag begun earlier waits while the left button stays
// down and starts as the file lands. One drag-out at a time; main thread only.
class CanvasDragOut final : public QObject {
public:
    // What the dragged file is named after and encoded as; set by the window controller.
    struct Output {
        CaptureKind kind = CaptureKind::still;
        QDateTime capturedAt = QDateTime::currentDateTime();
        KestruneKit::ExportEncoder::Container container = KestruneKit::ExportEncoder::Container::png;
    };

    // One prepared drag.
    struct Payload {
        std::shared_ptr<CaptureDragFile> file;
        // The image as PNG for receivers that take image data; filled by the file's job.
        std::shared_ptr<QByteArray> png;
        bool hasRedactions = false;
        // What the drag picture is cut from, and the frame's or capture's rect on the canvas.
        QImage previewSource;
        QRectF previewFrame;
    };

    // The picture a drag shows and where the pointer holds it.
    struct Picture {
        QPixmap pixmap;
        QPoint hotSpot;
    };

    explicit CanvasDragOut(StageCanvasView& canvas);
    ~CanvasDragOut() override;

    Output output;
    // Asked before every drag-out; a no refuses it (the window controller asks for approval).
    std::function<bool()> gate;
    // A drag holding redactions was dropped, accepted, and its file is there.
    std::function<void()> onRedactedOutputDelivered;

    // Prepares a drag: flattens what needs flattening now and starts writing the file. None when
    // the gate refuses, the preview cannot be flattened or the application is quitting.
    std::optional<Payload> makePayload();
    // The drag from the canvas, once a Ctrl-press moved far enough; `pointer` in canvas points.
    void beginFromCanvas(QPointF pointer);
    // The drag from the file tag (the initiator), at the pointer's place in the tag.
    void beginDragOut(QPointF pointer, QWidget* initiator);
    // Drops a drag still waiting for its file; a running drag is not affected.
    void cancelPendingDragOut();
    bool hasPendingDragOut() const { return m_pending.has_value(); }
    // The file of the current drag, if any.
    const std::shared_ptr<CaptureDragFile>& activeDragFile() const { return m_activeDragFile; }

    // The preview's pixel size for a frame shown at a magnification on a screen of that scale:
    // at most 2048 pixels on the larger side, each side rounded and at least 1.
    static QSize previewPixelSize(QSizeF frame, double magnification, double backingScale);
    // The part of a w × h preview the file tag shows: the top of a tall one, the middle of a wide
    // one, else all of it; in preview units.
    static QRectF tagCut(double width, double height);
    // The file tag's picture: the cut, 48 points high, held in its middle by the pointer.
    static Picture tagPicture(const Payload& payload, QPointF pointer, double tagMidY, double pixelRatio);

    // How the pointer is read and a drag is run; tests replace them, since they cannot hold a
    // real button or run a real drag.
    std::function<bool()> leftButtonHeld;
    std::function<Qt::DropAction(QDrag*)> execDrag;
    // Runs on the file's background job before it encodes; tests hold the file back with it.
    std::function<void()> beforeEncode;

private:
    struct Pending {
        Payload payload;
        Picture picture;
        QPointer<QWidget> initiator;
        bool fromTag = false;
        QElapsedTimer waited;
    };

    void adopt(const Payload& payload);
    void start(Payload payload, Picture picture, QWidget* initiator);
    void fileLanded(const std::shared_ptr<CaptureDragFile>& file, const std::optional<QString>& path);
    void runDrag(const Payload& payload, const Picture& picture, QWidget* initiator);
    void sessionEnded(const std::shared_ptr<CaptureDragFile>& file, bool dropped);
    // The drag ended before a receiver could take it: the file goes.
    void endWithoutDrop();
    void rearmCrop();

    StageCanvasView& m_canvas;
    bool m_pendingRedactedReceipt = false;
    std::shared_ptr<CaptureDragFile> m_activeDragFile;
    std::optional<Pending> m_pending;
};

} // namespace Kestrune
