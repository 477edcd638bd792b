#pragma once

#include "app/common/EditorTool.h"

#include <QWidget>

#include <functional>
#include <vector>

namespace Kestrune {

class ToolButton;

// The 46-point column of tool buttons at the editor window's left edge, one per tool in tool
// order, with a one-point divider along its right edge. Every choice of a tool, also of the one
// already active, ends in `onSelect`. Main thread only.
class ToolRailView final : public QWidget {
    Q_OBJECT

public:
    static constexpr int railWidth = 46;

    ToolRailView(EditorTool selectedTool, std::function<void(EditorTool)> onSelect, QWidget* parent = nullptr);

    EditorTool selectedTool() const { return m_selectedTool; }
    const std::vector<ToolButton*>& buttons() const { return m_buttons; }
    ToolButton* button(EditorTool tool) const;

    // Chooses a tool as a click on its button would: marks it active (restyling the buttons when
    // the tool changed), then calls `onSelect` in every case.
    void select(EditorTool tool);

    // The frame of button i (0 for the arrow), in the rail.
    static QRect buttonFrame(int index);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    EditorTool m_selectedTool;
    std::function<void(EditorTool)> m_onSelect;
    std::vector<ToolButton*> m_buttons;
};

} // namespace Kestrune
