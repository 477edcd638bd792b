#pragma once

#include <QObject>

#include <memory>

namespace KestrunePlatform {

// Tells of every press of the Escape key on the display, in any application, while it lives and
// is enabled: the server's raw key events (XInput 2) on a connection of its own, which arrive
// whoever has the keyboard focus. Nothing is grabbed, so the press still reaches its window.
class EscapeKeyMonitor : public QObject {
    Q_OBJECT

public:
    // None when there is no X display, it lacks XInput 2, or no key produces Escape.
    static std::unique_ptr<EscapeKeyMonitor> create(QObject* parent = nullptr);
    ~EscapeKeyMonitor() override = default;

signals:
    void escapePressed();

protected:
    explicit EscapeKeyMonitor(QObject* parent)
        : QObject(parent)
    {
    }
};

} // namespace KestrunePlatform
