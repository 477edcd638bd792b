#include "app/recording/RecordingAudioPlan.h"

#include "app/common/Preferences.h"

namespace Kestrune {

using KestruneKit::RecordingAudioSource;

RecordingAudioPlan RecordingAudioPlan::fromPreferences()
{
    // Called on the interface thread at the start: the sound server is not asked here (a stopped
    // one would hold the start), the recording's own listing, asked for on the pool, decides
    // whether the chosen input is still there and falls back to the default when it is not.
    return {Preferences::recordsMicrophone(), Preferences::chosenMicrophoneDeviceID(), Preferences::recordsComputerAudio(),
            Preferences::keepsAudioTracksSeparate()};
}

QList<RecordingAudioSource> RecordingAudioPlan::sources(bool microphoneReady) const
{
    QList<RecordingAudioSource> lanes;
    if (microphone && microphoneReady) {
        lanes.append(RecordingAudioSource::microphone);
    }
    if (computer) {
        lanes.append(RecordingAudioSource::system);
    }
    return lanes;
}

RecordingAudioState RecordingAudioState::initial(const RecordingAudioPlan& plan)
{
    return {plan.microphone ? RecordingSourceState::starting() : RecordingSourceState::off(),
            plan.computer ? RecordingSourceState::starting() : RecordingSourceState::off()};
}

std::set<RecordingAudioSource> RecordingAudioState::dimmedSources() const
{
    const auto dimmed = [](const RecordingSourceState& state) {
        using Kind = RecordingSourceState::Kind;
        return state.kind == Kind::unavailable || state.kind == Kind::ended || state.kind == Kind::silent;
    };
    std::set<RecordingAudioSource> sources;
    if (dimmed(microphone)) {
        sources.insert(RecordingAudioSource::microphone);
    }
    if (dimmed(computer)) {
        sources.insert(RecordingAudioSource::system);
    }
    return sources;
}

} // namespace Kestrune
