#pragma once

#include <QWidget>

#include <functional>

namespace Kestrune {

// A view that paints theme colours into itself through its `apply` closure, once at creation and
// again whenever its appearance (palette or style) changes, so resolved colours follow light and
// dark.
class BenchLayerView : public QWidget {
    Q_OBJECT

public:
    using Apply = std::function<void(BenchLayerView& view)>;

    explicit BenchLayerView(Apply apply, QWidget* parent = nullptr);

    void reapply();

protected:
    void changeEvent(QEvent* event) override;

private:
    Apply m_apply;
    bool m_applying = false; // `apply` may change the palette itself
};

} // namespace Kestrune
