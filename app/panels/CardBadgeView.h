#pragma once

#include "app/common/InstrumentTheme.h"

#include <QWidget>

namespace Kestrune {

// The scan badge of a corner card: "<n> FINDING(S)" on a small dark plate. Never takes clicks.
class CardBadgeView : public QWidget {
    Q_OBJECT

public:
    explicit CardBadgeView(QWidget* parent = nullptr);

    // Sets the text and sizes the badge to it: the text's width rounded up plus 12, by 18.
    void setCount(int count);
    QString text() const { return m_text.text; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    InstrumentTheme::MonoText m_text;
};

} // namespace Kestrune
