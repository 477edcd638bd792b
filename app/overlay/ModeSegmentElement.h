#pragma once

#include <QAccessible>
#include <QPointer>
#include <QRect>
#include <QVariant>

#include <functional>

namespace Kestrune {

// A pressable element that assistive technology sees for something drawn rather than a widget (a
// segment of a bar). It has no object of its own: its owner registers it with
// QAccessible::registerAccessibleInterface, sets its role, texts, value and screen frame, and deletes
// it by id when the owner goes. The parent is held weakly, so a press arriving after the parent is
// gone finds an invalid element.
class ModeSegmentElement final : public QAccessibleInterface, public QAccessibleActionInterface {
public:
    ModeSegmentElement(QAccessible::Role role, QObject* parent);

    std::function<void()> onPress;

    QString label;
    QString help;
    // A number (1 or 0 for a radio button or check box) or a text.
    QVariant value;
    // Screen coordinates.
    QRect frame;

    // Runs `onPress` and reports the press handled; without it, not handled.
    bool press();

    bool isValid() const override;
    QObject* object() const override { return nullptr; }
    QWindow* window() const override;
    QAccessibleInterface* parent() const override;
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QString text(QAccessible::Text kind) const override;
    void setText(QAccessible::Text, const QString&) override {}
    QRect rect() const override { return frame; }
    QAccessible::Role role() const override { return m_role; }
    QAccessible::State state() const override;
    void* interface_cast(QAccessible::InterfaceType type) override;

    // The role's own action (toggle for a radio button or check box, show menu for a pop-up,
    // press otherwise); doAction also takes the plain press.
    QStringList actionNames() const override;
    void doAction(const QString& name) override;
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

private:
    QAccessible::Role m_role;
    QPointer<QObject> m_parent;
};

} // namespace Kestrune
