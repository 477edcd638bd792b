/*
 * Paints a caption and sizes its own widget to fit it. setText and paintEvent both build the
 * caption through styled(), so the width that is measured is the width that is drawn, and the
 * accessible value reads the same stored string.
 */
#include "app/panels/PinReadoutPlate.h"

#include "app/common/AccessibleFactory.h"
#include "app/common/InstrumentTheme.h"

#include <QAccessibleWidget>
#include <QPainter>

#include <cmath>

namespace Kestrune {
namespace {

class PinReadoutPlateAccessible : public QAccessibleWidget {
public:
    explicit PinReadoutPlateAccessible(PinReadoutPlate* plate)
        : QAccessibleWidget(plate, QAccessible::StaticText, QStringLiteral("Pin readout"))
    {
    }

    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Value) {
            return static_cast<PinReadoutPlate*>(widget())->text();
        }
        return QAccessibleWidget::text(t);
    }
};

InstrumentTheme::MonoText styled(const QString& text)
{
    return InstrumentTheme::monoCaption(text, InstrumentTheme::plateText);
}

} // namespace

PinReadoutPlate::PinReadoutPlate(QWidget* parent)
    : QWidget(parent)
{
    installAccessibleInterface<PinReadoutPlate, PinReadoutPlateAccessible>();
    setAccessibleName(QStringLiteral("Pin readout"));
    resize(80, height);
}

void PinReadoutPlate::setText(const QString& text)
{
    m_text = text;
    const QSizeF size = styled(text).size();
    // Rounding up keeps the last fraction of a point from being cut off; the 16 is 8 points of
    // padding per side, so a 70.3-point text gives 71 + 16 = 87.
    resize(int(std::ceil(size.width())) + 16, height);
    update();
}

void PinReadoutPlate::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), InstrumentTheme::plate);
    const InstrumentTheme::MonoText text = styled(m_text);
    const double textHeight = std::ceil(text.size().height());
    // Here height is the class constant 24, which hides QWidget::height(); a 15-point text starts
    // at y = 4.5.
    text.draw(painter, QPointF(8, (height - textHeight) / 2));
}

} // namespace Kestrune
