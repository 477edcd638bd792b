#include "app/overlay/StoppedInputFilter.h"

#include "platform/log/SystemLog.h"

#include <QKeyEvent>
#include <QMouseEvent>

namespace Kestrune {

bool StoppedInputFilter::eventFilter(QObject* watched, QEvent* event)
{
    using KestrunePlatform::StoppedInput;
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick: {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        if (m_dropped.testFlag(mouse->button())) {
            return true;
        }
        if (!StoppedInput::madeWhileStopped(quint32(mouse->timestamp()))) {
            break;
        }
        m_dropped |= mouse->button();
        KestrunePlatform::SystemLog::write(u"overlay", QStringLiteral("press made while Kestrune was stopped dropped"));
        return true;
    }
    case QEvent::MouseMove:
        // The dropped press's drags: the cover would take them for a selection begun elsewhere. A
        // button let go where the cover never heard of it is forgotten here too.
        m_dropped &= static_cast<QMouseEvent*>(event)->buttons();
        return m_dropped != Qt::NoButton;
    case QEvent::MouseButtonRelease: {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        if (!m_dropped.testFlag(mouse->button())) {
            break;
        }
        m_dropped &= ~mouse->button();
        return true;
    }
    case QEvent::KeyPress:
        // Return would capture what the cover shows; every key made meanwhile goes the same way.
        if (StoppedInput::madeWhileStopped(quint32(static_cast<QKeyEvent*>(event)->timestamp()))) {
            KestrunePlatform::SystemLog::write(u"overlay",
                                               QStringLiteral("key press made while Kestrune was stopped dropped"));
            return true;
        }
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}

} // namespace Kestrune
