/*
 * Turns clicks on the plate and presses of Escape into requests to the recording's owner, and
 * shows the owner's answers on the plate. A request first checks the panel's flags, then updates
 * the plate, then calls the owner's callback; its result says whether it was accepted. The owner
 * moves the panel on with showConversion, showCancelling, showSaved and dismiss. The flags decide
 * which requests still count: stopping ends once a conversion starts, cancelling needs one, and
 * neither passes after a save or a dismissal.
 */
#include "app/recording/RecordingHUDPanel.h"

#include "kit/core/Rounding.h"

#include <QApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPainterPath>
#include <QPointer>
#include <QRegion>
#include <QScreen>

#include <algorithm>
#include <cmath>

namespace Kestrune {

namespace {
constexpr qreal gapBelow = 12;
constexpr qreal cornerInset = 16;
} // namespace

RecordingHUDPanel::RecordingHUDPanel(const QString& title, RecordingAudioSources sources, const QRectF& frame)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint
                           | Qt::X11BypassWindowManagerHint | Qt::WindowDoesNotAcceptFocus)
    , m_plate(new RecordingPlateView(QStringLiteral("CLICK TO STOP"), title, sources, this))
{
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_TranslucentBackground);
    setFocusPolicy(Qt::NoFocus);
    setWindowTitle(QStringLiteral("Kestrune recording"));
    // The size is fixed before the mask and the placement, since both read it.
    setFixedSize(m_plate->size());
    // Without a compositor the round corners would show black: the window is cut to the plate.
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), RecordingPlateView::cornerRadius, RecordingPlateView::cornerRadius);
    setMask(QRegion(shape.toFillPolygon().toPolygon()));

    // The plate's callbacks hold a guarded pointer, so a call that comes after the panel is gone
    // answers false instead of reaching a destroyed object.
    const QPointer<RecordingHUDPanel> panel(this);
    m_plate->onStopClick = [panel] { return panel && panel->requestStop(); };
    m_plate->onCancelClick = [panel] { return panel && panel->requestCancel(); };
    m_plate->onTrimClick = [panel] { return panel && panel->requestTrim(); };
    m_plate->onHoverChanged = [panel](bool inside) {
        if (panel) {
            panel->plateHoverChanged(inside);
        }
    };
    place(frame);
}

RecordingHUDPanel::~RecordingHUDPanel()
{
    removeEscapeMonitor();
}

std::optional<QPoint> RecordingHUDPanel::placement(const QRectF& frame, const QSizeF& size, const QList<Screen>& screens,
                                                   int primary)
{
    if (screens.isEmpty()) {
        return std::nullopt;
    }
    const auto meets = std::find_if(screens.begin(), screens.end(), [&](const Screen& s) { return s.frame.intersects(frame); });
    // The primary index is -1 when no listed screen matched, so it is checked before use.
    const Screen& screen = meets != screens.end() ? *meets
                           : primary >= 0 && primary < screens.size() ? screens.at(primary)
                                                                       : screens.constFirst();
    const QRectF visible = screen.available;
    const double w = size.width();
    const double h = size.height();
    double x = 0;
    double y = 0;
    // With a usable area of 1920 by 1040 from the origin and a 300 by 60 panel, a filmed area at
    // (100, 100) of 800 by 600 gives y = 712 and x = 500 - 150 = 350. An area ending at 1040
    // leaves no room, so the panel goes to (1604, 16).
    const double below = frame.bottom() + gapBelow;
    if (below + h <= visible.bottom()) {
        // Where the panel is wider than the usable area, its right edge wins.
        x = std::min(std::max(frame.center().x() - w / 2, visible.left()), visible.right() - w);
        y = below;
    } else {
        x = visible.right() - cornerInset - w;
        y = visible.top() + cornerInset;
    }
    return QPoint(static_cast<int>(KestruneKit::roundHalfAwayFromZero(x)),
                  static_cast<int>(KestruneKit::roundHalfAwayFromZero(y)));
}

void RecordingHUDPanel::place(const QRectF& frame)
{
    QList<Screen> screens;
    int primary = -1;
    const QList<QScreen*> all = QGuiApplication::screens();
    for (int i = 0; i < all.size(); ++i) {
        screens.append({QRectF(all.at(i)->geometry()), QRectF(all.at(i)->availableGeometry())});
        if (all.at(i) == QGuiApplication::primaryScreen()) {
            primary = i;
        }
    }
    if (const auto origin = placement(frame, size(), screens, primary)) {
        move(*origin);
    }
}

void RecordingHUDPanel::show()
{
    QWidget::show();
    raise();
    // Showing again doesn't install a second filter, and a saved or dismissed panel doesn't start
    // listening again.
    if (!m_escapeMonitor && !m_dismissed && !m_saved) {
        qApp->installEventFilter(this);
        m_escapeMonitor = true;
    }
}

bool RecordingHUDPanel::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape
        && !static_cast<QKeyEvent*>(event)->isAutoRepeat()) {
        // Taken only when the stop was; otherwise Escape goes on to whoever has the keyboard.
        if (requestStop()) {
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void RecordingHUDPanel::removeEscapeMonitor()
{
    if (m_escapeMonitor) {
        qApp->removeEventFilter(this);
        m_escapeMonitor = false;
    }
}

bool RecordingHUDPanel::requestStop()
{
    if (m_dismissed || m_saved || m_converting) {
        return false;
    }
    // Only the change of the plate happens once: a repeated request still reaches the callback and
    // returns true. That is why the event filter skips the auto-repeats of a held Escape.
    if (!m_stopRequested) {
        m_stopRequested = true;
        if (std::holds_alternative<RecordingPlateView::Filming>(m_plate->state)) {
            m_plate->state = RecordingPlateView::Stopping{};
            m_plate->refresh();
        }
    }
    if (onStopRequest) {
        // The call goes through a copy, because the callback may end in showSaved or dismiss,
        // which clear the member while it is still running.
        const auto stop = onStopRequest;
        stop();
    }
    return true;
}

bool RecordingHUDPanel::requestCancel()
{
    if (m_dismissed || m_saved || !m_converting || m_cancelRequested) {
        return false;
    }
    // This sets the cancel flag before the callback runs, so a second click, or a call from inside
    // the callback, is refused.
    showCancelling();
    if (onCancelRequest) {
        const auto cancel = onCancelRequest;
        cancel();
    }
    return true;
}

bool RecordingHUDPanel::requestTrim()
{
    // No flag is checked here: showSaved sets this callback and dismiss clears it, so its presence
    // decides.
    if (!onTrimRequest) {
        return false;
    }
    const auto trim = onTrimRequest;
    trim();
    return true;
}

void RecordingHUDPanel::plateHoverChanged(bool inside)
{
    if (m_dismissed) {
        return;
    }
    // Kept before the save too, so that showSaved knows whether the pointer already rests on the
    // plate.
    m_hovered = inside;
    if (m_saved) {
        m_receiptHovered = inside;
        if (onReceiptHoverChanged) {
            onReceiptHoverChanged(inside);
        }
    }
}

void RecordingHUDPanel::showConversion(double fraction)
{
    m_converting = true;
    // Clamping would let a NaN through, so it counts as no progress.
    const double clamped = std::isnan(fraction) ? 0.0 : std::clamp(fraction, 0.0, 1.0);
    RecordingPlateView::State next = m_plate->state;
    if (std::holds_alternative<RecordingPlateView::Filming>(next) || std::holds_alternative<RecordingPlateView::Stopping>(next)) {
        next = RecordingPlateView::Converting{clamped, false};
    } else if (auto* converting = std::get_if<RecordingPlateView::Converting>(&next)) {
        // Progress never runs backwards: a report of 0.3 after 0.4 leaves 0.4. Only the fraction
        // is touched, so a plate already showing the cancellation goes on showing it.
        converting->fraction = std::max(converting->fraction, clamped);
    }
    if (next != m_plate->state) {
        m_plate->state = next;
        m_plate->refresh();
    }
}

void RecordingHUDPanel::showCancelling()
{
    if (m_dismissed || m_saved || !m_converting) {
        return;
    }
    m_cancelRequested = true;
    if (auto* converting = std::get_if<RecordingPlateView::Converting>(&m_plate->state); converting && !converting->cancelling) {
        converting->cancelling = true;
        m_plate->refresh();
    }
}

void RecordingHUDPanel::showSaved(const QString& folderPhrase, std::optional<QString> detail, std::optional<QString> note,
                                  std::function<void()> onTrim)
{
    // Stored first, because the plate's trim flag below is read from the member; the parameter has
    // been moved from by then.
    onTrimRequest = std::move(onTrim);
    m_plate->state = RecordingPlateView::Saved{QStringLiteral("SAVED TO ") + folderPhrase.toUpper(), std::move(detail),
                                               static_cast<bool>(onTrimRequest), std::move(note)};
    m_plate->refresh();
    m_saved = true;
    removeEscapeMonitor();
    onStopRequest = nullptr;
    onCancelRequest = nullptr;
    // A pointer already over the plate may cause no new hover change, so the receipt's hover is
    // reported here.
    if (m_hovered) {
        m_receiptHovered = true;
        if (onReceiptHoverChanged) {
            onReceiptHoverChanged(true);
        }
    }
    m_plate->onStopClick = nullptr;
    m_plate->onCancelClick = nullptr;
}

void RecordingHUDPanel::dismiss()
{
    if (m_dismissed) {
        return;
    }
    // Set before anything else, so a nested call returns at once and a hover change caused by
    // hiding is ignored.
    m_dismissed = true;
    removeEscapeMonitor();
    onStopRequest = nullptr;
    onCancelRequest = nullptr;
    onReceiptHoverChanged = nullptr;
    onTrimRequest = nullptr;
    m_hovered = false;
    m_receiptHovered = false;
    m_plate->onStopClick = nullptr;
    m_plate->onCancelClick = nullptr;
    m_plate->onTrimClick = nullptr;
    hide();
}

} // namespace Kestrune
