/*
 * Shows one keyboard focus ring per window, around the control focused last. A control's FocusRing
 * seats itself in the window's overlay, which then filters events of the control and its ancestors
 * and works out the ring's frame, colour and opacity anew when one of them moves, fades, shows or
 * hides. A result equal to the last one is dropped, so repeated triggers cost no repaint. The
 * overlay holds its seat as a plain pointer, so a ring has to leave before it is destroyed.
 */
#include "app/common/FocusRing.h"

#include "app/common/InstrumentTheme.h"

#include <QApplication>
#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QPainter>
#include <QWindow>

namespace Kestrune {

FocusRing::~FocusRing()
{
    // Clears the overlay's plain pointer to this ring while the ring still exists.
    unseat();
}

void FocusRing::refresh()
{
    QWidget* window = m_control->window();
    // window() returns the control itself while it has no parent window, and then there is no
    // overlay to sit in.
    if (m_focused && window != m_control) {
        FocusRingOverlay* overlay = FocusRingOverlay::overlay(window);
        if (m_seatedOverlay != overlay) {
            // After a move to another window the old overlay would otherwise keep pointing at this
            // ring.
            unseat();
        }
        // Set before reapply(), which hides the ring unless the seat names this very overlay.
        m_seatedOverlay = overlay;
        // The control focused last wins; whatever ring sat here is displaced.
        overlay->setSeat(this);
        overlay->trackAncestors(m_control);
        overlay->reapply();
        return;
    }
    unseat();
}

void FocusRing::syncWithFirstResponder()
{
    QWidget* window = m_control->window();
    m_focused = window != m_control && window->focusWidget() == m_control;
    refresh();
}

void FocusRing::unseat()
{
    // The QPointer is null once the overlay has gone with its window, and then there is nothing to
    // undo.
    FocusRingOverlay* overlay = m_seatedOverlay;
    m_seatedOverlay = nullptr;
    if (overlay != nullptr && overlay->seat() == this) {
        overlay->setSeat(nullptr);
        overlay->trackAncestors(nullptr);
        overlay->show(std::nullopt);
    }
}

FocusRingOverlay* FocusRingOverlay::overlay(QWidget* window)
{
    if (auto* found = window->findChild<FocusRingOverlay*>(QString(), Qt::FindDirectChildrenOnly)) {
        return found;
    }
    return new FocusRingOverlay(window);
}

FocusRingOverlay::FocusRingOverlay(QWidget* window)
    : QWidget(window)
{
    // Clicks reach what lies beneath, and the overlay is never a Tab stop.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    setGeometry(window->rect());
    window->installEventFilter(this);
    // focusChanged is application-wide, so each overlay checks its own seat when focus moves in
    // any window.
    connect(qApp, &QApplication::focusChanged, this, [this] { sweep(); });
    // Qualified because the overlay's own show(), which takes a ring value, hides QWidget's.
    QWidget::show();
    raise();
}

void FocusRingOverlay::sweep()
{
    if (m_seat != nullptr && m_seat->isFocused()) {
        const QWidget* control = m_seat->control();
        // The test asks the control's own window, not the application: focus moving to another
        // window leaves this window's focus widget, and so the seat, in place.
        if (control->window() == control || control->window()->focusWidget() != control) {
            m_seat->setFocused(false);
            m_seat->refresh();
        }
    }
    // The refresh above may have emptied the seat, hence the second null check.
    trackAncestors(m_seat != nullptr ? m_seat->control() : nullptr);
    reapply();
}

void FocusRingOverlay::trackAncestors(QWidget* control)
{
    std::vector<QPointer<QWidget>> chain;
    // Stops before the overlay's parent. The constructor's filter on that widget must last as long
    // as the overlay, and a chain including it would remove the filter on the next change.
    for (QWidget* widget = control; widget != nullptr && widget != parentWidget(); widget = widget->parentWidget()) {
        chain.emplace_back(widget);
    }
    if (chain == m_observed) {
        return;
    }
    for (const QPointer<QWidget>& widget : m_observed) {
        // An ancestor destroyed in the meantime reads as null here.
        if (widget != nullptr) {
            widget->removeEventFilter(this);
        }
    }
    for (const QMetaObject::Connection& connection : m_fadeConnections) {
        disconnect(connection);
    }
    m_fadeConnections.clear();
    m_observed = std::move(chain);
    for (const QPointer<QWidget>& widget : m_observed) {
        widget->installEventFilter(this);
        if (auto* fade = qobject_cast<QGraphicsOpacityEffect*>(widget->graphicsEffect())) {
            m_fadeConnections.push_back(connect(fade, &QGraphicsOpacityEffect::opacityChanged, this, [this] { reapply(); }));
            m_fadeConnections.push_back(connect(fade, &QGraphicsEffect::enabledChanged, this, [this] { reapply(); }));
        }
    }
}

std::optional<qreal> FocusRingOverlay::effectiveOpacity(const QWidget* control) const
{
    // The factors multiply: a control at 0.85 inside a parent faded to 0.5 gives 0.425. Disabled
    // effects do not count.
    qreal opacity = static_cast<const FocusRingControl*>(control)->alpha();
    const QWidget* widget = control;
    for (; widget != nullptr && widget != parentWidget(); widget = widget->parentWidget()) {
        const auto* fade = qobject_cast<const QGraphicsOpacityEffect*>(widget->graphicsEffect());
        if (fade != nullptr && fade->isEnabled()) {
            opacity *= fade->opacity();
        }
    }
    // The walk reached the top without meeting the overlay's parent, so the control is not inside
    // this window; that differs from an opacity of 0.
    if (widget == nullptr) {
        return std::nullopt;
    }
    return opacity;
}

void FocusRingOverlay::reapply()
{
    if (m_seat == nullptr || m_seat->seatedOverlay() != this) {
        show(std::nullopt);
        return;
    }
    // Widgets added to the window after the overlay go below it again.
    if (QWidget* content = parentWidget(); !content->children().isEmpty() && content->children().constLast() != this) {
        // Raising puts the overlay last among the children, so the test above fails until another
        // widget is added or raised.
        raise();
    }
    QWidget* control = m_seat->control();
    const std::optional<qreal> opacity = effectiveOpacity(control);
    // Below 1/255, one step of 8-bit alpha, nothing would be seen. An empty visible region means
    // the control is clipped away entirely, for example scrolled out of its viewport.
    if (!opacity || control->window() != window() || !window()->isActiveWindow() || !control->isVisibleTo(window()) ||
        !window()->isVisible() || *opacity < 1.0 / 255.0 || control->visibleRegion().isEmpty()) {
        show(std::nullopt);
        return;
    }
    const QPoint topLeft = mapFrom(parentWidget(), control->mapTo(parentWidget(), QPoint(0, 0)));
    Applied value;
    // A 24 by 24 control at (10, 10) gets a 30 by 30 frame at (7, 7).
    value.frame = QRectF(topLeft, QSizeF(control->size())).adjusted(-3, -3, 3, 3);
    value.radius = 10;
    value.scale = control->devicePixelRatioF();
    value.opacity = *opacity;
    // Resolved for the control's appearance, which may differ from the window's.
    value.border = InstrumentTheme::focusRing.resolve(*control);
    show(value);
}

void FocusRingOverlay::show(const std::optional<Applied>& value)
{
    if (value == m_applied) {
        return;
    }
    const QRect old = m_applied ? m_applied->frame.toAlignedRect() : QRect();
    m_applied = value;
    ++m_writes;
    // The old area is repainted to erase the ring and the new one to draw it, each with a pixel to
    // spare for antialiased edges.
    update(old.adjusted(-1, -1, 1, 1));
    if (m_applied) {
        update(m_applied->frame.toAlignedRect().adjusted(-1, -1, 1, 1));
    }
}

bool FocusRingOverlay::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::Resize:
        if (watched == parentWidget()) {
            setGeometry(parentWidget()->rect());
        }
        reapply();
        break;
    case QEvent::ChildAdded:
        // Only a new direct child of the parent can be stacked above the overlay, so children
        // added to other watched widgets are ignored.
        if (watched == parentWidget()) {
            reapply();
        }
        break;
    case QEvent::Move:
    case QEvent::Show:
    case QEvent::Hide:
    case QEvent::ShowToParent:
    case QEvent::HideToParent:
    case QEvent::ActivationChange:
    case QEvent::WindowActivate:
    case QEvent::WindowDeactivate:
    case QEvent::ScreenChangeInternal:
    case QEvent::PaletteChange:
    case QEvent::StyleChange:
    case QEvent::ParentChange:
        reapply();
        break;
    default:
        break;
    }
    // The event is only observed; the watched widget still receives it.
    return QWidget::eventFilter(watched, event);
}

void FocusRingOverlay::paintEvent(QPaintEvent*)
{
    if (!m_applied) {
        return;
    }
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(m_applied->opacity);
    // The 2-point border lies inside the frame: from 1 to 3 points outside the control's edge.
    painter.setPen(QPen(m_applied->border, 2));
    painter.setBrush(Qt::NoBrush);
    // The pen is centred on its path, so insetting the path by 1 puts the outer edge of the line
    // on the frame.
    painter.drawRoundedRect(m_applied->frame.adjusted(1, 1, -1, -1), m_applied->radius - 1, m_applied->radius - 1);
}

} // namespace Kestrune
