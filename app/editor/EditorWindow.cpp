#include "app/editor/EditorWindow.h"

#include "app/common/InstrumentTheme.h"

#include <QCloseEvent>
#include <QFocusEvent>
#include <QPainter>

namespace Kestrune {

EditorWindow::EditorWindow()
    : QWidget(nullptr, Qt::Window)
{
    setWindowTitle(QStringLiteral("Kestrune"));
    setMinimumSize(minimumWidth, minimumHeight);
    // The controller decides when the window goes: closing only hides it.
    setAttribute(Qt::WA_DeleteOnClose, false);
    // The window keeps the keyboard itself until a part takes it, so no tool button starts out
    // focused (and ringed) when the window opens: Qt would otherwise give the first one focus.
    setFocusPolicy(Qt::ClickFocus);
    setFocus();
}

QRect EditorWindow::partFrame(Part part, QSize size)
{
    const int w = size.width();
    const int middle = size.height() - toolbarHeight - statusBarHeight;
    switch (part) {
    case Part::toolbar:
        return {0, 0, w, toolbarHeight};
    case Part::rail:
        return {0, toolbarHeight, railWidth, middle};
    case Part::stage:
        return {railWidth, toolbarHeight, w - railWidth - findingsWidth, middle};
    case Part::findings:
        return {w - findingsWidth, toolbarHeight, findingsWidth, middle};
    case Part::statusBar:
        return {0, size.height() - statusBarHeight, w, statusBarHeight};
    }
    return {};
}

void EditorWindow::setPart(Part part, QWidget* widget)
{
    QPointer<QWidget>& slot = m_parts.at(static_cast<std::size_t>(part));
    if (slot && slot != widget) {
        delete slot.data();
    }
    slot = widget;
    if (widget != nullptr) {
        widget->setParent(this);
        widget->setGeometry(partFrame(part, size()));
        widget->show();
    }
}

QWidget* EditorWindow::part(Part part) const
{
    return m_parts.at(static_cast<std::size_t>(part));
}

void EditorWindow::resizeEvent(QResizeEvent* event)
{
    for (std::size_t i = 0; i < m_parts.size(); ++i) {
        if (m_parts.at(i)) {
            m_parts.at(i)->setGeometry(partFrame(static_cast<Part>(i), size()));
        }
    }
    QWidget::resizeEvent(event);
}

void EditorWindow::focusInEvent(QFocusEvent* event)
{
    QWidget::focusInEvent(event);
    if (m_keyboardHome && m_keyboardHome->isVisible()) {
        m_keyboardHome->setFocus(event->reason());
    }
}

void EditorWindow::paintEvent(QPaintEvent*)
{
    // Resolved at every paint, so the ground follows the appearance.
    QPainter painter(this);
    painter.fillRect(rect(), InstrumentTheme::editorGround.resolve(*this));
    painter.setPen(QPen(InstrumentTheme::hairline.resolve(*this), 1));
    painter.drawRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
}

void EditorWindow::closeEvent(QCloseEvent* event)
{
    if (onClose) {
        onClose();
    }
    event->accept();
}

} // namespace Kestrune
