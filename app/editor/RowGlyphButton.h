#pragma once

#include "app/common/ControlLook.h"
#include "app/editor/FindingsPanelRow.h"
#include "app/editor/PanelControl.h"

#include <QPainterPath>

namespace Kestrune {

// A 24-point glyph button of a findings row: locate, redact (restore, remove) or copy. The 12 × 12
// glyph is stroked only, in the accent colour while active (the redact button of a redacted
// finding) and muted otherwise; a change of that state recolours it over 0.12 s when it is on
// screen and motion is not reduced. Gaining focus scrolls the whole row into view. Main thread
// only.
class RowGlyphButton final : public PanelControl {
    Q_OBJECT

public:
    enum class Role { locate, redact, copy };

    static constexpr int side = 24;

    RowGlyphButton(Role role, std::function<void()> action, QWidget* parent = nullptr);

    // Shows the glyph, texts and state for a row of the kind.
    void update(FindingsPanelRow::Kind kind);

    Role role() const { return m_role; }
    bool isActive() const { return m_active; }
    // The glyph in its own 12 × 12 coordinates.
    const QPainterPath& glyph() const { return m_glyph; }
    // The tooltip and accessibility label.
    const QString& title() const { return m_title; }
    QString accessibleValue() const override { return m_value; }
    QColor shownGlyphColor() const { return m_look.shown().mark; }
    bool isRecolouring() const { return m_look.isRunning(); }

    using QWidget::update;

protected:
    qreal ringRadius() const override { return 4; }
    QColor ringColor() const override;
    void paintEvent(QPaintEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    ControlLook targetLook() const;

    Role m_role;
    bool m_active = false;
    QPainterPath m_glyph;
    QString m_title;
    QString m_value;
    LookTransition m_look{this, [this] { return targetLook(); }};
};

} // namespace Kestrune
