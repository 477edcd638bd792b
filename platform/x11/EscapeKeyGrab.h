#pragma once

#include <QObject>

#include <memory>

namespace KestrunePlatform {

// Takes the Escape key away from every other application while it lives: a passive grab of each
// key that produces Escape on the root window (also with Caps Lock and Num Lock held), on a
// connection of its own. A press is reported here and reaches no window. The grab is given back
// when the object goes.
class EscapeKeyGrab : public QObject {
    Q_OBJECT

public:
    // None when there is no X display, no key produces Escape, or another client holds a grab of
    // Escape already (nothing stays grabbed then).
    static std::unique_ptr<EscapeKeyGrab> create(QObject* parent = nullptr);
    ~EscapeKeyGrab() override = default;

signals:
    void escapePressed();

protected:
    explicit EscapeKeyGrab(QObject* parent)
        : QObject(parent)
    {
    }
};

} // namespace KestrunePlatform
