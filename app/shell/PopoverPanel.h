#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>

namespace Kestrune {

// The borderless window that shows the tray card above other windows. It takes the keyboard
// while shown (so Escape reaches the card) and reports when it loses it.
class PopoverPanel final : public QWidget {
    Q_OBJECT

public:
    PopoverPanel();

signals:
    void resignedKey();

protected:
    bool event(QEvent* event) override;
};

// The transparent margin around the card that carries its shadow; a press on it beside the card
// closes the card.
class PopoverBackdropView final : public QWidget {
    Q_OBJECT

public:
    explicit PopoverBackdropView(QWidget* parent = nullptr);

    QPointer<QWidget> card;
    std::function<void()> onClickOutsideCard;

protected:
    void mousePressEvent(QMouseEvent* event) override;
};

} // namespace Kestrune
