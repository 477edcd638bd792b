#include "platform/audio/AudioInputs.h"

#include <pulse/pulseaudio.h>

#include <QCoreApplication>
#include <QThread>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace KestrunePlatform::AudioInputs {

namespace {

// How long a caller waits for the question on its way: off the interface thread, and on it. A
// server that answers lists its inputs in milliseconds; one that is stopped or wedged must not
// hold the interface for long, nor once for every caller that asks while it says nothing.
constexpr std::chrono::milliseconds workerLimit{2000};
constexpr std::chrono::milliseconds interfaceLimit{1000};

struct Query {
    Listing listing;
    QString defaultName;
    int pending = 0;
    bool failed = false;
};

void onServerInfo(pa_context*, const pa_server_info* info, void* userdata)
{
    auto* query = static_cast<Query*>(userdata);
    if (info == nullptr) {
        query->failed = true;
    } else if (info->default_source_name != nullptr) {
        query->defaultName = QString::fromUtf8(info->default_source_name);
    }
    --query->pending;
}

void onSourceInfo(pa_context*, const pa_source_info* info, int eol, void* userdata)
{
    auto* query = static_cast<Query*>(userdata);
    if (eol != 0) {
        query->failed = query->failed || eol < 0;
        --query->pending;
        return;
    }
    if (info == nullptr || info->monitor_of_sink != PA_INVALID_INDEX || info->name == nullptr) {
        return;
    }
    const QString name = QString::fromUtf8(info->name);
    const QString description = info->description != nullptr ? QString::fromUtf8(info->description) : name;
    query->listing.inputs.push_back({name, description});
}

// How a wait on the server ended.
enum class Wait { done, gone };

// Runs the loop until `done` holds or the context dies (the server refused or dropped the
// connection). A server that does not answer is waited for: a stopped server takes new
// connections into a short queue (five) until it runs again, and a question asked afresh for
// every caller would fill it, so that the server then refuses them as though it were gone.
template <typename Done>
Wait runUntil(pa_mainloop* loop, pa_context* context, Done done)
{
    while (!done()) {
        const pa_context_state_t state = pa_context_get_state(context);
        if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
            return Wait::gone;
        }
        if (pa_mainloop_prepare(loop, 50 * 1000) < 0 || pa_mainloop_poll(loop) < 0 || pa_mainloop_dispatch(loop) < 0) {
            return Wait::gone;
        }
    }
    return Wait::done;
}

// Asks the server and waits for its answer: its inputs, or an empty listing when it is gone;
// nothing when it did not answer within the client library's own time (thirty seconds), as a
// stopped server does not.
std::optional<Listing> ask();

// The one question on its way to the server, asked on a thread of its own for every caller;
// never destroyed, since a question may still be on its way as the process ends.
struct Asking {
    std::mutex mutex;
    std::condition_variable finished;
    bool running = false;
    std::chrono::steady_clock::time_point since;
    std::uint64_t answers = 0;
    // The server's last real answer: a server that does not answer leaves it as it was, since
    // callers hold the user's chosen input against it and an empty listing would read as "no
    // microphone"; only a server that is gone or answers with no inputs empties it.
    Listing latest;
    // The last question went unanswered: `latest` is older than it.
    bool unanswered = false;
    // Told when an answer changes `latest`.
    std::function<void()> whenChanged;
};

Asking& asking()
{
    static auto* const shared = new Asking;
    return *shared;
}

bool onInterfaceThread()
{
    const QCoreApplication* application = QCoreApplication::instance();
    return application != nullptr && QThread::currentThread() == application->thread();
}

bool sameInputs(const Listing& a, const Listing& b)
{
    return a.inputs == b.inputs && a.defaultInput == b.defaultInput;
}

// With the mutex held: sends the question on its way unless one already is.
void askUnlessAsking(Asking& shared)
{
    if (shared.running) {
        return;
    }
    shared.running = true;
    shared.since = std::chrono::steady_clock::now();
    std::thread([] {
        std::optional<Listing> listing = ask();
        Asking& done = asking();
        const std::lock_guard doneLock(done.mutex);
        const bool changed = listing && !sameInputs(done.latest, *listing);
        if (listing) {
            done.latest = std::move(*listing);
        }
        done.unanswered = !listing;
        done.running = false;
        ++done.answers;
        done.finished.notify_all();
        if (changed && done.whenChanged) {
            done.whenChanged();
        }
    }).detach();
}

} // namespace

Listing list()
{
    // One question at a time: every caller waits for the one on its way, all of them until the
    // same moment, and then goes on with the listing as the server last gave it.
    Asking& shared = asking();
    std::unique_lock lock(shared.mutex);
    askUnlessAsking(shared);
    const std::uint64_t before = shared.answers;
    const auto limit = onInterfaceThread() ? interfaceLimit : workerLimit;
    if (!shared.finished.wait_until(lock, shared.since + limit, [&] { return shared.answers != before; })) {
        Listing kept = shared.latest;
        kept.stale = true;
        return kept;
    }
    Listing answered = shared.latest;
    answered.stale = shared.unanswered;
    return answered;
}

Listing lastListed()
{
    Asking& shared = asking();
    const std::lock_guard lock(shared.mutex);
    askUnlessAsking(shared);
    Listing kept = shared.latest;
    kept.stale = shared.answers == 0 || shared.unanswered
                 || (shared.running && std::chrono::steady_clock::now() - shared.since >= interfaceLimit);
    return kept;
}

void setWhenChanged(std::function<void()> changed)
{
    Asking& shared = asking();
    const std::lock_guard lock(shared.mutex);
    shared.whenChanged = std::move(changed);
}

namespace {

std::optional<Listing> ask()
{
    pa_mainloop* loop = pa_mainloop_new();
    if (loop == nullptr) {
        return Listing{};
    }
    pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "Kestrune");
    Query query;
    Wait wait = Wait::gone;
    bool timedOut = false;
    if (context != nullptr && pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
        wait = runUntil(loop, context, [&] { return pa_context_get_state(context) == PA_CONTEXT_READY; });
        if (wait == Wait::done) {
            query.pending = 2;
            pa_operation* server = pa_context_get_server_info(context, onServerInfo, &query);
            pa_operation* sources = pa_context_get_source_info_list(context, onSourceInfo, &query);
            wait = server != nullptr && sources != nullptr ? runUntil(loop, context, [&] { return query.pending <= 0; })
                                                          : Wait::gone;
            if (server != nullptr) {
                pa_operation_unref(server);
            }
            if (sources != nullptr) {
                pa_operation_unref(sources);
            }
        }
        // The library gives up on a server that says nothing for thirty seconds, as on one that
        // is gone; a stopped server may answer again, so its last listing stands.
        timedOut = (wait == Wait::gone || query.failed) && pa_context_errno(context) == PA_ERR_TIMEOUT;
        pa_context_disconnect(context);
    }
    if (context != nullptr) {
        pa_context_unref(context);
    }
    pa_mainloop_free(loop);

    if (timedOut) {
        return std::nullopt;
    }
    if (wait != Wait::done) {
        return Listing{};
    }
    for (const Input& input : query.listing.inputs) {
        if (input.id == query.defaultName) {
            query.listing.defaultInput = input;
        }
    }
    return query.listing;
}

} // namespace

} // namespace KestrunePlatform::AudioInputs
