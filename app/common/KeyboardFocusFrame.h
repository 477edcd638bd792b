#pragma once

#include <QFocusFrame>
#include <QPointer>

namespace Kestrune {

// The focus mark of a wide view that takes the keyboard without being a small control (the
// editor's canvas, a scrolling list): a 2-point ring in the focus colour just inside the view's
// edges, drawn by a click-through child kept above the view's own children. It shows while the
// view has the keyboard and the keyboard brought it there (Tab, Shift+Tab, a shortcut); a click
// in the view or focus given by the program lets it go, and the window's losing and regaining
// activation keeps it as it was. Being a focus frame, assistive technology does not list it.
// Made by the view's owner, owned by the view. Main thread only.
class KeyboardFocusFrame final : public QFocusFrame {
    Q_OBJECT

public:
    explicit KeyboardFocusFrame(QWidget* view);

    QWidget* view() const { return m_view; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void refresh();

    QPointer<QWidget> m_view;
    bool m_fromKeyboard = false;
};

} // namespace Kestrune
