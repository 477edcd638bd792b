#include "app/recording/RecordingAudioPlan.h"

#include "app/common/Preferences.h"

namespace Kestrune {

using KestruneKit::RecordingAudioSource;

RecordingAudioPlan RecordingAudioPlan::fromPreferences()
{
    return {Preferences::recordsMicrophone(), Preferences::microphoneDeviceID(), Preferences::recordsComputerAudio(),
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
