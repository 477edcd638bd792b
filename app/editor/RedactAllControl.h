#pragma once

#include "app/common/InstrumentTheme.h"
#include "app/editor/PanelControl.h"

namespace Kestrune {

// The wide "REDACT ALL · n REMAINING" control under the findings rows, in fixed optic colours
// (the same in both appearances). Hidden exactly while its count is 0. Main thread only.
class RedactAllControl final : public PanelControl {
    Q_OBJECT

public:
    explicit RedactAllControl(std::function<void()> action, QWidget* parent = nullptr);

    int count() const { return m_count; }
    // Stores the count, shows or hides the control and sets its label and accessibility label.
    void setCount(int count);
    const InstrumentTheme::MonoText& label() const { return m_label; }
    // Where the label is drawn: its size rounded up, centred.
    QRectF labelFrame() const;

protected:
    qreal ringRadius() const override { return 8; }
    QColor ringColor() const override { return InstrumentTheme::optic80; }
    void paintEvent(QPaintEvent* event) override;

private:
    int m_count = 0;
    InstrumentTheme::MonoText m_label;
};

} // namespace Kestrune
