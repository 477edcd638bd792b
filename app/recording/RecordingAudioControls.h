#pragma once

#include "app/overlay/ModeBarAudioControls.h"
#include "app/recording/MicrophoneCapture.h"

#include <QObject>

#include <QCoro/QCoroTask>

#include <functional>

namespace Kestrune {

// Tells every view that shows the recording's sound choices that they changed; posted on the
// main thread.
class RecordingAudioNotifier : public QObject {
    Q_OBJECT
public:
    static RecordingAudioNotifier& shared();
signals:
    void recordingAudioControlsChanged();
};

// The recording's sound choices, shared by the overlay's audio menu and the settings: reads them,
// applies a change of either source and tells both places. Main thread only.
namespace RecordingAudioControls {

// Microphone picks so far; the last pick made anywhere wins.
int& latestPick();

ModeBarAudioControls current();
ModeBarAudioControls currentForOverlay();

void setComputerAudio(bool on);
// Returns at once; the choice is applied from the event loop, then the overlay is refreshed and
// the change announced.
void pickMicrophone(const ModeBarAudioControls::Microphone& choice);
// True when applied, false when refused or overtaken by a newer pick.
QCoro::Task<bool> chooseMicrophone(ModeBarAudioControls::Microphone choice, int pick);
// Whether sound input is allowed, asking the user when the system has not decided.
QCoro::Task<bool> allowed();

// Where the answer comes from. Linux has no microphone permission: the status is authorized and
// nothing is asked. Tests put in other answers.
struct Authorization {
    std::function<MicrophoneAuthorization()> status;
    std::function<QCoro::Task<bool>()> ask;
};
// None restores the system's.
void setAuthorization(std::optional<Authorization> authorization);

// Puts the provider and the two change hooks into the overlay.
void installOverlayHooks();

} // namespace RecordingAudioControls
} // namespace Kestrune
