#include "platform/audio/AudioInputs.h"

#include <pulse/pulseaudio.h>

#include <QElapsedTimer>

namespace KestrunePlatform::AudioInputs {

namespace {

constexpr qint64 timeoutMilliseconds = 2000;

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

// Runs the loop until `done` holds or the time is up; false on time-out or a dead context.
template <typename Done>
bool runUntil(pa_mainloop* loop, pa_context* context, const QElapsedTimer& timer, Done done)
{
    while (!done()) {
        const pa_context_state_t state = pa_context_get_state(context);
        if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
            return false;
        }
        if (timer.elapsed() > timeoutMilliseconds) {
            return false;
        }
        if (pa_mainloop_prepare(loop, 50 * 1000) < 0 || pa_mainloop_poll(loop) < 0 || pa_mainloop_dispatch(loop) < 0) {
            return false;
        }
    }
    return true;
}

} // namespace

Listing list()
{
    QElapsedTimer timer;
    timer.start();
    pa_mainloop* loop = pa_mainloop_new();
    if (loop == nullptr) {
        return {};
    }
    pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "Kestrune");
    Query query;
    if (context != nullptr && pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
        const bool ready = runUntil(loop, context, timer, [&] { return pa_context_get_state(context) == PA_CONTEXT_READY; });
        if (ready) {
            query.pending = 2;
            pa_operation* server = pa_context_get_server_info(context, onServerInfo, &query);
            pa_operation* sources = pa_context_get_source_info_list(context, onSourceInfo, &query);
            const bool answered = server != nullptr && sources != nullptr
                && runUntil(loop, context, timer, [&] { return query.pending <= 0; });
            if (server != nullptr) {
                pa_operation_unref(server);
            }
            if (sources != nullptr) {
                pa_operation_unref(sources);
            }
            if (!answered) {
                query.listing = {};
                query.defaultName.clear();
            }
        }
        pa_context_disconnect(context);
    }
    if (context != nullptr) {
        pa_context_unref(context);
    }
    pa_mainloop_free(loop);

    for (const Input& input : query.listing.inputs) {
        if (input.id == query.defaultName) {
            query.listing.defaultInput = input;
        }
    }
    return query.listing;
}

} // namespace KestrunePlatform::AudioInputs
