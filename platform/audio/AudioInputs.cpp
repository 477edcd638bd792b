#include "platform/audio/AudioInputs.h"

#include <pulse/pulseaudio.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace KestrunePlatform::AudioInputs {

namespace {

constexpr qint64 timeoutMilliseconds = 2000;
// How long the interface thread waits for a listing. A server that answers lists its inputs in
// milliseconds; one that is stopped or wedged must not hold the interface for the whole bound,
// nor once for every caller that asks while it says nothing.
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
    if (info != nullptr && info->default_source_name != nullptr) {
        query->defaultName = QString::fromUtf8(info->default_source_name);
    }
    --query->pending;
}

void onSourceInfo(pa_context*, const pa_source_info* info, int eol, void* userdata)
{
    auto* query = static_cast<Query*>(userdata);
    if (eol != 0) {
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
enum class Wait { done, gone, silent };

// Runs the loop until `done` holds, the context dies (the server refused or dropped the
// connection) or the time is up.
template <typename Done>
Wait runUntil(pa_mainloop* loop, pa_context* context, const QElapsedTimer& timer, Done done)
{
    while (!done()) {
        const pa_context_state_t state = pa_context_get_state(context);
        if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
            return Wait::gone;
        }
        if (timer.elapsed() > timeoutMilliseconds) {
            return Wait::silent;
        }
        if (pa_mainloop_prepare(loop, 50 * 1000) < 0 || pa_mainloop_poll(loop) < 0 || pa_mainloop_dispatch(loop) < 0) {
            return Wait::gone;
        }
    }
    return Wait::done;
}

// One question to the server: its listing, or that it is gone (then there are no inputs), or
// that it did not answer in time (then nothing is known about them).
struct Asked {
    Listing listing;
    bool silent = false;
};

// Asks the server, waiting at most timeoutMilliseconds.
Asked ask();

// The listing the interface thread asked for, made on a thread of its own; never destroyed,
// since a listing may still be on its way as the process ends.
struct Asking {
    std::mutex mutex;
    std::condition_variable finished;
    bool running = false;
    std::chrono::steady_clock::time_point since;
    std::uint64_t answers = 0;
    // The server's last real answer, for every thread: a server that does not answer in time
    // leaves it as it was, since callers hold the user's chosen input against it and an empty
    // listing would read as "no microphone"; only a server that is gone or answers with no
    // inputs empties it.
    Listing latest;
};

// Takes one answer into the shared listing and gives the listing as it now stands. Under the lock.
Listing take(Asking& shared, Asked asked)
{
    if (asked.silent) {
        Listing kept = shared.latest;
        kept.stale = true;
        return kept;
    }
    shared.latest = std::move(asked.listing);
    return shared.latest;
}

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

} // namespace

Listing list()
{
    Asking& shared = asking();
    if (!onInterfaceThread()) {
        Asked asked = ask();
        const std::lock_guard lock(shared.mutex);
        return take(shared, std::move(asked));
    }
    // One listing at a time: every caller waits for the one on its way, all of them until the
    // same moment.
    std::unique_lock lock(shared.mutex);
    if (!shared.running) {
        shared.running = true;
        shared.since = std::chrono::steady_clock::now();
        std::thread([] {
            Asked asked = ask();
            Asking& done = asking();
            const std::lock_guard doneLock(done.mutex);
            (void)take(done, std::move(asked));
            done.running = false;
            ++done.answers;
            done.finished.notify_all();
        }).detach();
    }
    const std::uint64_t before = shared.answers;
    if (!shared.finished.wait_until(lock, shared.since + interfaceLimit, [&] { return shared.answers != before; })) {
        Listing kept = shared.latest;
        kept.stale = true;
        return kept;
    }
    return shared.latest;
}

namespace {

Asked ask()
{
    QElapsedTimer timer;
    timer.start();
    pa_mainloop* loop = pa_mainloop_new();
    if (loop == nullptr) {
        return {};
    }
    pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "Kestrune");
    Query query;
    Wait wait = Wait::gone;
    if (context != nullptr && pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
        wait = runUntil(loop, context, timer, [&] { return pa_context_get_state(context) == PA_CONTEXT_READY; });
        if (wait == Wait::done) {
            query.pending = 2;
            pa_operation* server = pa_context_get_server_info(context, onServerInfo, &query);
            pa_operation* sources = pa_context_get_source_info_list(context, onSourceInfo, &query);
            wait = server != nullptr && sources != nullptr ? runUntil(loop, context, timer, [&] { return query.pending <= 0; })
                                                          : Wait::gone;
            if (server != nullptr) {
                pa_operation_unref(server);
            }
            if (sources != nullptr) {
                pa_operation_unref(sources);
            }
        }
        pa_context_disconnect(context);
    }
    if (context != nullptr) {
        pa_context_unref(context);
    }
    pa_mainloop_free(loop);

    if (wait != Wait::done) {
        return {{}, wait == Wait::silent};
    }
    for (const Input& input : query.listing.inputs) {
        if (input.id == query.defaultName) {
            query.listing.defaultInput = input;
        }
    }
    return {std::move(query.listing), false};
}

} // namespace

} // namespace KestrunePlatform::AudioInputs
