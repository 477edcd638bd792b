#pragma once

#include <QString>

#include <functional>
#include <optional>
#include <vector>

namespace KestrunePlatform {

// The audio inputs (microphones) the sound server offers now. Monitors of outputs are the
// computer's own sound, not inputs, and are left out.
namespace AudioInputs {

struct Input {
    QString id;   // the server's source name, stable across restarts
    QString name; // its human description

    friend bool operator==(const Input&, const Input&) = default;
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
// thread, for as long as it does not answer (the client library's own give-up after thirty
// seconds is no answer either). One question is on its way at a time, for all callers, and it
// waits for a server that does not answer until it answers, goes or the library gives up. A
// caller waits for it at most two seconds from when it was asked; on the interface thread (the
// application's) at most one second.
Listing list();

// Never waits: the inputs as the server last listed them, and asks it again unless a question
// is already on its way. Marked stale while the server has never answered, left the last
// question unanswered, or has left the one on its way unanswered for as long as the interface
// thread would wait for it. For the interface thread, which shows what is known and learns of
// the answer through setWhenChanged.
Listing lastListed();

// `changed` runs each time an answer lists other inputs, or another default, than the listing
// before it; none stops it. It runs on the thread that asked, with the listing's lock held, so
// it only hands the news on and never calls back here; once this returns, a `changed` replaced
// or stopped no longer runs.
void setWhenChanged(std::function<void()> changed);

} // namespace AudioInputs
} // namespace KestrunePlatform
