#pragma once

#include "app/editor/PanelControl.h"

#include <QAccessibleWidget>

namespace Kestrune {

// A findings-column control to assistive technology: a button with its label, its value (where it
// has one) and the press action.
class PanelControlAccessible final : public QAccessibleWidget {
public:
    explicit PanelControlAccessible(PanelControl* control)
        : QAccessibleWidget(control, QAccessible::Button)
    {
    }

    QString text(QAccessible::Text kind) const override
    {
        if (kind == QAccessible::Value) {
            return static_cast<const PanelControl*>(widget())->accessibleValue();
        }
        return QAccessibleWidget::text(kind);
    }

    QStringList actionNames() const override { return {pressAction()}; }

    void doAction(const QString& name) override
    {
        if (name == pressAction()) {
            static_cast<PanelControl*>(widget())->performPress();
        }
    }
};

} // namespace Kestrune
