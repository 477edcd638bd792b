#pragma once

#include <QAccessible>

#include <functional>

namespace Kestrune::AccessibilityNotifications {

using Poster = std::function<void(QAccessibleEvent*)>;

// Hands an accessibility notification of the application's views to assistive technology.
void post(QAccessibleEvent* event);

// Where the notifications go; tests put in their own to see them (none: QAccessible, which drops
// them while no assistive technology listens).
void setPoster(Poster poster);

} // namespace Kestrune::AccessibilityNotifications
