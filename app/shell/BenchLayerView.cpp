/*
 * Runs the caller's closure on the widget at construction and after each palette or style change,
 * while a flag stops a change made inside the closure from starting it again.
 */
#include "app/shell/BenchLayerView.h"

#include <QEvent>

namespace Kestrune {

BenchLayerView::BenchLayerView(Apply apply, QWidget* parent)
    : QWidget(parent)
    , m_apply(std::move(apply))
{
    setAutoFillBackground(true);
    reapply();
}

void BenchLayerView::reapply()
{
    if (!m_apply || m_applying) {
        return;
    }
    m_applying = true;
    m_apply(*this);
    m_applying = false;
}

void BenchLayerView::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange) {
        reapply();
    }
}

} // namespace Kestrune
