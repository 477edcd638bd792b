/*
 * Paints a small control's plate and moves its look from the one on screen to the one its state
 * calls for. LookTransition asks a callback for the target, then shows it at once or runs an
 * animation from 0 to 1 whose steps blend the two looks and repaint the owner.
 */
#include "app/common/ControlLook.h"

#include "app/common/InstrumentTheme.h"

#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>
#include <QWidget>

namespace Kestrune {
namespace {

QColor mix(const QColor& from, const QColor& to, qreal t)
{
    const QColor a = from.toRgb();
    const QColor b = to.toRgb();
    return QColor::fromRgbF(static_cast<float>(a.redF() + (b.redF() - a.redF()) * t),
                            static_cast<float>(a.greenF() + (b.greenF() - a.greenF()) * t),
                            static_cast<float>(a.blueF() + (b.blueF() - a.blueF()) * t),
                            static_cast<float>(a.alphaF() + (b.alphaF() - a.alphaF()) * t));
}

} // namespace

ControlLook ControlLook::between(const ControlLook& from, const ControlLook& to, qreal t)
{
    return {mix(from.background, to.background, t), from.borderWidth + (to.borderWidth - from.borderWidth) * t,
            mix(from.border, to.border, t), mix(from.mark, to.mark, t)};
}

void ControlLook::paintPlate(QPainter& painter, const QRectF& square, qreal radius) const
{
    if (background.alpha() > 0) {
        QPainterPath rounded;
        rounded.addRoundedRect(square, radius, radius);
        painter.fillPath(rounded, background);
    }
    if (borderWidth > 0) {
        // A stroke is centred on its path, so the path moves in by half the width to stay inside
        // the square: a border of 2 insets path and radius by 1.
        const qreal inset = borderWidth / 2;
        painter.setPen(QPen(border, borderWidth));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(square.adjusted(inset, inset, -inset, -inset), radius - inset, radius - inset);
    }
}

LookTransition::LookTransition(QWidget* owner, std::function<ControlLook()> target)
    : m_owner(owner)
    , m_target(std::move(target))
{
}

bool LookTransition::isRunning() const
{
    return m_animation != nullptr && m_animation->state() == QAbstractAnimation::Running;
}

void LookTransition::apply(bool animated)
{
    const ControlLook target = m_target();
    if (m_animation != nullptr) {
        m_animation->stop();
    }
    if (!animated || InstrumentTheme::reducesMotion() || target == m_shown) {
        m_shown = target;
        m_owner->update();
        return;
    }
    if (m_animation == nullptr) {
        // The owner deletes the animation. The lambdas below hold a pointer to this transition, so
        // it must stay in place while they can run.
        m_animation = new QVariantAnimation(m_owner);
        m_animation->setDuration(milliseconds);
        m_animation->setEasingCurve(InstrumentTheme::easeOut());
        m_animation->setStartValue(0.0);
        m_animation->setEndValue(1.0);
        QObject::connect(m_animation, &QVariantAnimation::valueChanged, m_owner, [this](const QVariant& value) {
            // The target is asked for again at each step, so a state change midway is followed
            // without a restart.
            m_shown = ControlLook::between(m_from, m_target(), value.toReal());
            m_owner->update();
        });
        QObject::connect(m_animation, &QVariantAnimation::finished, m_owner, [this] {
            m_shown = m_target();
            m_owner->update();
        });
    }
    // Starts from the look now shown, which may be a blend left by the run stopped above, so an
    // interrupted change does not jump.
    m_from = m_shown;
    m_animation->start();
}

} // namespace Kestrune
