#pragma once

#include <QObject>

#include <chrono>
#include <functional>

class QSocketNotifier;
class QTimer;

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

    // From a request on, watches that the main thread goes on turning its event loop: where it does
    // not for `limit` (held inside a file system that does not answer, or by work that never gives
    // the loop a turn), `unanswered` runs on the watch's own thread, which no wait of the main
    // thread can hold; it is to end the process. Once, before a request comes; from here on the main
    // thread itself takes no request, its other threads do (a request sent to the main thread
    // alone, as raise() sends it, waits).
    void watchTheMainThread(std::chrono::milliseconds limit, std::function<void()> unanswered);
    // The watch ends.
    void stopWatching();
    // The main thread is still turning, where it waits without its event loop (after the loop has
    // ended): a wait of its own that is bounded beats between its steps.
    static void beat();

signals:
    void terminationRequested(int signalNumber);

private:
    QSocketNotifier* m_notifier = nullptr;
    QTimer* m_heartbeat = nullptr;
    // The main thread leaves the requests to the other threads (see watchTheMainThread).
    bool m_blocked = false;
};

} // namespace Kestrune
