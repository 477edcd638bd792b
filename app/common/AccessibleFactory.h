#pragma once

#include <QAccessible>
#include <QLatin1String>
#include <QString>

namespace Kestrune {

// Makes Qt build an `Interface` (constructed from the object) for every object of exactly the
// class `Object` that assistive technology asks about. Installed once per pair, however often it
// is called, so each view can call it as it is made.
template <typename Object, typename Interface>
void installAccessibleInterface()
{
    static const bool installed = [] {
        QAccessible::installFactory([](const QString& className, QObject* object) -> QAccessibleInterface* {
            if (className == QLatin1String(Object::staticMetaObject.className())) {
                return new Interface(static_cast<Object*>(object));
            }
            return nullptr;
        });
        return true;
    }();
    Q_UNUSED(installed);
}

} // namespace Kestrune
