#pragma once

#include <QObject>
#include <QPoint>

#include <memory>

namespace KestrunePlatform {

// Tells of every pointer button press on the display, in any application, while it lives: the
// server's raw button events (XInput 2), which arrive whoever holds the pointer, with the
// pointer's position and modifiers read at once. Presses in our own windows are reported too.
class PointerPressMonitor : public QObject {
    Q_OBJECT

public:
    struct Press {
        int button = 0; // 1 primary, 2 middle, 3 secondary
        QPoint position; // global, in the X screen's pixels
        bool control = false;
    };

    // None when there is no X display or it lacks XInput 2.
    static std::unique_ptr<PointerPressMonitor> create(QObject* parent = nullptr);
    ~PointerPressMonitor() override = default;

signals:
    void pressed(const KestrunePlatform::PointerPressMonitor::Press& press);

protected:
    explicit PointerPressMonitor(QObject* parent)
        : QObject(parent)
    {
    }
};

} // namespace KestrunePlatform
