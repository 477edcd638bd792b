/*
 * Builds one button per entry of the tool table and keeps the active mark on the chosen tool's
 * button. A press runs the button's action, which calls select(); that moves the mark if the tool
 * changed and then reports the choice. button() finds a button by the tool's numeric value, so the
 * table has to list the tools in that order from zero.
 */
#include "app/editor/ToolRailView.h"

#include "app/common/InstrumentTheme.h"
#include "app/editor/ToolButton.h"

#include <QPainter>
#include <QPointer>

namespace Kestrune {

ToolRailView::ToolRailView(EditorTool selectedTool, std::function<void(EditorTool)> onSelect, QWidget* parent)
    : QWidget(parent)
    , m_selectedTool(selectedTool)
    , m_onSelect(std::move(onSelect))
{
    for (const auto& entry : rawValueTable(EditorTool{})) {
        const EditorTool tool = entry.value;
        QPointer<ToolRailView> rail(this);
        auto* button = new ToolButton(
            tool,
            [rail, tool] {
                if (rail) {
                    rail->select(tool);
                }
            },
            this);
        button->setGeometry(buttonFrame(static_cast<int>(m_buttons.size())));
        button->setActive(tool == selectedTool);
        button->applyStyle(false);
        m_buttons.push_back(button);
    }
}

QRect ToolRailView::buttonFrame(int index)
{
    // Centred in the rail, (46 - 32) / 2 = 7, with 6 points between buttons; button 2 starts at 10
    // + 76 = 86.
    return QRect(7, 10 + 38 * index, ToolButton::side, ToolButton::side);
}

ToolButton* ToolRailView::button(EditorTool tool) const
{
    return m_buttons.at(static_cast<std::size_t>(tool));
}

void ToolRailView::select(EditorTool tool)
{
    if (tool != m_selectedTool) {
        m_selectedTool = tool;
        for (ToolButton* button : m_buttons) {
            button->setActive(button->tool() == tool);
            button->applyStyle(true);
        }
    }
    // Called last, so the callback already sees the new selectedTool() and button flags.
    if (m_onSelect) {
        m_onSelect(tool);
    }
}

void ToolRailView::paintEvent(QPaintEvent*)
{
    // The divider follows the appearance: it is resolved each time it is painted.
    QPainter painter(this);
    painter.fillRect(QRect(width() - 1, 0, 1, height()), InstrumentTheme::well.resolve(*this));
}

} // namespace Kestrune
