#include "app/overlay/OverlayPanel.h"

#include "app/overlay/OverlayRootView.h"
#include "app/overlay/StoppedInputFilter.h"

#include <QWindow>

namespace Kestrune {

OverlayPanel::OverlayPanel(quint32 id, const QRectF& bounds, OverlayRootView* rootView)
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint
                           | Qt::WindowStaysOnTopHint | Qt::NoDropShadowWindowHint)
    , displayID(id)
    , displayBounds(bounds)
    , m_rootView(rootView)
{
    setAttribute(Qt::WA_DeleteOnClose, false);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAutoFillBackground(true);
    QPalette black = palette();
    black.setColor(QPalette::Window, Qt::black);
    setPalette(black);
    setWindowTitle(QStringLiteral("Kestrune overlay"));
    rootView->setParent(this);
    setGeometry(bounds.toAlignedRect());
    rootView->setGeometry(rect());
    rootView->isKey = [this] { return m_isKey; };
}

OverlayPanel::~OverlayPanel()
{
    if (m_isKey) {
        m_rootView->releaseKeyboard();
    }
}

void OverlayPanel::resizeEvent(QResizeEvent*) { m_rootView->setGeometry(rect()); }

void OverlayPanel::showEvent(QShowEvent*)
{
    // On the window, so that it sees every press before Qt hands it to the view or its children.
    if (!m_stoppedInput && windowHandle()) {
        m_stoppedInput = new StoppedInputFilter(this);
        windowHandle()->installEventFilter(m_stoppedInput);
    }
}

void OverlayPanel::makeKey()
{
    if (!isVisible()) {
        return;
    }
    raise();
    activateWindow();
    // The grab names the widget Qt hands every key to: the root view, which reads the keys. Taken
    // on the panel, keys would land on a widget that ignores them and go nowhere.
    m_rootView->grabKeyboard();
    m_rootView->setFocus(Qt::OtherFocusReason);
    m_isKey = true;
}

void OverlayPanel::resignKey()
{
    if (m_isKey) {
        m_rootView->releaseKeyboard();
        m_isKey = false;
    }
}

void OverlayPanel::orderOut()
{
    resignKey();
    hide();
}

} // namespace Kestrune
