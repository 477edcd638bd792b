/*
 * Runs one display's overlay from its events: a pointer event is turned into desktop coordinates,
 * the window or element below it is traced, the selection session gets the move, and refreshChrome
 * then pushes the result to the drawing children and the callbacks. Until installBackdrop supplies
 * the frozen image, a press is only recorded, and it is replayed once the image is there.
 * Measuring goes around the session and keeps its state in m_measure. cursorLocation is shared by
 * nearly all of this and is empty while the pointer is off the display.
 */
#include "app/overlay/OverlayRootView.h"

#include "kit/core/RectMath.h"

#include "kit/overlay/ElementSnapResolver.h"
#include "kit/overlay/PixelSampler.h"
#include "platform/log/SystemLog.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>

#include <cmath>

namespace Kestrune {

using KestruneKit::OverlayMode;
using KestruneKit::OverlayOutcome;
using KestruneKit::OverlayPhase;
using OverlayKey = KestruneKit::OverlaySession::OverlayKey;
using KestrunePlatform::SystemLog::write;

namespace {

// Side of the square of pixels the loupe samples. It is odd so that the block has a middle cell,
// with 7 cells on either side.
constexpr int loupeBlockSize = 15;

// Two empty frames count as equal, an empty one and a rectangle do not. QRectF compares with a
// small tolerance, so rounding noise is not a change.
bool sameTrace(const std::pair<std::optional<QRectF>, bool>& a, const std::pair<std::optional<QRectF>, bool>& b)
{
    return a.first == b.first && a.second == b.second;
}

} // namespace

OverlayRootView::OverlayRootView(OverlayMode mode, int index, std::optional<ModeBarAudioControls> audio,
                                 const QRectF& frame, QWidget* parent)
    : QWidget(parent)
    , displayFrame(frame)
    , session(mode, frame)
    , displayIndex(index)
    , m_chrome(new SelectionChromeView(frame, this))
    , m_loupe(new LoupeView(this))
    , m_modeBar(new ModeBarView(mode, std::move(audio), this))
{
    // Without tracking, Qt sends moves only while a button is down, and nothing could be traced
    // under a hovering pointer.
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::CrossCursor);
    resize(static_cast<int>(frame.width()), static_cast<int>(frame.height()));
    session.hover(std::nullopt, displayIndex);
    m_loupe->hide();
    m_chrome->loupe = m_loupe;
    // The chrome lies below its siblings and the mode bar above them, so the bar stays visible and
    // clickable over the drawn selection.
    m_chrome->lower();
    m_modeBar->raise();
    placeModeBar();
    // The bar grows when the inputs it offers change; it stays centred.
    m_modeBar->installEventFilter(this);

    // The guarded pointer turns a call that comes after the view's destruction into a no-op. Each
    // handler looks up the view's own callback when it runs, so the owner may set, replace or
    // clear that callback later.
    QPointer<OverlayRootView> self(this);
    m_modeBar->onSelect = [self](OverlayMode m, quint64 time) {
        if (self && self->onModeSelect) {
            self->onModeSelect(m, time);
        }
    };
    m_modeBar->onMicrophoneChange = [self](const ModeBarAudioControls::Microphone& choice) {
        if (self && self->onMicrophoneChange) {
            self->onMicrophoneChange(choice);
        }
    };
    m_modeBar->onComputerAudioChange = [self](bool on) {
        if (self && self->onComputerAudioChange) {
            self->onComputerAudioChange(on);
        }
    };
    refreshChrome();
}

// Adding 0.5 before the floor rounds halves up to a whole coordinate. A view 1920 wide with a bar
// 301 wide gives 809.5, so x is 810; a bar 40 high in a view 1080 high gets y = 1010.
void OverlayRootView::placeModeBar()
{
    // Centred, its bottom edge 30 points above the display's bottom edge.
    const double x = std::floor((width() - m_modeBar->width()) / 2.0 + 0.5);
    m_modeBar->move(static_cast<int>(x), height() - 30 - m_modeBar->height());
}

void OverlayRootView::resizeEvent(QResizeEvent*)
{
    m_chrome->resize(size());
    placeModeBar();
}

bool OverlayRootView::eventFilter(QObject* watched, QEvent* event)
{
    // The filter only watches and lets the event go on, so the bar still handles its own resize.
    // placeModeBar moves the bar without resizing it, so this cannot loop.
    if (watched == m_modeBar && event->type() == QEvent::Resize) {
        placeModeBar();
    }
    return QWidget::eventFilter(watched, event);
}

void OverlayRootView::clearControllerCallbacks()
{
    onOutcome = nullptr;
    onModeSelect = nullptr;
    onElementSnapIntent = nullptr;
    onHoverChange = nullptr;
    onRegionDragChange = nullptr;
    onSelectionBegin = nullptr;
    onKeyClaim = nullptr;
}

void OverlayRootView::paintEvent(QPaintEvent*)
{
    if (!backdrop) {
        return;
    }
    QPainter p(this);
    p.setRenderHint(QPainter::SmoothPixmapTransform, true);
    // The image is stretched over the whole widget, so it may have more pixels than the widget has
    // points.
    p.drawImage(QRectF(rect()), *backdrop);
}

// The image has to be stored before the replay, because element snapping and the loupe both need
// it. The old bitmap and its attempt flag are dropped together so that the next use converts the
// new image. A completed replay has already refreshed hover and chrome; in the other two cases the
// real pointer position is read here.
void OverlayRootView::installBackdrop(const QImage& image)
{
    backdrop = image;
    m_backdropBitmap.reset();
    m_backdropBitmapAttempted = false;
    update();
    if (replayPendingGesture() != ReplayAnswer::complete) {
        refreshFromMouseLocation();
    }
}

void OverlayRootView::adoptPendingGesture(const KestruneKit::CoverGestureRecord& record)
{
    // A gesture this view already holds wins over the one offered. Measuring takes no gesture, as
    // its presses do not go through the session.
    if (!pendingCoverGesture && session.mode() != OverlayMode::measure) {
        pendingCoverGesture = record;
    }
}

// Plays a recorded press into the session as if its events were arriving now. The answer tells the
// caller whether the button is still down, in which case later moves and the release must still
// come, through mouse events or applyTapSample.
OverlayRootView::ReplayAnswer OverlayRootView::replayPendingGesture()
{
    if (!pendingCoverGesture) {
        return ReplayAnswer::nothingPending;
    }
    const KestruneKit::CoverGestureRecord record = *pendingCoverGesture;
    // Cleared before the session and the callbacks run, so that a call coming back in here cannot
    // play the same gesture twice.
    pendingCoverGesture.reset();
    session.mouseDown(record.down);
    if (session.phase() == OverlayPhase::dragging && onSelectionBegin) {
        onSelectionBegin();
    }
    // The farthest point goes first, so the session sees how far the pointer travelled even if it
    // came back close to where it was pressed.
    session.mouseDragged(record.farthest);
    session.mouseDragged(record.latest);
    if (!record.up) {
        return ReplayAnswer::stillHeld;
    }
    // The hover must be that of the release point when mouseUp runs, not that of the place the
    // pointer has reached since. Only afterwards is cursorLocation set from the real pointer.
    traceHover(*record.up);
    session.mouseDragged(*record.up);
    const auto outcome = session.mouseUp(*record.up);
    const QPointF local = mapFromGlobal(QCursor::pos());
    cursorLocation = rect().contains(local.toPoint()) ? std::optional(local) : std::nullopt;
    deliver(outcome, *record.up);
    return ReplayAnswer::complete;
}

// Samples carry global points. A drag sample outside the display clears the hover but still moves
// the selection, while a release is traced wherever it falls, so that mouseUp is decided with the
// hover of its own point.
void OverlayRootView::applyTapSample(const TriggerGestureTap::TapSample& sample)
{
    if (session.mode() == OverlayMode::measure) {
        return;
    }
    const QPointF local = toLocal(sample.point);
    const bool inside = rect().contains(local.toPoint());
    cursorLocation = inside ? std::optional(local) : std::nullopt;
    if (sample.kind == TriggerGestureTap::TapSample::Kind::up) {
        traceHover(sample.point);
        deliver(session.mouseUp(sample.point), sample.point);
        return;
    }
    traceHover(inside ? std::optional(sample.point) : std::nullopt);
    session.mouseDragged(sample.point);
    refreshChrome();
}

// Finishes a release that did not come as a mouse event. With no outcome the overlay goes on, so
// the hover moves from the release point to the present pointer. With an outcome the chrome is
// brought up to date first and the callback comes last, so nothing here touches the view after it.
void OverlayRootView::deliver(const std::optional<OverlayOutcome>& outcome, QPointF releasePoint)
{
    if (!outcome) {
        retraceHover(releasePoint);
        followPointerWhileMeasuring();
        refreshChrome();
        return;
    }
    followPointerWhileMeasuring();
    refreshChrome();
    if (onOutcome) {
        onOutcome(*outcome);
    }
}

// Starts over in the given mode but keeps the image, the window list and the pointer position. The
// hover is traced again because its rules depend on the mode: scroll skips low windows, and only
// window mode snaps to elements.
void OverlayRootView::reset(OverlayMode mode)
{
    session.reset(mode);
    pendingCoverGesture.reset();
    m_measure = MeasureController{};
    m_modeBar->setActiveMode(mode);
    traceHover(cursorLocation ? std::optional(toGlobal(*cursorLocation)) : std::nullopt);
    if (cursorLocation) {
        // Forced, so that the controller hears from the display holding the pointer even when the
        // trace equals the last one reported.
        reportHover(true);
    }
    refreshChrome();
}

// Asks for the real pointer position, since a pointer that rests sends no event from which it
// could be learned.
void OverlayRootView::refreshFromMouseLocation()
{
    const QPointF local = mapFromGlobal(QCursor::pos());
    const bool inside = rect().contains(local.toPoint());
    cursorLocation = inside ? std::optional(local) : std::nullopt;
    traceHover(inside ? std::optional(toGlobal(local)) : std::nullopt);
    followPointerWhileMeasuring();
    refreshChrome();
}

// The first match in the list wins, so where windows overlap the front one must come earlier. The
// order of steps matters too: hoveredWindow has to be settled before elementSnapFrame, which reads
// it to know whom to ask. The traced frame is the element's if there is one, else the window's,
// else none.
bool OverlayRootView::traceHover(std::optional<QPointF> p)
{
    hoveredWindow.reset();
    if (p) {
        for (const CapturableWindow& w : windows) {
            if (!KestruneKit::RectMath::containsHalfOpen(w.frame, *p)) {
                continue;
            }
            // A thin bar is never the target of a scrolling capture.
            if (session.mode() == OverlayMode::scroll && w.frame.height() <= 100) {
                // The search goes on, so a window behind the bar can still be chosen. A height of
                // exactly 100 is skipped, 101 is not.
                continue;
            }
            hoveredWindow = w;
            break;
        }
    }
    session.hover(hoveredWindow ? std::optional(hoveredWindow->id) : std::nullopt, displayIndex);
    const std::optional<QRectF> element = p ? elementSnapFrame(*p) : std::nullopt;
    if (!p) {
        elementSnap.reset();
    }
    session.setHoverElementFrame(element);
    m_lastTracedFrame = element ? element : hoveredWindow ? std::optional(hoveredWindow->frame) : std::nullopt;
    m_lastTracedIsElement = element.has_value();
    return m_lastTracedIsElement;
}

// Cheap checks come first, then the pause, then the hit test, and only a changed or incomplete
// chain leads to a new walk through the element's parents. The caller must have set hoveredWindow
// for the same point.
std::optional<QRectF> OverlayRootView::elementSnapFrame(QPointF p)
{
    // Our own windows are never asked: we are on the accessibility bus too. A window whose owner
    // is unknown has no tree to ask.
    if (!sharedElementSnapEngaged || session.mode() != OverlayMode::window || !backdrop || !hoveredWindow
        || !rect().contains(toLocal(p).toPoint()) || hoveredWindow->ownerPid <= 0
        || hoveredWindow->ownerPid == QCoreApplication::applicationPid()) {
        elementSnap.reset();
        return std::nullopt;
    }
    // The tree is kept for one window, even if the next one belongs to the same process. Changing
    // window drops the old chain and lifts the pause that the previous window had earned.
    if (!m_elementTree || m_elementTreeWindowID != hoveredWindow->id) {
        m_elementTree = makeElementTree ? makeElementTree(hoveredWindow->ownerPid)
                                        : std::make_unique<ElementSnapTree>(hoveredWindow->ownerPid, AXRead::sharedReader());
        m_elementTreeWindowID = hoveredWindow->id;
        elementSnap.reset();
        m_elementSnapBackoffUntil = 0;
        m_elementSnapWalkComplete = true;
    }
    ElementSnapTree& tree = *m_elementTree;
    const auto selected = [this] { return elementSnap ? elementSnap->selected() : std::nullopt; };
    // A hover that overran its budget pauses the questions; the last snap stays.
    if (tree.now() < m_elementSnapBackoffUntil) {
        return selected();
    }
    // Elements are resolved against the part of the window on this display, as a window may reach
    // onto a neighbouring one.
    const QRectF clip = hoveredWindow->frame.intersected(displayFrame);
    if (clip.isEmpty()) {
        return std::nullopt;
    }
    // The deadline covers the hit test and the walk together, so it is set once, before the first
    // question.
    tree.setDeadline(tree.now() + ElementSnapTree::hoverBudget);
    // The pause is counted from the moment the overrun is noticed, not from the start of the
    // hover, so a slow application gets the full rest.
    const auto backOffWhenLate = [this, &tree] {
        if (tree.overran()) {
            m_elementSnapBackoffUntil = tree.now() + ElementSnapTree::backoff;
        }
    };
    // The hit may be empty. Two empty hits compare equal, so moving over a spot without elements
    // does not start a new walk each time either.
    const std::optional<qint64> hit = tree.hitTest(p);
    // Over the same element a complete chain is kept without asking for parents again.
    if (elementSnap && elementSnap->hitID == hit && m_elementSnapWalkComplete) {
        backOffWhenLate();
        return selected();
    }
    const std::optional<KestruneKit::ElementNode> hitNode = hit ? tree.node(*hit) : std::nullopt;
    KestruneKit::ElementSnap snap{KestruneKit::ElementSnapResolver::resolve(tree, hitNode, clip, hoveredWindow->frame),
                                  0, hit};
    // A walk cut short by the deadline may lack outer elements. Marking it incomplete makes the
    // next hover after the pause walk again, even over the same element.
    m_elementSnapWalkComplete = !tree.overran();
    if (elementSnap) {
        // The new snap takes over from the previous one here, so this has to happen before the
        // previous one is overwritten.
        snap.adopt(*elementSnap);
    }
    elementSnap = std::move(snap);
    QStringList entries;
    for (const KestruneKit::ElementNode& node : elementSnap->chain) {
        // A node without a frame is logged as 0,0 0x0. A frame at 10.7,-3.7 sized 80x24.9 is
        // logged as 10,-3 80x24.
        const QRectF f = node.frame.value_or(QRectF());
        // Whole numbers truncated toward zero; one-pass arguments, since roles come from outside.
        const auto whole = [](double v) { return QString::number(static_cast<qint64>(std::trunc(v))); };
        entries << QStringLiteral("%1 %2,%3 %4x%5")
                       .arg(node.role, whole(f.x()), whole(f.y()), whole(f.width()), whole(f.height()));
    }
    write(QStringLiteral("Kestrune overlay: element snap chain [%1] in window %2")
              .arg(entries.join(QStringLiteral(" > ")), QString::number(hoveredWindow->id)));
    backOffWhenLate();
    return selected();
}

// Steps through the chain already held and asks the application nothing, so it also works during a
// pause. When no element is chosen the traced frame falls back to the whole window, by the same
// rule as in traceHover.
void OverlayRootView::cycleElementSnap()
{
    if (!sharedElementSnapEngaged || session.mode() != OverlayMode::window || !elementSnap) {
        return;
    }
    elementSnap->cycle();
    const std::optional<QRectF> chosen = elementSnap->selected();
    session.setHoverElementFrame(chosen);
    m_lastTracedFrame = chosen ? chosen : hoveredWindow ? std::optional(hoveredWindow->frame) : std::nullopt;
    m_lastTracedIsElement = chosen.has_value();
    refreshChrome();
}

// Expects that the hover was just traced at q. If the pointer is within 0.001 of it on both axes,
// as with 500.0004 against 500, a second trace would repeat the same questions and is skipped.
void OverlayRootView::retraceHover(QPointF q)
{
    if (!cursorLocation) {
        traceHover(std::nullopt);
        return;
    }
    const QPointF g = toGlobal(*cursorLocation);
    if (std::abs(g.x() - q.x()) <= 0.001 && std::abs(g.y() - q.y()) <= 0.001) {
        return;
    }
    traceHover(g);
}

// While the session does not track hovering, an empty trace is reported in place of the last one,
// so the controller does not go on showing a stale frame.
void OverlayRootView::reportHover(bool force)
{
    const std::pair<std::optional<QRectF>, bool> trace =
        session.tracksHover() ? std::pair(m_lastTracedFrame, m_lastTracedIsElement)
                              : std::pair(std::optional<QRectF>{}, false);
    if (!force && sameTrace(trace, m_lastReportedTrace)) {
        return;
    }
    // Stored before the callback runs. If the callback leads back to refreshChrome, the comparison
    // above then finds no change and the recursion ends.
    m_lastReportedTrace = trace;
    if (onHoverChange) {
        onHoverChange(trace.first, trace.second);
    }
}

// Reports only the change from one state to the other. As with the hover, the new state is stored
// before the call.
void OverlayRootView::reportRegionDrag()
{
    const bool dragging = session.isDraggingRegion();
    if (dragging != m_lastReportedDrag) {
        m_lastReportedDrag = dragging;
        if (onRegionDragChange) {
            onRegionDragChange(dragging);
        }
    }
}

// The single place where state reaches the children, to be called after each change to session,
// pointer or measurement. The reports go first, so shared hover fields that a callback sets on
// this view are already part of the same repaint.
void OverlayRootView::refreshChrome()
{
    reportHover(false);
    reportRegionDrag();
    updateLoupe();
    m_chrome->session = session;
    m_chrome->cursorLocation = cursorLocation;
    m_chrome->hoverWindowFrame = sharedHoverFrame;
    m_chrome->hoverReadout = sharedHoverShowsReadout;
    m_chrome->hoverIsElement = sharedHoverIsElement;
    m_chrome->measureAnchor = m_measure.anchorPoint;
    m_chrome->measureCursor = m_measure.measurePoint;
    m_chrome->measureReadout = m_measure.model.readout();
    m_chrome->refreshReadout();
    m_chrome->update();
}

// Pointer events.

void OverlayRootView::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        return;
    }
    const QPointF global = toGlobal(event->position());
    if (!backdrop) {
        if (session.mode() != OverlayMode::measure) {
            // Without an image the press cannot select yet, so it is kept for installBackdrop. A
            // new press replaces the record of an earlier one.
            pendingCoverGesture = KestruneKit::CoverGestureRecord(global);
        }
        return;
    }
    if (session.mode() == OverlayMode::measure) {
        measurePress(global);
    } else {
        session.mouseDown(global);
        if (session.phase() == OverlayPhase::dragging && onSelectionBegin) {
            onSelectionBegin();
        }
    }
    refreshChrome();
}

// Handles both hovering and dragging. Leaving the display empties cursorLocation, but a drag goes
// on with the global point, so a selection can follow the pointer past the edge.
void OverlayRootView::pointerMoved(QPointF local, bool buttonDown)
{
    const bool inside = rect().contains(local.toPoint());
    cursorLocation = inside ? std::optional(local) : std::nullopt;
    traceHover(inside ? std::optional(toGlobal(local)) : std::nullopt);
    if (buttonDown) {
        const QPointF global = toGlobal(local);
        if (!backdrop) {
            if (pendingCoverGesture) {
                pendingCoverGesture->move(global);
            }
        } else if (session.mode() == OverlayMode::measure) {
            // A drag keeps measuring when it leaves the display: the point holds to its edge.
            measureTo(global);
        } else {
            session.mouseDragged(global);
        }
    } else {
        followPointerWhileMeasuring();
        // The keyboard follows a hovering pointer from cover to cover. This is not done with the
        // button down, so a drag that crosses displays leaves the keyboard where it is.
        if (inside && isKey && !isKey() && onKeyClaim) {
            onKeyClaim();
        }
    }
    refreshChrome();
}

void OverlayRootView::mouseMoveEvent(QMouseEvent* event)
{
    pointerMoved(event->position(), event->buttons() & Qt::LeftButton);
}

void OverlayRootView::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        return;
    }
    const QPointF global = toGlobal(event->position());
    if (!backdrop) {
        if (pendingCoverGesture) {
            pendingCoverGesture->end(global);
        }
        return;
    }
    if (session.mode() == OverlayMode::measure) {
        // A measurement is made of presses and moves, so letting go of the button neither ends nor
        // changes it.
        return;
    }
    // Traced at the release point even when that lies outside the display, and before mouseUp, so
    // that the session decides with the hover of this very point.
    traceHover(global);
    const auto outcome = session.mouseUp(global);
    const bool inside = rect().contains(event->position().toPoint());
    cursorLocation = inside ? std::optional(event->position()) : std::nullopt;
    if (!outcome) {
        retraceHover(global);
        refreshChrome();
        return;
    }
    refreshChrome();
    if (onOutcome) {
        onOutcome(*outcome);
    }
}

void OverlayRootView::enterEvent(QEnterEvent* event)
{
    cursorLocation = event->position();
    traceHover(toGlobal(event->position()));
    followPointerWhileMeasuring();
    refreshChrome();
}

void OverlayRootView::leaveEvent(QEvent*)
{
    // The measured point is left alone, so a measurement keeps its last end while the pointer is
    // away.
    cursorLocation.reset();
    traceHover(std::nullopt);
    refreshChrome();
}

// Keys.

std::optional<OverlayKey> OverlayRootView::overlayKey(const QKeyEvent& event) const
{
    // The Control modifier is what the session gets as its command flag. Arrow steps use y growing
    // downwards, so Down is +1. Return and Escape have to be matched before the text is looked at,
    // since they carry control characters as text.
    const bool shift = event.modifiers() & Qt::ShiftModifier;
    const bool command = event.modifiers() & Qt::ControlModifier;
    switch (event.key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        return OverlayKey::enter();
    case Qt::Key_Escape:
        return OverlayKey::escape();
    case Qt::Key_Left:
        return OverlayKey::arrow(-1, 0, shift, command);
    case Qt::Key_Right:
        return OverlayKey::arrow(1, 0, shift, command);
    case Qt::Key_Down:
        return OverlayKey::arrow(0, 1, shift, command);
    case Qt::Key_Up:
        return OverlayKey::arrow(0, -1, shift, command);
    default:
        break;
    }
    // With Control held a letter means no mode, so such a combination is ignored instead of
    // switching.
    if (command || event.text().isEmpty()) {
        return std::nullopt;
    }
    return OverlayKey::modeLetter(event.text().left(1));
}

// Keys are tried in a fixed order: Alt, then the two window mode keys, mode letters, measuring,
// the first arrow in area mode, and the session last. The event is accepted at once, so even an
// unused key does not travel on to a parent widget.
void OverlayRootView::keyPressEvent(QKeyEvent* event)
{
    event->accept();
    if (event->key() == Qt::Key_Alt || event->key() == Qt::Key_AltGr) {
        // A held key repeats its press. The flag lets only the first one through as an intent.
        if (!m_altHeld && onElementSnapIntent) {
            onElementSnapIntent(ElementSnapIntent::optionHeld);
        }
        m_altHeld = true;
        return;
    }
    const bool command = event->modifiers() & Qt::ControlModifier;
    if (session.mode() == OverlayMode::window && !command && event->key() == Qt::Key_Tab) {
        cycleElementSnap();
        return;
    }
    if (session.mode() == OverlayMode::window && !command && event->key() == Qt::Key_E) {
        if (onElementSnapIntent) {
            onElementSnapIntent(ElementSnapIntent::toggle);
        }
        return;
    }
    const auto key = overlayKey(*event);
    if (!key) {
        return;
    }
    if (const auto* letter = std::get_if<OverlayKey::ModeLetter>(&key->value)) {
        if (const auto mode = KestruneKit::overlayModeFromLetter(letter->character)) {
            if (onModeSelect) {
                // Qt gives the time in milliseconds and the callback gets nanoseconds: 1234
                // becomes 1234000000. The cast comes first so that the product is computed in 64
                // bits.
                onModeSelect(*mode, static_cast<quint64>(event->timestamp()) * 1000000ULL);
            }
            return;
        }
    }
    if (session.mode() == OverlayMode::measure && handleMeasureKey(*key)) {
        return;
    }
    if (std::holds_alternative<OverlayKey::Arrow>(key->value) && session.mode() == OverlayMode::area
        && session.phase() == OverlayPhase::idle) {
        // With no selection yet, an arrow key starts one at the pointer. Without an image or a
        // pointer on this display nothing is placed, but the key is used up all the same.
        if (backdrop && cursorLocation) {
            session.place(toGlobal(*cursorLocation));
            if (onSelectionBegin) {
                onSelectionBegin();
            }
            refreshChrome();
        }
        return;
    }
    const auto outcome = session.handle(*key);
    refreshChrome();
    if (outcome && onOutcome) {
        onOutcome(*outcome);
    }
}

bool OverlayRootView::event(QEvent* event)
{
    // Tab belongs to element snapping here, not to moving the focus between the cover's children.
    if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Tab) {
        keyPressEvent(static_cast<QKeyEvent*>(event));
        return true;
    }
    return QWidget::event(event);
}

void OverlayRootView::keyReleaseEvent(QKeyEvent* event)
{
    // Some platforms send repeated releases while the key is held down. Those must not end the
    // hold.
    if ((event->key() == Qt::Key_Alt || event->key() == Qt::Key_AltGr) && !event->isAutoRepeat()) {
        m_altHeld = false;
        if (onElementSnapIntent) {
            onElementSnapIntent(ElementSnapIntent::optionReleased);
        }
    }
}

// Measuring and the loupe.

QPointF OverlayRootView::clampToDisplay(QPointF g) const
{
    return QPointF(std::min(std::max(g.x(), displayFrame.left()), displayFrame.right()),
                   std::min(std::max(g.y(), displayFrame.top()), displayFrame.bottom()));
}

// The first press sets the anchor and measures to the same point, so a readout can start from
// zero. Later presses only move the other end; Escape is what removes the anchor.
void OverlayRootView::measurePress(QPointF global)
{
    const QPointF f = clampToDisplay(global);
    if (!m_measure.anchorPoint) {
        m_measure.anchorPoint = f;
        m_measure.model.begin(f);
        m_measure.model.update(f);
    } else if (m_measure.model.anchorPoint()) {
        m_measure.model.update(f);
    }
    m_measure.measurePoint = f;
}

void OverlayRootView::followPointerWhileMeasuring()
{
    if (session.mode() != OverlayMode::measure || !cursorLocation) {
        return;
    }
    measureTo(toGlobal(*cursorLocation));
}

void OverlayRootView::measureTo(QPointF global)
{
    if (!m_measure.anchorPoint) {
        return;
    }
    const QPointF f = clampToDisplay(global);
    if (m_measure.model.anchorPoint()) {
        m_measure.model.update(f);
    }
    m_measure.measurePoint = f;
}

// True means the key is used up. Escape first clears a measurement, and only without one does it
// go on to the session. Enter is used up even when there is no readout to copy.
bool OverlayRootView::handleMeasureKey(const OverlayKey& key)
{
    if (std::holds_alternative<OverlayKey::Escape>(key.value)) {
        if (!m_measure.anchorPoint) {
            return false;
        }
        m_measure = MeasureController{};
        refreshChrome();
        return true;
    }
    if (!std::holds_alternative<OverlayKey::Enter>(key.value)) {
        return false;
    }
    std::optional<QString> hex;
    if (cursorLocation) {
        if (const auto& bitmap = backdropBitmap()) {
            const QPoint px = pixelLocation(QSize(static_cast<int>(bitmap->width()), static_cast<int>(bitmap->height())));
            hex = KestruneKit::PixelSampler::hexColor(px.x(), px.y(), *bitmap);
        }
    }
    if (const auto text = m_measure.model.readout(hex)) {
        QGuiApplication::clipboard()->clear();
        QGuiApplication::clipboard()->setText(*text);
        write(u"overlay", QStringLiteral("measure copied"));
        if (onOutcome) {
            // The result is already on the clipboard and there is nothing to capture, so the
            // overlay ends with the cancelled outcome.
            onOutcome(OverlayOutcome::cancelled());
        }
    }
    return true;
}

const std::optional<KestruneKit::Bitmap>& OverlayRootView::backdropBitmap()
{
    // The flag is set before converting, so a failed conversion is logged once and not tried again
    // on each pointer move. Without an image it stays unset, and an image installed later is still
    // converted.
    if (!m_backdropBitmapAttempted && backdrop) {
        m_backdropBitmapAttempted = true;
        m_backdropBitmap = KestruneKit::Bitmap::fromImage(*backdrop);
        if (!m_backdropBitmap) {
            write(u"overlay", QStringLiteral("backdrop bitmap conversion failed, loupe disabled"));
        }
    }
    return m_backdropBitmap;
}

// One scale, taken from the widths, serves both axes. In a view 1920 wide over 3840 pixels, x =
// 100.4 gives pixel 200, and x = 1920 gives 3840, which is held to 3839. Without a pointer the
// answer is 0,0.
QPoint OverlayRootView::pixelLocation(QSize bitmapSize) const
{
    const QPointF c = cursorLocation.value_or(QPointF());
    const double scale = width() > 0 ? static_cast<double>(bitmapSize.width()) / width() : 1.0;
    // Local y already counts from the top, like pixel rows.
    const int px = static_cast<int>(std::floor(scale * c.x()));
    const int py = static_cast<int>(std::floor(scale * c.y()));
    return QPoint(std::clamp(px, 0, std::max(0, bitmapSize.width() - 1)),
                  std::clamp(py, 0, std::max(0, bitmapSize.height() - 1)));
}

void OverlayRootView::updateLoupe()
{
    const bool wanted = cursorLocation
                        && (session.mode() == OverlayMode::measure
                            || (session.mode() == OverlayMode::area && session.phase() == OverlayPhase::dragging));
    // The bitmap is asked for only when the loupe is to be shown, so the conversion costs nothing
    // until then.
    const std::optional<KestruneKit::Bitmap>* bitmap = wanted ? &backdropBitmap() : nullptr;
    if (!bitmap || !*bitmap) {
        m_loupe->setLoupeHidden(true);
        return;
    }
    const KestruneKit::Bitmap& pixels = **bitmap;
    const QPoint px = pixelLocation(QSize(static_cast<int>(pixels.width()), static_cast<int>(pixels.height())));
    m_loupe->block = KestruneKit::PixelSampler::sampleGrid(px.x(), px.y(), loupeBlockSize, pixels);
    const QString hex = KestruneKit::PixelSampler::hexColor(px.x(), px.y(), pixels).value_or(QString());
    const QString previous = m_loupe->tagText;
    m_loupe->tagText = LoupeView::readoutText(hex, px.x(), px.y());
    // The width follows the text but has a lower limit: a text 70.2 wide needs 71 + 16 = 87,
    // unless squareSide is larger.
    const QSizeF size(std::max(std::ceil(LoupeView::readoutWidth(m_loupe->tagText)) + 16, LoupeView::squareSide),
                      LoupeView::plateHeight);
    m_loupe->resize(size.toSize());
    m_loupe->update();
    if (m_loupe->tagText != previous) {
        m_loupe->announcer().announce(m_loupe->tagText);
    }
    // Placement works with y growing upwards from the display's bottom edge.
    const double H = height();
    // In a view 1080 high, a pointer at y = 300 becomes 780, and a bar 40 high at y = 1010 gets
    // its lower edge at 30.
    const QPointF cursorUp(cursorLocation->x(), H - cursorLocation->y());
    const QRect bar = m_modeBar->geometry();
    const QRectF barUp(bar.x(), H - bar.y() - bar.height(), bar.width(), bar.height());
    const QPointF originUp = LoupeView::placement(cursorUp, QRectF(0, 0, width(), H), barUp, size);
    // Back to y growing downwards, where the top edge counts: an origin at 800 with a plate 100
    // high gives 1080 - 800 - 100 = 180.
    m_loupe->move(qRound(originUp.x()), qRound(H - originUp.y() - size.height()));
    m_loupe->setLoupeHidden(false);
    // The loupe goes above the chrome, then the bar above the loupe, so the bar is never covered.
    m_loupe->raise();
    m_modeBar->raise();
}

} // namespace Kestrune
