#pragma once

#include <QPointer>
#include <QWidget>

#include <array>
#include <functional>

namespace Kestrune {

// The editor's top-level window "Kestrune": a ground in the editor colour with a hairline edge
// and five places for the editor's parts, laid out in Qt's coordinates (origin top left):
//
//   toolbar   (0, 0, W, 46)            across the top
//   rail      (0, 46, 46, H - 74)      along the left edge
//   stage     (46, 46, W - 292, H - 74) in the middle
//   findings  (W - 246, 46, 246, H - 74) along the right edge
//   statusBar (0, H - 28, W, 28)        across the bottom
//
// Each part is a child widget placed with setPart; an empty place shows the ground. The window
// owns its parts; its controller owns the window. Main thread only.
class EditorWindow final : public QWidget {
    Q_OBJECT

public:
    enum class Part { toolbar, rail, stage, findings, statusBar };

    static constexpr int minimumWidth = 780;
    static constexpr int minimumHeight = 582;
    static constexpr int toolbarHeight = 46;
    static constexpr int railWidth = 46;
    static constexpr int findingsWidth = 246;
    static constexpr int statusBarHeight = 28;

    EditorWindow();

    // Adopts the widget as the part and places it; a part set before is deleted.
    void setPart(Part part, QWidget* widget);
    QWidget* part(Part part) const;

    // Where a part goes in a window of the given size.
    static QRect partFrame(Part part, QSize size);

    // Where the keyboard goes when the window itself would take it (a click on its ground or on
    // a part that takes no focus): the stage's canvas. A focus proxy would do that too, but would
    // also turn every forward Tab that passes the window back to the canvas, cutting the key loop
    // short.
    void setKeyboardHome(QWidget* widget) { m_keyboardHome = widget; }

    // Called from the close event, before the window hides.
    std::function<void()> onClose;

protected:
    void focusInEvent(QFocusEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    std::array<QPointer<QWidget>, 5> m_parts;
    QPointer<QWidget> m_keyboardHome;
};

} // namespace Kestrune
