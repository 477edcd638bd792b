#include "app/common/MicrophoneDevice.h"

#include "platform/audio/AudioInputs.h"

namespace Kestrune {

namespace {

std::function<MicrophoneDiscovery()>& replacement()
{
    static std::function<MicrophoneDiscovery()> discoverer;
    return discoverer;
}

} // namespace

void MicrophoneDevice::setDiscoverer(std::function<MicrophoneDiscovery()> discoverer)
{
    replacement() = std::move(discoverer);
}

MicrophoneDiscovery MicrophoneDevice::discover()
{
    if (replacement()) {
        return replacement()();
    }
    const auto listing = KestrunePlatform::AudioInputs::list();
    MicrophoneDiscovery discovery;
    discovery.stale = listing.stale;
    for (const auto& input : listing.inputs) {
        discovery.devices.push_back({input.id, input.name});
    }
    if (listing.defaultInput) {
        discovery.defaultInput = MicrophoneDevice{listing.defaultInput->id, listing.defaultInput->name};
    }
    return discovery;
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
