/*
 * Fills a combo box with one item per export container and hands the user's pick to a callback.
 * Each item carries its container's index as data, which picked() checks and turns back into the
 * container.
 */
#include "app/editor/ExportFormatPopUp.h"

namespace Kestrune {

ExportFormatPopUp::ExportFormatPopUp(std::vector<Container> containers, std::function<void(Container)> onChange,
                                     QWidget* parent)
    : QComboBox(parent)
    , m_containers(std::move(containers))
    , m_onChange(std::move(onChange))
{
    for (std::size_t index = 0; index < m_containers.size(); ++index) {
        addItem(KestruneKit::ExportEncoder::displayName(m_containers[index]), static_cast<int>(index));
    }
    setAccessibleName(QStringLiteral("Format"));
    // activated fires for the user's picks only, so selecting an item from code doesn't reach the
    // callback.
    connect(this, &QComboBox::activated, this, [this](int index) { picked(index); });
}

void ExportFormatPopUp::picked(int index)
{
    const int tag = itemData(index).toInt();
    if (index < 0 || tag < 0 || static_cast<std::size_t>(tag) >= m_containers.size() || !m_onChange) {
        return;
    }
    m_onChange(m_containers[static_cast<std::size_t>(tag)]);
}

} // namespace Kestrune
