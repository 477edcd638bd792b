#pragma once

#include "app/panels/CardPressable.h"

#include <QWidget>

#include <functional>

namespace Kestrune {

// The corner card's close button: a small dark plate with a cross.
class CardCloseButton : public CardPressable {
    Q_OBJECT

public:
    explicit CardCloseButton(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

};

} // namespace Kestrune
