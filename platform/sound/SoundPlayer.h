#pragma once

#include <QString>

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

    virtual ~SoundPlayer() = default;

    // Makes the sound file at `path` playable; the status of the sound service when it refuses.
    virtual std::expected<SoundID, int> registerSound(const QString& path) = 0;

    // The status of a sound that could not play although its file is there, because no sound
    // server answered (the service's own status then names only a fallback's error).
    static constexpr int noSoundServer = -1000;

    // Starts playing a registered sound and returns at once; 0 when it started, else the sound
    // service's status or noSoundServer. `completion` runs on some thread of the service once the
    // sound has ended (also when it ended in an error), never when it did not start.
    virtual int play(SoundID sound, std::function<void()> completion) = 0;

    // The sound service's message for a status.
    virtual QString describe(int status) const = 0;

    // The process-wide libcanberra player.
    static std::shared_ptr<SoundPlayer> standard();
};

} // namespace KestrunePlatform
