#pragma once

#include <QString>

#include <functional>
#include <optional>
#include <vector>

namespace Kestrune {

struct MicrophoneDiscovery;

// One audio input of the machine.
struct MicrophoneDevice {
    QString id;
    QString name;

    friend bool operator==(const MicrophoneDevice&, const MicrophoneDevice&) = default;

    // The inputs the sound server offers now, with its default input; empty without inputs.
    // Waits for the server (up to two seconds off the interface thread): not for the interface.
    static MicrophoneDiscovery discover();
    // At once, never waiting on the server: the inputs as it last listed them (stale while it has
    // not answered), for the interface thread. Asks the server again meanwhile; its answer is
    // told through whenListingChanges.
    static MicrophoneDiscovery known();
    // `changed` runs on the main thread after each answer of the server that lists other inputs
    // than it did before, until the application ends; none stops it.
    static void whenListingChanges(std::function<void()> changed);
    // Replaces where discover() and known() look (tests without a sound server); none restores
    // the server.
    static void setDiscoverer(std::function<MicrophoneDiscovery()> discoverer);

    // The first discovered device with this id, else the default input when it carries it.
    static std::optional<MicrophoneDevice> lookup(const QString& id, const MicrophoneDiscovery& discovery);
};

// What one discovery found.
struct MicrophoneDiscovery {
    std::vector<MicrophoneDevice> devices;
    std::optional<MicrophoneDevice> defaultInput;
    // The sound server did not answer: the inputs as it last listed them, so an input missing
    // here may still be there.
    bool stale = false;
};

} // namespace Kestrune
