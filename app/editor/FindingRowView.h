#pragma once

#include "app/common/ControlLook.h"
#include "app/editor/FindingsPanelRow.h"

#include <QPointer>
#include <QWidget>

#include <functional>

namespace Kestrune {

class RowGlyphButton;

// One row of the findings column, 30 points high: the kind's tag, the value (struck through and
// faded once the finding is redacted) and the glyph buttons, right to left: locate, redact (or
// restore, or remove) and, for a finding with a decoded payload, copy. A click anywhere but on a
// glyph locates. The hover fill changes over 0.12 s unless motion is reduced. The row hands
// itself to its closures, so the panel finds its index at click time; its buttons hold it weakly.
// Main thread only.
class FindingRowView final : public QWidget {
    Q_OBJECT

public:
    using Action = std::function<void(FindingRowView*)>;

    static constexpr int rowHeight = 30;

    FindingRowView(FindingsPanelRow row, Action onLocate, Action onRedact, Action onCopy, QWidget* parent = nullptr);

    // Shows a row of the same model and manual-ness in place (only `accepted` may differ).
    void update(const FindingsPanelRow& row);

    const FindingsPanelRow& row() const { return m_row; }
    RowGlyphButton* locateButton() const { return m_locateButton; }
    RowGlyphButton* redactButton() const { return m_redactButton; }
    RowGlyphButton* copyButton() const { return m_copyButton; }
    bool isHovered() const { return m_hovered; }
    bool isPressed() const { return m_pressed; }
    // 0.55 for a redacted finding, else 1.
    qreal labelAlpha() const;
    // The tag text's width rounded up plus 6, within 42 … 54.
    static int tagWidth(const QString& tag);
    QRectF tagFrame() const;
    QRectF valueFrame() const;
    // The value as drawn: cut with an ellipsis to the value's frame.
    QString shownValue() const;
    QFont valueFont() const;
    ControlLook shownLook() const { return m_look.shown(); }
    bool isRefilling() const { return m_look.isRunning(); }

    using QWidget::update;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void layoutButtons();
    void setHovered(bool hovered);
    ControlLook targetLook() const;

    FindingsPanelRow m_row;
    Action m_onLocate;
    Action m_onRedact;
    Action m_onCopy;
    RowGlyphButton* m_redactButton = nullptr;
    RowGlyphButton* m_locateButton = nullptr;
    RowGlyphButton* m_copyButton = nullptr;
    bool m_pressed = false;
    bool m_hovered = false;
    LookTransition m_look{this, [this] { return targetLook(); }};
};

} // namespace Kestrune
