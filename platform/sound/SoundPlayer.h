#pragma once

#include <QString>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>

namespace KestrunePlatform {

// Plays short event sounds from files. The standard player goes through libcanberra, the
// desktop's event-sound service; tests may hand callers another.
class SoundPlayer {
public:
    using SoundID = std::uint32_t;
    // Told once whether a sound began: 0 when it did, else why not.
    using StartHandler = std::function<void(int status)>;

    virtual ~SoundPlayer() = default;

    // Makes the sound file at `path` playable; the status of the sound service when it refuses.
    virtual std::expected<SoundID, int> registerSound(const QString& path) = 0;

    // The status of a sound that could not play although its file is there, because no sound
    // server answered (the service's own status then names only a fallback's error).
    static constexpr int noSoundServer = -1000;
    // The status of a sound dropped because the sound service has not yet answered an earlier
    // one (a stopped or wedged sound server): sounds are not kept for later.
    static constexpr int soundServiceBusy = -1001;

    // Starts playing a registered sound and returns at once, whatever the sound service does.
    // `started` runs once, on some thread (the caller's, before play returns, for a sound refused
    // at once), with 0 when the sound began, else the sound service's status, noSoundServer or
    // soundServiceBusy. `completion` runs on some thread once a sound that began has ended (also
    // when it ended in an error). Neither calls back into the player, and neither runs once
    // close() has returned.
    virtual void play(SoundID sound, StartHandler started, std::function<void()> completion) = 0;

    // The sound service's message for a status.
    virtual QString describe(int status) const = 0;

    // Ends the player before what its callbacks reach goes away: no callback runs once this
    // returns, later plays are dropped without a word, and it never waits on the sound service
    // for more than a moment. Idempotent.
    virtual void close() {}

    // The process-wide libcanberra player.
    static std::shared_ptr<SoundPlayer> standard();
    // A libcanberra player of its own, as the standard one is made.
    static std::shared_ptr<SoundPlayer> canberra();
};

} // namespace KestrunePlatform
