#pragma once

#include <QObject>

class QSocketNotifier;

namespace Kestrune {

// Turns SIGTERM and SIGINT into a signal on the main thread: the handler only writes the signal's
// number into a socket pair, whose reading end a socket notifier watches. One instance per
// process; the handlers stay installed while it lives.
class TerminationSignals final : public QObject {
    Q_OBJECT

public:
    explicit TerminationSignals(QObject* parent = nullptr);
    ~TerminationSignals() override;

    // False when the socket pair or the handlers could not be set up (the default handling
    // then stays in force).
    bool installed() const { return m_notifier != nullptr; }

signals:
    void terminationRequested(int signalNumber);

private:
    QSocketNotifier* m_notifier = nullptr;
};

} // namespace Kestrune
