#pragma once

#include "app/common/InstrumentTheme.h"

#include <QWidget>

namespace Kestrune {

// A dark bordered plate with a short centred monospaced text.
class StatusPlateView : public QWidget {
    Q_OBJECT

public:
    StatusPlateView(const QString& text, const QColor& color, QWidget* parent = nullptr);

    // Sets the text in the label style and sizes the plate to it: the text's width rounded up plus
    // 20, by 24.
    void setText(const QString& text, const QColor& color);
    const InstrumentTheme::MonoText& text() const { return m_text; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    InstrumentTheme::MonoText m_text;
};

} // namespace Kestrune
