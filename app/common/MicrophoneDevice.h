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
    static MicrophoneDiscovery discover();
    // Replaces where discover() looks (tests without a sound server); none restores the server.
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
