#pragma once

#include <QString>

#include <optional>
#include <vector>

namespace KestrunePlatform {

// The audio inputs (microphones) the sound server offers now. Monitors of outputs are the
// computer's own sound, not inputs, and are left out.
namespace AudioInputs {

struct Input {
    QString id;   // the server's source name, stable across restarts
    QString name; // its human description
};

struct Listing {
    std::vector<Input> inputs;
    std::optional<Input> defaultInput;
};

// Asks the sound server; without a reachable server the listing is empty. Blocks for at most
// two seconds; on the interface thread (the application's) for at most one second, and not
// at all while an earlier listing has waited that long on a server that does not answer. There,
// a server that does not answer in time leaves the listing as it last answered.
Listing list();

} // namespace AudioInputs
} // namespace KestrunePlatform
