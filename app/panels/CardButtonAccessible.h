#pragma once

#include "app/common/AccessibleFactory.h"

#include <QAccessibleWidget>

namespace Kestrune {

// A card control as assistive technology sees it: a button named by its accessible name whose
// press runs the same click a pointer would.
template <typename Control>
class CardButtonAccessible final : public QAccessibleWidget {
public:
    explicit CardButtonAccessible(Control* control)
        : QAccessibleWidget(control, QAccessible::Button)
    {
    }

    QStringList actionNames() const override { return {pressAction()}; }

    void doAction(const QString& name) override
    {
        auto* control = static_cast<Control*>(widget());
        if (name == pressAction() && control->onClick) {
            control->onClick();
        }
    }
};

template <typename Control>
void installCardButtonAccessible()
{
    installAccessibleInterface<Control, CardButtonAccessible<Control>>();
}

} // namespace Kestrune
