#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>

class QLabel;

namespace Kestrune {

class InstrumentButton;

// The content of the flatten sheet: rounded, with a hairline border, in the window's appearance;
// Escape runs `onEscape` (and is swallowed when none is set).
class SheetContentView final : public QWidget {
    Q_OBJECT

public:
    explicit SheetContentView(QWidget* parent = nullptr);

    std::function<void()> onEscape;

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void changeEvent(QEvent* event) override;
};

// Asks, over the editor's window, whether redactions may be flattened into a copied or exported
// image for good. Frameless and modal for its window only; Cancel has the focus, so Return or
// Space right away cancels. Answers 1 to flatten and 0 to cancel, through the window it was
// begun on. Main thread only.
class ExportConfirmSheet final : public QWidget {
    Q_OBJECT

public:
    static constexpr int sheetWidth = 380;
    static constexpr int margin = 16;

    explicit ExportConfirmSheet(bool copying);

    // Shows the sheet on `window` (centred at its top) and calls `completion` with the code once
    // a button or Escape ends it.
    void begin(QWidget* window, std::function<void(int)> completion);
    // Ends the sheet with the code; nothing when it was not begun or has ended.
    void end(int code);

    SheetContentView* contentView() const { return m_content; }
    QLabel* titleLabel() const { return m_title; }
    QLabel* bodyLabel() const { return m_body; }
    InstrumentButton* cancelButton() const { return m_cancel; }
    InstrumentButton* confirmButton() const { return m_confirm; }
    QWidget* sheetParent() const { return m_parent; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void layoutContents();
    void recolour();

    SheetContentView* m_content = nullptr;
    QLabel* m_title = nullptr;
    QLabel* m_body = nullptr;
    InstrumentButton* m_cancel = nullptr;
    InstrumentButton* m_confirm = nullptr;
    QPointer<QWidget> m_parent;
    std::function<void(int)> m_completion;
};

} // namespace Kestrune
