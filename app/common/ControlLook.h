#pragma once

#include <QColor>
#include <QRectF>

#include <functional>

class QPainter;
class QVariantAnimation;
class QWidget;

namespace Kestrune {

// What a small square control (a tool button, an ink swatch, a weight dot) looks like in one
// state: its ground, its border and the colour of its mark (glyph or dot).
struct ControlLook {
    QColor background; // transparent when none
    qreal borderWidth = 0;
    QColor border;
    QColor mark;

    friend bool operator==(const ControlLook&, const ControlLook&) = default;

    // The look a fraction `t` of the way from `from` to `to`.
    static ControlLook between(const ControlLook& from, const ControlLook& to, qreal t);
    // Fills the ground and strokes the border (inside the square) with the corner radius.
    void paintPlate(QPainter& painter, const QRectF& square, qreal radius) const;
};

// Moves a control's shown look to the look its state calls for: over 0.12 s with the shared
// ease-out, or at once when not animated or the desktop asks for reduced motion. Repaints the
// owner at every step. Main thread only.
class LookTransition {
public:
    static constexpr int milliseconds = 120;

    LookTransition(QWidget* owner, std::function<ControlLook()> target);

    void apply(bool animated);
    const ControlLook& shown() const { return m_shown; }
    bool isRunning() const;

private:
    QWidget* m_owner;
    std::function<ControlLook()> m_target;
    ControlLook m_shown;
    ControlLook m_from;
    QVariantAnimation* m_animation = nullptr;
};

} // namespace Kestrune
