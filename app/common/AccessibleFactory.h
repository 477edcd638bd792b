#pragma once

#include <QAccessible>
#include <QAccessibleWidget>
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

// The accessible face of a view that draws some of its parts: its children are the ones the view
// lists in `accessibilityChildren()` (its controls, then elements for drawn texts).
template <typename View, QAccessible::Role viewRole>
class ListedChildrenAccessible final : public QAccessibleWidget {
public:
    explicit ListedChildrenAccessible(View* view)
        : QAccessibleWidget(view, viewRole)
    {
    }

    int childCount() const override { return static_cast<int>(view()->accessibilityChildren().size()); }
    QAccessibleInterface* child(int index) const override { return view()->accessibilityChildren().value(index); }
    int indexOfChild(const QAccessibleInterface* child) const override
    {
        return static_cast<int>(view()->accessibilityChildren().indexOf(child));
    }

private:
    View* view() const { return static_cast<View*>(widget()); }
};

} // namespace Kestrune
