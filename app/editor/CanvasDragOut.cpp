/*
 * Turns the edited capture into a file and carries it through a system drag. Both entry points
 * prepare a payload, which starts the encoding job, then build a drag picture and start: a ready
 * file is dragged at once, another is parked as pending until its landing is reported. The pending
 * record, the active file and the redaction receipt flag are shared by these steps. A drag that
 * ends without a drop discards its file; an accepted drop leaves the file for the receiver.
 */
#include "app/editor/CanvasDragOut.h"

#include "app/delivery/CaptureDragProvider.h"
#include "app/delivery/ExportAdmission.h"
#include "app/editor/AnnotationInteraction.h"
#include "app/editor/EditorWindowController.h"
#include "app/editor/StageCanvasView.h"
#include "kit/image/FlattenRenderer.h"
#include "platform/log/SystemLog.h"

#include <QDrag>
#include <QFileInfo>
#include <QGuiApplication>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace Kestrune {

namespace {

using KestruneKit::ExportEncoder::Container;

void log(const QString& message)
{
    KestrunePlatform::SystemLog::write(u"editor", message);
}

QString milliseconds(const QElapsedTimer& timer)
{
    return QString::number(timer.nsecsElapsed() / 1'000'000) + QStringLiteral(" ms");
}

// The image scaled to a picture of that size in points, sharp on a screen of that pixel ratio.
QPixmap pictureOf(const QImage& image, QSizeF points, double pixelRatio)
{
    // Each side is kept at 1 pixel or more, so a sliver still yields a picture. A size of 96 by 48
    // points at ratio 1.5 becomes 144 by 72 pixels, which the pixmap then reports as 96 by 48
    // again.
    const QSize pixels(std::max(1, int(std::lround(points.width() * pixelRatio))),
                       std::max(1, int(std::lround(points.height() * pixelRatio))));
    QPixmap pixmap = QPixmap::fromImage(image.scaled(pixels, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
    pixmap.setDevicePixelRatio(pixelRatio);
    return pixmap;
}

} // namespace

CanvasDragOut::CanvasDragOut(StageCanvasView& canvas)
    : m_canvas(canvas)
{
    leftButtonHeld = [] { return QGuiApplication::mouseButtons().testFlag(Qt::LeftButton); };
}

// Only a drag still waiting loses its file here. A running drag is no longer pending, so its file
// survives the editor closing under it.
CanvasDragOut::~CanvasDragOut()
{
    if (m_pending) {
        m_pending->payload.file->discard();
        log(QStringLiteral("drag-out dropped with the editor, file discarded"));
    }
}

// Preparing ----------------------------------------------------------------------------------------

QSize CanvasDragOut::previewPixelSize(QSizeF frame, double magnification, double backingScale)
{
    // Both sides shrink by the same factor, which keeps the proportions: 3000 by 1500 at
    // magnification 1 and backing scale 2 is 6000 by 3000, and comes out as 2048 by 1024.
    double width = frame.width() * magnification * backingScale;
    double height = frame.height() * magnification * backingScale;
    const double larger = std::max(width, height);
    if (larger > 2048) {
        width *= 2048 / larger;
        height *= 2048 / larger;
    }
    // The finite check comes before the conversion, since turning an infinite or NaN value into an
    // int is undefined; such a side becomes 1.
    const auto side = [](double value) {
        return std::isfinite(value) ? int(std::clamp(std::round(value), 1.0, 2048.0)) : 1;
    };
    return {side(width), side(height)};
}

// Committing the crop in makePayload can leave the crop tool active without a session. This opens
// a new one, so makePayload calls it on each way out after the commit, failures included.
void CanvasDragOut::rearmCrop()
{
    AnnotationInteraction* interaction = m_canvas.interaction();
    if (interaction != nullptr && interaction->activeTool() == EditorTool::crop && !interaction->cropSession()) {
        interaction->beginCropSession();
    }
}

// The order matters: the canvas gets its chance to prepare, the gate may refuse before anything
// changes, and the crop is committed before the image and document are read. Those two are taken
// as local values, so the background job works on this moment's state and does not touch the
// canvas.
std::optional<CanvasDragOut::Payload> CanvasDragOut::makePayload()
{
    if (m_canvas.willPrepareDragOut) {
        m_canvas.willPrepareDragOut();
    }
    if (gate && !gate()) {
        log(QStringLiteral("drag-out cancelled (flatten approval required)"));
        return std::nullopt;
    }
    // The crop on screen becomes the document's before anything is flattened.
    if (AnnotationInteraction* interaction = m_canvas.interaction()) {
        interaction->commitCrop();
    }
    const QImage image = m_canvas.image();
    const KestruneKit::EditorDocument document = m_canvas.document();

    Payload payload;
    // An empty frame rect means there is no frame to show, so the capture's own rect places the
    // preview.
    payload.previewFrame = m_canvas.frameRect().isEmpty() ? m_canvas.captureRect() : m_canvas.frameRect();
    payload.hasRedactions = !document.redactionLayers().isEmpty();
    // Redactions and frames are flattened now, so the picture never shows what a redaction hides;
    // that image is also what the file holds.
    std::optional<QImage> flattened;
    // With redactions or a frame the flattening happens here and its result is reused by the job.
    // With neither, the job flattens later and the preview comes from the cheaper canvas images,
    // so starting the drag does not wait for it.
    if (payload.hasRedactions || document.frame()) {
        flattened = KestruneKit::FlattenRenderer::flatten(image, document);
        if (!flattened) {
            rearmCrop();
            log(QStringLiteral("drag-out preview flatten failed, drag cancelled"));
            return std::nullopt;
        }
        payload.previewSource = *flattened;
    } else if (!document.layers().isEmpty()) {
        const QSize size = previewPixelSize(payload.previewFrame.size(), m_canvas.magnification(), m_canvas.pixelRatio());
        payload.previewSource =
            m_canvas.annotatedPreview(size.width(), size.height()).value_or(m_canvas.visibleImage());
    } else {
        payload.previewSource = m_canvas.visibleImage();
    }

    // Quitting waits for admitted work; a drag that starts now would lose its file to the quit.
    if (!ExportAdmission::admit()) {
        rearmCrop();
        log(QStringLiteral("drag-out refused, the app is quitting"));
        return std::nullopt;
    }
    // Retired when the background job lets go of it, once the file is written or has failed.
    const std::shared_ptr<void> admitted(nullptr, [](void*) { ExportAdmission::retire(); });
    const Container container = output.container;
    payload.png = std::make_shared<QByteArray>();
    auto encode = [image, document, flattened, container, png = payload.png, admitted,
                   before = beforeEncode]() -> std::optional<QByteArray> {
        if (before) {
            before();
        }
        const std::optional<QImage> finished = flattened ? flattened : KestruneKit::FlattenRenderer::flatten(image, document);
        if (!finished) {
            return std::nullopt;
        }
        std::optional<QByteArray> bytes = KestruneKit::ExportEncoder::encode(*finished, container);
        // The PNG is stored before the file's bytes are returned, so it is in place by the time
        // the file can be written. If the extra PNG encoding fails it stays empty, and the drag
        // offers the file without image data.
        if (bytes) {
            *png = container == Container::png ? *bytes
                                               : KestruneKit::ExportEncoder::encode(*finished, Container::png).value_or(QByteArray());
        }
        return bytes;
    };
    payload.file = CaptureDragFile::produce(
        EditorWindowController::defaultFileName(output.kind, output.capturedAt, container), std::move(encode));
    rearmCrop();
    return payload;
}

// Starting -----------------------------------------------------------------------------------------

void CanvasDragOut::beginFromCanvas(QPointF pointer)
{
    std::optional<Payload> payload = makePayload();
    if (!payload) {
        return;
    }
    // The picture is the flattened image over the capture (or frame) as the stage shows it, cut
    // to the part in view so a long capture does not drag a picture many screens tall.
    const QRectF frame = payload->previewFrame;
    const QRectF shown = m_canvas.visibleRect();
    // With nothing of the frame in view, the whole frame is used rather than an empty picture.
    QRectF part = shown.isEmpty() ? frame : frame.intersected(shown);
    if (part.isEmpty()) {
        part = frame;
    }
    const QImage& source = payload->previewSource;
    // Source pixels per canvas unit, taken for each axis because a preview may be larger or
    // smaller than the frame. With a source 2000 wide over a frame 1000 wide, a part starting 100
    // units in is cut from pixel 200. The cut is widened to whole pixels, then held inside the
    // source.
    const double sx = frame.width() > 0 ? source.width() / frame.width() : 1;
    const double sy = frame.height() > 0 ? source.height() / frame.height() : 1;
    const QRect cut = QRectF((part.left() - frame.left()) * sx, (part.top() - frame.top()) * sy, part.width() * sx,
                             part.height() * sy)
                          .toAlignedRect()
                          .intersected(source.rect());
    // The part goes through the canvas transform so the picture has its on-screen size, and the
    // hot spot is the pointer's offset within it. The picture therefore starts out lying over what
    // it shows.
    const QRectF onView = m_canvas.canvasTransform().mapRect(part);
    Picture picture{pictureOf(cut.isEmpty() ? source : source.copy(cut), onView.size(), m_canvas.pixelRatio()),
                    (pointer - onView.topLeft()).toPoint()};
    start(std::move(*payload), std::move(picture), nullptr);
}

QRectF CanvasDragOut::tagCut(double width, double height)
{
    // The cut is held between 1:2 and 2:1. A 100 by 400 preview gives its top 100 by 200; a 500 by
    // 100 one gives 200 by 100 starting at x 150. Replacing a zero width or a height below 2 with
    // 1 keeps the divisions defined.
    const double c = width > 0 ? width : 1;
    const double d = height >= 2 ? height : 1;
    if (c / d < 0.5) {
        return {0, 0, c, 2 * c};
    }
    if (c / d > 2) {
        return {(c - 2 * d) / 2, 0, 2 * d, d};
    }
    return {0, 0, c, d};
}

CanvasDragOut::Picture CanvasDragOut::tagPicture(const Payload& payload, QPointF pointer, double tagMidY,
                                                 double pixelRatio)
{
    const double w = std::round(payload.previewFrame.width());
    const double h = std::round(payload.previewFrame.height());
    const QRectF cut = tagCut(w, h);
    const QImage& source = payload.previewSource;
    const double sx = source.width() / (w > 0 ? w : 1);
    const double sy = source.height() / (h > 0 ? h : 1);
    const QRectF scaled(cut.x() * sx, cut.y() * sy, cut.width() * sx, cut.height() * sy);
    const QRect pixels = scaled.toAlignedRect().intersected(source.rect());
    const QImage part = pixels.isEmpty() ? source : source.copy(pixels);
    // The width follows the cut's proportions in source pixels: 400 by 200 pixels become 96 by 48
    // points. The picture is centred on the tag's height, so a pointer at y 5 in a tag with its
    // middle at 9 holds the picture at y 20.
    const double width = scaled.height() > 0 ? std::round(48 * scaled.width() / scaled.height()) : 48;
    const QSizeF size(std::max(1.0, width), 48);
    const QPointF origin(pointer.x() - size.width() / 2, tagMidY - 24);
    return {pictureOf(part, size, pixelRatio), (pointer - origin).toPoint()};
}

void CanvasDragOut::beginDragOut(QPointF pointer, QWidget* initiator)
{
    // A null initiator stands for a canvas drag further on, so it must not pass from here.
    if (initiator == nullptr) {
        return;
    }
    std::optional<Payload> payload = makePayload();
    if (!payload) {
        return;
    }
    Picture picture = tagPicture(*payload, pointer, initiator->height() / 2.0, initiator->devicePixelRatioF());
    start(std::move(*payload), std::move(picture), initiator);
}

void CanvasDragOut::adopt(const Payload& payload)
{
    // The older waiting drag must go first: cancelling discards the active file, which would be
    // the new one if it were assigned before.
    cancelPendingDragOut();
    m_pendingRedactedReceipt = payload.hasRedactions;
    m_activeDragFile = payload.file;
}

void CanvasDragOut::start(Payload payload, Picture picture, QWidget* initiator)
{
    adopt(payload);
    if (payload.file->isReady()) {
        runDrag(payload, picture, initiator);
        return;
    }
    // The file pointer is copied before the payload is moved away. It also tells fileLanded which
    // drag a landing belongs to, and m_pending is filled before the callback is registered,
    // because a landing without it is ignored.
    const std::shared_ptr<CaptureDragFile> file = payload.file;
    m_pending = Pending{std::move(payload), std::move(picture), initiator, initiator != nullptr, {}};
    m_pending->waited.start();
    log(QStringLiteral("drag-out waiting for the file"));
    // The callback runs only while this drag-out (and so its canvas) lives.
    file->whenReady(this, [this, file](const std::optional<QString>& path) { fileLanded(file, path); });
}

void CanvasDragOut::fileLanded(const std::shared_ptr<CaptureDragFile>& file, const std::optional<QString>& path)
{
    // A later drag replaced this one, or it was cancelled.
    if (!m_pending || m_pending->payload.file != file) {
        return;
    }
    // The record is taken out before anything else happens. The drag runs its own event loop, and
    // a cancel arriving there must not find this drag still pending and discard a file in use.
    Pending pending = std::move(*m_pending);
    m_pending.reset();
    if (!path) {
        log(QStringLiteral("drag-out cancelled, the file could not be written"));
        endWithoutDrop();
        return;
    }
    const QWidget* window = m_canvas.window();
    // The wait gave the window time to close. A null initiator is normal for a canvas drag, so
    // fromTag tells that case from a tag widget destroyed meanwhile; a tag moved to another window
    // also ends the drag.
    if (window == nullptr || !window->isVisible()
        || (pending.fromTag && (!pending.initiator || pending.initiator->window() != window))) {
        log(QStringLiteral("drag-out cancelled, the window is gone (") + milliseconds(pending.waited) + u')');
        endWithoutDrop();
        return;
    }
    if (!leftButtonHeld()) {
        log(QStringLiteral("drag-out cancelled, released before the file landed (") + milliseconds(pending.waited) + u')');
        endWithoutDrop();
        return;
    }
    log(QStringLiteral("drag-out file landed after ") + milliseconds(pending.waited));
    runDrag(pending.payload, pending.picture, pending.initiator);
}

// The drag ---------------------------------------------------------------------------------------

void CanvasDragOut::runDrag(const Payload& payload, const Picture& picture, QWidget* initiator)
{
    log((initiator != nullptr ? QStringLiteral("drag-out began from the file tag with ")
                              : QStringLiteral("drag-out began with "))
        + payload.file->name());
    std::optional<QByteArray> png;
    if (payload.png && !payload.png->isEmpty()) {
        png = *payload.png;
    }
    // Allocated on the heap without a delete here, because Qt disposes of a QDrag itself once it
    // has run.
    auto* drag = new QDrag(initiator != nullptr ? initiator : static_cast<QWidget*>(&m_canvas));
    drag->setMimeData(CaptureDragProvider(std::move(png), payload.file).makeMimeData());
    drag->setPixmap(picture.pixmap);
    drag->setHotSpot(picture.hotSpot);

    const std::shared_ptr<CaptureDragFile> file = payload.file;
    const QPointer<CanvasDragOut> self(this);
    // Copy only: our own windows take no drops, so a drop inside the editor ends as no drop.
    const Qt::DropAction action = execDrag ? execDrag(drag) : drag->exec(Qt::CopyAction, Qt::CopyAction);
    // The drag ran its own event loop: the editor may have closed meanwhile. Its file then stays
    // for the receiver, and the drag folder's sweep takes it after a day.
    if (self) {
        sessionEnded(file, action != Qt::IgnoreAction);
    }
}

void CanvasDragOut::sessionEnded(const std::shared_ptr<CaptureDragFile>& file, bool dropped)
{
    if (!dropped) {
        endWithoutDrop();
        return;
    }
    // The receiver took the drop and reads the file, which stays; the receipt speaks only of
    // output that has left: an accepted drop of a file that is there.
    const std::optional<QString> path = file->path();
    // The flag, a path and an existing file are all needed before a delivery is reported. The
    // state is cleared ahead of the callback, so the callback sees a finished drag and the receipt
    // is not given twice.
    const bool delivered = m_pendingRedactedReceipt && path && QFileInfo(*path).isFile();
    m_pendingRedactedReceipt = false;
    m_activeDragFile.reset();
    if (delivered && onRedactedOutputDelivered) {
        onRedactedOutputDelivered();
    }
}

void CanvasDragOut::endWithoutDrop()
{
    if (m_activeDragFile) {
        m_activeDragFile->discard();
    }
    log(QStringLiteral("drag-out ended without drop"));
    m_pendingRedactedReceipt = false;
    m_activeDragFile.reset();
}

void CanvasDragOut::cancelPendingDragOut()
{
    if (!m_pending) {
        return;
    }
    // Clearing the record first makes a later landing of this file find nothing to start. The file
    // itself is still held as the active one, through which endWithoutDrop discards it.
    m_pending.reset();
    log(QStringLiteral("drag-out cancelled before the file landed"));
    endWithoutDrop();
}

} // namespace Kestrune
