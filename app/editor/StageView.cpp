/*
 * Joins the scrolling canvas with the overlays above it, the inline text field, zooming and the
 * editor's keys. Positions start as image pixels or canvas units, pass through the canvas's
 * transform to stage points, and end relative to the overlay that draws them. A change of the
 * scroll area's bounds or of the stage's size runs overlayPass(), which places the overlays first
 * and then recomputes what each one shows. Changes of the selection, tool or document arrive
 * through callbacks and refresh just the chrome they touch. Text editing runs from beginTextEdit()
 * to textEditorDidFinish(), which hands the text to the interaction.
 */
#include "app/editor/StageView.h"

#include "app/common/InstrumentTheme.h"
#include "app/common/KeyboardFocusFrame.h"
#include "app/editor/CropMeasureChromeView.h"
#include "app/editor/EditorSelectionChromeView.h"
#include "app/editor/FrameCornerCoverView.h"
#include "app/editor/FindingBoxesView.h"
#include "app/editor/InlineTextEditor.h"
#include "app/editor/MagnifyingScrollArea.h"
#include "app/editor/ScanLineView.h"
#include "app/editor/StageBackgroundView.h"
#include "app/editor/StageCanvasView.h"
#include "kit/image/FindingGeometry.h"
#include "kit/image/FrameGeometry.h"
#include "kit/image/InstrumentRender.h"
#include "kit/overlay/ReadoutFormatter.h"
#include "platform/hotkeys/KeySymbolText.h"
#include "platform/log/SystemLog.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QLayout>
#include <QLineEdit>
#include <QMouseEvent>
#include <QWindow>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace Kestrune {

namespace {

void log(const QString& message)
{
    KestrunePlatform::SystemLog::write(u"editor", message);
}

// Every edge to the nearest device pixel, so edges stay crisp at every magnification.
QRectF alignedToPixels(const QRectF& r, double ratio)
{
    // Each edge is rounded by itself rather than as position plus size, so two rectangles that
    // share an edge still share it afterwards. At ratio 2 an edge at 6.3 becomes round(12.6) / 2 =
    // 6.5.
    const double left = std::round(r.left() * ratio) / ratio;
    const double top = std::round(r.top() * ratio) / ratio;
    const double right = std::round(r.right() * ratio) / ratio;
    const double bottom = std::round(r.bottom() * ratio) / ratio;
    return {QPointF(left, top), QPointF(right, bottom)};
}

} // namespace

StageView::StageView(QImage image, double nativeScale, QWidget* parent)
    : QWidget(parent)
{
    m_background = new StageBackgroundView(this);
    m_scrollArea = new MagnifyingScrollArea(this);
    m_canvas = new StageCanvasView(std::move(image));
    // At least 1, so the 1 / m_nativeScale in zoomToFit() never enlarges the capture. A NaN also
    // ends up as 1.
    m_nativeScale = std::max(1.0, nativeScale);
    m_scrollArea->setCanvas(m_canvas);
    new KeyboardFocusFrame(m_canvas);
    // Overlays stack in the order they are made, back to front: the corner cover, the finding
    // boxes, the scan line, the selection handles, and the crop and measure chrome on top.
    m_frameCornerCover = new FrameCornerCoverView(this);
    m_frameCornerCover->hide();
    m_findingBoxes = new FindingBoxesView(this);
    m_scanLine = new ScanLineView(this);
    m_selectionChrome = new EditorSelectionChromeView(this);
    m_instrumentChrome = new CropMeasureChromeView(this);

    // The callbacks below hold guarded pointers, so one that runs after its widget is gone does
    // nothing or, for the magnification, answers 1.
    QPointer<MagnifyingScrollArea> scroller = m_scrollArea;
    m_interaction = std::make_unique<AnnotationInteraction>(
        *m_canvas, [scroller] { return scroller ? scroller->magnification() : 1.0; });
    m_canvas->setInteraction(m_interaction.get());

    QPointer<StageView> weak(this);
    m_canvas->willPrepareDragOut = [weak] {
        if (weak) {
            weak->finishTextEdit();
        }
    };
    // The handle points come in canvas units; they go through the stage to the selection chrome's
    // own coordinates.
    m_selectionChrome->handleSource = [weak] {
        QList<QPointF> points;
        if (weak) {
            for (const QPointF& point : weak->m_interaction->selectionHandlePoints()) {
                points.append(weak->m_selectionChrome->mapFrom(weak, weak->stagePoint(point)));
            }
        }
        return points;
    };
    m_interaction->onChromeChanged = [weak] {
        if (weak) {
            weak->m_selectionChrome->layoutHandles();
            weak->updateScanChrome();
        }
    };
    m_interaction->onTextEditRequested = [weak](const AnnotationInteraction::TextEditRequest& request) {
        if (weak) {
            weak->beginTextEdit(request);
        }
    };
    // The stage brings its own chrome up to date before it tells its listener.
    m_interaction->onInstrumentChanged = [weak] {
        if (weak) {
            weak->updateInstrumentChrome();
            weak->updateScanChrome();
        }
        if (weak && weak->onInstrumentChanged) {
            weak->onInstrumentChanged();
        }
    };
    m_canvas->onDocumentChanged = [weak] {
        if (weak) {
            weak->updateFrameCornerCover();
        }
        if (weak && weak->onDocumentChanged) {
            weak->onDocumentChanged();
        }
    };
    m_canvas->onCaptureGeometryChanged = [weak] {
        if (weak) {
            weak->updateFrameCornerCover();
        }
    };
    // Scrolling and zooming move the canvas under overlays that stay where they are, so what they
    // show is computed again on each change of bounds.
    connect(m_scrollArea, &MagnifyingScrollArea::boundsChanged, this, &StageView::overlayPass);
    layOutSubviews();
    // Keys reach the window before its focused widget; the filter takes only our window's.
    qApp->installEventFilter(this);
}

StageView::~StageView()
{
    // The interaction refers to the canvas: it goes first.
    m_interaction.reset();
}

// Geometry ---------------------------------------------------------------------------------------

QPointF StageView::stagePoint(QPointF canvasPoint) const
{
    // Two steps: the canvas's transform takes canvas units to its widget points, which include
    // scroll and zoom, and mapTo moves those to the stage.
    return m_canvas->mapTo(this, m_canvas->canvasTransform().map(canvasPoint));
}

QRectF StageView::stageRect(const QRectF& canvasRect) const
{
    const QRectF onCanvas = m_canvas->canvasTransform().mapRect(canvasRect);
    // Between the canvas and the stage there is only a shift, so mapping the canvas's origin is
    // enough to move the whole rectangle.
    return onCanvas.translated(QPointF(m_canvas->mapTo(this, QPoint(0, 0))));
}

void StageView::layOutSubviews()
{
    // The scroll area gets its size before the overlays, because their frame is read from its
    // viewport.
    m_background->setGeometry(rect());
    m_scrollArea->setGeometry(rect());
    layOutOverlays();
}

QRect StageView::overlayFrame() const
{
    const QWidget* viewport = m_scrollArea->viewport();
    return {viewport->mapTo(this, QPoint(0, 0)), viewport->size()};
}

void StageView::layOutOverlays()
{
    // The overlays cover the canvas's viewport, not the whole stage: Qt's scroll bars take room
    // beside the canvas instead of floating over it, and no chrome belongs on them.
    const QRect frame = overlayFrame();
    // The corner cover is missing here because updateFrameCornerCover() places it, and only while
    // the document has a frame.
    for (QWidget* overlay : {static_cast<QWidget*>(m_findingBoxes), static_cast<QWidget*>(m_scanLine),
                             static_cast<QWidget*>(m_selectionChrome), static_cast<QWidget*>(m_instrumentChrome)}) {
        if (overlay->geometry() != frame) {
            overlay->setGeometry(frame);
        }
    }
}

void StageView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    layOutSubviews();
    overlayPass();
}

void StageView::overlayPass()
{
    // The geometry comes first: the updates below subtract each overlay's position from stage
    // coordinates and would be off by the old position otherwise.
    layOutOverlays();
    m_canvas->viewportChanged();
    m_selectionChrome->layoutHandles();
    updateInstrumentChrome();
    updateFrameCornerCover();
    updateScanChrome();
    layoutTextEditor();
}

void StageView::updateScanChrome()
{
    const QRectF scanRect = stageRect(m_canvas->captureRect()).translated(-QPointF(m_scanLine->pos()));
    // The sweep is started again only when the capture has moved on the screen, or when a scan is
    // running without its animation. Other passes leave a running sweep alone.
    if (scanRect != m_scanLine->captureFrame || (m_scanLine->isScanning() && !m_scanLine->hasSweepAnimation())) {
        m_scanLine->captureFrame = scanRect;
        m_scanLine->layoutSweep();
        m_scanLine->start();
    }

    const double ratio = std::max(1.0, m_findingBoxes->devicePixelRatioF());
    const auto aligned = [ratio](const QRectF& r) { return alignedToPixels(r, ratio); };
    const QPointF offset(m_findingBoxes->pos());
    const QRectF capture = aligned(stageRect(m_canvas->captureRect()).translated(-offset));
    const QSizeF size = m_canvas->document().imagePixelSize();
    std::vector<QRectF> boxes;
    // The boxes keep the order of the findings, because focusFinding() flashes a box by its
    // finding's index.
    boxes.reserve(std::size_t(findings.size()));
    for (const KestruneKit::Finding& finding : findings) {
        const QRectF image =
            KestruneKit::FindingGeometry::imageRect(finding, qint64(size.width()), qint64(size.height()), 0);
        const QRectF onCanvas(m_canvas->canvasPoint(image.topLeft()), m_canvas->canvasPoint(image.bottomRight()));
        // The 4 points are added after the mapping to the stage, so the gap around a finding looks
        // the same at every magnification. Alignment comes last, so the widened edges are the ones
        // that land on device pixels.
        boxes.push_back(aligned(stageRect(onCanvas).translated(-offset).adjusted(-4, -4, 4, 4)));
    }
    // The flag is taken and cleared in one go, so the intro is asked for by the first pass after
    // it was set and not again on the next scroll.
    const bool intro = pendingFindingsIntro;
    pendingFindingsIntro = false;
    m_findingBoxes->showFindings(boxes, intro, capture);
}

// Shows one thing at a time: a crop session wins, then a measurement that has its anchor, and
// otherwise the chrome is emptied.
void StageView::updateInstrumentChrome()
{
    const double ratio = std::max(1.0, m_instrumentChrome->devicePixelRatioF());
    // Every edge to the nearest device pixel, on both rectangles, so the bands meet without gaps.
    const auto aligned = [ratio](const QRectF& r) { return alignedToPixels(r, ratio); };
    const auto chromeRect = [this](const QRectF& canvasRect) {
        return stageRect(canvasRect).translated(-QPointF(m_instrumentChrome->pos()));
    };
    const auto chromePoint = [this](QPointF imagePoint) {
        return stagePoint(m_canvas->canvasPoint(imagePoint)) - QPointF(m_instrumentChrome->pos());
    };
    if (const auto& session = m_interaction->cropSession()) {
        const QRectF image = session->geometry.rect();
        const QRectF crop(m_canvas->canvasPoint(image.topLeft()), m_canvas->canvasPoint(image.bottomRight()));
        // The readout is made from the rectangle in image pixels, not from the one on the screen,
        // so zooming does not change the numbers.
        m_instrumentChrome->update(CropMeasureChromeView::Crop{
            aligned(chromeRect(crop)), aligned(chromeRect(m_canvas->captureRect())),
            KestruneKit::ReadoutFormatter::selection(image, KestruneKit::ReadoutUnit::pixels)});
        return;
    }
    if (m_interaction->activeTool() == EditorTool::measure) {
        if (const auto& anchor = m_interaction->measureAnchor()) {
            const auto& point = m_interaction->measurePoint();
            // Until the second point exists the chrome gets the anchor alone.
            m_instrumentChrome->update(CropMeasureChromeView::Measure{
                chromePoint(*anchor), point ? std::optional<QPointF>(chromePoint(*point)) : std::nullopt,
                m_interaction->measureModel().readout()});
            return;
        }
    }
    m_instrumentChrome->update(std::nullopt);
}

// Makes the capture's corners look round inside a backdrop frame by painting the ground again over
// its square corners, together with the shadow of the rounded shape. Without a frame the cover is
// hidden and its picture is let go.
void StageView::updateFrameCornerCover()
{
    const auto& frame = m_canvas->document().frame();
    FrameCornerCoverLayer& cover = m_frameCornerCover->cover();
    if (!frame) {
        m_frameCornerCover->hide();
        cover.fillLayer.contents.reset();
        return;
    }
    // Placed before its position is read below, which turns stage coordinates into the cover's
    // own.
    m_frameCornerCover->setGeometry(overlayFrame());
    m_frameCornerCover->show();

    const QRectF capture = m_canvas->captureRect();
    const QRectF onStage = stageRect(capture).translated(-QPointF(m_frameCornerCover->pos()));
    const double m = m_scrollArea->magnification();
    // Called for its effect: it brings the ground cache up to date for this frame, and the seat is
    // read from that cache next.
    m_canvas->groundImage(*frame);
    const auto& cache = m_canvas->groundCache();
    const std::optional<QImage> seat = cache ? cache->seat : std::nullopt;

    // Radius, shadow blur and offset are in canvas units; multiplying by the magnification turns
    // them into points, so they grow with the capture.
    const double radius = KestruneKit::FrameGeometry::cornerRadius(capture.width(), capture.height()) * m;
    const double padding = KestruneKit::FrameGeometry::padding(frame->padding, capture.width(), capture.height());
    // The layers inside the cover start at its own origin, because cover.frame already carries the
    // position on the stage.
    const QRectF local(QPointF(0, 0), onStage.size());
    const FrameCornerCoverLayer::RoundedRect rounded{local, radius};

    cover.frame = onStage;
    cover.fillLayer.frame = local;
    cover.fillLayer.contents = seat;
    // A plain colour fills the corners only when there is no seat picture.
    cover.fillLayer.backgroundColor = seat ? QColor() : StageCanvasView::fillColor(frame->ground);
    cover.shadowLayer.frame = local;
    cover.shadowLayer.shadowPath = rounded;
    cover.shadowLayer.shadowOpacity = KestruneKit::FrameGeometry::shadowOpacity;
    cover.shadowLayer.shadowRadius = KestruneKit::FrameGeometry::shadowBlur(padding) * m;
    // The rounded capture's shadow falls down the screen.
    cover.shadowLayer.shadowOffset = QPointF(0, m * KestruneKit::FrameGeometry::shadowOffset(padding));
    // The path's odd-even fill leaves just the corners. A point at the very corner lies in the
    // rectangle alone and is painted; the centre lies in both shapes and is left open.
    QPainterPath slivers;
    slivers.addRect(local);
    slivers.addPath(rounded.path());
    cover.slivers.frame = local;
    cover.slivers.path = slivers;
    m_frameCornerCover->update();
}

// Revealing --------------------------------------------------------------------------------------

void StageView::reveal(const QRectF& imageRect)
{
    const QPointF centre = m_canvas->canvasPoint(imageRect.center());
    // The bounds are in canvas units, like the centre, so their half can be subtracted directly.
    // With bounds of 400 by 300 and a centre at (500, 400), the origin becomes (300, 250).
    const QSizeF size = m_scrollArea->bounds().size();
    m_scrollArea->scrollToBoundsOrigin(centre - QPointF(size.width() / 2, size.height() / 2));
}

void StageView::focusFinding(qsizetype index)
{
    // An index that no longer fits the current findings is ignored.
    if (index < 0 || index >= findings.size()) {
        return;
    }
    const QSizeF size = m_canvas->document().imagePixelSize();
    const QRectF rect = KestruneKit::FindingGeometry::imageRect(findings[index], qint64(size.width()),
                                                                qint64(size.height()), 0);
    reveal(rect);
    m_findingBoxes->flash(index);
    log(QStringLiteral("focused finding %1 at (%2,%3)")
            .arg(index)
            .arg(qint64(rect.center().x()))
            .arg(qint64(rect.center().y())));
}

void StageView::focusRedaction(const QRectF& imageRect)
{
    reveal(imageRect);
    log(QStringLiteral("focused redaction at (%1,%2)")
            .arg(qint64(imageRect.center().x()))
            .arg(qint64(imageRect.center().y())));
}

// Text editing -----------------------------------------------------------------------------------

void StageView::beginTextEdit(const AnnotationInteraction::TextEditRequest& request)
{
    // An edit still open is finished while m_textEditor points at it, because
    // textEditorDidFinish() ignores any other editor.
    finishTextEdit();
    QPointer<StageView> weak(this);
    // The host exists to clip: a child widget is not painted outside its parent, so
    // layoutTextEditor() can cut the field by sizing the host.
    auto* host = new QWidget(this);
    host->setObjectName(QStringLiteral("textEditorClip"));
    auto* editor = new InlineTextEditor(request,
                                        [weak](InlineTextEditor* finished, const QString& text, bool cancelled) {
                                            if (weak) {
                                                weak->textEditorDidFinish(finished, text, cancelled);
                                            }
                                        },
                                        host);
    // The field is as wide as its text, so each change needs a new layout.
    editor->onTextChanged = [weak] {
        if (weak) {
            weak->layoutTextEditor();
        }
    };
    // Above the canvas, below every overlay.
    host->stackUnder(m_frameCornerCover);
    m_textEditorClip = host;
    m_textEditor = editor;
    // The canvas leaves this layer out of its draw list, or the text would show twice, once as a
    // mark and once in the field.
    m_canvas->setTextEditingLayerID(request.layerID);
    host->show();
    editor->show();
    editor->setFocus(Qt::OtherFocusReason);
    // Needs m_textEditor and the host to be set, since the layout returns early without them.
    layoutTextEditor();
}

void StageView::layoutTextEditor()
{
    if (!m_textEditor) {
        return;
    }
    const double m = m_scrollArea->magnification();
    const AnnotationInteraction::TextEditRequest& request = m_textEditor->request();
    // The font size is in image pixels and follows the magnification, so the field shows the text
    // as large as the mark will be.
    const double pointSize = request.fontSize * m;
    QFont font = InstrumentTheme::displayFont(pointSize, QFont::DemiBold);
    m_textEditor->setFont(font);
    const double ascent = KestruneKit::InstrumentRender::ascent(request.fontSize);
    const QPointF anchor = stagePoint(m_canvas->canvasPoint(request.origin));
    // The field is hung by its baseline, not its top. The first baseline is computed in image
    // pixels and mapped to the stage; if it lands at y 120 and the field's own baseline lies 18
    // below its top, the top goes to 102.
    const double baseline = stagePoint(m_canvas->canvasPoint(request.origin + QPointF(0, ascent))).y();
    const double inset = m_textEditor->textInset();
    // An empty field is measured as one space.
    const QString sample = m_textEditor->text().isEmpty() ? QStringLiteral(" ") : m_textEditor->text();
    const double textWidth = QFontMetricsF(font).horizontalAdvance(sample);
    const int height = m_textEditor->naturalHeight();
    if (!m_textEditorClip) {
        return;
    }
    // The width is the text, an inset on both sides and some slack for the next character: 0.6 of
    // the font size, but at least 6 points. A 20 point font gets 12, an 8 point font 6 instead of
    // 4.8.
    const QRectF field(anchor.x() - inset, baseline - m_textEditor->firstBaselineOffsetFromTop(),
                       std::ceil(2 * inset + textWidth + std::max(0.6 * pointSize, 6.0)), height);
    // The field never shows outside the capture: its host is cut at the capture's edge.
    const QRect fieldOnStage = field.toAlignedRect();
    const QRect hostFrame = fieldOnStage.intersected(stageRect(m_canvas->captureRect()).toAlignedRect());
    m_textEditorClip->setGeometry(hostFrame.isEmpty() ? QRect() : hostFrame);
    // The field keeps its full size and is placed relative to the host, so cutting the host hides
    // part of the text without moving it.
    m_textEditor->setGeometry(fieldOnStage.translated(-m_textEditorClip->pos()));
}

void StageView::finishTextEdit()
{
    // An editor that has already finished is left alone, so its text is not handed over twice.
    if (m_textEditor && !m_textEditor->finished()) {
        m_textEditor->finish(false);
    }
}

void StageView::textEditorDidFinish(InlineTextEditor* editor, const QString& text, bool cancelled)
{
    // A late report from an editor that has been replaced must not end the current one.
    if (editor != m_textEditor) {
        return;
    }
    // Copied, because it is still needed after the editor has been let go.
    const AnnotationInteraction::TextEditRequest request = editor->request();
    // Focus leaves the field before it goes, so it does not jump to the next control in the window.
    if (editor->hasFocus()) {
        editor->clearFocus();
    }
    // Cleared before the interaction gets the text: the document may change in that call, and a
    // finishTextEdit() or layout coming back from it must find no open editor.
    m_textEditor = nullptr;
    m_canvas->setTextEditingLayerID(std::nullopt);
    if (m_textEditorClip) {
        m_textEditorClip->hide();
        // Deleted later, since this runs inside a call from the editor, which is a child of the
        // host.
        m_textEditorClip->deleteLater();
    }
    m_textEditorClip = nullptr;
    m_interaction->finishTextEdit(request, text, cancelled);

    QPointer<StageView> weak(this);
    // Waits for the next turn of the event loop, so that a focus change or a new edit from the
    // same click has settled. The canvas takes the keyboard only if no other widget has it.
    QTimer::singleShot(0, this, [weak] {
        if (!weak || weak->m_textEditor) {
            return;
        }
        const QWidget* focused = weak->window()->focusWidget();
        if (focused == nullptr || focused == weak->window()) {
            weak->m_canvas->setFocus(Qt::OtherFocusReason);
        }
    });
}

// Zoom -------------------------------------------------------------------------------------------

void StageView::zoomToFit()
{
    // A pending window layout is carried out first, or the width read below could be an old one.
    if (QLayout* layout = window()->layout()) {
        layout->activate();
    }
    // Before the stage shows, the clip has no size of its own yet.
    const double clipWidth = m_scrollArea->isVisible() ? m_scrollArea->viewport()->width() : 0;
    const double canvasWidth = m_canvas->canvasSize().width();
    // Written as negated tests so that a NaN width stops here too.
    if (!(clipWidth > 0) || !(canvasWidth > 0)) {
        return;
    }
    // Only the width is fitted; a tall capture is left to scroll. With a native scale of 2 and 900
    // points of room, a canvas 2500 wide gets min(0.5, 0.36) = 0.36, and one 1000 wide gets
    // min(0.5, 0.9) = 0.5.
    double fit = std::min(1 / m_nativeScale, clipWidth / canvasWidth);
    if (fit < MagnifyingScrollArea::minimumMagnification) {
        fit = MagnifyingScrollArea::minimumMagnification;
    }
    m_scrollArea->setMagnification(fit);
    // After the magnification, because the bounds it reads are in canvas units and change with it.
    scrollToTopAfterFit();
    m_canvas->viewportChanged();
}

void StageView::scrollToTopAfterFit()
{
    // Centres a canvas that is still wider than the view: 1200 against 800 starts at x 200. A
    // narrower one starts at 0.
    const double x = std::max(0.0, (m_canvas->canvasSize().width() - m_scrollArea->bounds().width()) / 2);
    m_scrollArea->scrollToBoundsOrigin(QPointF(x, 0));
}

void StageView::zoom(double factor)
{
    double m = m_scrollArea->magnification() * factor;
    // The negated test sends a NaN to the minimum as well.
    if (!(m > MagnifyingScrollArea::minimumMagnification)) {
        m = MagnifyingScrollArea::minimumMagnification;
    }
    m = std::min(MagnifyingScrollArea::maximumMagnification, m);
    // Passing the middle of the visible part keeps that spot in place while the scale changes
    // around it.
    m_scrollArea->setMagnification(m, m_scrollArea->bounds().center());
}

// Keys -------------------------------------------------------------------------------------------

void StageView::cancelPendingDragOut()
{
    m_canvas->cancelPendingDragOut();
}

bool StageView::eventFilter(QObject* watched, QEvent* event)
{
    // The filter sits on the application and sees events of every object, so it picks key presses
    // sent to this stage's own native window. Returning true keeps such a key from the focused
    // widget.
    if (event->type() == QEvent::KeyPress && watched->isWindowType() && isVisible() &&
        watched == window()->windowHandle()) {
        if (performKeyEquivalent(static_cast<QKeyEvent*>(event))) {
            event->accept();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

bool StageView::performKeyEquivalent(QKeyEvent* event)
{
    QWidget* focused = window()->focusWidget();
    // While a line edit has the focus, plain keys and undo stay with it; zooming, closing and
    // dropping a pending drag-out still work.
    const bool typing = qobject_cast<QLineEdit*>(focused) != nullptr;
    const int key = event->key();

    // Comes first, so Escape drops a waiting drag-out before it can cancel anything in the
    // interaction.
    if (key == Qt::Key_Escape && m_canvas->hasPendingDragOut()) {
        cancelPendingDragOut();
        return true;
    }

    // The character the key types with Shift applied and nothing else, read from the key symbol:
    // text() under Ctrl is a control character, and Qt's key codes depend on the layout.
    QString characters = KestrunePlatform::keySymbolText(event->nativeVirtualKey());
    // For events without a native key, such as synthetic ones, the text stands in, provided it is
    // one printable character.
    if (characters.isEmpty() && event->nativeVirtualKey() == 0 && event->text().size() == 1 &&
        event->text().front().isPrint()) {
        characters = event->text();
    }
    // Caps Lock capitalises the symbol of a letter key, but it is no modifier: take the letter as Shift
    // alone makes it, or Caps Lock would turn Ctrl+Z into redo and leave Ctrl+W without effect.
    constexpr quint32 xLockMask = 0x2;
    if ((event->nativeModifiers() & xLockMask) != 0 && characters.size() == 1 && characters.front().isLetter()) {
        characters = event->modifiers().testFlag(Qt::ShiftModifier) ? characters.toUpper() : characters.toLower();
    }

    // Leaves out the keypad flag, so keypad Enter, plus and minus count like the main keys.
    const Qt::KeyboardModifiers flags =
        event->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);

    if (!typing && flags == Qt::NoModifier) {
        switch (key) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            // Return confirms only while no other control has the focus, so a focused button still
            // gets its key. When there is nothing to confirm, the key travels on.
            if ((focused == nullptr || focused == m_canvas || focused == window()) && m_interaction->confirm()) {
                return true;
            }
            break;
        case Qt::Key_Backspace:
        case Qt::Key_Delete:
            if (m_interaction->deleteSelection()) {
                return true;
            }
            break;
        case Qt::Key_Escape:
            if (m_interaction->cancel()) {
                return true;
            }
            break;
        default:
            // A tool key counts as handled even when no listener is set.
            if (const std::optional<EditorTool> tool = editorToolFromShortcut(characters)) {
                if (onToolShortcut) {
                    onToolShortcut(*tool);
                }
                return true;
            }
            break;
        }
    }

    // Shift is allowed beside Ctrl, since some layouts need it to type a plus.
    if ((flags & ~Qt::ShiftModifier) == Qt::ControlModifier) {
        if (characters == u"=" || characters == u"+") {
            zoom(zoomInFactor);
            return true;
        }
        if (characters == u"-" || characters == u"_") {
            zoom(zoomOutFactor);
            return true;
        }
        if (characters == u"0") {
            zoomToFit();
            return true;
        }
        // Only the small letter matches, so Ctrl+Shift+W does not close the window.
        if (characters == u"w") {
            window()->close();
            return true;
        }
        if ((characters == u"z" || characters == u"Z") && !typing) {
            // The letter's case carries Shift: Ctrl+Z gives z and undoes, Ctrl+Shift+Z gives Z and
            // redoes.
            if (characters == u"z") {
                m_interaction->undo();
            } else {
                m_interaction->redo();
            }
            return true;
        }
    }
    // False lets the event go on to the focused widget.
    return false;
}

void StageView::mousePressEvent(QMouseEvent* event)
{
    // A press that reaches the stage itself ends the edit before it is handled further.
    finishTextEdit();
    QWidget::mousePressEvent(event);
}

} // namespace Kestrune
