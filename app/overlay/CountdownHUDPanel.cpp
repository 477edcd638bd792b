/*
 * Shows the countdown plate in a frameless window that asks for no focus, and turns Escape into
 * one cancel callback. The key can arrive through the global monitor, if one was given, or through
 * an event filter on the whole application; both end in cancelRequested. show() sets up the two
 * ways and dismiss() takes them down and hides the window.
 */
#include "app/overlay/CountdownHUDPanel.h"

#include "kit/core/Rounding.h"

#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPainterPath>
#include <QRegion>
#include <QPointer>
#include <QScreen>

namespace Kestrune {

// The plate is a child widget, so Qt deletes it with the panel. escapeCancels only chooses the
// wording here; a global watch for the key exists only when a monitor is passed in.
CountdownHUDPanel::CountdownHUDPanel(qint64 seconds, bool escapeCancels,
                                     std::unique_ptr<KestrunePlatform::EscapeKeyMonitor> globalMonitor)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint
                           | Qt::X11BypassWindowManagerHint | Qt::WindowDoesNotAcceptFocus)
    , m_plate(new CountdownPlateView(seconds,
                                     escapeCancels ? QStringLiteral("ESC TO CANCEL")
                                                   : QStringLiteral("TRIGGER AGAIN TO CANCEL"),
                                     this))
    , m_globalMonitor(std::move(globalMonitor))
{
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_TranslucentBackground);
    setFocusPolicy(Qt::NoFocus);
    setWindowTitle(QStringLiteral("Kestrune countdown"));
    setFixedSize(m_plate->size());
    // Without a compositor a translucent window shows black where the plate's corners are round:
    // the window is cut to the plate instead.
    QPainterPath plateShape;
    plateShape.addRoundedRect(QRectF(rect()), CountdownPlateView::cornerRadius, CountdownPlateView::cornerRadius);
    setMask(QRegion(plateShape.toFillPolygon().toPolygon()));

    // The screen under the pointer (else the first), 16 points below the top of its usable area.
    QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    if (screen == nullptr && !QGuiApplication::screens().isEmpty()) {
        screen = QGuiApplication::screens().constFirst();
    }
    if (screen != nullptr) {
        const QRect area = screen->availableGeometry();
        // Divided as doubles to keep the half: an area at x 1920, 1365 wide, has its centre at
        // 2602.5, and a panel 200 wide starts at 2502.5, rounded to 2503.
        const double centre = area.x() + area.width() / 2.0;
        move(static_cast<int>(KestruneKit::roundHalfAwayFromZero(centre - width() / 2.0)), area.y() + topInset);
    }
}

CountdownHUDPanel::~CountdownHUDPanel()
{
    if (m_localMonitorInstalled) {
        qApp->removeEventFilter(this);
    }
}

void CountdownHUDPanel::show()
{
    QWidget::show();
    raise();
    if (m_globalMonitor) {
        m_globalConnection = connect(m_globalMonitor.get(), &KestrunePlatform::EscapeKeyMonitor::escapePressed, this,
                                     [this] { cancelRequested(); });
    }
    qApp->installEventFilter(this);
    m_localMonitorInstalled = true;
}

// Works once; further calls return at once. show() does not clear the flag, so a panel serves a
// single countdown.
void CountdownHUDPanel::dismiss()
{
    if (m_dismissed) {
        return;
    }
    // Set before anything is taken down, so an Escape arriving from now on no longer reaches the
    // handler.
    m_dismissed = true;
    if (m_globalConnection) {
        disconnect(m_globalConnection);
    }
    m_globalMonitor.reset();
    if (m_localMonitorInstalled) {
        qApp->removeEventFilter(this);
        m_localMonitorInstalled = false;
    }
    hide();
}

void CountdownHUDPanel::cancelRequested()
{
    if (m_dismissed || !onCancel) {
        return;
    }
    // The handler may drop this panel.
    const auto cancel = onCancel;
    // The local copy keeps the callable alive even if the panel goes during the call; no member
    // may be used after it.
    cancel();
}

// Installed on the application, it sees the events of all its objects, not just the panel's. The
// Escape branch touches no member after the cancel call, as the panel may be gone by then.
bool CountdownHUDPanel::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
        cancelRequested();
        // Swallowed: the Escape that cancels the countdown closes nothing else.
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace Kestrune
