#pragma once

#include "platform/x11/StoppedInput.h"

#include <QObject>

namespace Kestrune {

// Installed on a cover's window: a press of a button or a key the user made while Kestrune was
// stopped never reaches the cover, so nothing captured or recorded comes of it once Kestrune runs
// again; a button's drags and release go with its press. The cover stays as it was, for a fresh
// gesture. Input made while the interface thread was merely busy passes, however late it is read.
// GUI thread only.
class StoppedInputFilter : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    KestrunePlatform::StoppedInput::Watch m_watch;
    // The buttons whose press was dropped and which are still down.
    Qt::MouseButtons m_dropped;
};

} // namespace Kestrune
