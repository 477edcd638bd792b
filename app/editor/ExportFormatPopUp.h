#pragma once

#include "kit/image/ExportEncoder.h"

#include <QComboBox>

#include <functional>
#include <vector>

namespace Kestrune {

// The export dialog's format menu: one item per container ("PNG", "JPEG", ...), in the order
// given; picking one tells `onChange`. Main thread only.
class ExportFormatPopUp final : public QComboBox {
    Q_OBJECT

public:
    using Container = KestruneKit::ExportEncoder::Container;

    ExportFormatPopUp(std::vector<Container> containers, std::function<void(Container)> onChange,
                      QWidget* parent = nullptr);

    const std::vector<Container>& containers() const { return m_containers; }

    // What the user's pick does: the item at the index, when there is one, goes to `onChange`.
    void picked(int index);

private:
    std::vector<Container> m_containers;
    std::function<void(Container)> m_onChange;
};

} // namespace Kestrune
