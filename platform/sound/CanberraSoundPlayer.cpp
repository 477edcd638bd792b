#include "platform/sound/SoundPlayer.h"

#include "platform/audio/SoundOutput.h"

#include <alsa/error.h>
#include <canberra.h>

#include <QByteArray>
#include <QFileInfo>
#include <QHash>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <pthread.h>

namespace KestrunePlatform {

namespace {

using Clock = std::chrono::steady_clock;

// A sound that has waited this long for the sound service (because the service has not yet
// answered the one before it) is dropped: a shutter heard long after its capture says nothing.
constexpr std::chrono::milliseconds staleAfter{1000};
// How long close() lets the sound thread end on its own before leaving it behind.
constexpr std::chrono::milliseconds closeLimit{300};

// libcanberra plays through ALSA when no sound server runs, and alsa-lib prints its own errors
// ("ALSA lib pcm.c:…: Unknown PCM default" on a machine without a sound card) straight to standard
// error, which is our log. A sound that cannot play is reported once by its caller, with the
// status libcanberra returns, so alsa-lib's lines are dropped.
void dropAlsaError(const char*, int, const char*, int, const char*, ...) {}

// Without a sound server libcanberra falls back to ALSA, whose default device on a desktop is the
// sound server's own plugin; its error ("File or data not found") then names neither the server
// nor the cause. A sound whose file is there asks the server itself whether it is there.
bool soundServerAnswers()
{
    return SoundOutput::open(QStringLiteral("Kestrune sound check")).has_value();
}

// What the player and its sound thread share; the thread keeps it alive for as long as it runs,
// which may be past the player's end when libcanberra waits on a server that does not answer.
struct Shared {
    struct Request {
        QByteArray path;
        SoundPlayer::StartHandler started;
        std::function<void()> completion;
        Clock::time_point asked;
    };

    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable threadEnded;
    SoundPlayer::SoundID lastID = 0;
    QHash<SoundPlayer::SoundID, QByteArray> paths;
    // The next sound to play; at most one waits.
    std::optional<Request> next;
    // Since when the thread has been inside libcanberra, while it is.
    std::optional<Clock::time_point> busySince;
    bool closed = false;
    bool ended = false;

    // With the mutex held: tells `started`, unless the player is closed.
    void tell(const SoundPlayer::StartHandler& started, int status) const
    {
        if (!closed && started) {
            started(status);
        }
    }
};

// What libcanberra hands back once a sound has ended.
struct Completion {
    std::shared_ptr<Shared> shared;
    std::function<void()> call;
};

void finished(ca_context*, uint32_t, int, void* userdata)
{
    const std::unique_ptr<Completion> done(static_cast<Completion*>(userdata));
    const std::lock_guard lock(done->shared->mutex);
    if (!done->shared->closed && done->call) {
        done->call();
    }
}

// On the sound thread: plays `path` on `context`, opened on first use. Any of these calls may
// wait on the sound server without end.
int playOn(ca_context*& context, const QByteArray& path, Completion* done)
{
    if (context == nullptr) {
        snd_lib_error_set_handler(&dropAlsaError);
        ca_context* made = nullptr;
        if (const int status = ca_context_create(&made); status != CA_SUCCESS) {
            return status;
        }
        ca_context_change_props(made, CA_PROP_APPLICATION_NAME, "Kestrune", CA_PROP_APPLICATION_ID,
                                "org.kestrune.Kestrune", nullptr);
        if (const int status = ca_context_open(made); status != CA_SUCCESS) {
            ca_context_destroy(made);
            return status;
        }
        context = made;
    }
    ca_proplist* properties = nullptr;
    if (const int status = ca_proplist_create(&properties); status != CA_SUCCESS) {
        return status;
    }
    ca_proplist_sets(properties, CA_PROP_MEDIA_FILENAME, path.constData());
    ca_proplist_sets(properties, CA_PROP_EVENT_DESCRIPTION, "Screenshot taken");
    ca_proplist_sets(properties, CA_PROP_CANBERRA_CACHE_CONTROL, "permanent");
    const int status = ca_context_play_full(context, 0, properties, &finished, done);
    ca_proplist_destroy(properties);
    return status;
}

// A context is never destroyed: libcanberra's ALSA driver plays each sound on a detached thread
// of its own, which tells the context it is done a few instructions before it returns into the
// driver's code, and destroying the context unloads that driver. A sound still playing as the
// process ended then crashed it in that unloaded code. A closed player's context is kept here
// until the process ends; the completions of its sounds see the player closed.
void keepToTheEnd(ca_context* context)
{
    static std::mutex mutex;
    static auto* const kept = new std::vector<ca_context*>;
    const std::lock_guard lock(mutex);
    kept->push_back(context);
}

// The sound thread: owns the libcanberra context and plays one sound after another, so that no
// caller ever waits on the sound server.
void soundThread(const std::shared_ptr<Shared>& shared)
{
    pthread_setname_np(pthread_self(), "kst.sound");
    ca_context* context = nullptr;
    std::unique_lock lock(shared->mutex);
    for (;;) {
        shared->wake.wait(lock, [&] { return shared->closed || shared->next.has_value(); });
        if (shared->closed) {
            break;
        }
        Shared::Request request = std::move(*shared->next);
        shared->next.reset();
        if (Clock::now() - request.asked > staleAfter) {
            shared->tell(request.started, SoundPlayer::soundServiceBusy);
            continue;
        }
        shared->busySince = Clock::now();
        lock.unlock();
        auto* done = new Completion{shared, std::move(request.completion)};
        int status = playOn(context, request.path, done);
        if (status != CA_SUCCESS) {
            delete done; // libcanberra calls back only for sounds that started
            if (QFileInfo(QString::fromUtf8(request.path)).isReadable() && !soundServerAnswers()) {
                status = SoundPlayer::noSoundServer;
            }
        }
        lock.lock();
        shared->busySince.reset();
        shared->tell(request.started, status);
    }
    if (context != nullptr) {
        keepToTheEnd(context);
    }
    shared->ended = true;
    shared->threadEnded.notify_all();
}

class CanberraSoundPlayer final : public SoundPlayer {
public:
    ~CanberraSoundPlayer() override { close(); }

    std::expected<SoundID, int> registerSound(const QString& path) override
    {
        const std::lock_guard lock(m_shared->mutex);
        const SoundID id = ++m_shared->lastID;
        m_shared->paths.insert(id, path.toUtf8());
        return id;
    }

    void play(SoundID sound, StartHandler started, std::function<void()> completion) override
    {
        const std::lock_guard lock(m_shared->mutex);
        if (m_shared->closed) {
            return;
        }
        if (!m_shared->paths.contains(sound)) {
            m_shared->tell(started, CA_ERROR_NOTFOUND);
            return;
        }
        const Clock::time_point now = Clock::now();
        if (m_shared->busySince && now - *m_shared->busySince > staleAfter) {
            // The sound service has not answered the sound before for a while.
            m_shared->tell(started, soundServiceBusy);
            return;
        }
        if (m_shared->next) {
            m_shared->tell(m_shared->next->started, soundServiceBusy);
        }
        m_shared->next = Shared::Request{m_shared->paths.value(sound), std::move(started), std::move(completion), now};
        if (!m_thread.joinable()) {
            m_thread = std::thread(soundThread, m_shared);
        }
        m_shared->wake.notify_one();
    }

    QString describe(int status) const override
    {
        if (status == noSoundServer) {
            return QStringLiteral("no sound server answered");
        }
        if (status == soundServiceBusy) {
            return QStringLiteral("the sound server has not answered the sound before");
        }
        return QString::fromUtf8(ca_strerror(status));
    }

    void close() override
    {
        std::unique_lock lock(m_shared->mutex);
        m_shared->closed = true;
        m_shared->next.reset();
        m_shared->wake.notify_all();
        if (!m_thread.joinable()) {
            return;
        }
        // A thread stuck in libcanberra on a server that does not answer is neither waited for
        // nor torn down under its feet: it is left to end, or to end with the process, on the
        // state it shares.
        const bool ended = m_shared->threadEnded.wait_for(lock, closeLimit, [this] { return m_shared->ended; });
        lock.unlock();
        if (ended) {
            m_thread.join();
        } else {
            m_thread.detach();
        }
    }

private:
    std::shared_ptr<Shared> m_shared = std::make_shared<Shared>();
    std::thread m_thread;
};

} // namespace

std::shared_ptr<SoundPlayer> SoundPlayer::canberra()
{
    return std::make_shared<CanberraSoundPlayer>();
}

std::shared_ptr<SoundPlayer> SoundPlayer::standard()
{
    static const std::shared_ptr<SoundPlayer> player = canberra();
    return player;
}

} // namespace KestrunePlatform
