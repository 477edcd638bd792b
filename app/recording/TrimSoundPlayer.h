#pragma once

#include <QString>

#include <functional>
#include <thread>

namespace Kestrune {

// Plays a stretch of a movie's sound on the default output, on a thread of its own
// ("kst.trim.sound"), while the trim window plays its pictures. Without a sound server, or
// without sound in the movie, it plays nothing and says why once.
class TrimSoundPlayer {
public:
    // Called on the player's thread, at most once per play, with a lower-case reason.
    std::function<void(const QString& reason)> onSilent;

    explicit TrimSoundPlayer(QString path);
    ~TrimSoundPlayer();
    TrimSoundPlayer(const TrimSoundPlayer&) = delete;
    TrimSoundPlayer& operator=(const TrimSoundPlayer&) = delete;

    // Plays from `from` to `to` seconds; stops a play in progress first.
    void play(double from, double to);
    // Stops at once, dropping what is queued.
    void stop();

private:
    void run(const std::stop_token& stop, double from, double to);

    QString m_path;
    std::jthread m_thread;
};

} // namespace Kestrune
