#pragma once

#include <QObject>
#include <QString>

#include <chrono>
#include <ctime>
#include <optional>
#include <functional>
#include <map>

class QSocketNotifier;

namespace Kestrune {

// One Kestrune per user and display: a lock on a file in the private runtime folder, held by an
// open descriptor for the life of the process (the kernel drops it when the process ends, however
// it ends, so a crash never leaves a stale lock). Beside the lock the instance listens on a local
// socket, so that a second start (from the desktop's menu, where nobody reads its terminal) can
// ask it to show its tray card.
namespace SingleInstance {

enum class Claim {
    claimed,        // this process is the one instance on its display
    alreadyRunning, // another live process holds the display's lock
    unavailable,    // no lock could be taken (logged); the process runs without one
};

// Takes the lock of `display` (as in $DISPLAY; the screen number is ignored). Call once.
Claim claim(const QString& display);

// The moment this process claimed its display's lock, when it holds it and no other instance of
// this user (on any display) holds its own now: every file an instance made before that moment
// was made by one that has ended. None when another runs, or that cannot be told.
std::optional<timespec> aloneSince();

// Lets go of the lock taken by claim, for a process about to end that something may still hold
// past its exit.
void release();

// Asks the instance running on `display` to show its tray card. Connects only to a socket of this
// user's in the private folder; false when there is none or it did not take the request within
// `timeout`. Blocks the calling thread for at most about twice `timeout`.
bool askToShowCard(const QString& display, std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

// The running instance's side: listens on `display`'s socket for as long as it lives and runs
// `showCard` (on its own thread) for every request from a process of the same user; requests
// from other users are refused and logged. Main thread only.
class CardRequests final : public QObject {
    Q_OBJECT

public:
    CardRequests(const QString& display, std::function<void()> showCard, QObject* parent = nullptr);
    ~CardRequests() override;

    bool isListening() const;
    // Stops listening for good (the instance is quitting): a second start then finds no socket
    // and waits for the lock instead of asking an instance that is going away.
    void stopListening();

private:
    void accept();
    void read(int connection, QSocketNotifier* notifier);

    int m_listener = -1;
    QSocketNotifier* m_notifier = nullptr;
    QString m_path;
    std::function<void()> m_showCard;
    std::map<int, QByteArray> m_received; // by open connection
};

} // namespace SingleInstance
} // namespace Kestrune
