/*
 * Answers accessibility queries for the drawn readout plate straight from the element's public
 * fields, so the interface holds no copy that could go out of date. The constructor ties the
 * interface type to the element, and the parent link leads back to the chrome, which also supplies
 * the window and the screen position.
 */
#include "app/overlay/SelectionReadoutElement.h"

#include "app/overlay/SelectionChromeView.h"
#include "app/common/AccessibleFactory.h"

#include <QAccessibleObject>

namespace Kestrune {

namespace {

class SelectionReadoutAccessible final : public QAccessibleObject {
public:
    explicit SelectionReadoutAccessible(SelectionReadoutElement* element)
        : QAccessibleObject(element)
    {
    }

    QAccessible::Role role() const override { return QAccessible::StaticText; }

    QString text(QAccessible::Text kind) const override
    {
        switch (kind) {
        case QAccessible::Name:
            return element()->label;
        case QAccessible::Value:
            return element()->value;
        default:
            return QString();
        }
    }

    QRect rect() const override
    {
        // Rounds outward, so a plate spanning 10.4 to 20.6 is reported as 10 to 21 and no edge is
        // cut off. An empty frame returns before the translation, which would otherwise give it a
        // place on screen.
        const QRect frame = element()->frame.toAlignedRect();
        if (frame.isEmpty()) {
            return QRect();
        }
        return frame.translated(element()->chrome()->mapToGlobal(QPoint(0, 0)));
    }

    QAccessible::State state() const override { return {}; }
    QWindow* window() const override { return parent() ? parent()->window() : nullptr; }
    QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(element()->chrome()); }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }

private:
    SelectionReadoutElement* element() const { return static_cast<SelectionReadoutElement*>(object()); }
};

} // namespace

SelectionReadoutElement::SelectionReadoutElement(SelectionChromeView* chrome)
    : QObject(chrome)
{
    installAccessibleInterface<SelectionReadoutElement, SelectionReadoutAccessible>();
}

// The cast holds because the constructor takes only a chrome as parent; giving the element another
// parent would break it.
SelectionChromeView* SelectionReadoutElement::chrome() const { return static_cast<SelectionChromeView*>(parent()); }

} // namespace Kestrune
