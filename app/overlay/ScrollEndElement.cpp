/*
 * Puts a button into the accessibility tree for a band that exists only as paint.
 * ScrollEndAccessible holds no state: it reads each answer from the element and its view at the
 * time of the call. An activation goes from doAction to press(), which checks the element's
 * switches before handing over to onPress. The element's parent must stay a ScrollHUDView, because
 * view() casts it unchecked.
 */
#include "app/overlay/ScrollEndElement.h"

#include "app/common/AccessibleFactory.h"
#include "app/overlay/ScrollHUDView.h"

#include <QAccessibleObject>

namespace Kestrune {

namespace {

class ScrollEndAccessible final : public QAccessibleObject, public QAccessibleActionInterface {
public:
    explicit ScrollEndAccessible(ScrollEndElement* element)
        : QAccessibleObject(element)
    {
    }

    QAccessible::Role role() const override { return QAccessible::Button; }

    QString text(QAccessible::Text kind) const override
    {
        const ScrollHUDView* view = element()->view();
        switch (kind) {
        case QAccessible::Name:
            return QStringLiteral("End capture here");
        case QAccessible::Value:
            // Stitching is tested before endRequested because both can be set at once.
            // ScrollHUDPanel::postEndValueChanged sends the same three words in the same order, so
            // a change here has to be made there too.
            if (view->stitching) {
                return QStringLiteral("stitching");
            }
            return view->endRequested ? QStringLiteral("ending") : QStringLiteral("capturing");
        // The AT-SPI bridge reads no help text, only the description: the help is given as both.
        case QAccessible::Help:
        case QAccessible::Description:
            if (view->stitching) {
                return QStringLiteral("The pages are captured and are being stitched into one image. Nothing more to do.");
            }
            return view->endRequested
                       ? QStringLiteral("The end request was sent and the capture is finishing. Activating again sends "
                                        "it once more.")
                       : QStringLiteral("Ends the scrolling capture at the current position. Escape does the same.");
        default:
            return {};
        }
    }

    QRect rect() const override
    {
        const ScrollHUDView* view = element()->view();
        // The band is in view coordinates; toAlignedRect rounds outward, so no part of it is cut
        // off before the shift to the screen.
        return view->bandRect().toAlignedRect().translated(view->mapToGlobal(QPoint(0, 0)));
    }

    QAccessible::State state() const override
    {
        QAccessible::State s;
        s.disabled = !element()->isEnabled;
        return s;
    }

    QWindow* window() const override { return parent() ? parent()->window() : nullptr; }
    QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(element()->view()); }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }

    void* interface_cast(QAccessible::InterfaceType type) override
    {
        // Assistive technology reaches the press action through this cast.
        return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this) : nullptr;
    }
    QStringList actionNames() const override { return {pressAction()}; }
    void doAction(const QString& name) override
    {
        if (name == pressAction()) {
            element()->press();
        }
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

private:
    ScrollEndElement* element() const { return static_cast<ScrollEndElement*>(object()); }
};

} // namespace

ScrollEndElement::ScrollEndElement(ScrollHUDView* view)
    : QObject(view)
{
    installAccessibleInterface<ScrollEndElement, ScrollEndAccessible>();
}

ScrollHUDView* ScrollEndElement::view() const { return static_cast<ScrollHUDView*>(parent()); }

bool ScrollEndElement::press() const
{
    // isActionable can refuse while isEnabled is still true: the panel's version asks the stitch
    // latch, which a worker thread may set first.
    if (!isEnabled || (isActionable && !isActionable()) || !onPress) {
        return false;
    }
    // Called through a copy, so the callable stays alive even if the call replaces onPress.
    const auto pressing = onPress;
    return pressing();
}

} // namespace Kestrune
