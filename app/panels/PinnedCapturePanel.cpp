/*
 * Runs one pin's window: moving, resizing, zooming, opacity, copying and the request to close.
 * Mouse, wheel and gesture events reach it through an event filter on the backdrop, and keys come
 * to the window itself. m_imageFrame, in global points and not rounded, is the source of truth;
 * size changes go through applyContentFrame() and applyImageFrame(), which update the backdrop,
 * the window geometry, the input region and the readout together. Limits apply to the content,
 * without the capture's own shadow, so frames are converted between content and image on the way
 * in and out.
 */
#include "app/panels/PinnedCapturePanel.h"

#include "app/capture/CaptureSession.h"
#include "app/delivery/ClipboardHandover.h"
#include "app/panels/PinReadoutPlate.h"
#include "app/panels/PinnedCaptureBackdropView.h"
#include "kit/core/Rounding.h"
#include "kit/panels/PinPlacement.h"
#include "platform/log/SystemLog.h"
#include "platform/x11/WindowInputRegion.h"

#include <QAccessible>
#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QTimer>
#include <QWheelEvent>
#include <QWindow>

#include <algorithm>
#include <cmath>

namespace Kestrune {
namespace {

using KestruneKit::PinResizeEdge;

constexpr double margin = PinnedCaptureBackdropView::margin;

// The window around an image frame: the frame and the room for its shadow on every side.
QRect windowRect(const QRectF& imageFrame)
{
    // The position is rounded to the nearest pixel and the size up: a frame at x = 100.5 and 300.2
    // wide gives x = 41 and a width of 421. The backdrop's layout() rounds its size the same way,
    // and the two must agree for the view to fill the window.
    return QRect(int(std::lround(imageFrame.x() - margin)), int(std::lround(imageFrame.y() - margin)),
                 int(std::ceil(imageFrame.width() + 2 * margin)), int(std::ceil(imageFrame.height() + 2 * margin)));
}

QString percent(double value)
{
    return QString::number(qint64(KestruneKit::roundHalfAwayFromZero(value * 100))) + QLatin1Char('%');
}

} // namespace

PinnedCapturePanel::PinnedCapturePanel(Setup setup)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint)
    , m_sessionID(setup.sessionID)
    , m_placedFrame(setup.placedFrame)
    , m_presented(std::move(setup.presented))
    , m_fullImage(std::move(setup.fullImage))
    , m_naturalSize(setup.naturalSize)
    , m_maximumSize(setup.maximumSize)
    , m_captureShadow(setup.captureShadow)
    , m_pinScale(setup.pinScale)
    , m_captureScale(setup.captureScale)
    , m_compositing(setup.compositing)
    , m_imageFrame(setup.placedFrame)
{
    // Shown without taking the keyboard; a click hands it over.
    setAttribute(Qt::WA_ShowWithoutActivating);
    // Closing the window must not delete it, because PinnedCaptureCenter does that with
    // deleteLater() after releasing the session.
    setAttribute(Qt::WA_DeleteOnClose, false);
    // Without a compositor transparent pixels would show black: the window is then shaped to the
    // content instead, and nothing is drawn in the room around it.
    if (m_compositing) {
        setAttribute(Qt::WA_TranslucentBackground);
    }
    setFocusPolicy(Qt::ClickFocus);
    setWindowTitle(QStringLiteral("Kestrune pin"));

    m_backdrop = new PinnedCaptureBackdropView(m_presented, m_placedFrame.size(), m_compositing, m_captureShadow,
                                               m_pinScale, this);
    // The filter sees the backdrop's events before the backdrop does, so a drag can be taken here
    // while plain hover moves still pass through.
    m_backdrop->installEventFilter(this);
    m_backdrop->onClose = [this] { requestClose(); };
    m_backdrop->onInputChanged = [this] { updateInputRegion(); };

    m_readoutTimer = new QTimer(this);
    m_readoutTimer->setSingleShot(true);
    m_readoutTimer->setInterval(int(readoutSeconds * 1000));
    connect(m_readoutTimer, &QTimer::timeout, m_backdrop->readout(), &QWidget::hide);

    setGeometry(windowRect(m_imageFrame));
    // The backdrop laid itself out before onInputChanged was assigned, so the first region has to
    // be set by hand. With a compositor this needs a native window, and showEvent() sets it again.
    updateInputRegion();
}

PinnedCapturePanel::~PinnedCapturePanel() = default;

QRectF PinnedCapturePanel::contentFrame() const
{
    // The view's origin lies 60 points up and left of the image, so an image at x = 100 and a
    // content edge at 80 in the view give 80 + 40 = 120 on screen. The unrounded frame is used so
    // that repeated resizes do not pile up rounding.
    return m_backdrop->contentRect().translated(m_imageFrame.topLeft() - QPointF(margin, margin));
}

QSizeF PinnedCapturePanel::contentNaturalSize() const
{
    const auto& m = m_captureShadow;
    return {m_naturalSize.width() - m.left - m.right, m_naturalSize.height() - m.top - m.bottom};
}

QSizeF PinnedCapturePanel::maximumContentSize() const
{
    const QSizeF content = contentNaturalSize();
    // The limit given is for the whole image, so it is reduced by the content's share of it: 900
    // of 1000 natural points with a limit of 1700 allows 1530.
    const double w = m_naturalSize.width() > 0 ? content.width() / m_naturalSize.width() : 1;
    const double h = m_naturalSize.height() > 0 ? content.height() / m_naturalSize.height() : 1;
    return {m_maximumSize.width() * w, m_maximumSize.height() * h};
}

std::optional<QString> PinnedCapturePanel::readoutText() const
{
    const PinReadoutPlate* readout = m_backdrop->readout();
    return readout->isVisibleTo(m_backdrop) ? std::optional(readout->text()) : std::nullopt;
}

void PinnedCapturePanel::applyContentFrame(const QRectF& frame)
{
    const QSizeF natural = contentNaturalSize();
    // The inverse of the backdrop's contentRect(). A content 450 wide with a natural 900 gives k =
    // 0.5, and margins of 40 left and 60 right then make an image 500 wide that starts 20 further
    // left.
    const double k = natural.width() > 0 ? frame.width() / natural.width() : 1;
    const auto& m = m_captureShadow;
    applyImageFrame(QRectF(frame.x() - k * m.left, frame.y() - k * m.top, frame.width() + k * (m.left + m.right),
                           frame.height() + k * (m.top + m.bottom)));
}

void PinnedCapturePanel::applyImageFrame(const QRectF& frame)
{
    // The frame must be stored before setGeometry(), because moveEvent() compares the window
    // position with it and would otherwise take this move for an outside one and shift the frame
    // again.
    m_imageFrame = frame;
    m_pinScale = m_naturalSize.width() > 0 ? frame.width() / m_naturalSize.width() : 1;
    m_backdrop->layout(frame.size(), m_pinScale);
    setGeometry(windowRect(frame));
    // The backdrop reports a change only when the close plate comes or goes, so a new content size
    // has to be passed on here.
    updateInputRegion();
    showReadout(QStringLiteral("SCALE ") + percent(m_pinScale));
}

void PinnedCapturePanel::resizeFromEdges(PinResizeEdge edges, const QRectF& start, QPointF delta)
{
    // Each step is worked out from the frame at the press and the whole distance since then.
    // Adding up small steps would let the edge drift from the pointer once a limit had held it
    // back.
    const QRectF next = KestruneKit::PinPlacement::resize(start, edges, delta, contentNaturalSize(), minimumContentSide,
                                                          maximumContentSize());
    // Skipping an unchanged frame keeps the readout from flashing while a drag is held against a
    // limit.
    if (next != contentFrame()) {
        applyContentFrame(next);
    }
}

void PinnedCapturePanel::zoom(double scale)
{
    const QRectF current = contentFrame();
    const double targetWidth = scale * contentNaturalSize().width();
    // The right edge is pulled by the missing width so that zooming obeys the same limits as a
    // drag: from 400 to 1.1 times a natural 400 is a pull of 40. The result is then moved back
    // onto the old centre.
    QRectF next = KestruneKit::PinPlacement::resize(current, PinResizeEdge::right,
                                                    QPointF(targetWidth - current.width(), 0), contentNaturalSize(),
                                                    minimumContentSide, maximumContentSize());
    next.moveCenter(current.center());
    if (next != current) {
        applyContentFrame(next);
    }
}

void PinnedCapturePanel::magnify(PinchPhase phase, double magnification)
{
    switch (phase) {
    case PinchPhase::began:
        m_pinchEndedByKey = false;
        m_pinchBaseScale = m_pinScale;
        m_pinchMagnification = 0;
        break;
    case PinchPhase::ended:
    case PinchPhase::cancelled:
        // After a key has cut the pinch short, its remaining changes are dropped, and its end only
        // clears the flag. The next began clears it too.
        if (m_pinchEndedByKey) {
            m_pinchEndedByKey = false;
            return;
        }
        break;
    case PinchPhase::changed:
        if (m_pinchEndedByKey) {
            return;
        }
        break;
    }
    // A change or an end can arrive without a began; the gesture then starts from the present
    // scale.
    if (!m_pinchBaseScale) {
        m_pinchBaseScale = m_pinScale;
        m_pinchMagnification = 0;
    }
    m_pinchMagnification += magnification;
    // The steps are summed and applied to the scale at the start: 0.1 and 0.2 on a base of 0.5
    // give 1.3 * 0.5 = 0.65.
    zoom((1 + m_pinchMagnification) * *m_pinchBaseScale);
    if (phase == PinchPhase::ended || phase == PinchPhase::cancelled) {
        m_pinchBaseScale.reset();
        m_pinchMagnification = 0;
    }
}

void PinnedCapturePanel::endPinchForKey()
{
    m_pinchBaseScale.reset();
    m_pinchMagnification = 0;
    // Set whether or not a pinch is under way, so changes are ignored until a gesture begins or
    // ends.
    m_pinchEndedByKey = true;
}

void PinnedCapturePanel::setOpacity(double opacity)
{
    // The floor keeps a pin from fading out of sight: the 1 key asks for 0.1 and gets 0.2.
    const double clamped = std::clamp(opacity, 0.2, 1.0);
    if (clamped == m_pinOpacity) {
        return;
    }
    m_pinOpacity = clamped;
    // On X11 this is the window's _NET_WM_WINDOW_OPACITY, which a compositor applies.
    setWindowOpacity(clamped);
    // Only full opacity keeps the shadow, and clamping yields exactly 1.0 for requests at or above
    // it.
    m_backdrop->setShadowShown(clamped == 1.0);
    showReadout(QStringLiteral("OPACITY ") + percent(clamped));
}

void PinnedCapturePanel::showReadout(const QString& text)
{
    PinReadoutPlate* readout = m_backdrop->readout();
    // The text is set before the announcement below, because the plate's accessible value is read
    // from it.
    readout->setText(text);
    readout->show();
    readout->raise();
    // Starting a running timer restarts it, so during a series of changes the readout stays until
    // the interval has passed after the last one.
    m_readoutTimer->start();
    QAccessibleValueChangeEvent announcement(readout, text);
    QAccessible::updateAccessibility(&announcement);
}

void PinnedCapturePanel::copyToClipboard()
{
    // The continuation captures this text by value and runs in the application's context, so it
    // touches nothing of the panel, which may be gone by then.
    const QString id8 = sessionId8(m_sessionID);
    // The whole capture, also when only the top of a tall one is shown. The copy finishes even
    // when the pin closes meanwhile.
    copyImageAsPNG(m_fullImage, qApp).then(qApp, [id8](ClipboardHandover outcome) {
        if (outcome == ClipboardHandover::encodeFailed) {
            KestrunePlatform::SystemLog::write(u"pin", QStringLiteral("copy PNG encoding failed (session %1)").arg(id8));
            return;
        }
        KestrunePlatform::SystemLog::write(
            u"pin", QStringLiteral("copy PNG %1 (session %2)").arg(KestruneKit::rawValue(outcome), id8));
    });
}

void PinnedCapturePanel::requestClose()
{
    if (onClose) {
        onClose(this);
    }
}

void PinnedCapturePanel::updateInputRegion()
{
    const QList<QRect> rectangles = m_backdrop->inputRectangles();
    // A mask clips both drawing and input, which suits a window without transparency. With a
    // compositor only the input is limited, so the shadow stays visible while presses on it go to
    // what lies beneath.
    if (!m_compositing) {
        QRegion region;
        for (const QRect& r : rectangles) {
            region += r;
        }
        setMask(region);
        return;
    }
    // A native window exists only after creation; until then there is nothing to set the region
    // on.
    if (QWindow* window = windowHandle(); window != nullptr && window->handle() != nullptr) {
        KestrunePlatform::WindowInputRegion::set(window, rectangles);
    }
}

void PinnedCapturePanel::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    updateInputRegion();
}

void PinnedCapturePanel::moveEvent(QMoveEvent* event)
{
    QWidget::moveEvent(event);
    // Moved by the window manager or by hand: the image follows the window. Moves we made
    // ourselves land where the frame already says.
    const QPoint expected = windowRect(m_imageFrame).topLeft();
    // Only the difference is added, which keeps the frame's fraction: at x = 100.5 the window is
    // expected at 41, and if it is found at 51 the frame becomes 110.5, which again rounds to 51.
    if (pos() != expected) {
        m_imageFrame.translate(QPointF(pos() - expected));
    }
}

void PinnedCapturePanel::pressed(QPointF local, QPointF global)
{
    // The filter consumes the press, so focus has to be asked for here; the key commands depend on
    // it.
    activateWindow();
    setFocus(Qt::MouseFocusReason);
    const PinResizeEdge edges = m_backdrop->edgesAt(local);
    // Edges win over moving. The content frame and pointer position are kept from this moment as
    // the base for every later step of the drag.
    if (!edges.isEmpty()) {
        m_edgeDrag = EdgeDrag{edges, contentFrame(), global};
        return;
    }
    // The move starts once the pointer moves: handing a plain click to the window manager would
    // make it grab the pointer, and the keyboard would not come to the pin.
    m_pendingMove = global;
}

void PinnedCapturePanel::dragged(QPointF global)
{
    if (m_edgeDrag) {
        resizeFromEdges(m_edgeDrag->edges, m_edgeDrag->start, global - m_edgeDrag->pointer);
        return;
    }
    if (m_pendingMove) {
        const QPointF pressedAt = *m_pendingMove;
        // Shorter movements count as a shaky click and leave the pin where it is; the press
        // position is kept, so no distance is lost once the move begins.
        if ((global - pressedAt).manhattanLength() < QApplication::startDragDistance()) {
            return;
        }
        m_pendingMove.reset();
        // The pin follows the pointer itself, under the grab its press gave it, so every motion
        // up to the release comes here and the grab point stays under the pointer. (A move handed
        // to the window manager starts from wherever the pointer is by the time the manager takes
        // it, and a fast drag loses what came before.)
        m_manualMove = pressedAt - QPointF(pos());
    }
    if (m_manualMove) {
        // With a press at (300, 200) on a window at (240, 150) the offset is (60, 50), so a
        // pointer at (310, 200) puts the window at (250, 150). moveEvent() then carries the image
        // frame along.
        move((global - *m_manualMove).toPoint());
    }
}

bool PinnedCapturePanel::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != m_backdrop) {
        return QWidget::eventFilter(watched, event);
    }
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        // Other buttons, and presses in the room around the content, go on to the backdrop's own
        // handling.
        if (mouse->button() != Qt::LeftButton || !m_backdrop->hits(mouse->position())) {
            return false;
        }
        pressed(mouse->position(), mouse->globalPosition());
        return true;
    }
    case QEvent::MouseMove: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        // A move is consumed only during a drag. Otherwise it must reach the backdrop, whose
        // mouseMoveEvent() updates hover and the edge cursor.
        if ((m_edgeDrag || m_manualMove || m_pendingMove) && (mouse->buttons() & Qt::LeftButton)) {
            dragged(mouse->globalPosition());
            return true;
        }
        return false;
    }
    case QEvent::MouseButtonRelease:
        if (static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton && (m_edgeDrag || m_manualMove || m_pendingMove)) {
            // All three states end with the release, whichever was active, so the next press
            // starts afresh.
            m_edgeDrag.reset();
            m_manualMove.reset();
            m_pendingMove.reset();
            return true;
        }
        return false;
    case QEvent::Wheel: {
        // Scrolling sets the opacity and never zooms: a trackpad's pixels by the hundred, a
        // wheel's lines by the tenth.
        auto* wheel = static_cast<QWheelEvent*>(event);
        // Pixel deltas are preferred when present: 25 pixels change the opacity by 0.25, and a
        // wheel notch of 120 by 0.1. A purely horizontal scroll gives zero and changes nothing,
        // but is still consumed.
        const double delta = !wheel->pixelDelta().isNull() ? wheel->pixelDelta().y() / 100.0
                                                            : wheel->angleDelta().y() / 120.0 / 10.0;
        if (delta != 0) {
            setOpacity(m_pinOpacity + delta);
        }
        return true;
    }
    case QEvent::NativeGesture: {
        auto* gesture = static_cast<QNativeGestureEvent*>(event);
        switch (gesture->gestureType()) {
        case Qt::BeginNativeGesture:
            magnify(PinchPhase::began, 0);
            return true;
        case Qt::ZoomNativeGesture:
            // The value is the step since the previous event, not the total, which is why
            // magnify() sums it.
            magnify(PinchPhase::changed, gesture->value());
            return true;
        case Qt::EndNativeGesture:
            magnify(PinchPhase::ended, 0);
            return true;
        default:
            return false;
        }
    }
    default:
        return false;
    }
}

void PinnedCapturePanel::keyPressEvent(QKeyEvent* event)
{
    const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
    const int key = event->key();
    if (key == Qt::Key_Escape) {
        requestClose();
        return;
    }
    const bool control = modifiers.testFlag(Qt::ControlModifier);
    const bool shift = modifiers.testFlag(Qt::ShiftModifier);
    const bool otherModifier = modifiers.testFlag(Qt::AltModifier) || modifiers.testFlag(Qt::MetaModifier);
    if (!control && !otherModifier && key >= Qt::Key_0 && key <= Qt::Key_9) {
        const int digit = key - Qt::Key_0;
        // Digits stand for tenths, so 5 gives 0.5, and 0 stands for full opacity. Ctrl+0 does not
        // come here, because Control is excluded above, and resets the zoom further down.
        setOpacity(digit == 0 ? 1.0 : digit / 10.0);
        return;
    }
    if (control && !otherModifier) {
        if (!shift && key == Qt::Key_W) {
            requestClose();
            return;
        }
        if (!shift && key == Qt::Key_C) {
            copyToClipboard();
            return;
        }
        std::optional<double> target;
        // Plus, Underscore and ParenRight are what the Equal, Minus and 0 keys send with Shift on
        // a US keyboard, so these zoom keys work with or without it.
        if (key == Qt::Key_Equal || key == Qt::Key_Plus) {
            target = m_pinScale + 0.1;
        } else if (key == Qt::Key_Minus || key == Qt::Key_Underscore) {
            target = m_pinScale - 0.1;
        } else if (key == Qt::Key_0 || key == Qt::Key_ParenRight) {
            target = 1.0;
        }
        if (target) {
            // The pinch has to end first. If one had summed 0.3 on a base of 1.0 and Ctrl+0 set
            // the scale to 1.0, the next step of 0.01 would otherwise jump to 1.31.
            endPinchForKey();
            zoom(*target);
            return;
        }
    }
    QWidget::keyPressEvent(event);
}

} // namespace Kestrune
