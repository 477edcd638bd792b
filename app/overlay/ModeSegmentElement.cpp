/*
 * Shows one drawn segment to assistive technology as a leaf element without a QObject or children.
 * The role and the parent are fixed at construction; label, help, value and frame are plain fields
 * the owner fills in, so a query answers with whatever was stored last. The weakly held parent
 * decides validity: once it is gone, parent and window give null, state reports invalid and
 * doAction ignores its call.
 */
#include "app/overlay/ModeSegmentElement.h"

namespace Kestrune {

ModeSegmentElement::ModeSegmentElement(QAccessible::Role role, QObject* parent)
    : m_role(role)
    , m_parent(parent)
{
}

bool ModeSegmentElement::press()
{
    if (!onPress) {
        return false;
    }
    onPress();
    return true;
}

bool ModeSegmentElement::isValid() const { return !m_parent.isNull(); }

QWindow* ModeSegmentElement::window() const
{
    QAccessibleInterface* p = parent();
    return p ? p->window() : nullptr;
}

QAccessibleInterface* ModeSegmentElement::parent() const
{
    return m_parent ? QAccessible::queryAccessibleInterface(m_parent) : nullptr;
}

QString ModeSegmentElement::text(QAccessible::Text kind) const
{
    switch (kind) {
    case QAccessible::Name:
        return label;
    // The AT-SPI bridge reads no help text, only the description: the help is given as both.
    case QAccessible::Help:
    case QAccessible::Description:
        return help;
    case QAccessible::Value:
        return value.toString();
    default:
        return {};
    }
}

QAccessible::State ModeSegmentElement::state() const
{
    QAccessible::State s;
    if (!isValid()) {
        s.invalid = true;
        return s;
    }
    // Radio buttons and check boxes are announced by their checked state, which mirrors the value.
    if (m_role == QAccessible::RadioButton || m_role == QAccessible::CheckBox) {
        s.checkable = true;
        s.checked = value.toInt() == 1;
    }
    if (m_role == QAccessible::ButtonMenu) {
        s.hasPopup = true;
    }
    return s;
}

void* ModeSegmentElement::interface_cast(QAccessible::InterfaceType type)
{
    // The element has two bases, so the cast also moves the pointer to the action part; a plain
    // this would hand Qt the wrong address.
    return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this) : nullptr;
}

QStringList ModeSegmentElement::actionNames() const
{
    switch (m_role) {
    case QAccessible::RadioButton:
    case QAccessible::CheckBox:
        return {toggleAction()};
    case QAccessible::ButtonMenu:
        return {showMenuAction()};
    default:
        return {pressAction()};
    }
}

void ModeSegmentElement::doAction(const QString& name)
{
    // A check box takes both its toggle action and the plain press, but not show menu.
    if (isValid() && (name == pressAction() || actionNames().contains(name))) {
        press();
    }
}

} // namespace Kestrune
