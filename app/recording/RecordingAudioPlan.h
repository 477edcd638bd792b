#pragma once

#include "kit/media/RecordingAudioSource.h"

#include <QList>
#include <QString>

#include <optional>
#include <set>

namespace Kestrune {

// The sound choices frozen at the start of one recording; later changes of the settings do not
// reach it.
struct RecordingAudioPlan {
    bool microphone = false;
    std::optional<QString> microphoneID; // none: the default input
    bool computer = false;
    bool keepsTracksSeparate = false;

    friend bool operator==(const RecordingAudioPlan&, const RecordingAudioPlan&) = default;

    // A movie's plan from the stored settings, the chosen microphone as stored (the recording checks
    // it against the listing it asks for off the interface thread); a GIF records no sound.
    static RecordingAudioPlan fromPreferences();
    static RecordingAudioPlan silent() { return {}; }

    // The writer's lanes in order: the microphone when asked for and its feed was made, then the
    // computer's sound when asked for.
    QList<KestruneKit::RecordingAudioSource> sources(bool microphoneReady) const;
};

// How one sound source of a running recording is doing.
struct RecordingSourceState {
    enum class Kind { unavailable, ended, off, starting, live, silent };
    Kind kind = Kind::off;
    QString reason; // why, for unavailable and ended

    static RecordingSourceState unavailable(QString why) { return {Kind::unavailable, std::move(why)}; }
    static RecordingSourceState ended(QString why) { return {Kind::ended, std::move(why)}; }
    static RecordingSourceState off() { return {Kind::off, {}}; }
    static RecordingSourceState starting() { return {Kind::starting, {}}; }
    static RecordingSourceState live() { return {Kind::live, {}}; }
    static RecordingSourceState silent() { return {Kind::silent, {}}; }

    friend bool operator==(const RecordingSourceState&, const RecordingSourceState&) = default;
};

// Both sources of one recording.
struct RecordingAudioState {
    RecordingSourceState microphone;
    RecordingSourceState computer;

    friend bool operator==(const RecordingAudioState&, const RecordingAudioState&) = default;

    // Each source starting when the plan asks for it, off otherwise.
    static RecordingAudioState initial(const RecordingAudioPlan& plan);
    // The sources shown dimmed: unavailable, ended or silent.
    std::set<KestruneKit::RecordingAudioSource> dimmedSources() const;
};

} // namespace Kestrune
