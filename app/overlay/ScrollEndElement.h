#pragma once

#include <QObject>

#include <functional>

namespace Kestrune {

class ScrollHUDView;

// What assistive technology sees of the heads-up display's end band, which is drawn rather than
// a widget: a button that ends the scrolling capture, enabled until stitching begins. The view
// owns it.
class ScrollEndElement : public QObject {
    Q_OBJECT

public:
    explicit ScrollEndElement(ScrollHUDView* view);
    ScrollHUDView* view() const;

    // The end request; true when it was delivered.
    std::function<bool()> onPress;
    bool isEnabled = true;
    // Asked before each press; a press it refuses does nothing.
    std::function<bool()> isActionable;

    // False when disabled, refused or without a callback; else what the callback answers.
    bool press() const;
};

} // namespace Kestrune
