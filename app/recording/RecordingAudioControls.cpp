#include "app/recording/RecordingAudioControls.h"

#include "app/capture/CaptureFailure.h"
#include "app/common/PermissionState.h"
#include "app/common/Preferences.h"
#include "app/common/SettingsStore.h"
#include "app/overlay/OverlayController.h"
#include "platform/log/SystemLog.h"

#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoro/QCoroFuture>

namespace Kestrune {

RecordingAudioNotifier& RecordingAudioNotifier::shared()
{
    static RecordingAudioNotifier notifier;
    return notifier;
}

namespace RecordingAudioControls {

namespace {

std::optional<Authorization>& replacedAuthorization()
{
    static std::optional<Authorization> replaced;
    return replaced;
}

void log(const QString& message)
{
    KestrunePlatform::SystemLog::write(u"recording", message);
}

void refreshAndNotify()
{
    OverlayController::shared().refreshAudioControls();
    emit RecordingAudioNotifier::shared().recordingAudioControlsChanged();
}

// Whether a newer pick came while this one waited for an answer; said in the log.
bool superseded(int pick)
{
    if (pick == latestPick()) {
        return false;
    }
    log(QStringLiteral("a microphone pick was superseded before the system answered"));
    return true;
}

QCoro::Task<void> applyPick(ModeBarAudioControls::Microphone choice)
{
    const int pick = ++latestPick();
    co_await chooseMicrophone(std::move(choice), pick);
    refreshAndNotify();
}

} // namespace

int& latestPick()
{
    static int picks = 0;
    return picks;
}

void setAuthorization(std::optional<Authorization> authorization)
{
    replacedAuthorization() = std::move(authorization);
}

ModeBarAudioControls current()
{
    // What the server last listed: the overlay and the settings show it at once, whether the
    // server answers or not, and are refreshed when its answer lists other inputs.
    const MicrophoneDiscovery discovery = MicrophoneDevice::known();
    ModeBarAudioControls controls;
    if (Preferences::recordsMicrophone() && discovery.defaultInput) {
        const std::optional<QString> id = Preferences::microphoneDeviceID();
        controls.microphone = id ? ModeBarAudioControls::Microphone::device(*id) : ModeBarAudioControls::Microphone::systemDefault();
    }
    for (const MicrophoneDevice& device : discovery.devices) {
        controls.devices.append({device.id, device.name});
    }
    if (discovery.defaultInput) {
        controls.systemDefaultName = discovery.defaultInput->name;
    }
    controls.computerAudio = Preferences::recordsComputerAudio();
    return controls;
}

ModeBarAudioControls currentForOverlay()
{
    return current();
}

void setComputerAudio(bool on)
{
    Preferences::store().setValue(Preferences::Key::recordsComputerAudio, on);
    log(QStringLiteral("computer audio ") + (on ? QStringLiteral("on") : QStringLiteral("off")));
    refreshAndNotify();
}

void pickMicrophone(const ModeBarAudioControls::Microphone& choice)
{
    // The caller is a menu's item still in its press: the pick may show a modal alert, and the
    // overlay (with the menu) may be closed under it, so it runs once the press has returned.
    QTimer::singleShot(0, &RecordingAudioNotifier::shared(), [choice] { applyPick(choice); });
}

QCoro::Task<bool> allowed()
{
    const auto& replaced = replacedAuthorization();
    const MicrophoneAuthorization status = replaced && replaced->status ? replaced->status() : MicrophoneAuthorization::authorized;
    switch (status) {
    case MicrophoneAuthorization::authorized:
        co_return true;
    case MicrophoneAuthorization::notDetermined:
        if (replaced && replaced->ask) {
            const bool granted = co_await replaced->ask();
            co_return granted;
        }
        co_return false;
    default:
        co_return false;
    }
}

QCoro::Task<bool> chooseMicrophone(ModeBarAudioControls::Microphone choice, int pick)
{
    using Kind = ModeBarAudioControls::Microphone::Kind;
    if (choice.kind == Kind::none) {
        Preferences::store().setValue(Preferences::Key::recordsMicrophone, false);
        log(QStringLiteral("microphone off"));
        co_return true;
    }
    // The inputs are asked for afresh (one may have gone since the menu was filled), on the pool:
    // a server that does not answer keeps the pick waiting, never the interface.
    QFuture<MicrophoneDiscovery> discovering = QtConcurrent::run(&MicrophoneDevice::discover);
    const MicrophoneDiscovery discovery = co_await discovering;
    if (superseded(pick)) {
        co_return false;
    }
    if (!discovery.defaultInput) {
        CaptureFailure{QStringLiteral("There is no microphone on this computer"),
                       QStringLiteral("No audio input is connected, so there is nothing to record from. Plug one in and turn "
                                      "the microphone on again.")}
            .report();
        co_return false;
    }
    const bool granted = co_await allowed();
    if (superseded(pick)) {
        co_return false;
    }
    if (!granted) {
        Preferences::store().setValue(Preferences::Key::recordsMicrophone, false);
        CaptureFailure{QStringLiteral("Kestrune is not allowed to use the microphone"),
                       QStringLiteral("Recordings cannot hear the microphone until it is allowed. Allow Kestrune in the "
                                      "desktop's settings, under Microphone.")}
            .report();
        openDesktopSettings(SettingsPage::microphone);
        co_return false;
    }
    if (choice.kind == Kind::systemDefault) {
        Preferences::store().remove(Preferences::Key::microphoneDeviceID);
    } else {
        Preferences::setMicrophoneDeviceID(choice.id);
    }
    Preferences::store().setValue(Preferences::Key::recordsMicrophone, true);
    log(QStringLiteral("microphone ") + Preferences::microphoneDeviceID().value_or(QStringLiteral("Default")));
    co_return true;
}

void installOverlayHooks()
{
    MicrophoneDevice::whenListingChanges([] { refreshAndNotify(); });
    // The server is asked now, so that the first overlay and settings already show its inputs.
    MicrophoneDevice::known();
    OverlayController& overlay = OverlayController::shared();
    overlay.audioControlsProvider = [] { return std::optional(currentForOverlay()); };
    overlay.onMicrophoneChange = [](const ModeBarAudioControls::Microphone& choice) { pickMicrophone(choice); };
    overlay.onComputerAudioChange = [](bool on) { setComputerAudio(on); };
}

} // namespace RecordingAudioControls
} // namespace Kestrune
