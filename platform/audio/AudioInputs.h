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
    // The server did not answer in time: the inputs as it last listed them (none when it never
    // did), which may no longer be all there is.
    bool stale = false;
};

// Asks the sound server. A server that is gone (no server, the connection refused or dropped)
// or that answers with no inputs gives an empty listing; one that does not answer in time (a
// stopped or wedged server) gives the inputs as it last listed them, marked stale, on every
// thread. One question is on its way at a time, for all callers, and it waits for a server that
// does not answer until it answers or goes. A caller waits for it at most two seconds from
// when it was asked; on the interface thread (the application's) at most one second.
Listing list();

} // namespace AudioInputs
} // namespace KestrunePlatform
