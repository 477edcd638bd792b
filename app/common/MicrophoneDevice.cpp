/*
 * Turns the platform's audio input listings into MicrophoneDiscovery values and passes news of
 * changes to the main thread. discover() and known() consult the replacement discoverer first and
 * differ only in which platform listing they read without one; lookup then searches a result
 * already in hand.
 */
#include "app/common/MicrophoneDevice.h"

#include "platform/audio/AudioInputs.h"

#include <QCoreApplication>

namespace Kestrune {

namespace {

// Made on first use and empty until set, which means the platform is asked. Nothing locks it, so
// set it while no other thread is discovering.
std::function<MicrophoneDiscovery()>& replacement()
{
    static std::function<MicrophoneDiscovery()> discoverer;
    return discoverer;
}

MicrophoneDiscovery fromListing(const KestrunePlatform::AudioInputs::Listing& listing)
{
    MicrophoneDiscovery discovery;
    discovery.stale = listing.stale;
    for (const auto& input : listing.inputs) {
        discovery.devices.push_back({input.id, input.name});
    }
    // Copied separately from the list, so the default may be absent from devices; lookup checks it
    // for that reason.
    if (listing.defaultInput) {
        discovery.defaultInput = MicrophoneDevice{listing.defaultInput->id, listing.defaultInput->name};
    }
    return discovery;
}

} // namespace

void MicrophoneDevice::setDiscoverer(std::function<MicrophoneDiscovery()> discoverer)
{
    replacement() = std::move(discoverer);
}

MicrophoneDiscovery MicrophoneDevice::discover()
{
    return replacement() ? replacement()() : fromListing(KestrunePlatform::AudioInputs::list());
}

MicrophoneDiscovery MicrophoneDevice::known()
{
    return replacement() ? replacement()() : fromListing(KestrunePlatform::AudioInputs::lastListed());
}

void MicrophoneDevice::whenListingChanges(std::function<void()> changed)
{
    if (!changed) {
        KestrunePlatform::AudioInputs::setWhenChanged({});
        return;
    }
    // The answer comes on a thread of its own that may outlive the application: it is handed to
    // the main thread only while the application is there, and no more once it begins to go.
    static const bool stoppedAtTheEnd = [] {
        qAddPostRoutine([] { KestrunePlatform::AudioInputs::setWhenChanged({}); });
        return true;
    }();
    Q_UNUSED(stoppedAtTheEnd);
    KestrunePlatform::AudioInputs::setWhenChanged([changed = std::move(changed)] {
        // Queued on the application object, so the callback runs later from the main event loop,
        // not inside the platform's notification.
        QMetaObject::invokeMethod(qApp, changed, Qt::QueuedConnection);
    });
}

std::optional<MicrophoneDevice> MicrophoneDevice::lookup(const QString& id, const MicrophoneDiscovery& discovery)
{
    for (const MicrophoneDevice& device : discovery.devices) {
        if (device.id == id) {
            return device;
        }
    }
    if (discovery.defaultInput && discovery.defaultInput->id == id) {
        return discovery.defaultInput;
    }
    return std::nullopt;
}

} // namespace Kestrune
