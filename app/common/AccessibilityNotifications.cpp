/*
 * Sends accessibility events through a replaceable poster, or straight to QAccessible while that
 * poster is empty, as it is until setPoster fills it.
 */
#include "app/common/AccessibilityNotifications.h"

namespace Kestrune::AccessibilityNotifications {

namespace {

Poster& currentPoster()
{
    static Poster poster;
    return poster;
}

} // namespace

void post(QAccessibleEvent* event)
{
    if (currentPoster()) {
        currentPoster()(event);
    } else {
        QAccessible::updateAccessibility(event);
    }
}

void setPoster(Poster poster) { currentPoster() = std::move(poster); }

} // namespace Kestrune::AccessibilityNotifications
