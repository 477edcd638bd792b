#pragma once

#include <QString>

namespace Kestrune {

// Why a screen stream could not be made, started or kept running. `description` is the
// lower-case reason shown to the user inside a longer message.
struct RecordingStreamError {
    enum class Kind {
        displayGone,      // the filmed display is no longer there
        windowGone,       // the filmed window is no longer there
        contentUnavailable, // what is on screen could not be read
        audioStartFailed, // the computer's sound could not be started; film without it
        screenFailed,     // the screen could not be filmed (connection lost, pictures refused)
        audioFailed,      // the computer's sound stopped while filming
    };
    Kind kind = Kind::screenFailed;
    QString description;

    static RecordingStreamError displayGone()
    {
        return {Kind::displayGone, QStringLiteral("the display is no longer available")};
    }
    static RecordingStreamError windowGone()
    {
        return {Kind::windowGone, QStringLiteral("the window is no longer available")};
    }

    friend bool operator==(const RecordingStreamError&, const RecordingStreamError&) = default;
};

} // namespace Kestrune
